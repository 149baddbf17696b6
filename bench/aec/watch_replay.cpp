// Replays one recorded run (room-run.sh's files, or kivhost aec's) through the echo watch the
// plug-ins run, block by block as the host received them, and prints each move of the echo it
// would have followed and when, so that two builds of the watch can be compared on the same
// audio in seconds instead of a benchmark run:
//   watch_replay --prefix RUNS/pulse-pipewire-i386-underflow/run
//
// The reference is what the host played, paired as the run paired it (each echo block found in
// the played audio), except for the run's own follows of a moved echo ("echo moved" in its log):
// those are taken back, so that the watch replayed follows the moves itself, in its own time.
// The run's other realignments (stalls, underflows, drift) stay as the run made them, and the
// watch rests after them and after each of its own moves, as it does in the plug-ins.
#include <stdio.h>
#include <stdlib.h>

#include <CLI/CLI.hpp>
#include <fstream>
#include <string>

#include "echo_locator.h"
#include "recording_files.h"

namespace {

constexpr int64_t kUnknown = INT64_MIN;
// The played frames an echo block's start is matched on: enough that speech does not repeat
// itself to the sample.
constexpr size_t kProbeFrames = 48;
// How far from the pairing before a block's own is searched first: the realignments of a run.
constexpr int64_t kNearFrames = 48000 / 2;
// A logged realignment and the callback that made it, both timed by the host: within this.
constexpr double kLogSlackSeconds = 0.3;

bool probeAt(const kivaec::Recording& recording, size_t echoFirst, int64_t offset)
{
    const int64_t played = static_cast<int64_t>(echoFirst) + offset;
    if (played < 0 || static_cast<size_t>(played) + kProbeFrames > recording.played.size())
        return false;
    for (size_t i = 0; i < kProbeFrames; ++i)
        if (recording.played[static_cast<size_t>(played) + i] != recording.echo[echoFirst + i])
            return false;
    return true;
}

// Where in the played audio each callback's echo block began, against its first captured
// frame; kUnknown until the first block that tells (silence or a short block tells nothing,
// and then the pairing before it holds).
std::vector<int64_t> tracePairing(const kivaec::Recording& recording)
{
    std::vector<int64_t> offsets(recording.callbacks.size(), kUnknown);
    int64_t known = kUnknown;
    for (size_t k = 0; k < recording.callbacks.size(); ++k) {
        const kivaec::CallbackRow& row = recording.callbacks[k];
        const size_t first = static_cast<size_t>(row.firstFrame);
        bool loud = false;
        for (size_t i = 0; row.echoFrames == row.frames && i < kProbeFrames && first + i < recording.echo.size(); ++i)
            loud = loud || std::abs(recording.echo[first + i]) > 64;
        if (loud && first + kProbeFrames <= recording.echo.size()) {
            int64_t found = kUnknown;
            if (known != kUnknown)
                for (int64_t d = 0; d <= kNearFrames && found == kUnknown; ++d) {
                    if (probeAt(recording, first, known + d))
                        found = known + d;
                    else if (d > 0 && probeAt(recording, first, known - d))
                        found = known - d;
                }
            const int64_t whole = static_cast<int64_t>(recording.played.size());
            for (int64_t o = -row.firstFrame; known == kUnknown && found == kUnknown && o < whole - row.firstFrame; ++o)
                if (probeAt(recording, first, o))
                    found = o;
            if (found != kUnknown)
                known = found;
        }
        offsets[k] = known;
    }
    return offsets;
}

struct LoggedAlignment {
    double seconds;  // since the run's first one
    bool echoMoved;  // the run's watch followed the echo (else a discontinuity)
};

std::vector<LoggedAlignment> readAlignments(const std::string& path)
{
    std::vector<LoggedAlignment> alignments;
    std::ifstream log(path);
    std::string line;
    double first = -1;
    while (std::getline(log, line)) {
        int h, m;
        double s;
        if (line.find(" aligned") == std::string::npos || sscanf(line.c_str(), "%d:%d:%lf", &h, &m, &s) != 3)
            continue;
        const double at = h * 3600.0 + m * 60.0 + s;
        if (first < 0) {
            first = at;  // the run's first pairing
            continue;
        }
        const bool moved = line.find("(echo moved)") != std::string::npos ||
                           line.find("(the echo moved)") != std::string::npos;
        alignments.push_back({at - first + (at < first ? 86400.0 : 0.0), moved});
    }
    return alignments;
}

}  // namespace

int main(int argc, char** argv)
{
    CLI::App app{"watch_replay: the echo watch's moves on one recorded run"};
    std::string prefix;
    bool leads = false;
    app.add_option("--prefix", prefix, "the run's files: PREFIX-capture.wav, -echo.wav, -played.wav, .csv, -log.txt")
        ->required();
    app.add_flag("--leads", leads, "also the lead of the pairing replayed, measured every 0.1 s over the 0.4 s before");
    CLI11_PARSE(app, argc, argv);

    kivaec::Recording recording;
    std::string error;
    if (!kivaec::readRecording(prefix, recording, error)) {
        fprintf(stderr, "watch_replay: %s\n", error.c_str());
        return 1;
    }
    const double rate = recording.rate;
    const std::vector<kivaec::CallbackRow>& rows = recording.callbacks;
    const std::vector<int64_t> runPairing = tracePairing(recording);

    // Each logged realignment at the callback nearest its time, and for a follow the jump of
    // the run's pairing there, to take back.
    size_t pairedRow = rows.size();
    for (size_t k = 0; k < rows.size() && pairedRow == rows.size(); ++k)
        if (rows[k].echoFrames > 0)
            pairedRow = k;
    std::vector<int64_t> takeBack(rows.size(), 0);
    std::vector<bool> restAt(rows.size(), false);
    int takenBack = 0;
    for (const LoggedAlignment& a : readAlignments(prefix + "-log.txt")) {
        if (pairedRow == rows.size())
            break;
        const double at = rows[pairedRow].seconds + a.seconds;
        size_t best = rows.size();
        for (size_t k = pairedRow + 1; k < rows.size(); ++k) {
            if (std::fabs(rows[k].seconds - at) > kLogSlackSeconds)
                continue;
            const bool jump = runPairing[k] != kUnknown && runPairing[k - 1] != kUnknown &&
                              runPairing[k] != runPairing[k - 1];
            if (a.echoMoved && !jump)
                continue;
            if (best == rows.size() || std::fabs(rows[k].seconds - at) < std::fabs(rows[best].seconds - at))
                best = k;
        }
        if (best == rows.size())
            continue;
        if (a.echoMoved) {
            takeBack[best] = runPairing[best] - runPairing[best - 1];
            ++takenBack;
        } else {
            restAt[best] = true;
        }
    }

    // Histories as long as the plug-ins keep (2.7 s at 48 kHz); the reference by played frame.
    MonoHistory captured(1u << 17), reference(1u << 17);
    EchoWatch watch;
    EchoWatch ruler;  // measures the leads printed: its own scratch, no state of the watch's
    const int64_t leadEvery = llround(0.1 * rate);
    int64_t nextLeadAt = 0;
    int64_t ownMoves = 0;   // the replayed watch's follows
    int64_t takenSoFar = 0;  // the run's follows taken back
    int64_t storedTo = 0;
    int moves = 0;
    double knownAt = -1;
    bool paired = false;
    for (size_t k = 0; k < rows.size(); ++k) {
        const kivaec::CallbackRow& row = rows[k];
        const size_t end = static_cast<size_t>(row.firstFrame) + static_cast<size_t>(row.frames);
        if (end > recording.mic.size())
            break;
        captured.store(static_cast<uint64_t>(row.firstFrame), &recording.mic[static_cast<size_t>(row.firstFrame)],
                       static_cast<unsigned>(row.frames), 1);
        if (runPairing[k] == kUnknown)
            continue;  // nothing paired yet, or nothing that tells where
        if (takeBack[k] != 0) {
            takenSoFar += takeBack[k];
            printf("%.2f s: the run's own follow taken back by %lld frames\n", static_cast<double>(end) / rate,
                   static_cast<long long>(-takeBack[k]));
        }
        int64_t offset = runPairing[k] - takenSoFar + ownMoves;
        const int64_t captureEnd = static_cast<int64_t>(end);
        const double seconds = static_cast<double>(end) / rate;
        // What has been played up to a few ms past the frames paired with this block: the
        // echo stream's frames have come by then.
        const int64_t playedTo = std::min<int64_t>(static_cast<int64_t>(recording.played.size()),
                                                   captureEnd + offset + llround(0.005 * rate));
        if (playedTo > storedTo) {
            reference.store(static_cast<uint64_t>(storedTo), &recording.played[static_cast<size_t>(storedTo)],
                            static_cast<unsigned>(playedTo - storedTo), 1);
            storedTo = playedTo;
        }
        if (!paired || restAt[k]) {
            paired = true;  // the plug-in's watch rests from its first pairing and each realignment
            watch.rest(captureEnd, rate);
        }
        int64_t move;
        if (watch.watch(captured, reference, captureEnd, offset, rate, &move)) {
            ownMoves += move;
            offset += move;
            ++moves;
            watch.rest(captureEnd, rate);
            printf("%.2f s: the echo moved, the pairing follows by %lld frames (%.2f ms)\n", seconds,
                   static_cast<long long>(move), static_cast<double>(move) * 1000 / rate);
        }
        if (knownAt < 0 && watch.knowsLead())
            knownAt = seconds;
        if (leads && captureEnd >= nextLeadAt) {
            nextLeadAt = captureEnd + leadEvery;
            const int64_t to = captureEnd - llround(0.05 * rate);
            int64_t measured;
            double matched;
            if (ruler.measureLead(captured, reference, to - llround(EchoWatch::kWindowSeconds * rate), to, offset,
                                  rate, &measured, &matched))
                printf("%.2f s: lead %.3f ms (score %.3f)\n", static_cast<double>(to) / rate,
                       static_cast<double>(measured) * 1000 / rate, matched);
        }
    }
    int64_t lead = 0;
    double score = 0;
    char known[96] = "no lead known";
    if (watch.lead(&lead, &score))
        snprintf(known, sizeof known, "lead known from %.2f s, kept %.2f ms (score %.3f)", knownAt,
                 static_cast<double>(lead) * 1000 / rate, score);
    printf("%d moves; %s; the run's own realignments: %d, its follows taken back: %d\n", moves, known,
           recording.realignments, takenBack);
    return 0;
}

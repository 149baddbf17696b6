// Replays one recorded run's pairs (room-run.sh's files, or kivhost aec's) through the echo watch
// the plug-ins run, block by block as the host received them, and prints each move of the echo
// it would have followed and when. The pairing replayed is the run's own as delivered (its
// realignments show as moves too, and the replay follows them back), so two builds of the watch
// can be compared on the same audio in seconds instead of a benchmark run:
//   watch_replay --prefix RUNS/pulse-pipewire-i386-underflow/run
#include <stdio.h>

#include <CLI/CLI.hpp>
#include <string>

#include "echo_locator.h"
#include "recording_files.h"

int main(int argc, char** argv)
{
    CLI::App app{"watch_replay: the echo watch's moves on one recorded run"};
    std::string prefix;
    app.add_option("--prefix", prefix, "the run's files: PREFIX-capture.wav, -echo.wav, .csv")->required();
    CLI11_PARSE(app, argc, argv);

    kivaec::Recording recording;
    std::string error;
    if (!kivaec::readRecording(prefix, recording, error)) {
        fprintf(stderr, "watch_replay: %s\n", error.c_str());
        return 1;
    }
    const double rate = recording.rate;
    // A history as long as the plug-ins keep (2.7 s at 48 kHz).
    MonoHistory captured(1u << 17), reference(1u << 17);
    EchoWatch watch;
    int64_t offset = 0;  // the replay's pairing against the run's: moved by the watch alone
    int moves = 0;
    double knownAt = -1;
    bool paired = false;
    for (const kivaec::CallbackRow& row : recording.callbacks) {
        const size_t end = static_cast<size_t>(row.firstFrame) + static_cast<size_t>(row.frames);
        if (end > recording.mic.size() || end > recording.echo.size())
            break;
        captured.store(static_cast<uint64_t>(row.firstFrame), &recording.mic[static_cast<size_t>(row.firstFrame)],
                       static_cast<unsigned>(row.frames), 1);
        reference.store(static_cast<uint64_t>(row.firstFrame), &recording.echo[static_cast<size_t>(row.firstFrame)],
                        static_cast<unsigned>(row.frames), 1);
        if (!paired && row.echoFrames > 0) {
            paired = true;  // the plug-in's watch rests from its first pairing on
            watch.rest(row.firstFrame, rate);
        }
        if (!paired)
            continue;
        int64_t move;
        const bool moved = watch.watch(captured, reference, static_cast<int64_t>(end), offset, rate, &move);
        if (knownAt < 0 && watch.knowsLead())
            knownAt = static_cast<double>(end) / rate;
        if (moved) {
            offset += move;
            ++moves;
            printf("%.2f s: the echo moved, the pairing follows by %lld frames (%.2f ms)\n",
                   static_cast<double>(end) / rate, static_cast<long long>(move), static_cast<double>(move) * 1000 / rate);
        }
    }
    int64_t lead = 0;
    double score = 0;
    if (watch.lead(&lead, &score))
        printf("%d moves; lead known from %.2f s, kept %.2f ms (score %.3f); the run's own realignments: %d\n",
               moves, knownAt, static_cast<double>(lead) * 1000 / rate, score, recording.realignments);
    else
        printf("%d moves; no lead known; the run's own realignments: %d\n", moves, recording.realignments);
    return 0;
}

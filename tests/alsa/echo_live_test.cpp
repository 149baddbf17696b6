// The echo reference on the rig's duplex pulse PCMs (playback on rig_loop, which comes back on
// rig_mic): a known noise is played, and the captured blocks and their echo blocks are
// compared as the host gets them. The lead (how long before its echo the reference frame
// comes) is found by cross-correlation in short windows; it must be positive everywhere and
// move by no more than drift slips between windows, also across the overrun forced by a host
// that holds the DSP lock past the PCM buffers.
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "device_fixture.h"

using namespace kivtest;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRate = 48000;

// White noise from a fixed generator: sharp correlation peaks, nothing periodic to confuse
// one lag with another.
struct Noise {
    uint32_t state = 12345;
    int16_t next()
    {
        state = state * 1664525u + 1013904223u;
        return static_cast<int16_t>(static_cast<int32_t>(state >> 16) / 8 - 4096);
    }
};

struct Window {
    size_t at;       // first capture frame
    double leadMs;   // positive: the reference comes first
    double score;    // normalised correlation at the peak
    bool captureSilent, echoSilent;  // which side had nothing to correlate
};

// The lag (in frames) at which the echo best explains the capture, over [minLag, maxLag].
Window correlate(const std::vector<float>& capture, const std::vector<float>& echo, size_t at, size_t length,
                 int minLag, int maxLag)
{
    Window best{at, 0, -1, false, true};
    double captureEnergy = 0;
    for (size_t n = at; n < at + length; ++n)
        captureEnergy += capture[n] * capture[n];
    best.captureSilent = captureEnergy == 0;
    for (int lag = minLag; lag <= maxLag; ++lag) {
        double dot = 0, echoEnergy = 0;
        for (size_t n = at; n < at + length; ++n) {
            const float e = echo[n - lag];
            dot += capture[n] * e;
            echoEnergy += e * e;
        }
        best.echoSilent &= echoEnergy == 0;
        const double score = captureEnergy > 0 && echoEnergy > 0 ? dot / sqrt(captureEnergy * echoEnergy) : 0;
        if (score > best.score) {
            best.score = score;
            best.leadMs = lag * 1000.0 / kRate;
        }
    }
    return best;
}

// Windows of 25 ms every 250 ms: short enough that drift slips (at most one per 100 ms) hardly
// blur the peak.
constexpr size_t kWindowFrames = kRate / 40;
constexpr size_t kWindowSpacing = kRate / 4;
constexpr int kMaxLag = kRate * 80 / 1000;

// The windows of one stretch of the run whose echo explains the capture.
struct WindowScan {
    size_t next;  // first capture frame of the next window
    std::vector<Window> clear;

    void scan(const std::vector<float>& captured, const std::vector<float>& echoed, size_t until)
    {
        for (; next + kWindowFrames < until; next += kWindowSpacing) {
            const Window w = correlate(captured, echoed, next, kWindowFrames, -kMaxLag / 2, kMaxLag);
            if (w.score < 0.5) {
                printf("no clear peak at capture frame %zu (score %.2f%s%s)\n", next, w.score,
                       w.captureSilent ? ", capture silent" : "", w.echoSilent ? ", echo silent" : "");
                continue;  // silence while realigning, or a capture that lost frames
            }
            clear.push_back(w);
        }
    }
};

class AlsaEchoLive : public AlsaDevices {};

TEST_F(AlsaEchoLive, TheReferenceLeadsSteadilyInLockstepAcrossAHostStall)
{
    Noise noise;
    host.setPlaybackHandler([&](const char*, kivsoundbackend_playbackParams* p) {
        for (int f = 0; f < p->sampleCount; ++f)
            p->samples[2 * f] = p->samples[2 * f + 1] = noise.next();
        return p->sampleCount;
    });
    Format playback, capture, echoFormat;
    ASSERT_EQ(host.open(kPlayback, "plughw:1,0", 1, &playback), 0);
    ASSERT_EQ(host.open(kCapture, "plughw:1,1", 2, &capture), 0);
    ASSERT_EQ(playback.channels, 2);
    ASSERT_GE(capture.channels, 1);
    ASSERT_EQ(host.associate("plughw:1,1", "plughw:1,0", 2, &echoFormat), 0);
    ASSERT_EQ(echoFormat.channels, 2);

    std::mutex mutex;
    std::vector<float> captured, echoed;  // first channel of each, frame for frame
    struct Block {
        int captured;
        int echoed;  // -1: null echo
    };
    std::vector<Block> blocks;
    std::vector<size_t> realignedAt;  // capture frames delivered when a pairing was set
    size_t firstEcho = SIZE_MAX;
    // The rig's loop may carry nothing for the first second or two on a loaded machine (seen on
    // PipeWire): the windows before the stall count from the first captured sound.
    size_t firstHeard = SIZE_MAX;
    const int channels = capture.channels;
    host.setCaptureHandler([&](const char*, const kivsoundbackend_captureParams* c,
                               const kivsoundbackend_captureParams* e) {
        std::lock_guard<std::mutex> guard(mutex);
        blocks.push_back({c->sampleCount, e ? e->sampleCount : -1});
        if (e && firstEcho == SIZE_MAX)
            firstEcho = captured.size();
        for (int f = 0; f < c->sampleCount; ++f) {
            if (firstHeard == SIZE_MAX && abs(c->samples[f * channels]) > 256)
                firstHeard = captured.size();
            captured.push_back(c->samples[f * channels]);
            echoed.push_back(e && f < e->sampleCount ? e->samples[2 * f] : 0.0f);
        }
    });
    // The backend logs an alignment from the capture thread, just before the block it pairs.
    host.setLogHandler([&](int, const char* message) {
        if (strstr(message, " aligned to ")) {
            std::lock_guard<std::mutex> guard(mutex);
            realignedAt.push_back(captured.size());
        }
    });
    auto capturedFrames = [&] {
        std::lock_guard<std::mutex> guard(mutex);
        return captured.size();
    };
    auto waitForFrames = [&](size_t frames) {
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        while (capturedFrames() < frames && Clock::now() < deadline)
            std::this_thread::sleep_for(milliseconds(20));
        return capturedFrames() >= frames;
    };
    // A loaded machine's own xruns and stalls (a dozen in 13 s seen, TSan on two cores beside
    // another test on PipeWire) each leave the reference silent while the pairing is set again,
    // up to a second or so: the capture goes on a second longer for each one the backend told
    // of past those expected (at most kMostExtraSeconds). Scanning the windows while capturing
    // instead stalled a TSan build for most of a second.
    const auto disturbancesTold = [&] {
        size_t told = 0;
        for (const LogLine& line : host.logs())
            told += line.message.find(" aligned to ") != std::string::npos ||
                    recoveriesTold(line.message, "an xrun", "plughw:1,0") > 0 ||
                    recoveriesTold(line.message, "an xrun", "plughw:1,1") > 0;
        return told;
    };
    const size_t kMostExtraSeconds = 12;
    auto waitForCalmFrames = [&](size_t from, size_t seconds, size_t expected) {
        for (;;) {
            const size_t told = disturbancesTold();
            const size_t extra = std::min(told > expected ? told - expected : 0, kMostExtraSeconds);
            if (!waitForFrames(from + (seconds + extra) * kRate))
                return false;
            if (disturbancesTold() == told || extra == kMostExtraSeconds)
                return true;
        }
    };

    const StillnessWatch stillness;
    ASSERT_EQ(host.start(kPlayback, "plughw:1,0", 1), 0);
    ASSERT_EQ(host.start(kCapture, "plughw:1,1", 2), 0);
    const auto heardFrom = [&] {
        std::lock_guard<std::mutex> guard(mutex);
        return firstHeard == SIZE_MAX ? 0 : firstHeard;
    };
    ASSERT_TRUE(waitForFrames(3 * kRate));
    // Five seconds heard before the disturbance: a loaded machine's own xruns and stalls
    // leave some windows below without a clear peak (up to half of them seen), and the first
    // second and a half of the pairing is not judged.
    ASSERT_TRUE(waitForCalmFrames(heardFrom(), 5, 1));  // the start's alignment expected
    // From 1.5 s after the first pairing: a pulse PCM's streams may still move against each other
    // in their first second or two without a word (a 2 ms step seen at 1.5 s on PulseAudio,
    // before anything could know where the echo lay).
    const size_t judgedFrom = [&] {
        std::lock_guard<std::mutex> guard(mutex);
        return firstEcho == SIZE_MAX ? SIZE_MAX : std::max<size_t>(firstEcho + kRate * 3 / 2, firstHeard);
    }();
    ASSERT_NE(judgedFrom, SIZE_MAX) << "paired before the disturbance";
    // The host's own processing runs long: 150 ms under the DSP lock, past the 40 ms capture
    // buffer (and the playback's).
    const size_t disturbedAt = capturedFrames();
    // The recoveries themselves are reported as warnings; only the info lines are the echo's.
    const auto echoLogs = [&] {
        std::vector<LogLine> lines;
        for (const LogLine& line : host.logs()) {
            if (line.level == LOG_WARNING && (recoveriesTold(line.message, "an xrun", "plughw:1,0") > 0 ||
                                              recoveriesTold(line.message, "an xrun", "plughw:1,1") > 0))
                continue;
            lines.push_back(line);
        }
        return lines;
    };
    const size_t logsBefore = echoLogs().size();
    const size_t allLogsBefore = host.logs().size();
    const size_t toldBefore = disturbancesTold();
    host.lockDSP();
    std::this_thread::sleep_for(milliseconds(150));
    host.unlockDSP();
    // After the stall the pairing waits for stamps that hold still, which a pulse PCM on
    // PipeWire may take a few seconds to give (over 3.5 s once, in a sanitizer build): enough
    // capture after it for the windows below.
    const bool onPipeWire = onPipeWireRig();
    // The stall's own: a recovery and a realignment of each stream.
    ASSERT_TRUE(waitForCalmFrames(disturbedAt, onPipeWire ? 8 : 5, toldBefore + 4));
    // What is captured after the playback stops has no reference any more.
    const size_t stoppedAt = capturedFrames() - kRate / 10;
    EXPECT_EQ(host.stop(kPlayback, "plughw:1,0", 1), 0);
    EXPECT_EQ(host.stop(kCapture, "plughw:1,1", 2), 0);
    EXPECT_EQ(host.close(kPlayback, "plughw:1,0", 1), 0);
    EXPECT_EQ(host.close(kCapture, "plughw:1,1", 2), 0);

    std::lock_guard<std::mutex> guard(mutex);
    // A machine that stops every process at once (a loaded virtual machine) disturbs both
    // streams again and again, and each time the pairing waits for steady stamps with the
    // reference silent: lockstep still holds, but where and how often it realigns is the
    // machine's doing.
    printf("this process stood still for %ld ms at most\n", stillness.longestMs());
    bool paired = false;
    for (const Block& b : blocks) {
        paired |= b.echoed >= 0;
        if (paired) {
            EXPECT_NE(b.echoed, -1) << "no null echo once paired";
            EXPECT_EQ(b.echoed, b.captured) << "every captured frame gets exactly one reference frame";
        }
    }
    if (stillness.machineStoodStill()) {
        printf("the machine stood still: the lead and the realignments are not judged\n");
        return;
    }
    // Both streams' first forty stamps are averaged before the first pairing (well over half a
    // second of a pulse PCM's 1024-frame playback blocks).
    ASSERT_LT(firstEcho, static_cast<size_t>(kRate * 3 / 2)) << "the pairing is set within the first second or so";

    // The span of the disturbance and the realignment after it (up to half a second) is left out.
    WindowScan before{judgedFrom, {}}, after{disturbedAt + kRate / 2, {}};
    before.scan(captured, echoed, disturbedAt - kRate / 10);
    after.scan(captured, echoed, stoppedAt);
    const size_t kLeastWindows = 6;
    ASSERT_GE(before.clear.size(), kLeastWindows);
    ASSERT_GE(after.clear.size(), kLeastWindows);
    // Pulse PCMs on PipeWire report delays that stay off by ten milliseconds and more for a
    // while after a start or an underrun, and their capture can lose a few milliseconds
    // without an overrun: there the lead is whatever the reports make it until the drift
    // slips have caught up, and only its figures are shown.
    const bool leadIsExact = !onPipeWire;
    // A loaded machine can make a pulse PCM's streams step against each other once without a
    // word (5.9 ms seen under TSan on two cores); the pairing follows such a step only when the
    // echo has shown it for a few seconds. One such step per segment is let go.
    for (const std::vector<Window>* segment : {&before.clear, &after.clear}) {
        int silentSteps = 0;
        for (size_t i = 0; i < segment->size(); ++i) {
            const Window& w = (*segment)[i];
            printf("capture frame %zu: lead %.2f ms\n", w.at, w.leadMs);
            if (leadIsExact) {
                EXPECT_GT(w.leadMs, 0.0) << "the reference leads its echo, at capture frame " << w.at;
            }
            if (i == 0 || !leadIsExact)
                continue;
            // Between windows 250 ms apart, drift slips move the lead by a quarter of a
            // millisecond at most; anything more is a step, allowed only where the backend
            // said it realigned.
            const Window& previous = (*segment)[i - 1];
            bool realignedBetween = false;
            for (size_t frame : realignedAt)
                realignedBetween |= frame > previous.at && frame <= w.at + kWindowFrames;
            if (!realignedBetween && fabs(w.leadMs - previous.leadMs) > 1.0) {
                printf("a step of %.2f ms at capture frame %zu with no realignment\n", w.leadMs - previous.leadMs, w.at);
                EXPECT_LE(++silentSteps, 1) << "a step at capture frame " << w.at;
            }
        }
    }

    // The disturbance realigns once per stream it interrupted, and says so at info level.
    // Which stream shows it depends on the PCM: a pulse PCM keeps the captured audio in the
    // server and reports no overrun, while its playback stream runs dry (a stall of the
    // played timing).
    const std::vector<LogLine> logs = echoLogs();
    size_t realigned = 0, realignedByPlayback = 0, followedBefore = 0;
    for (size_t i = 0; i < logs.size(); ++i) {
        EXPECT_EQ(logs[i].level, LOG_INFO) << logs[i].message;
        EXPECT_NE(logs[i].message.find("echo reference of plughw:1,1 aligned to plughw:1,0 ("), std::string::npos)
            << logs[i].message;
        printf("%s%s\n", i < logsBefore ? "before the stall: " : "", logs[i].message.c_str());
        if (i >= logsBefore) {
            ++realigned;
            realignedByPlayback += logs[i].message.find("(playback recovery)") != std::string::npos;
        } else {
            followedBefore += logs[i].message.find("(echo moved)") != std::string::npos;
        }
    }
    // A loaded machine can starve the playback thread into further underruns after the stall's
    // own; each is a disturbance of its own, told by its recovery line (with the count of the
    // ones held back since the line before), or by the count of those held back at the stop.
    size_t playbackRecoveries = 0, recoveriesBefore = 0;
    const std::vector<LogLine> allLogs = host.logs();
    for (size_t i = 0; i < allLogs.size(); ++i) {
        const LogLine& line = allLogs[i];
        if (line.level != LOG_WARNING)
            continue;
        const unsigned playback = recoveriesTold(line.message, "an xrun", "plughw:1,0");
        const unsigned capture = recoveriesTold(line.message, "an xrun", "plughw:1,1");
        if (playback + capture == 0)
            continue;
        if (i < allLogsBefore)
            recoveriesBefore += playback + capture;
        else
            playbackRecoveries += playback;
        printf("%s%s\n", i < allLogsBefore ? "before the stall: " : "", line.message.c_str());
    }
    if (leadIsExact) {
        // The start, and on a loaded machine one more while the first delay reports settle
        // (their count is a figure of bench/aec) or for each xrun the load caused before the
        // stall (a pulse PCM's playback often runs dry once in its first second), and the
        // follow of one silent step (let go above).
        EXPECT_GE(logsBefore, 1u) << "an alignment at the start";
        EXPECT_LE(logsBefore, 1u + std::max<size_t>(recoveriesBefore, 1) + std::min<size_t>(followedBefore, 1));
        EXPECT_GE(realigned, 1u);
        EXPECT_LE(realignedByPlayback, std::max<size_t>(playbackRecoveries, 1)) << "once per playback underrun";
        EXPECT_LE(realigned - realignedByPlayback, 1u) << "once for the capture";
    } else {
        // The delay reports of pulse PCMs on PipeWire also jump now and then in a calm run.
        EXPECT_GE(logsBefore, 1u);
    }
}

}  // namespace

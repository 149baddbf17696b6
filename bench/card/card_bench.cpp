// The ALSA plug-in on the rig's test card, whose PCMs are paced like hardware and take mmap
// transfers, beside what a host would otherwise compare it with:
//   cost      CPU and context switches per second of duplex audio, whole process, against
//             aplay + arecord on the same card PCMs (same buffer and period times) and against
//             the plug-in on the pulse PCMs; the device threads' wake-ups per second against
//             the physical minimum, one per period per stream (200/s for a 10 ms duplex);
//   handoff   DSP-lock hand-off on the card: unlockDSP on the host's thread to the playback
//             callback of the device thread that waited for the lock, p50 and p99;
//   loop      round trip (frames the host had handed to playback when the capture delivered a
//             frame, less that frame's serial, in ms) and echo lead (newest echo-reference
//             frame beside a block, less the newest frame heard in it, in ms) on one card;
//   drift     the echo lead over a long run with playback on card B (+100 ppm) and capture
//             on card A hearing it: what the echo reference does when two clocks drift.
// card_bench [--quick]   the quick form runs a few seconds of each and 20 s of drift; the full
// one 10 s of each and 5 minutes of drift.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "bench_host.h"
#include "handoff_probe.h"
#include "measure.h"
#include "serial_frames.h"
#include "thread_census.h"

using namespace kivbench;
using kivtest::Host;
using kivtest::threadIds;
using kivtest::threadsSince;
using kivtest::wakeupsOf;

namespace {

constexpr double kRate = 48000;

struct DuplexRun {
    bool ok = false;
    double seconds = 0;
    Usage usage;             // the whole process
    double wakeups = 0;      // the device threads', voluntary switches
    double callbacks = 0;    // playback requests + capture blocks
    std::vector<double> roundTripMs, echoLeadMs, atSeconds;  // per capture block
    long heard = 0;          // non-silent frames captured
};

// Plays serial-numbered frames (or, for cost figures, silence, as aplay of /dev/zero does) on
// playbackId and records captureId with the echo reference of the playback device, for secs
// seconds.
DuplexRun duplex(Host& host, const std::string& playbackId, const std::string& captureId, double secs,
                 bool serials = true)
{
    DuplexRun run;
    std::mutex mutex;
    int32_t handed = 0;
    std::atomic<long> callbacks{0};
    const int64_t started = nowNs();
    host.setPlaybackHandler([&](const char*, kivsoundbackend_playbackParams* p) {
        ++callbacks;
        if (!serials) {
            memset(p->samples, 0, static_cast<size_t>(p->sampleCount) * 4);
            return p->sampleCount;
        }
        std::lock_guard<std::mutex> guard(mutex);
        for (int f = 0; f < p->sampleCount; ++f)
            rigcard::putSerial(&p->samples[2 * f], 2, ++handed);
        return p->sampleCount;
    });
    host.setCaptureHandler([&](const char*, const kivsoundbackend_captureParams* captured,
                               const kivsoundbackend_captureParams* echo) {
        ++callbacks;
        if (!serials)
            return;
        std::lock_guard<std::mutex> guard(mutex);
        int32_t newest = 0, newestEcho = 0;
        for (int f = 0; f < captured->sampleCount; ++f) {
            const int32_t s = rigcard::unwrapSerial(captured->samples[f], handed);
            run.heard += s != 0;
            newest = std::max(newest, s);
        }
        for (int f = 0; echo && f < echo->sampleCount; ++f)
            newestEcho = std::max(newestEcho, rigcard::unwrapSerial(echo->samples[2 * f], handed));
        if (newest == 0)
            return;
        run.roundTripMs.push_back((handed - newest) * 1000.0 / kRate);
        if (newestEcho > 0) {
            run.echoLeadMs.push_back((newestEcho - newest) * 1000.0 / kRate);
            run.atSeconds.push_back((nowNs() - started) / 1e9);
        }
    });
    if (host.open(1, playbackId, 1) != 0 || host.open(2, captureId, 2) != 0 ||
        host.associate(captureId, playbackId.c_str(), 2) != 0) {
        fprintf(stderr, "cannot open %s and %s\n", playbackId.c_str(), captureId.c_str());
        host.close(1, playbackId, 1);
        host.close(2, captureId, 2);
        return run;
    }
    const std::set<int> before = threadIds();
    const Usage usageBefore = selfUsage();
    const double t0 = nowSeconds();
    host.start(2, captureId, 2);
    host.start(1, playbackId, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::set<int> device = threadsSince(before);
    const double wakeupsBefore = static_cast<double>(wakeupsOf(device));
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int64_t>(secs * 1000) - 200));
    const double wakeupsAfter = static_cast<double>(wakeupsOf(device));
    host.stop(1, playbackId, 1);
    host.stop(2, captureId, 2);
    run.seconds = nowSeconds() - t0;
    run.usage = selfUsage() - usageBefore;
    host.close(1, playbackId, 1);
    host.close(2, captureId, 2);
    run.wakeups = (wakeupsAfter - wakeupsBefore) * secs / (secs - 0.2);
    run.callbacks = static_cast<double>(callbacks.load());
    run.ok = !serials || run.heard > 0;
    return run;
}

// aplay + arecord on the card's PCMs, with the plug-in's buffer and period times. They are
// 64-bit programs: in a 32-bit build they get the 64-bit card module and no i386 plug-in folder.
Usage tools(const std::string& playbackPcm, const std::string& capturePcm, int secs, bool* ok)
{
    std::string lib = RIGCARD_LIB;
    const size_t i386 = lib.find("/build/i386/");
    if (i386 != std::string::npos)
        lib.replace(i386, 12, "/build/x86_64/");
    const char* pluginDir = getenv("ALSA_PLUGIN_DIR");
    const std::string savedDir = pluginDir ? pluginDir : "";
    const char* cardLib = getenv("RIG_CARD_LIB");
    const std::string savedLib = cardLib ? cardLib : "";
    unsetenv("ALSA_PLUGIN_DIR");
    setenv("RIG_CARD_LIB", lib.c_str(), 1);
    const std::string duration = std::to_string(secs);
    const pid_t play = spawn({"aplay", "-q", "--mmap", "-D", playbackPcm, "-f", "S16_LE", "-r", "48000", "-c", "2",
                              "--buffer-time=40000", "--period-time=10000", "-t", "raw", "-d", duration, "/dev/zero"});
    const pid_t record = spawn({"arecord", "-q", "--mmap", "-D", capturePcm, "-f", "S16_LE", "-r", "48000", "-c", "1",
                                "--buffer-time=40000", "--period-time=10000", "-t", "raw", "-d", duration,
                                "/dev/null"});
    if (pluginDir)
        setenv("ALSA_PLUGIN_DIR", savedDir.c_str(), 1);
    if (cardLib)
        setenv("RIG_CARD_LIB", savedLib.c_str(), 1);
    Usage total;
    *ok = play > 0 && record > 0;
    for (pid_t pid : {play, record}) {
        if (pid <= 0)
            continue;
        int code = -1;
        total = total + reap(pid, &code);
        *ok = *ok && code == 0;
    }
    return total;
}

void reportCost(const char* subject, const DuplexRun& run)
{
    const double s = run.seconds;
    printf("  %-34s CPU %6.2f ms/s, context switches %6.0f/s, device-thread wake-ups %5.0f/s, callbacks %5.0f/s\n",
           subject, run.usage.cpuSeconds * 1000 / s, run.usage.switches() / s, run.wakeups / s, run.callbacks / s);
    result("card_cost", subject, "cpu", run.usage.cpuSeconds * 1000 / s, "ms_per_s");
    result("card_cost", subject, "switches", run.usage.switches() / s, "per_s");
    result("card_cost", subject, "wakeups", run.wakeups / s, "per_s");
}

void cost(int secs)
{
    printf("duplex cost over %d s per second of audio (10 ms periods, 40 ms buffers):\n", secs);
    std::unique_ptr<BenchHost> bench = startHost(KIV_ALSA_BACKEND, false);
    if (!bench)
        return;
    // The capture of the card's silent PCM, as arecord records below.
    const DuplexRun card = duplex(*bench->host, "plughw:20,0", "plughw:20,2", secs, false);
    const DuplexRun pulse = duplex(*bench->host, "plughw:1,0", "plughw:1,1", secs, false);
    reportCost("alsa_backend on the card (mmap)", card);
    const DuplexRun cardRw = duplex(*bench->host, "plughw:20,3", "plughw:20,3", secs, false);
    reportCost("alsa_backend on the card (rw)", cardRw);
    reportCost("alsa_backend on the pulse PCMs", pulse);
    bool ok = false;
    const Usage peer = tools("hw:20,0", "hw:20,2", secs, &ok);
    if (!ok) {
        printf("  aplay + arecord on the card: failed\n");
        return;
    }
    printf("  %-34s CPU %6.2f ms/s, context switches %6.0f/s (their whole processes)\n",
           "aplay + arecord on the card (mmap)", peer.cpuSeconds * 1000 / secs, peer.switches() / secs);
    result("card_cost", "aplay+arecord", "cpu", peer.cpuSeconds * 1000 / secs, "ms_per_s");
    result("card_cost", "aplay+arecord", "switches", peer.switches() / secs, "per_s");
    const double ratio = (card.usage.cpuSeconds / card.seconds) / (peer.cpuSeconds / secs);
    printf("  physical minimum of wake-ups: 200/s (one per period per stream)\n");
    printf("  CPU ratio alsa_backend (mmap) / aplay+arecord: %.2f (target at most 0.8)\n", ratio);
    result("card_cost", "alsa_backend", "cpu_ratio_to_tools", ratio, "x");
}

void handoff(int count)
{
    std::unique_ptr<BenchHost> bench = startHost(KIV_ALSA_BACKEND, false);
    if (!bench)
        return;
    Host& host = *bench->host;
    HandoffProbe probe(host);
    const char* id = "plughw:20,0";
    if (host.open(1, id, 1) != 0 || host.start(1, id, 1) != 0) {
        fprintf(stderr, "cannot stream on %s\n", id);
        return;
    }
    std::vector<double> latencies;
    int missed = 0;
    while (static_cast<int>(latencies.size()) < count && missed < count) {
        // Held longer than a period, so that the device thread has come round and waits; the
        // sleeping poll leaves the card's PCM thread a core on a small machine.
        const int64_t ns = probe.handOff(std::chrono::milliseconds(15), std::chrono::milliseconds(100),
                                         std::chrono::microseconds(20));
        if (ns < 0)
            ++missed;
        else
            latencies.push_back(ns / 1000.0);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    host.stop(1, id, 1);
    host.close(1, id, 1);
    const Summary s = summarize(latencies);
    printf("DSP-lock hand-off on the card over %zu hand-offs (unlockDSP -> playback callback), us: p50 %.1f p99 %.1f "
           "max %.1f (%d without a callback within 100 ms)\n",
           s.count, s.p50, s.p99, s.max, missed);
    resultDistribution("card_handoff", "alsa_backend", "handoff", s, "us");
}

void loop(int secs)
{
    std::unique_ptr<BenchHost> bench = startHost(KIV_ALSA_BACKEND, false);
    if (!bench)
        return;
    for (const char* id : {"plughw:20,0", "plughw:20,3"}) {
        const DuplexRun run = duplex(*bench->host, id, id, secs);
        const Summary rtt = summarize(run.roundTripMs);
        const Summary lead = summarize(run.echoLeadMs);
        printf("card %s (%s): round trip ms p50 %.2f p1 %.2f p99 %.2f; echo lead ms p50 %.2f p1 %.2f p99 %.2f "
               "(card loopback delay 10 ms)\n",
               id, strcmp(id, "plughw:20,0") == 0 ? "mmap" : "rw", rtt.p50, rtt.p1, rtt.p99, lead.p50, lead.p1,
               lead.p99);
        const std::string subject = strcmp(id, "plughw:20,0") == 0 ? "card_mmap" : "card_rw";
        resultDistribution("card_loop", subject, "round_trip", rtt, "ms");
        resultDistribution("card_loop", subject, "echo_lead", lead, "ms");
    }
}

void drift(int secs)
{
    std::unique_ptr<BenchHost> bench = startHost(KIV_ALSA_BACKEND, false);
    if (!bench)
        return;
    const DuplexRun run = duplex(*bench->host, "plughw:21,0", "plughw:20,4", secs);
    if (run.echoLeadMs.empty()) {
        printf("two cards: no echo reference came\n");
        return;
    }
    std::vector<double> first, last;
    std::vector<std::vector<double>> rows;
    for (size_t i = 0; i < run.echoLeadMs.size(); ++i) {
        if (run.atSeconds[i] < 10)
            first.push_back(run.echoLeadMs[i]);
        if (run.atSeconds[i] > secs - 10)
            last.push_back(run.echoLeadMs[i]);
        rows.push_back({run.atSeconds[i], run.echoLeadMs[i], run.roundTripMs[i]});
    }
    writeSeries("card_drift_echo_lead", "seconds,echo_lead_ms,round_trip_ms", rows);
    const Summary all = summarize(run.echoLeadMs);
    const double perMinute = slope(run.atSeconds, run.echoLeadMs) * 60;
    printf("two cards 100 ppm apart (playback card B, capture card A), %d s: echo lead ms first 10 s p50 %.2f, "
           "last 10 s p50 %.2f, p1 %.2f p99 %.2f, slope %.3f ms/min (100 ppm is 6 ms/min)\n",
           secs, summarize(first).p50, summarize(last).p50, all.p1, all.p99, perMinute);
    result("card_drift", "alsa_backend", "echo_lead_first_p50", summarize(first).p50, "ms");
    result("card_drift", "alsa_backend", "echo_lead_last_p50", summarize(last).p50, "ms");
    result("card_drift", "alsa_backend", "echo_lead_slope", perMinute, "ms_per_min");
    resultDistribution("card_drift", "alsa_backend", "echo_lead", all, "ms");
}

}  // namespace

int main(int argc, char** argv)
{
    const bool quick = argc > 1 && strcmp(argv[1], "--quick") == 0;
    const char* only = argc > 2 ? argv[2] : nullptr;  // card_bench --quick|--full [cost|handoff|loop|drift]
    const auto wanted = [&](const char* part) { return !only || strcmp(only, part) == 0; };
    if (wanted("cost"))
        cost(quick ? 3 : 10);
    if (wanted("handoff"))
        handoff(quick ? 100 : 400);
    if (wanted("loop"))
        loop(quick ? 3 : 10);
    if (wanted("drift"))
        drift(quick ? 20 : 300);
    return 0;
}

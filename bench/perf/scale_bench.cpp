// Scale: N duplex pairs in one backend object, each capture associated with its playback.
//   pulse: N extra null sinks (each with a keeper loopback, as the rig's own sinks have), playback
//          into sink i, capture from its monitor.
//   alsa:  playback hw:1,0,i (into rig_loop), capture hw:1,1,i (rig_mic); the subdevice field
//          only makes the ids distinct, every pair uses the same rig PCMs.
// Measured over the streaming interval: client CPU per stream per audio-second, underflow
// reports, and the share of the expected capture frames that did not arrive.
//
// Usage (inside the rig): scale_bench alsa|pulse PAIRS [SECONDS]     (default 10)
#include <stdio.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_host.h"
#include "measure.h"

using namespace kivbench;

namespace {

bool addSinks(int count)
{
    for (int i = 0; i < count; ++i) {
        const std::string name = "kivscale" + std::to_string(i);
        if (!pactl({"load-module", "module-null-sink", "sink_name=" + name, "rate=48000"}) ||
            !pactl({"load-module", "module-loopback", "source=" + name + ".monitor", "sink=rig_hole",
                    "latency_msec=200", "source_dont_move=true", "sink_dont_move=true", "adjust_time=0"}) ||
            !pactl({"suspend-sink", name, "1"}) || !pactl({"suspend-sink", name, "0"}))
            return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string which = argc > 1 ? argv[1] : "";
    const int pairs = argc > 2 ? atoi(argv[2]) : 1;
    const double seconds = argc > 3 ? atof(argv[3]) : 10;
    const bool alsa = which == "alsa";
    if ((!alsa && which != "pulse") || pairs < 1) {
        fprintf(stderr, "usage: %s alsa|pulse PAIRS [SECONDS]\n", argv[0]);
        return 2;
    }
    const std::string subject = alsa ? "alsa_backend" : "pulse_backend";
    if (!alsa && !addSinks(pairs)) {
        fprintf(stderr, "could not load the sinks\n");
        return 1;
    }
    std::vector<std::string> playbacks, captures;
    for (int i = 0; i < pairs; ++i) {
        const std::string n = std::to_string(i);
        playbacks.push_back(alsa ? "hw:1,0," + n : "kivscale" + n);
        captures.push_back(alsa ? "hw:1,1," + n : "kivscale" + n + ".monitor");
    }
    const std::unique_ptr<BenchHost> bench = startHost(alsa ? KIV_ALSA_BACKEND : KIV_PULSE_BACKEND);
    if (!bench)
        return 1;
    kivtest::Host& host = *bench->host;
    std::vector<int> captureChannels(pairs, 1);
    for (int i = 0; i < pairs; ++i) {
        const uint32_t owner = 10 + i;
        kivtest::Format in, echo;
        if (host.open(1, playbacks[i], owner) != 0 || host.open(2, captures[i], owner, &in) != 0 ||
            host.associate(captures[i], playbacks[i].c_str(), owner, &echo) != 0) {
            fprintf(stderr, "cannot open pair %d (%s, %s)\n", i, playbacks[i].c_str(), captures[i].c_str());
            return 1;
        }
    }
    for (int i = 0; i < pairs; ++i) {
        if (host.start(1, playbacks[i], 10 + i) != 0 || host.start(2, captures[i], 10 + i) != 0) {
            fprintf(stderr, "cannot start pair %d\n", i);
            return 1;
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    host.clearRecords();
    int64_t captured = 0;
    const Usage before = selfUsage();
    const double begin = nowSeconds();
    while (nowSeconds() - begin < seconds) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        for (const kivtest::CaptureBlock& b : host.captures())
            captured += b.frames;
        host.clearRecords();
    }
    const double wall = nowSeconds() - begin;
    const Usage used = selfUsage() - before;
    for (const kivtest::CaptureBlock& b : host.captures())
        captured += b.frames;
    int underflows = 0;
    for (const kivtest::LogLine& l : host.logs())
        underflows += l.message.find("Underflow") != std::string::npos;
    for (int i = 0; i < pairs; ++i) {
        host.stop(2, captures[i], 10 + i);
        host.stop(1, playbacks[i], 10 + i);
        host.close(2, captures[i], 10 + i);
        host.close(1, playbacks[i], 10 + i);
    }
    host.finalize();

    const double expected = 48000.0 * wall * pairs;
    const double deficit = expected > 0 ? 100.0 * (expected - captured) / expected : 0;
    const std::string n = std::to_string(pairs);
    printf("%s, %d duplex pairs over %.1f s (%s): %.2f ms CPU/s in all, %.2f per stream, %d underflows, "
           "capture deficit %.2f %%\n", subject.c_str(), pairs, wall, archName(), 1000 * used.cpuSeconds / wall,
           1000 * used.cpuSeconds / wall / (2 * pairs), underflows, deficit);
    result("scale", subject, "cpu_per_stream_" + n, 1000 * used.cpuSeconds / wall / (2 * pairs), "ms/s");
    result("scale", subject, "switches_per_stream_" + n, used.switches() / wall / (2 * pairs), "1/s");
    result("scale", subject, "underflows_" + n, underflows, "count");
    result("scale", subject, "capture_deficit_" + n, deficit, "%");
    return 0;
}

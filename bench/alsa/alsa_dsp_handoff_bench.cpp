// DSP-lock hand-off: from kivsoundbackend_unlockDSP on the host's thread to the start of the
// playback callback on the device thread that waited for the lock, over 10,000 hand-offs.
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "handoff_probe.h"
#include "test_host.h"

using namespace kivtest;
using kivbench::HandoffProbe;

int main(int argc, char** argv)
{
    const int handOffs = argc > 1 ? atoi(argv[1]) : 10000;
    Plugin plugin(KIV_ALSA_BACKEND);
    if (!plugin.error().empty()) {
        fprintf(stderr, "%s\n", plugin.error().c_str());
        return 1;
    }
    Host host(plugin);
    if (host.initialize() != 0)
        return 1;

    HandoffProbe probe(host);
    // The null PCM always has room, so the device thread is back at the lock at once.
    const char* id = "plughw:2,0";
    if (host.open(1, id, 1) != 0 || host.start(1, id, 1) != 0) {
        fprintf(stderr, "cannot stream on %s\n", id);
        return 1;
    }
    std::vector<int64_t> latencies;
    latencies.reserve(handOffs);
    while (static_cast<int>(latencies.size()) < handOffs) {
        // Held long enough for the device thread to come back and wait in poll for the lock.
        const int64_t ns = probe.handOff(std::chrono::microseconds(300), std::chrono::milliseconds(10000));
        if (ns < 0) {
            fprintf(stderr, "no playback callback within 10 s of an unlock\n");
            return 1;
        }
        latencies.push_back(ns);
    }
    host.stop(1, id, 1);
    host.close(1, id, 1);

    std::sort(latencies.begin(), latencies.end());
    const auto at = [&](double q) { return latencies[static_cast<size_t>(q * (latencies.size() - 1))] / 1000.0; };
    printf("DSP-lock hand-off over %d hand-offs (unlockDSP -> playback callback), us: "
           "min %.1f p50 %.1f p90 %.1f p99 %.1f max %.1f\n",
           handOffs, at(0), at(0.5), at(0.9), at(0.99), at(1));
    return 0;
}

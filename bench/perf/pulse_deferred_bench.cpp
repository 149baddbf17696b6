// Deferred-request service of pulse_backend: while duplex streams with echo run, the host opens
// and starts (later stops and closes) a further playback device under the DSP lock. While those
// operations wait for the server, the main loop runs and queues the data requests it cannot
// serve; unlockDSP then serves them on the host's thread. Measured: the duration of unlockDSP
// when it served requests, and how many data callbacks it made.
//
// Usage (inside the rig): pulse_deferred_bench [SECONDS]     (default 20)
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <thread>
#include <vector>

#include "bench_host.h"
#include "measure.h"

using namespace kivbench;

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? atof(argv[1]) : 20;
    const std::unique_ptr<BenchHost> bench = startHost(KIV_PULSE_BACKEND);
    if (!bench)
        return 1;
    kivtest::Host& host = *bench->host;
    const std::thread::id hostThread = std::this_thread::get_id();
    std::atomic<int> servedHere{0};
    host.setPlaybackHandler([&](const char*, kivsoundbackend_playbackParams* p) {
        if (std::this_thread::get_id() == hostThread)
            ++servedHere;
        return p->sampleCount;
    });
    host.setCaptureHandler([&](const char*, const kivsoundbackend_captureParams*, const kivsoundbackend_captureParams*) {
        if (std::this_thread::get_id() == hostThread)
            ++servedHere;
    });
    kivtest::Format echo;
    if (host.open(1, "rig_loop", 1) != 0 || host.open(2, "rig_mic", 2) != 0 ||
        host.associate("rig_mic", "rig_loop", 2, &echo) != 0 || host.start(1, "rig_loop", 1) != 0 ||
        host.start(2, "rig_mic", 2) != 0) {
        fprintf(stderr, "cannot stream on rig_loop and rig_mic\n");
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // past the first requests

    std::vector<double> service, served;
    std::vector<std::vector<double>> rows;
    const double until = nowSeconds() + seconds;
    const kivtest::Plugin& p = bench->plugin;
    void* const handle = host.handle();
    const char* const extra = "rig_stereo";
    int failures = 0;
    // One device operation pair under the lock, then the timed release.
    const auto underLock = [&](bool opening) {
        host.lockDSP();
        int rc;
        if (opening) {
            int32_t channels, bits, rate;
            uint32_t mask;
            rc = p.openDevice(handle, 1, extra, 9, &channels, &bits, &rate, &mask);
            if (rc == 0)
                rc = p.startDevice(handle, 1, extra, 9);
        } else {
            rc = p.stopDevice(handle, 1, extra, 9);
            if (rc == 0)
                rc = p.closeDevice(handle, 1, extra, 9);
        }
        failures += rc != 0;
        servedHere = 0;
        const int64_t before = nowNs();
        host.unlockDSP();
        const double us = (nowNs() - before) / 1e3;
        if (servedHere > 0) {
            service.push_back(us);
            served.push_back(servedHere);
            rows.push_back({static_cast<double>(rows.size()), us});
        }
    };
    while (nowSeconds() < until && failures == 0) {
        underLock(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        underLock(false);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        host.clearRecords();
    }
    if (failures)
        fprintf(stderr, "a device operation on %s failed\n", extra);
    host.stop(2, "rig_mic", 2);
    host.stop(1, "rig_loop", 1);
    host.close(2, "rig_mic", 2);
    host.close(1, "rig_loop", 1);
    host.finalize();

    const Summary s = summarize(service);
    const Summary n = summarize(served);
    printf("pulse deferred service over %.0f s (%s): %zu unlocks that served requests, p50 %.1f us, p99 %.1f us, "
           "%.1f callbacks per unlock\n", seconds, archName(), s.count, s.p50, s.p99, n.p50);
    result("dsp_lock", "pulse_backend", "service_p50", s.p50, "us");
    result("dsp_lock", "pulse_backend", "service_p99", s.p99, "us");
    result("dsp_lock", "pulse_backend", "service_max", s.max, "us");
    result("dsp_lock", "pulse_backend", "callbacks_per_unlock", n.p50, "count");
    writeSeries("deferred_service", "unlock,us", rows);
    return s.count > 0 ? 0 : 1;
}

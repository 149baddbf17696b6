// Cost of one device-list refresh of the ALSA backend: the discovery of both directions that
// the watcher runs every 2 s, with 1, 8 and 32 fake cards from the libasound shim (linked into
// this binary), and with the real library on this card-less machine as a baseline.
//
// Usage: alsa_discovery_bench [SECONDS_PER_ROW]      (default 1)
// The shim answers from memory, so the figures are the backend's and libasound's own work
// plus the shim's bookkeeping; on real hardware every control open and query is a syscall.
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "alsa_impl.h"

namespace {

double seconds(clockid_t clock)
{
    timespec t;
    clock_gettime(clock, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

// A typical card: one duplex device, one capture-only device, two HDMI-like playback outputs.
std::string describe(int cards)
{
    std::string text;
    for (int n = 0; n < cards; ++n) {
        const std::string c = std::to_string(n);
        text += "card " + c + " Bench Card " + c + "\n";
        text += "pcm " + c + " 0 pc Analog\n";
        text += "pcm " + c + " 1 c Digital In\n";
        text += "pcm " + c + " 3 p HDMI 0\n";
        text += "pcm " + c + " 7 p HDMI 1\n";
    }
    return text;
}

struct Row {
    const char* label;
    int cards;  // -1: the real library
};

kivsoundbackend_globalCallbacks quietCallbacks()
{
    kivsoundbackend_globalCallbacks callbacks = {};
    callbacks.deviceEventCallback = [](void*, int32_t, const char*, int32_t) {};
    callbacks.playbackCallback = [](void*, const char*, kivsoundbackend_playbackParams*) -> int32_t { return 0; };
    callbacks.captureCallback = [](void*, const char*, const kivsoundbackend_captureParams*,
                                   const kivsoundbackend_captureParams*) {};
    return callbacks;
}

void measure(const Row& row, double secondsPerRow, const std::string& cardsPath)
{
    // The environment changes only while no backend thread exists to read it.
    if (row.cards < 0) {
        unsetenv("RIG_CARDS");
    } else {
        setenv("RIG_CARDS", cardsPath.c_str(), 1);
        std::ofstream(cardsPath, std::ios::trunc) << describe(row.cards);
    }
    const kivsoundbackend_globalCallbacks callbacks = quietCallbacks();
    // The backend's own watcher runs beside the measurement; CPU time is this thread's only.
    ALSA alsa(&callbacks);
    if (!alsa.m_Initialized) {
        fprintf(stderr, "the backend object did not initialise\n");
        exit(1);
    }
    DeviceList lists[2];
    alsa.discoverDevices(lists);  // warm-up, and the shim reads the description
    const size_t devices = lists[0].size() + lists[1].size();

    std::vector<double> cpu;
    const double wallBegin = seconds(CLOCK_MONOTONIC);
    const double cpuBegin = seconds(CLOCK_THREAD_CPUTIME_ID);
    while (seconds(CLOCK_THREAD_CPUTIME_ID) - cpuBegin < secondsPerRow || cpu.size() < 20) {
        const double before = seconds(CLOCK_THREAD_CPUTIME_ID);
        DeviceList fresh[2];
        alsa.discoverDevices(fresh);
        cpu.push_back(seconds(CLOCK_THREAD_CPUTIME_ID) - before);
    }
    const double wall = (seconds(CLOCK_MONOTONIC) - wallBegin) / cpu.size();
    const double mean = (seconds(CLOCK_THREAD_CPUTIME_ID) - cpuBegin) / cpu.size();
    std::sort(cpu.begin(), cpu.end());
    const double p50 = cpu[cpu.size() / 2];
    const double p99 = cpu[cpu.size() * 99 / 100];
    printf("%-28s %5zu %9zu %10.1f %9.1f %9.1f %10.1f %13.5f\n", row.label, devices, cpu.size(), mean * 1e6,
           p50 * 1e6, p99 * 1e6, wall * 1e6, mean / 2.0 * 100.0);
}

}  // namespace

int main(int argc, char** argv)
{
    const double secondsPerRow = argc > 1 ? atof(argv[1]) : 1.0;
    const std::string cardsPath = "/tmp/kiv_discovery_bench." + std::to_string(getpid());
    printf("ALSA device-list refresh (discovery of both directions), %zu-bit, %.1f s CPU per row\n",
           sizeof(void*) * 8, secondsPerRow);
    printf("%-28s %5s %9s %10s %9s %9s %10s %13s\n", "cards", "devs", "refreshes", "cpu us", "p50 us",
           "p99 us", "wall us", "cpu % of 2 s");
    const Row rows[] = {
        {"0, real libasound", -1}, {"1 fake", 1}, {"8 fake", 8}, {"32 fake", 32},
    };
    for (const Row& row : rows)
        measure(row, secondsPerRow, cardsPath);
    unlink(cardsPath.c_str());
    return 0;
}

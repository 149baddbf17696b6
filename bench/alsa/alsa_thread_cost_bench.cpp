// What the device threads of alsa_backend cost per second of audio on the rig's server-backed
// PCMs (plughw:1,0 and plughw:1,1: the pulse plug-in's PCMs on the PulseAudio rig, PipeWire's
// own on the PipeWire rig), beside aplay and arecord on the same PCMs with the same buffer and
// period times, and beside the physical minimum: one wake-up per period per stream.
//   capture, playback, and duplex with the echo association, one after the other.
// Figures: CPU ms per audio second of the whole process (of the tools: both together), context
// switches per second, and for each device thread its voluntary switches (its wake-ups) per
// period. aplay and arecord are 64-bit programs: in a 32-bit build they run without the
// ALSA_PLUGIN_DIR of the 32-bit rig (see spawnAlsaTool).
//   with-rig.sh 64 alsa_thread_cost_bench [SECONDS]       RIG_SERVER=pipewire for PipeWire
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "measure.h"
#include "test_host.h"
#include "thread_census.h"

using namespace kivtest;

namespace {

// 48 kHz with the 10 ms period every device asks for.
const double kPeriodsPerSecond = 100.0;

double cpuMs(const rusage& r)
{
    return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1000.0 + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1000.0;
}

double switches(const rusage& r)
{
    return static_cast<double>(r.ru_nvcsw + r.ru_nivcsw);
}

struct Figures {
    double cpuMsPerSecond = 0;
    double switchesPerSecond = 0;
    std::vector<double> wakeUpsPerPeriod;  // one per device thread
    bool ok = false;
};

Figures backend(bool playback, bool capture, int secs)
{
    Figures f;
    Plugin plugin(KIV_ALSA_BACKEND);
    Host host(plugin);
    if (!plugin.error().empty() || host.initialize() != 0)
        return f;
    host.setPlaybackHandler([](const char*, kivsoundbackend_playbackParams* p) {
        memset(p->samples, 0, static_cast<size_t>(p->sampleCount) * 4);
        return p->sampleCount;
    });
    if (playback && host.open(1, "plughw:1,0", 1) != 0)
        return f;
    if (capture && host.open(2, "plughw:1,1", 2) != 0)
        return f;
    if (playback && capture && host.associate("plughw:1,1", "plughw:1,0", 2) != 0)
        return f;
    // The threads the PCMs' client libraries started at open are not device threads.
    const std::set<int> before = threadIds();
    if ((capture && host.start(2, "plughw:1,1", 2) != 0) || (playback && host.start(1, "plughw:1,0", 1) != 0))
        return f;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // past the start-up
    std::map<int, long> startWakeUps;
    for (int tid : threadsSince(before))
        startWakeUps[tid] = wakeupsOf(tid);
    rusage r0, r1;
    getrusage(RUSAGE_SELF, &r0);
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(secs));
    getrusage(RUSAGE_SELF, &r1);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    for (const auto& thread : startWakeUps) {
        const long now = wakeupsOf(thread.first);
        if (now >= 0)
            f.wakeUpsPerPeriod.push_back((now - thread.second) / (wall * kPeriodsPerSecond));
    }
    f.cpuMsPerSecond = (cpuMs(r1) - cpuMs(r0)) / wall;
    f.switchesPerSecond = (switches(r1) - switches(r0)) / wall;
    if (playback)
        host.stop(1, "plughw:1,0", 1);
    if (capture)
        host.stop(2, "plughw:1,1", 2);
    if (playback)
        host.close(1, "plughw:1,0", 1);
    if (capture)
        host.close(2, "plughw:1,1", 2);
    f.ok = true;
    return f;
}

Figures tools(bool playback, bool capture, int secs)
{
    Figures f;
    const std::string duration = std::to_string(secs);
    std::vector<pid_t> pids;
    if (playback)
        pids.push_back(kivbench::spawnAlsaTool({"aplay", "-q", "-D", "plughw:1,0", "-f", "S16_LE", "-r", "48000", "-c",
                                                "2", "--buffer-time=40000", "--period-time=10000", "-t", "raw", "-d",
                                                duration, "/dev/zero"}));
    if (capture)
        pids.push_back(kivbench::spawnAlsaTool({"arecord", "-q", "-D", "plughw:1,1", "-f", "S16_LE", "-r", "48000",
                                                "-c", "1", "--buffer-time=40000", "--period-time=10000", "-t", "raw",
                                                "-d", duration, "/dev/null"}));
    f.ok = true;
    for (pid_t pid : pids) {
        int status = 0;
        rusage usage;
        if (pid < 0 || wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            f.ok = false;
            continue;
        }
        f.cpuMsPerSecond += cpuMs(usage) / secs;
        f.switchesPerSecond += switches(usage) / secs;
    }
    return f;
}

}  // namespace

int main(int argc, char** argv)
{
    const int secs = argc > 1 ? atoi(argv[1]) : 10;
    const char* server = getenv("RIG_SERVER");
    printf("device threads on plughw:1,0 / plughw:1,1 (%s rig), %d s each, per second of audio;\n"
           "physical minimum: %.0f wake-ups per second per stream (1 per period)\n",
           server ? server : "pulseaudio", secs, kPeriodsPerSecond);
    struct Scenario {
        const char* name;
        bool playback;
        bool capture;
    };
    int rc = 0;
    for (const Scenario& s : {Scenario{"capture", false, true}, Scenario{"playback", true, false},
                              Scenario{"duplex+echo", true, true}}) {
        const Figures ours = backend(s.playback, s.capture, secs);
        const Figures peer = tools(s.playback, s.capture, secs);
        if (!ours.ok) {
            printf("  %-12s alsa_backend: failed to stream\n", s.name);
            rc = 1;
            continue;
        }
        std::string perThread;
        for (double w : ours.wakeUpsPerPeriod) {
            char item[32];
            snprintf(item, sizeof item, "%s%.2f", perThread.empty() ? "" : " ", w);
            perThread += item;
        }
        printf("  %-12s alsa_backend: CPU %6.2f ms/s, switches %6.0f/s, wake-ups per period per device thread: %s\n",
               s.name, ours.cpuMsPerSecond, ours.switchesPerSecond, perThread.c_str());
        if (!peer.ok) {
            printf("  %-12s aplay/arecord: failed\n", s.name);
            rc = 1;
            continue;
        }
        printf("  %-12s aplay/arecord: CPU %6.2f ms/s, switches %6.0f/s; CPU ratio ours/tools %.2f\n", s.name,
               peer.cpuMsPerSecond, peer.switchesPerSecond, ours.cpuMsPerSecond / peer.cpuMsPerSecond);
    }
    return rc;
}

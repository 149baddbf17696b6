// CPU time and context switches per second of duplex streaming (playback plughw:1,0, capture
// plughw:1,1 of the rig, both through the pulse plug-in), side by side with aplay + arecord
// on the same PCMs with the same buffer and period times.
// aplay and arecord exist only as 64-bit programs: in a 32-bit build the peer figure is that of
// the 64-bit tools on the same PCMs of the same server (see spawnAlsaTool).
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

#include <string>
#include <thread>
#include <vector>

#include "measure.h"
#include "test_host.h"

using namespace kivtest;

namespace {

struct Cost {
    double cpuMs = 0;     // user + system
    double switches = 0;  // voluntary + involuntary
};

double seconds(const timeval& t)
{
    return t.tv_sec + t.tv_usec / 1e6;
}

Cost costOf(const rusage& r)
{
    Cost c;
    c.cpuMs = (seconds(r.ru_utime) + seconds(r.ru_stime)) * 1000;
    c.switches = static_cast<double>(r.ru_nvcsw + r.ru_nivcsw);
    return c;
}

Cost difference(const rusage& before, const rusage& after)
{
    const Cost a = costOf(after);
    const Cost b = costOf(before);
    return {a.cpuMs - b.cpuMs, a.switches - b.switches};
}

Cost backendDuplex(int secs)
{
    Plugin plugin(KIV_ALSA_BACKEND);
    Host host(plugin);
    if (!plugin.error().empty() || host.initialize() != 0)
        return {};
    host.setPlaybackHandler([](const char*, kivsoundbackend_playbackParams* p) {
        memset(p->samples, 0, static_cast<size_t>(p->sampleCount) * 4);
        return p->sampleCount;
    });
    host.open(1, "plughw:1,0", 1);
    host.open(2, "plughw:1,1", 2);
    host.associate("plughw:1,1", "plughw:1,0", 2);
    rusage before, after;
    getrusage(RUSAGE_SELF, &before);
    host.start(2, "plughw:1,1", 2);
    host.start(1, "plughw:1,0", 1);
    std::this_thread::sleep_for(std::chrono::seconds(secs));
    host.stop(1, "plughw:1,0", 1);
    host.stop(2, "plughw:1,1", 2);
    getrusage(RUSAGE_SELF, &after);
    host.close(1, "plughw:1,0", 1);
    host.close(2, "plughw:1,1", 2);
    return difference(before, after);
}

Cost toolsDuplex(int secs, bool* ok)
{
    const std::string duration = std::to_string(secs);
    const pid_t play = kivbench::spawnAlsaTool({"aplay", "-q", "-D", "plughw:1,0", "-f", "S16_LE", "-r", "48000", "-c",
                                                "2", "--buffer-time=40000", "--period-time=10000", "-t", "raw", "-d",
                                                duration, "/dev/zero"});
    const pid_t record = kivbench::spawnAlsaTool({"arecord", "-q", "-D", "plughw:1,1", "-f", "S16_LE", "-r", "48000",
                                                  "-c", "1", "--buffer-time=40000", "--period-time=10000", "-t", "raw",
                                                  "-d", duration, "/dev/null"});
    Cost total;
    for (pid_t pid : {play, record}) {
        if (pid < 0) {
            *ok = false;
            continue;
        }
        int status = 0;
        rusage usage;
        if (wait4(pid, &status, 0, &usage) == pid) {
            const Cost c = costOf(usage);
            total.cpuMs += c.cpuMs;
            total.switches += c.switches;
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
                *ok = false;
        } else {
            *ok = false;
        }
    }
    return total;
}

}  // namespace

int main(int argc, char** argv)
{
    const int secs = argc > 1 ? atoi(argv[1]) : 10;
    const Cost backend = backendDuplex(secs);
    bool toolsOk = true;
    const Cost tools = toolsDuplex(secs, &toolsOk);
    printf("duplex streaming over %d s, per second of audio:\n", secs);
    printf("  alsa_backend (both device threads, whole process): CPU %.1f ms/s, context switches %.0f/s\n",
           backend.cpuMs / secs, backend.switches / secs);
    if (!toolsOk) {
        // No peer figure from a run in which a tool failed (it would count a failed open as cheap).
        printf("  aplay + arecord: failed (a tool could not be started or exited with an error)\n");
        return 1;
    }
    printf("  aplay + arecord%s CPU %.1f ms/s, context switches %.0f/s\n",
           sizeof(void*) == 4 ? " (64-bit tools):                    " : ":                                  ",
           tools.cpuMs / secs, tools.switches / secs);
    printf("  ratio backend / tools: CPU %.2f, context switches %.2f\n", backend.cpuMs / tools.cpuMs,
           backend.switches / tools.switches);
    return 0;
}

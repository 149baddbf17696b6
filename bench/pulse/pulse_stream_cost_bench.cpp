// CPU time and context switches of a stereo playback stream plus a mono capture stream, once
// through the plug-in (one backend object, both streams in this process) and once as pacat +
// parec with the same latency settings (30 ms playback target, 30 ms capture fragments), on
// the same server, one after the other. Also the server's own CPU time during each phase.
//
// Usage (inside the rig): pulse_stream_cost_bench [SECONDS]   (default 10)
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "test_host.h"

extern char** environ;

namespace {

// What one phase used in total. The client figures and the server's CPU time are kept apart, and
// wallSeconds is the divisor that makes phases of different length comparable.
struct Cost {
    double cpuSeconds = 0;
    long contextSwitches = 0;
    double serverCpuSeconds = 0;
    double wallSeconds = 0;
};

// Monotonic, so a change of the system clock during a phase does not distort its length.
double now()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

double cpuOf(const rusage& u)
{
    // User and system time together, in seconds.
    return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

// utime + stime of the server process, from /proc; 0 when it cannot be read.
double serverCpu()
{
    const char* pid = getenv("RIG_PULSE_PID");
    if (!pid)
        return 0;
    std::ifstream in(std::string("/proc/") + pid + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The process name stands in parentheses and may itself contain spaces or parentheses, so the
    // last closing one is the only reliable place to start splitting.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return 0;
    // Skipping the parenthesis and the space after it leaves field 3, the process state, as the
    // first one read. That is why the loop below counts from 3 to reach utime at 14 and stime at
    // 15.
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14 || i == 15)
            ticks += atof(field.c_str());
    }
    // The kernel gives these times in clock ticks. At 100 ticks per second, 250 ticks are 2.5 s,
    // and a single tick of 10 ms is the finest step this can show.
    return ticks / sysconf(_SC_CLK_TCK);
}

// Runs both streams inside this process and takes the difference of two usage snapshots around the
// sleep. Set-up and closing lie outside the snapshots. Any failure ends the program, since there
// would be nothing to compare.
Cost measureBackend(double seconds, long* playbacks, long* captures)
{
    kivtest::Plugin plugin(KIV_PULSE_BACKEND);
    kivtest::Host host(plugin, false);
    Cost cost;
    if (!plugin.error().empty() || host.initialize() != 0) {
        fprintf(stderr, "cannot initialize the plug-in: %s\n", plugin.error().c_str());
        exit(1);
    }
    int rc = -1;
    while (host.enumerate(DEVICE_TYPE_PLAYBACK, &rc).empty())
        usleep(10 * 1000);
    if (host.open(DEVICE_TYPE_PLAYBACK, "rig_stereo", 1) != 0 || host.open(DEVICE_TYPE_CAPTURE, "rig_mic", 2) != 0 ||
        host.start(DEVICE_TYPE_PLAYBACK, "rig_stereo", 1) != 0 || host.start(DEVICE_TYPE_CAPTURE, "rig_mic", 2) != 0) {
        fprintf(stderr, "cannot open or start the streams\n");
        exit(1);
    }
    usleep(500 * 1000);  // past the start-up
    host.clearRecords();
    rusage before, after;
    // RUSAGE_SELF covers all threads of the process, so the work of threads the plug-in runs is
    // counted along with that of the host.
    getrusage(RUSAGE_SELF, &before);
    const double serverBefore = serverCpu();
    const double begin = now();
    usleep(static_cast<useconds_t>(seconds * 1e6));
    // The elapsed time is measured and not taken from the argument, because a sleep may last
    // longer than asked.
    cost.wallSeconds = now() - begin;
    getrusage(RUSAGE_SELF, &after);
    cost.serverCpuSeconds = serverCpu() - serverBefore;
    cost.cpuSeconds = cpuOf(after) - cpuOf(before);
    // Voluntary switches, where a thread blocked, plus involuntary ones, where it was preempted.
    cost.contextSwitches = (after.ru_nvcsw + after.ru_nivcsw) - (before.ru_nvcsw + before.ru_nivcsw);
    *playbacks = static_cast<long>(host.playbackCount());
    *captures = static_cast<long>(host.captureCount());
    host.close(DEVICE_TYPE_PLAYBACK, "rig_stereo", 1);
    host.close(DEVICE_TYPE_CAPTURE, "rig_mic", 2);
    host.finalize();
    return cost;
}

// Starts a program found through PATH with standard input and output redirected to the given
// files; standard error stays shared with this process. Returns the process id, which the caller
// must wait for, or -1 when the start failed.
pid_t spawnTool(const std::vector<std::string>& arguments, const char* input, const char* output)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, input, O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output, O_WRONLY, 0);
    // The pointers refer to the strings in arguments, which outlive the spawn call. The list has
    // to end with a null pointer.
    std::vector<char*> argv;
    for (const std::string& a : arguments)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawnp returns an error number directly, so any nonzero result is a failure.
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Runs pacat and parec as child processes and adds up what the kernel reports for each once it has
// ended.
Cost measureTools(double seconds)
{
    const std::vector<std::string> pacat = {"pacat", "--playback", "--raw", "--format=s16le", "--rate=48000",
                                            "--channels=2", "--latency-msec=30", "--device=rig_stereo"};
    const std::vector<std::string> parec = {"parec", "--raw", "--format=s16le", "--rate=48000", "--channels=1",
                                            "--latency-msec=30", "--device=rig_mic"};
    // Taken before the tools start, so the server's work for connecting and setting up their
    // streams is included.
    const double serverBefore = serverCpu();
    const double begin = now();
    // /dev/zero never runs out, so pacat plays silence until it is interrupted.
    const pid_t player = spawnTool(pacat, "/dev/zero", "/dev/null");
    const pid_t recorder = spawnTool(parec, "/dev/null", "/dev/null");
    if (player < 0 || recorder < 0) {
        fprintf(stderr, "cannot start pacat or parec\n");
        exit(1);
    }
    usleep(static_cast<useconds_t>(seconds * 1e6));
    Cost cost;
    for (pid_t pid : {player, recorder}) {
        // Neither tool ends by itself, so each is interrupted and then waited for. The recorder
        // keeps running until the player has been reaped.
        kill(pid, SIGINT);
        int status;
        rusage usage;
        // wait4 gives the usage of this one child over its whole life; it is added only when the
        // wait really returned that child.
        if (wait4(pid, &status, 0, &usage) == pid) {
            cost.cpuSeconds += cpuOf(usage);
            cost.contextSwitches += usage.ru_nvcsw + usage.ru_nivcsw;
        }
    }
    // Both tools include their start-up and shut-down; the wall time counts it too.
    cost.wallSeconds = now() - begin;
    cost.serverCpuSeconds = serverCpu() - serverBefore;
    return cost;
}

} // namespace

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? atof(argv[1]) : 10.0;
    long playbacks = 0, captures = 0;
    const Cost backend = measureBackend(seconds, &playbacks, &captures);
    const Cost tools = measureTools(seconds);
    // Dividing by the phase's own wall time turns totals into rates: 0.12 s of CPU over 10 s is 12
    // ms per second. The tools' phase also spans their start-up and end, so plain totals would not
    // compare.
    const double backendCpu = 1000 * backend.cpuSeconds / backend.wallSeconds;
    const double backendSwitches = backend.contextSwitches / backend.wallSeconds;
    const double toolsCpu = 1000 * tools.cpuSeconds / tools.wallSeconds;
    const double toolsSwitches = tools.contextSwitches / tools.wallSeconds;
    printf("stereo playback (tlength 30 ms) + mono capture (fragsize 30 ms), %.1f s each\n", seconds);
    printf("plug-in      : %6.2f ms CPU/s, %6.0f context switches/s (server %6.2f ms CPU/s; %.0f playback, "
           "%.0f capture callbacks/s)\n",
           backendCpu, backendSwitches, 1000 * backend.serverCpuSeconds / backend.wallSeconds,
           playbacks / backend.wallSeconds, captures / backend.wallSeconds);
    printf("pacat + parec: %6.2f ms CPU/s, %6.0f context switches/s (server %6.2f ms CPU/s)\n", toolsCpu,
           toolsSwitches, 1000 * tools.serverCpuSeconds / tools.wallSeconds);
    // Below 1 means the plug-in used less than the two tools together.
    printf("ratio plug-in / (pacat + parec): CPU %.2f, context switches %.2f\n", backendCpu / toolsCpu,
           backendSwitches / toolsSwitches);
    return 0;
}

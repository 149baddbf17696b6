// Shared measurement helpers of the benchmarks: clocks, CPU time and context switches of this
// process, of a child process and of the sound server, summaries of repeated samples, and the
// result lines that bench/run collects.
#ifndef KIVBENCH_MEASURE_H
#define KIVBENCH_MEASURE_H

#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace kivbench {

int64_t nowNs();            // CLOCK_MONOTONIC
double nowSeconds();        // CLOCK_MONOTONIC
double threadCpuSeconds();  // CLOCK_THREAD_CPUTIME_ID

// CPU time (user + system) and context switches of a process or a set of processes.
struct Usage {
    double cpuSeconds = 0;
    double voluntarySwitches = 0;
    double involuntarySwitches = 0;
    double switches() const { return voluntarySwitches + involuntarySwitches; }
};
Usage operator-(const Usage& a, const Usage& b);
Usage operator+(const Usage& a, const Usage& b);

// This process, every thread it ever ran included (getrusage RUSAGE_SELF).
Usage selfUsage();
// The calling thread only (RUSAGE_THREAD).
Usage threadUsage();
// Another running process, read from /proc (stat for CPU, every task's status for switches).
// Zero when the process cannot be read.
Usage processUsage(pid_t pid);
// The private sound server named by RIG_PULSE_PID; 0 when it is not set.
pid_t rigServerPid();

// A child process: started with posix_spawnp, its standard input and output optionally
// redirected to files (empty: inherited). Returns -1 when it could not start.
pid_t spawn(const std::vector<std::string>& argv, const std::string& stdinPath = "",
            const std::string& stdoutPath = "");
// aplay or arecord, which exist only as 64-bit programs: in a 32-bit build they run without
// ALSA_PLUGIN_DIR (which a 32-bit rig points at the i386 ALSA plug-ins), so that their figure
// is that of the 64-bit tools on the same PCMs of the same server. -1 when it could not start.
pid_t spawnAlsaTool(const std::vector<std::string>& argv);
// Waits for the child and returns what it used (wait4); exitCode receives its status.
Usage reap(pid_t pid, int* exitCode = nullptr);

// Median and spread of repeated samples.
struct Summary {
    size_t count = 0;
    double min = 0, p1 = 0, p50 = 0, p99 = 0, max = 0, mean = 0, sd = 0;
};
Summary summarize(std::vector<double> samples);
double percentile(const std::vector<double>& sorted, double p);
// Least-squares slope of y over x; 0 with fewer than two points or no spread in x.
double slope(const std::vector<double>& x, const std::vector<double>& y);

// Runs pactl with ARGS against the rig's server (its output discarded); true when it exited 0.
bool pactl(const std::vector<std::string>& args);

// One figure for the report, printed on stdout as
//   #kiv figure=F subject=S metric=M value=V unit=U
// Names must not contain blanks. bench/run gathers these lines from every run.
void result(const std::string& figure, const std::string& subject, const std::string& metric, double value,
            const std::string& unit);
// The usual five of a distribution: p50, p1, p99, mean and sd, as metric_p50 and so on.
void resultDistribution(const std::string& figure, const std::string& subject, const std::string& metric,
                        const Summary& s, const std::string& unit);
// A series for the plots: written as NAME.csv (header line, then rows) into the folder named by
// KIV_BENCH_OUT; nothing when it is not set.
void writeSeries(const std::string& name, const std::string& header, const std::vector<std::vector<double>>& rows);

// Architecture tag of this build: "x86_64" or "i386".
const char* archName();

}  // namespace kivbench

#endif

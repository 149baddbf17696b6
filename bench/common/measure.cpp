/*
 * Collects CPU time and context switches from three kernel sources (getrusage, wait4 and /proc)
 * into one Usage value, so that figures of the own process, a child and a foreign process can be
 * subtracted, added and compared. The counters are cumulative: a caller takes a snapshot before
 * and after the work and subtracts. A child is different, since spawn gives a pid and reap then
 * returns its whole consumption at once. Samples go through summarize, and the resulting figures
 * leave as tagged lines on stdout or as CSV files. Nothing here keeps state between calls except
 * the process environment it reads.
 */
#include "measure.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

extern char** environ;

namespace kivbench {

namespace {

double clockSeconds(clockid_t clock)
{
    timespec t;
    clock_gettime(clock, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

Usage fromRusage(const rusage& r)
{
    Usage u;
    u.cpuSeconds = r.ru_utime.tv_sec + r.ru_utime.tv_usec / 1e6 + r.ru_stime.tv_sec + r.ru_stime.tv_usec / 1e6;
    u.voluntarySwitches = static_cast<double>(r.ru_nvcsw);
    u.involuntarySwitches = static_cast<double>(r.ru_nivcsw);
    return u;
}

// The switch counts of one task, from its status file.
void addTaskSwitches(const std::string& statusPath, Usage* u)
{
    std::ifstream in(statusPath);
    std::string line;
    while (std::getline(in, line)) {
        // The match is anchored at column 0, so the first test cannot hit the nonvoluntary line,
        // which contains the same text further in. 24 and 27 are the prefix lengths including the
        // colon; atof skips the blank after it. A task that ended before its file was opened
        // yields no lines and adds nothing.
        if (line.compare(0, 24, "voluntary_ctxt_switches:") == 0)
            u->voluntarySwitches += atof(line.c_str() + 24);
        else if (line.compare(0, 27, "nonvoluntary_ctxt_switches:") == 0)
            u->involuntarySwitches += atof(line.c_str() + 27);
    }
}

}  // namespace

int64_t nowNs()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    // Widened before the multiplication, which would overflow where time_t has 32 bits.
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

double nowSeconds() { return clockSeconds(CLOCK_MONOTONIC); }
double threadCpuSeconds() { return clockSeconds(CLOCK_THREAD_CPUTIME_ID); }

Usage operator-(const Usage& a, const Usage& b)
{
    Usage u;
    u.cpuSeconds = a.cpuSeconds - b.cpuSeconds;
    u.voluntarySwitches = a.voluntarySwitches - b.voluntarySwitches;
    u.involuntarySwitches = a.involuntarySwitches - b.involuntarySwitches;
    return u;
}

Usage operator+(const Usage& a, const Usage& b)
{
    Usage u;
    u.cpuSeconds = a.cpuSeconds + b.cpuSeconds;
    u.voluntarySwitches = a.voluntarySwitches + b.voluntarySwitches;
    u.involuntarySwitches = a.involuntarySwitches + b.involuntarySwitches;
    return u;
}

Usage selfUsage()
{
    rusage r;
    getrusage(RUSAGE_SELF, &r);
    return fromRusage(r);
}

Usage threadUsage()
{
    rusage r;
    getrusage(RUSAGE_THREAD, &r);
    return fromRusage(r);
}

// CPU time comes from the process-wide stat line, but switches are summed over the tasks that
// exist at this moment. The counts of a thread that ended between two snapshots are therefore
// absent from the second.
Usage processUsage(pid_t pid)
{
    Usage u;
    if (pid <= 0)
        return u;
    const std::string base = "/proc/" + std::to_string(pid);
    std::ifstream stat(base + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // Fields after the command name, which is in parentheses and may hold blanks.
    const size_t close = text.rfind(')');
    // The last parenthesis is the right one because the name may itself contain some: in "42 (a)
    // b) S 1" the fields resume at S.
    if (close == std::string::npos)
        return u;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long utime = 0, stime = 0;
    // Skipping the parenthesis and the blank leaves the third field of stat first, hence the count
    // from 3; 14 and 15 are user and system time in clock ticks. At 100 ticks per second, 250
    // ticks become 2.5 s.
    for (int n = 3; fields >> field; ++n) {
        if (n == 14)
            utime = strtoul(field.c_str(), nullptr, 10);
        if (n == 15) {
            stime = strtoul(field.c_str(), nullptr, 10);
            break;
        }
    }
    u.cpuSeconds = static_cast<double>(utime + stime) / sysconf(_SC_CLK_TCK);
    if (DIR* tasks = opendir((base + "/task").c_str())) {
        while (dirent* e = readdir(tasks)) {
            if (e->d_name[0] != '.')
                addTaskSwitches(base + "/task/" + e->d_name + "/status", &u);
        }
        closedir(tasks);
    }
    return u;
}

pid_t rigServerPid()
{
    const char* pid = getenv("RIG_PULSE_PID");
    return pid ? static_cast<pid_t>(atoi(pid)) : 0;
}

namespace {

// argv must hold at least the program name, which is looked up in PATH. The argument array borrows
// the strings of argv, which outlive the call.
pid_t spawnIn(char** env, const std::vector<std::string>& argv, const std::string& stdinPath,
              const std::string& stdoutPath)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!stdinPath.empty())
        posix_spawn_file_actions_addopen(&actions, 0, stdinPath.c_str(), O_RDONLY, 0);
    if (!stdoutPath.empty())
        posix_spawn_file_actions_addopen(&actions, 1, stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns its error number directly, so rc decides and not errno.
    return rc == 0 ? pid : -1;
}

}  // namespace

pid_t spawn(const std::vector<std::string>& argv, const std::string& stdinPath, const std::string& stdoutPath)
{
    return spawnIn(environ, argv, stdinPath, stdoutPath);
}

pid_t spawnAlsaTool(const std::vector<std::string>& argv)
{
    // A filtered array of pointers into environ, so this process keeps its own variable while the
    // child goes without it.
    std::vector<char*> env;
    for (char** e = environ; *e; ++e) {
        if (sizeof(void*) == 8 || strncmp(*e, "ALSA_PLUGIN_DIR=", 16) != 0)
            env.push_back(*e);
    }
    env.push_back(nullptr);
    return spawnIn(env.data(), argv, "", "");
}

// pid must be a child not yet waited for, since the loop retries after every failure, such as an
// interrupting signal. A child killed by a signal reports 128 plus its number, as shells do: 137
// for signal 9.
Usage reap(pid_t pid, int* exitCode)
{
    int status = 0;
    rusage r = {};
    while (wait4(pid, &status, 0, &r) < 0) {
    }
    if (exitCode)
        *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return fromRusage(r);
}

// Interpolates linearly between neighbouring ranks; the input must be ascending and p within 0 to
// 100. For 10, 20, 30, 40, 50 and p = 99 the rank is 3.96, giving 40 + 10 * 0.96 = 49.6.
double percentile(const std::vector<double>& sorted, double p)
{
    if (sorted.empty())
        return 0;
    const double rank = p / 100.0 * (sorted.size() - 1);
    const size_t low = static_cast<size_t>(rank);
    // At p = 100 low is already the last index, so high must not go beyond it.
    const size_t high = std::min(low + 1, sorted.size() - 1);
    return sorted[low] + (sorted[high] - sorted[low]) * (rank - low);
}

// Takes a copy because it sorts; the caller's series keeps its time order.
Summary summarize(std::vector<double> samples)
{
    Summary s;
    s.count = samples.size();
    if (samples.empty())
        return s;
    std::sort(samples.begin(), samples.end());
    s.min = samples.front();
    s.max = samples.back();
    s.p1 = percentile(samples, 1);
    s.p50 = percentile(samples, 50);
    s.p99 = percentile(samples, 99);
    double sum = 0;
    for (double v : samples)
        sum += v;
    s.mean = sum / samples.size();
    double square = 0;
    for (double v : samples)
        square += (v - s.mean) * (v - s.mean);
    // Sample deviation, dividing by n - 1, which a single sample would turn into a division by
    // zero.
    s.sd = samples.size() > 1 ? std::sqrt(square / (samples.size() - 1)) : 0;
    return s;
}

void result(const std::string& figure, const std::string& subject, const std::string& metric, double value,
            const std::string& unit)
{
    printf("#kiv figure=%s subject=%s metric=%s value=%.6g unit=%s\n", figure.c_str(), subject.c_str(),
           metric.c_str(), value, unit.c_str());
    // Into a pipe stdout is block-buffered; flushing gets each line out even if the benchmark dies
    // later.
    fflush(stdout);
}

void resultDistribution(const std::string& figure, const std::string& subject, const std::string& metric,
                        const Summary& s, const std::string& unit)
{
    result(figure, subject, metric + "_p50", s.p50, unit);
    result(figure, subject, metric + "_p1", s.p1, unit);
    result(figure, subject, metric + "_p99", s.p99, unit);
    result(figure, subject, metric + "_mean", s.mean, unit);
    result(figure, subject, metric + "_sd", s.sd, unit);
}

void writeSeries(const std::string& name, const std::string& header, const std::vector<std::vector<double>>& rows)
{
    const char* folder = getenv("KIV_BENCH_OUT");
    if (!folder || !*folder)
        return;
    // Replaces an earlier series of the same name; the folder must already exist.
    FILE* f = fopen((std::string(folder) + "/" + name + ".csv").c_str(), "w");
    if (!f)
        return;
    fprintf(f, "%s\n", header.c_str());
    for (const std::vector<double>& row : rows) {
        for (size_t i = 0; i < row.size(); ++i)
            fprintf(f, i ? ",%.6g" : "%.6g", row[i]);
        fputc('\n', f);
    }
    fclose(f);
}

const char* archName() { return sizeof(void*) == 8 ? "x86_64" : "i386"; }

// y needs at least as many values as x. For x = 0, 1, 2 and y = 1, 3, 5 the sums are 4 and 2, so
// the slope is 2.
double slope(const std::vector<double>& x, const std::vector<double>& y)
{
    if (x.size() < 2)
        return 0;
    double mx = 0, my = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        mx += x[i];
        my += y[i];
    }
    mx /= x.size();
    my /= y.size();
    double num = 0, den = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        num += (x[i] - mx) * (y[i] - my);
        den += (x[i] - mx) * (x[i] - mx);
    }
    return den > 0 ? num / den : 0;
}

bool pactl(const std::vector<std::string>& args)
{
    std::vector<std::string> argv = {"pactl"};
    argv.insert(argv.end(), args.begin(), args.end());
    const pid_t pid = spawn(argv, "", "/dev/null");
    // Starts as a failure, so a pactl that could not be started also returns false.
    int code = 1;
    if (pid > 0)
        reap(pid, &code);
    return code == 0;
}

}  // namespace kivbench

/*
 * Reads run lengths and seeds from the environment, and reports on the running process through
 * /proc, gdb and shell commands. A Watchdog runs a thread that sleeps on a condition variable and
 * compares the kick count from one deadline to the next. When the count has not moved, that thread
 * dumps every stack and ends the process. Its finish flag and kick count are shared under one
 * mutex.
 */
#include "stress_support.h"

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <random>

#include "test_host.h"

namespace kivtest {

namespace {

bool longRun()
{
    // Only the first character counts, so "10" turns the long run on too.
    const char* value = getenv("KIV_STRESS_LONG");
    return value && value[0] == '1';
}

}  // namespace

int stressSeconds(int quick)
{
    if (const char* value = getenv("KIV_STRESS_SECONDS"))
        return atoi(value);
    // A quick value of 40 becomes 400 in a long run.
    return longRun() ? 10 * quick : quick;
}

int stressLoops(int quick, int longValue)
{
    if (const char* value = getenv("KIV_STRESS_LOOPS"))
        return atoi(value);
    return longRun() ? longValue : quick;
}

uint32_t stressSeed(const char* scenario)
{
    uint32_t seed;
    if (const char* value = getenv("KIV_STRESS_SEED"))
        seed = static_cast<uint32_t>(strtoul(value, nullptr, 0));
    else
        seed = std::random_device()();
    fprintf(stderr, "%s: KIV_STRESS_SEED=%u\n", scenario, seed);
    return seed;
}

void dumpAllThreadStacks()
{
    fflush(stdout);
    fflush(stderr);
    char command[256];
    // The order of redirections matters: gdb's output goes to our stderr first, and only then are
    // its own error messages dropped.
    snprintf(command, sizeof command,
             "gdb -batch -nx -q -p %d -ex 'set pagination off' -ex 'thread apply all bt' 1>&2 2>/dev/null </dev/null",
             static_cast<int>(getpid()));
    if (system(command) != 0) {
        // Without gdb: at least where each thread sleeps in the kernel.
        DIR* tasks = opendir("/proc/self/task");
        while (tasks) {
            struct dirent* entry = readdir(tasks);
            if (!entry)
                break;
            if (entry->d_name[0] == '.')
                continue;
            std::string base = std::string("/proc/self/task/") + entry->d_name;
            char name[64] = "", wchan[64] = "";
            if (FILE* f = fopen((base + "/comm").c_str(), "r")) {
                if (!fgets(name, sizeof name, f))
                    name[0] = 0;
                fclose(f);
            }
            if (FILE* f = fopen((base + "/wchan").c_str(), "r")) {
                if (!fgets(wchan, sizeof wchan, f))
                    wchan[0] = 0;
                fclose(f);
            }
            fprintf(stderr, "thread %s %s waiting in %s\n", entry->d_name, name, wchan);
        }
        if (tasks)
            closedir(tasks);
    }
    fflush(stderr);
}

Watchdog::Watchdog(std::string what, std::chrono::seconds deadline) : m_What(std::move(what))
{
    m_Thread = std::thread([this, deadline] { watch(deadline); });
}

Watchdog::~Watchdog()
{
    {
        std::lock_guard<std::mutex> guard(m_Mutex);
        // Set under the mutex, so the watcher cannot miss it between testing the flag and going to
        // sleep.
        m_Finished = true;
    }
    m_Done.notify_all();
    m_Thread.join();
}

void Watchdog::kick()
{
    std::lock_guard<std::mutex> guard(m_Mutex);
    // No notify is needed, as the watcher looks at the count only when its wait times out.
    ++m_Kicks;
}

void Watchdog::watch(std::chrono::seconds deadline)
{
    std::unique_lock<std::mutex> lock(m_Mutex);
    for (;;) {
        // With a 60 s deadline, a kick 1 s into a wait excuses that whole wait, so a stall right
        // after it is reported about 119 s later.
        const unsigned long kicks = m_Kicks;
        if (m_Done.wait_for(lock, deadline, [this] { return m_Finished; }))
            return;
        if (m_Kicks == kicks)
            break;
    }
    fprintf(stderr, "HUNG: %s made no progress for %lld s; the stacks of all threads follow\n", m_What.c_str(),
            static_cast<long long>(deadline.count()));
    dumpAllThreadStacks();
    // Skips destructors and exit handlers, which could block on the hung threads.
    _exit(3);
}

std::string describeFds()
{
    std::string text;
    DIR* fds = opendir("/proc/self/fd");
    while (fds) {
        struct dirent* entry = readdir(fds);
        if (!entry)
            break;
        if (entry->d_name[0] == '.')
            continue;
        char target[512];
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        // readlink adds no terminator; a failure gives -1 and so an empty target.
        target[n > 0 ? n : 0] = 0;
        text += std::string(entry->d_name) + " -> " + target + "\n";
    }
    if (fds)
        closedir(fds);
    return text;
}

std::string commandOutput(const std::string& command)
{
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[512];
        while (fgets(buffer, sizeof buffer, pipe))
            out += buffer;
        pclose(pipe);
    }
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

}  // namespace kivtest

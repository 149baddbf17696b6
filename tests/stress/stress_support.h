// What the stress and soak tests share: how long to run (quick by default, long when asked),
// a watchdog that turns a hang into a failure with every thread's stack, the process's
// thread and descriptor counts for leak checks, and the output of the rig's commands.
#ifndef KIVTEST_STRESS_SUPPORT_H
#define KIVTEST_STRESS_SUPPORT_H

#include <stdint.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace kivtest {

// Seconds a timed scenario runs: KIV_STRESS_SECONDS, else the quick value (CI), or with
// KIV_STRESS_LONG=1 ten times that.
int stressSeconds(int quick);
// Iterations of a counted scenario: KIV_STRESS_LOOPS, else quick, or long with KIV_STRESS_LONG=1.
int stressLoops(int quick, int longRun);
// The seed of the random call sequences: KIV_STRESS_SEED, else fresh; printed either way so
// that a failing run can be repeated.
uint32_t stressSeed(const char* scenario);

// Armed for one phase: if the phase has not ended when the deadline passes, prints what hung
// and the stacks of all threads (gdb attached to this process), then ends the process. A phase
// of many rounds kicks it after each round: then the deadline is for one round.
class Watchdog {
public:
    Watchdog(std::string what, std::chrono::seconds deadline);
    ~Watchdog();
    void kick();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    void watch(std::chrono::seconds deadline);

    std::string m_What;
    std::mutex m_Mutex;
    std::condition_variable m_Done;
    bool m_Finished = false;
    unsigned long m_Kicks = 0;
    std::thread m_Thread;
};

// Prints every thread's stack to stderr.
void dumpAllThreadStacks();

// What a shell command prints on its standard output, without the trailing newlines (a module
// index from pactl load-module, say); empty when it could not run.
std::string commandOutput(const std::string& command);
// The open descriptors, one per line with what they point to, for a leak report.
std::string describeFds();

}  // namespace kivtest

#endif

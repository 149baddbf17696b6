// The threads of this process and how often each has woken. Device threads are told apart from
// the ones a PCM's client library starts at open by taking a census before the start, and their
// wake-ups are what gets compared with the physical minimum of one per period.
#ifndef KIVTEST_THREAD_CENSUS_H
#define KIVTEST_THREAD_CENSUS_H

#include <dirent.h>
#include <stdlib.h>

#include <fstream>
#include <set>
#include <string>

namespace kivtest {

inline std::set<int> threadIds()
{
    std::set<int> ids;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] != '.')
                ids.insert(atoi(entry->d_name));
        }
        closedir(dir);
    }
    return ids;
}

// The threads that were not there at the census before.
inline std::set<int> threadsSince(const std::set<int>& before)
{
    std::set<int> started;
    for (int tid : threadIds()) {
        if (!before.count(tid))
            started.insert(tid);
    }
    return started;
}

// Voluntary context switches of one thread of this process: each is a sleep that ended, a
// wake-up. -1 once the thread has ended.
inline long wakeupsOf(int tid)
{
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
            return atol(line.c_str() + 24);
    }
    return -1;
}

// The sum over those of the threads that still run.
inline long wakeupsOf(const std::set<int>& tids)
{
    long total = 0;
    for (int tid : tids) {
        const long n = wakeupsOf(tid);
        if (n > 0)
            total += n;
    }
    return total;
}

}  // namespace kivtest

#endif

// Helpers of the pulse backend tests: the plug-in, the rig's server through pactl, polling.
#ifndef KIVTEST_PULSE_TEST_UTIL_H
#define KIVTEST_PULSE_TEST_UTIL_H

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "test_host.h"

namespace kivtest {

inline Plugin& pulsePlugin()
{
    static Plugin plugin(KIV_PULSE_BACKEND);
    return plugin;
}

// Output of a shell command run with the rig's environment; status through exitStatus.
inline std::string shell(const std::string& command, int* exitStatus = nullptr)
{
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        if (exitStatus)
            *exitStatus = -1;
        return out;
    }
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    const int status = pclose(pipe);
    if (exitStatus)
        *exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

inline std::string trim(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

// Polls pred every 20 ms until it holds or the deadline passes.
inline bool eventually(const std::function<bool()>& pred, milliseconds timeout = kWait)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (pred())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(milliseconds(20));
    }
}

// Whether the host's device list has the playback device id yet: the list fills itself after
// the connection and follows the server's modules a little later.
inline bool playbackListed(Host& host, const std::string& id)
{
    for (const Device& d : host.enumerate(DEVICE_TYPE_PLAYBACK)) {
        if (d.id == id)
            return true;
    }
    return false;
}

// True while the process exists and is not a zombie (the rig's servers are not our children, so
// a killed one may linger unreaped).
inline pid_t envPid(const char* name)
{
    const char* text = getenv(name);
    return text ? static_cast<pid_t>(atoi(text)) : 0;
}

// Thaws the server on every way out of a test, so that a failed assertion does not leave the
// rig frozen for the next one.
struct Freeze {
    explicit Freeze(pid_t pid) : m_Pid(pid) { frozen = kill(m_Pid, SIGSTOP) == 0; }
    ~Freeze() { thaw(); }
    void thaw()
    {
        if (frozen)
            kill(m_Pid, SIGCONT);
        frozen = false;
    }
    bool frozen;

private:
    pid_t m_Pid;
};

inline bool processAlive(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pidField, command, state;
    if (!(stat >> pidField >> command >> state))
        return false;
    return state != "Z";
}

// Runs action in a thread and ends the process if it does not come back: a thread stuck in a
// wait cannot be unwound, and a hang is what these tests look for.
inline void mustReturn(const char* what, const std::function<void()>& action,
                       milliseconds timeout = milliseconds(20000))
{
    std::atomic<bool> done{false};
    std::thread worker([&] {
        action();
        done = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done) {
        if (std::chrono::steady_clock::now() > deadline) {
            fprintf(stderr, "%s did not return\n", what);
            fflush(stderr);
            _exit(3);
        }
        std::this_thread::sleep_for(milliseconds(10));
    }
    worker.join();
}

// The entries of "pactl list KIND" (clients, sink-inputs, ...), one text block each.
inline std::vector<std::string> pactlBlocks(const char* kind)
{
    std::vector<std::string> blocks;
    const std::string listing = shell(std::string("pactl list ") + kind + " 2>/dev/null");
    size_t at = 0;
    while (at < listing.size()) {
        size_t next = at;
        do {
            next = listing.find('\n', next);
            if (next == std::string::npos) {
                next = listing.size();
                break;
            }
            ++next;
        } while (next < listing.size() && (listing[next] == '\t' || listing[next] == ' ' || listing[next] == '\n'));
        blocks.push_back(listing.substr(at, next - at));
        at = next;
    }
    return blocks;
}

// The value of a quoted property line (key = "value") of a pactl block; empty when absent.
inline std::string blockProperty(const std::string& block, const std::string& key)
{
    const std::string marker = key + " = \"";
    const size_t p = block.find(marker);
    if (p == std::string::npos)
        return "";
    const size_t start = p + marker.size();
    return block.substr(start, block.find('"', start) - start);
}

// The pactl block of kind whose property key has the given value, or empty.
inline std::string findBlock(const char* kind, const std::string& key, const std::string& value)
{
    for (const std::string& block : pactlBlocks(kind)) {
        if (blockProperty(block, key) == value)
            return block;
    }
    return "";
}

}  // namespace kivtest

#endif

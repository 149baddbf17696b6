// What the device and streaming tests share: a loaded alsa_backend with one host, rig paths,
// the fault file of the libasound shim, and a guard that ends a hung scenario loudly.
#ifndef KIVTEST_ALSA_DEVICE_FIXTURE_H
#define KIVTEST_ALSA_DEVICE_FIXTURE_H

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_host.h"

namespace kivtest {

const char kPlayback = 1;
const char kCapture = 2;

inline std::string rigPath(const std::string& name)
{
    const char* dir = getenv("RIG_DIR");
    return std::string(dir ? dir : "/tmp") + "/" + name;
}

inline std::vector<char> readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Replaces the shim's fault rules atomically (it re-reads the file when it changes).
inline void setFaults(const std::string& rules)
{
    const char* path = getenv("RIG_PCM_FAULTS");
    ASSERT_NE(path, nullptr) << "not run inside the rig";
    const std::string temporary = std::string(path) + ".new";
    {
        std::ofstream out(temporary);
        out << rules;
    }
    ASSERT_EQ(rename(temporary.c_str(), path), 0);
}

inline std::string shimLog()
{
    const char* path = getenv("RIG_SHIM_LOG");
    if (!path)
        return "";
    const std::vector<char> bytes = readFile(path);
    return std::string(bytes.begin(), bytes.end());
}

// How many recoveries from what (e.g. "an xrun") on id a log line tells of: 1 + the count held
// back for a recovery line, the count for the line given at the stop, 0 for any other line.
inline unsigned recoveriesTold(const std::string& message, const std::string& what, const std::string& id)
{
    const std::string line = "recovered from " + what + " on " + id;
    if (message == line)
        return 1;
    const std::string more = " more since the last report)";
    if (message.compare(0, line.size() + 2, line + " (") == 0 && message.size() > more.size() &&
        message.compare(message.size() - more.size(), more.size(), more) == 0)
        return 1 + static_cast<unsigned>(atol(message.c_str() + line.size() + 2));
    const unsigned heldBack = static_cast<unsigned>(atol(message.c_str()));
    if (message == std::to_string(heldBack) + " more recoveries from " + what + " on " + id + " held back until the stop")
        return heldBack;
    return 0;
}

// A line that tells of recoveries from xruns on any device: a recovery line, or the count held
// back until a stop.
inline bool tellsOfXruns(const std::string& message)
{
    const std::string stopEnd = " held back until the stop";
    return message.rfind("recovered from an xrun on ", 0) == 0 ||
           (atol(message.c_str()) > 0 && message.find(" more recoveries from an xrun on ") != std::string::npos &&
            message.size() > stopEnd.size() &&
            message.compare(message.size() - stopEnd.size(), stopEnd.size(), stopEnd) == 0);
}

// Runs fn; a scenario that has not ended after the deadline would otherwise hang the suite
// until CTest kills it without a word, so it ends the process with the reason.
inline void withDeadline(const char* what, const std::function<void()>& fn,
                         std::chrono::seconds deadline = std::chrono::seconds(30))
{
    auto done = std::async(std::launch::async, fn);
    if (done.wait_for(deadline) != std::future_status::ready) {
        fprintf(stderr, "HUNG: %s did not return within %lld s\n", what, static_cast<long long>(deadline.count()));
        fflush(stderr);
        _exit(3);
    }
    done.get();
}

// Polls what cannot signal its change (a log file another process writes, a counter the
// device threads bump) until it holds; false when it still does not after the timeout.
inline bool pollUntil(const std::function<bool()>& holds, milliseconds timeout = milliseconds(10000),
                      milliseconds every = milliseconds(2))
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!holds()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(every);
    }
    return true;
}

inline int countOf(const std::string& text, const std::string& what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

// Handlers for tests about the device threads rather than the audio: they hand back silence
// (stereo PCMs only) and count every call of either kind. A pace slows the playback handler
// down on PCMs that would otherwise take data as fast as it comes.
inline void countCallbacks(Host& host, std::atomic<int>& callbacks,
                           std::chrono::microseconds pace = std::chrono::microseconds(0))
{
    host.setPlaybackHandler([&callbacks, pace](const char*, kivsoundbackend_playbackParams* p) {
        if (pace.count() > 0)
            std::this_thread::sleep_for(pace);
        memset(p->samples, 0, static_cast<size_t>(p->sampleCount) * 4);
        ++callbacks;
        return p->sampleCount;
    });
    host.setCaptureHandler([&callbacks](const char*, const kivsoundbackend_captureParams*,
                                        const kivsoundbackend_captureParams*) { ++callbacks; });
}

inline bool waitForCount(const std::atomic<int>& callbacks, int count)
{
    return pollUntil([&] { return callbacks >= count; });
}

class AlsaDevices : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(plugin.error(), "");
        ASSERT_EQ(host.initialize(), 0);
    }
    void TearDown() override
    {
        if (getenv("RIG_PCM_FAULTS"))
            setFaults("");
    }

    Plugin plugin{KIV_ALSA_BACKEND};
    Host host{plugin};
};

}  // namespace kivtest

#endif

// The pulse plug-in while the real server misbehaves under running streams: frozen for 2 s
// (SIGSTOP, then SIGCONT), sinks and sources loaded and unloaded in a storm while the host
// streams and enumerates, and finally the server killed. Every export must return, the
// streams must flow again once the server does, and after finalize no thread or descriptor
// may be left. The tests run in this order; the last one kills the rig's server.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "random_host.h"
#include "stress_support.h"
#include "test_host.h"

namespace kivtest {
namespace {

using Clock = std::chrono::steady_clock;

double millisSince(Clock::time_point t)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

pid_t serverPid()
{
    const char* pid = getenv("RIG_PULSE_PID");
    return pid ? static_cast<pid_t>(atoi(pid)) : 0;
}

// One backend object with a stereo playback stream and a capture stream that records the
// playback sink's monitor as its echo.
struct Session {
    explicit Session(Plugin& plugin) : host(plugin) {}
    void start()
    {
        ASSERT_EQ(host.initialize(), 0);
        int rc = -1;
        host.enumerate(1, &rc);
        ASSERT_EQ(rc, 0);
        Format f;
        ASSERT_EQ(host.open(1, "rig_loop", 5, &f), 0);
        channels = f.channels;
        host.setPlaybackHandler([this](const char*, kivsoundbackend_playbackParams* p) {
            std::fill(p->samples, p->samples + p->sampleCount * channels, 0);
            return p->sampleCount;
        });
        ASSERT_EQ(host.open(2, "rig_mic", 6), 0);
        ASSERT_EQ(host.associate("rig_mic", "rig_loop", 6), 0);
        ASSERT_EQ(host.start(1, "rig_loop", 5), 0);
        ASSERT_EQ(host.start(2, "rig_mic", 6), 0);
    }
    void end()
    {
        host.stop(1, "rig_loop", 5);
        host.stop(2, "rig_mic", 6);
        host.close(1, "rig_loop", 5);
        host.close(2, "rig_mic", 6);
        EXPECT_EQ(host.finalize(), 0);
    }
    Host host;
    int channels = 2;
};

class PulseSoak : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(plugin.error(), "");
        ASSERT_GT(serverPid(), 0) << "not run inside the rig";
        Host warmUp(plugin);
        ASSERT_EQ(warmUp.initialize(), 0);
        warmUp.enumerate(1);
    }
    Plugin plugin{KIV_PULSE_BACKEND};
};

// What the host sees while the server is frozen: recorded, not judged, since the waits on the
// server have no time limit. Judged: everything flows again after SIGCONT.
TEST_F(PulseSoak, ServerFrozenForTwoSeconds)
{
    Watchdog dog("the frozen-server scenario", std::chrono::seconds(120));
    const int threadsBefore = countThreads();
    const int fdsBefore = countOpenFds();
    Session a(plugin), b(plugin);
    a.start();
    b.start();
    ASSERT_TRUE(a.host.waitForPlaybacks(20));
    ASSERT_TRUE(b.host.waitForCaptures(20));

    ASSERT_EQ(kill(serverPid(), SIGSTOP), 0);
    const auto frozen = Clock::now();
    const size_t playbacksAtFreeze = a.host.playbackCount(), capturesAtFreeze = a.host.captureCount();
    // A device operation during the freeze waits for the server; enumeration does not need it.
    std::atomic<double> openMs{-1}, enumMs{-1};
    std::atomic<int> openRc{1};
    std::thread opener([&] {
        const auto t = Clock::now();
        openRc = b.host.open(1, "rig_51", 9);
        openMs = millisSince(t);
    });
    std::thread enumerator([&] {
        const auto t = Clock::now();
        b.host.enumerate(2);
        enumMs = millisSince(t);
    });
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const size_t playbacksInFreeze = a.host.playbackCount() - playbacksAtFreeze;
    const size_t capturesInFreeze = a.host.captureCount() - capturesAtFreeze;
    const double enumDuringFreeze = enumMs.load();
    ASSERT_EQ(kill(serverPid(), SIGCONT), 0);
    const double frozenMs = millisSince(frozen);
    opener.join();
    enumerator.join();

    fprintf(stderr,
            "frozen %.0f ms: %zu playback and %zu capture callbacks during the freeze; an open made during the freeze "
            "returned %d after %.0f ms; enumeration took %.0f ms (%s the freeze ended)\n",
            frozenMs, playbacksInFreeze, capturesInFreeze, openRc.load(), openMs.load(), enumMs.load(),
            enumDuringFreeze >= 0 ? "before" : "after");
    RecordProperty("playbackCallbacksDuringFreeze", static_cast<int>(playbacksInFreeze));
    RecordProperty("captureCallbacksDuringFreeze", static_cast<int>(capturesInFreeze));
    RecordProperty("openDuringFreezeMs", static_cast<int>(openMs.load()));
    for (const LogLine& line : a.host.logs())
        fprintf(stderr, "  log %d: %s\n", line.level, line.message.c_str());

    EXPECT_EQ(openRc.load(), 0);
    const size_t playbacks = a.host.playbackCount(), captures = b.host.captureCount();
    EXPECT_TRUE(a.host.waitForPlaybacks(playbacks + 20)) << "playback does not flow again after SIGCONT";
    EXPECT_TRUE(b.host.waitForCaptures(captures + 20)) << "capture does not flow again after SIGCONT";
    EXPECT_EQ(b.host.close(1, "rig_51", 9), 0);
    a.end();
    b.end();
    EXPECT_TRUE(threadsReturnTo(threadsBefore));
    EXPECT_TRUE(fdsReturnTo(fdsBefore)) << describeFds();
}

// Sinks and sources come and go (loaded and unloaded by module index) while random host
// threads stream on them and on the rig's own devices and enumerate.
TEST_F(PulseSoak, SinksAndSourcesComeAndGoWhileStreaming)
{
    const int seconds = stressSeconds(30);
    const uint32_t seed = stressSeed("SinksAndSourcesComeAndGoWhileStreaming");
    Watchdog dog("the load/unload storm", std::chrono::seconds(seconds + 120));
    const int threadsBefore = countThreads();
    const int fdsBefore = countOpenFds();

    BackendRules rules;
    rules.name = "pulse-storm";
    rules.closeStopsStartedDevice = true;
    rules.echoNeedsOpenPlayback = true;
    rules.tolerateDeviceFailures = true;
    const int kStormDevices = 3;
    for (int i = 0; i < kStormDevices; ++i) {
        rules.playbackIds.push_back("storm_sink" + std::to_string(i));
        rules.captureIds.push_back("storm_source" + std::to_string(i));
        rules.captureIds.push_back("storm_sink" + std::to_string(i) + ".monitor");
    }
    rules.playbackIds.push_back("rig_stereo");
    rules.captureIds.push_back("rig_mic");
    RandomHost host(plugin, rules, seed);
    // Kept here: the random host clears the host's records now and then.
    std::mutex eventsMutex;
    std::vector<Event> events;
    host.host().setEventHandler([&](int event, const char* id, int value) {
        std::lock_guard<std::mutex> guard(eventsMutex);
        events.push_back(Event{event, id, value});
    });
    ASSERT_EQ(host.initialize(), 0);
    host.host().enumerate(1);

    std::atomic<bool> stormDone{false};
    int loads = 0, unloads = 0;
    std::thread storm([&] {
        std::mt19937 rng(seed);
        std::vector<std::string> modules(2 * kStormDevices);  // module index, empty when unloaded
        while (!stormDone) {
            const int k = rng() % modules.size();
            if (!modules[k].empty()) {
                commandOutput("pactl unload-module " + modules[k] + " 2>&1");
                modules[k].clear();
                ++unloads;
            } else if (k < kStormDevices) {
                modules[k] = commandOutput("pactl load-module module-null-sink sink_name=storm_sink" + std::to_string(k) +
                                 " rate=48000 channels=" + std::to_string(1 + rng() % 6) + " 2>/dev/null");
                ++loads;
            } else {
                modules[k] = commandOutput("pactl load-module module-null-source source_name=storm_source" +
                                 std::to_string(k - kStormDevices) + " 2>/dev/null");
                ++loads;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 150));
        }
        for (const std::string& module : modules)
            if (!module.empty())
                commandOutput("pactl unload-module " + module + " 2>&1");
    });
    host.run(3, Clock::now() + std::chrono::seconds(seconds));
    stormDone = true;
    storm.join();
    host.closeEverything();

    // Device events come in pairs: added then active, not-present then removed.
    std::lock_guard<std::mutex> guard(eventsMutex);
    for (size_t i = 0; i + 1 < events.size(); i += 2) {
        const Event& first = events[i];
        const Event& second = events[i + 1];
        const bool added = first.event == 2 && second.event == 4 && second.value == 1;
        const bool removed = first.event == 4 && first.value == 4 && second.event == 3;
        EXPECT_TRUE((added || removed) && first.id == second.id) << "event pair " << i / 2 << " of " << first.id;
    }
    EXPECT_EQ(events.size() % 2, 0u);
    fprintf(stderr, "%d loads, %d unloads, %zu device events, %ld calls, %ld data callbacks\n", loads, unloads,
            events.size(), host.calls(), host.dataCallbacks());
    EXPECT_EQ(host.problems(), 0) << host.report();
    EXPECT_EQ(host.finalize(), 0);
    EXPECT_TRUE(threadsReturnTo(threadsBefore));
    EXPECT_TRUE(fdsReturnTo(fdsBefore)) << describeFds();
}

// A backend object finalized while its connection is still coming up: the server's answers
// to the first queries may arrive during finalize, on the main loop, while the object is
// being taken apart. Under ThreadSanitizer (or, rarely, AddressSanitizer) any access to a part
// already released shows up here.
TEST_F(PulseSoak, FinalizeWhileTheConnectionComesUp)
{
    Watchdog dog("initialize and finalize in quick succession", std::chrono::seconds(120));
    const int threadsBefore = countThreads();
    std::mt19937 rng(stressSeed("FinalizeWhileTheConnectionComesUp"));
    for (int round = 0; round < stressLoops(200, 2000); ++round) {
        Host host(plugin);
        ASSERT_EQ(host.initialize(), 0);
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 4000));
        ASSERT_EQ(host.finalize(), 0);
        dog.kick();
    }
    EXPECT_TRUE(threadsReturnTo(threadsBefore));
}

// Last: the server is killed while several objects stream and a host keeps calling.
TEST_F(PulseSoak, ServerKilledMidStream)
{
    Watchdog dog("the killed-server scenario", std::chrono::seconds(120));
    const int threadsBefore = countThreads();
    const int fdsBefore = countOpenFds();
    Session a(plugin), b(plugin);
    a.start();
    b.start();
    ASSERT_TRUE(a.host.waitForPlaybacks(20));

    BackendRules rules;
    rules.name = "pulse-killed";
    rules.closeStopsStartedDevice = true;
    rules.echoNeedsOpenPlayback = true;
    rules.tolerateDeviceFailures = true;
    rules.playbackIds = {"rig_stereo", "rig_51"};
    rules.captureIds = {"rig_mic", "rig_silence"};
    RandomHost busy(plugin, rules, stressSeed("ServerKilledMidStream"));
    ASSERT_EQ(busy.initialize(), 0);
    busy.host().enumerate(1);
    std::thread caller([&] { busy.run(2, Clock::now() + std::chrono::seconds(4)); });

    std::this_thread::sleep_for(std::chrono::seconds(1));
    ASSERT_EQ(kill(serverPid(), SIGKILL), 0);
    caller.join();  // its calls kept returning after the kill

    // Every export still answers.
    Host& h = a.host;
    int rc = 0;
    h.enumerate(1, &rc);
    fprintf(stderr, "after the kill: enumDevices %d, ", rc);
    Format f;
    fprintf(stderr, "open %d, ", h.open(1, "rig_stereo", 8, &f));
    fprintf(stderr, "associate %d, ", h.associate("rig_mic", "rig_loop", 6, &f));
    fprintf(stderr, "stop %d/%d, ", h.stop(1, "rig_loop", 5), h.stop(2, "rig_mic", 6));
    fprintf(stderr, "close %d/%d\n", h.close(1, "rig_loop", 5), h.close(2, "rig_mic", 6));
    h.close(1, "rig_stereo", 8);
    busy.closeEverything();
    for (Host* each : {&a.host, &b.host, &busy.host()}) {
        const auto t = Clock::now();
        if (each == &b.host) {
            each->stop(1, "rig_loop", 5);
            each->stop(2, "rig_mic", 6);
            each->close(1, "rig_loop", 5);
            each->close(2, "rig_mic", 6);
        }
        EXPECT_EQ(each->finalize(), 0);
        fprintf(stderr, "finalize returned after %.0f ms\n", millisSince(t));
    }
    EXPECT_EQ(busy.problems(), 0) << busy.report();
    EXPECT_TRUE(threadsReturnTo(threadsBefore)) << countThreads() << " threads, " << threadsBefore << " before";
    EXPECT_TRUE(fdsReturnTo(fdsBefore)) << describeFds();
}

}  // namespace
}  // namespace kivtest

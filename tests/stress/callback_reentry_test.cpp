// A careless host calls back into the backend object from inside one of its callbacks: every
// export that works on the object must refuse with its code and an error log, and the object
// must go on working (no freed memory used, no thread waiting for itself). Run for both
// plug-ins and each kind of callback: playback data, capture data, log, enumeration and
// device event.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "stress_support.h"
#include "test_host.h"

namespace kivtest {
namespace {

// What the backend answers a call from inside its own callback.
const int kRefused = KIVSB_NOTSUPPORTED;
const char kRefusalLog[] = "called from inside a callback of the same backend object";

struct Target {
    const char* name;
    const char* path;
    const char* playback;
    const char* capture;
};

const Target kTargets[] = {
    {"alsa", KIV_ALSA_BACKEND, "plughw:1,0", "plughw:1,1"},
    {"pulse", KIV_PULSE_BACKEND, "rig_loop", "rig_mic"},
};

// Every export that takes the handle, called as a careless host would from a callback, on the
// device the callback is about (or any open device). The name of each with its result.
std::vector<std::pair<std::string, int>> callEverything(Plugin& p, void* handle, char type, const char* id,
                                                        uint32_t owner)
{
    std::vector<std::pair<std::string, int>> results;
    int32_t channels, bits, rate;
    uint32_t mask;
    results.emplace_back("finalize", p.finalize(handle));
    results.emplace_back("lockDSP", p.lockDSP(handle));
    results.emplace_back("unlockDSP", p.unlockDSP(handle));
    results.emplace_back("openDevice", p.openDevice(handle, type, "reentry_other", 9, &channels, &bits, &rate, &mask));
    results.emplace_back("startDevice", p.startDevice(handle, type, id, owner));
    results.emplace_back("stopDevice", p.stopDevice(handle, type, id, owner));
    results.emplace_back("closeDevice", p.closeDevice(handle, type, id, owner));
    results.emplace_back("associateAECDevice",
                         p.associateAECDevice(handle, id, nullptr, owner, &channels, &bits, &rate, &mask));
    results.emplace_back("enumDevices", p.enumDevices(
                                            handle, DEVICE_TYPE_PLAYBACK,
                                            [](const kivsoundbackend_deviceIdAndName*, void*) {}, nullptr));
    return results;
}

// The calls of one callback, made once: the first time the callback runs.
class OneShot {
public:
    void run(const std::function<std::vector<std::pair<std::string, int>>()>& calls)
    {
        if (m_Armed.exchange(false)) {
            std::vector<std::pair<std::string, int>> results = calls();
            std::lock_guard<std::mutex> guard(m_Mutex);
            m_Results = results;
            m_Done = true;
        }
    }
    bool waitDone(std::chrono::milliseconds timeout)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            {
                std::lock_guard<std::mutex> guard(m_Mutex);
                if (m_Done)
                    return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    std::vector<std::pair<std::string, int>> results()
    {
        std::lock_guard<std::mutex> guard(m_Mutex);
        return m_Results;
    }

private:
    std::atomic<bool> m_Armed{true};
    std::mutex m_Mutex;
    bool m_Done = false;
    std::vector<std::pair<std::string, int>> m_Results;
};

// The machine's cards as the ALSA plug-in discovers them, described to the libasound shim
// linked into this binary: card 1 is the rig's duplex card. Set before the first backend
// thread could read the variable; the PCMs themselves come from the rig's configuration.
const char kCards[] = "card 1 Rig Card\npcm 1 0 p Out\npcm 1 1 c In\n";

void describeCards(const std::string& text)
{
    struct File {
        File() : path("/tmp/kiv_reentry_cards." + std::to_string(getpid())) { setenv("RIG_CARDS", path.c_str(), 1); }
        ~File() { unlink(path.c_str()); }
        const std::string path;
    };
    static const File file;
    std::ofstream(file.path + ".new", std::ios::trunc) << text;
    ASSERT_EQ(rename((file.path + ".new").c_str(), file.path.c_str()), 0);
}

// The first enumeration's result: the pulse plug-in answers "not connected" until its connection
// to the server is up, and a callback to call from must come from a connected object.
int firstList(Host& host)
{
    int rc = KIVSB_NOT_CONNECTED;
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (rc == KIVSB_NOT_CONNECTED && std::chrono::steady_clock::now() < deadline)
        host.enumerate(DEVICE_TYPE_PLAYBACK, &rc);
    return rc;
}

class CallbackReentry : public ::testing::TestWithParam<Target> {
protected:
    void SetUp() override
    {
        describeCards(kCards);
        ASSERT_EQ(plugin.error(), "");
        ASSERT_EQ(host.initialize(), 0);
        ASSERT_EQ(firstList(host), 0);
    }

    // Every call refused, the refusal logged at error level, and the object still works.
    void expectRefusedAndUsable(OneShot& shot)
    {
        ASSERT_TRUE(shot.waitDone(kWait)) << "the callback never ran";
        const std::vector<std::pair<std::string, int>> results = shot.results();
        ASSERT_FALSE(results.empty());
        for (const auto& result : results)
            EXPECT_EQ(result.second, kRefused) << result.first;
        bool logged = false;
        for (const LogLine& line : host.logs())
            logged = logged || (line.level == LOG_ERROR && line.message.find(kRefusalLog) != std::string::npos);
        EXPECT_TRUE(logged) << "no error log of the refusal";
        // The default device does not touch the object: it still answers.
        kivsoundbackend_deviceIdAndName record;
        EXPECT_EQ(plugin.getDefaultDevice(host.handle(), DEVICE_TYPE_PLAYBACK, &record), 0);
        // Usable: a device opens, starts, streams, stops and closes.
        Format f;
        ASSERT_EQ(host.open(DEVICE_TYPE_PLAYBACK, GetParam().playback, 77, &f), 0);
        channels = f.channels;
        ASSERT_EQ(host.start(DEVICE_TYPE_PLAYBACK, GetParam().playback, 77), 0);
        host.clearRecords();
        EXPECT_TRUE(host.waitForPlaybacks(3));
        EXPECT_EQ(host.stop(DEVICE_TYPE_PLAYBACK, GetParam().playback, 77), 0);
        EXPECT_EQ(host.close(DEVICE_TYPE_PLAYBACK, GetParam().playback, 77), 0);
        EXPECT_EQ(host.finalize(), 0);
    }

    // Streams the open device until its callback has fired the shot, then takes it down.
    void streamUntilDone(char type, const char* id, uint32_t owner, OneShot& shot)
    {
        ASSERT_EQ(host.start(type, id, owner), 0);
        ASSERT_TRUE(shot.waitDone(kWait));
        EXPECT_EQ(host.stop(type, id, owner), 0);
        EXPECT_EQ(host.close(type, id, owner), 0);
    }

    void silence()
    {
        host.setPlaybackHandler([this](const char*, kivsoundbackend_playbackParams* p) {
            std::fill(p->samples, p->samples + p->sampleCount * channels, 0);
            return p->sampleCount;
        });
    }

    Plugin plugin{GetParam().path};
    Host host{plugin};
    int channels = 2;
};

TEST_P(CallbackReentry, FromThePlaybackCallback)
{
    const char* id = GetParam().playback;
    OneShot shot;
    Format f;
    ASSERT_EQ(host.open(DEVICE_TYPE_PLAYBACK, id, 5, &f), 0);
    channels = f.channels;
    host.setPlaybackHandler([&](const char*, kivsoundbackend_playbackParams* p) {
        std::fill(p->samples, p->samples + p->sampleCount * channels, 0);
        shot.run([&] { return callEverything(plugin, host.handle(), DEVICE_TYPE_PLAYBACK, id, 5); });
        return p->sampleCount;
    });
    ASSERT_NO_FATAL_FAILURE(streamUntilDone(DEVICE_TYPE_PLAYBACK, id, 5, shot));
    silence();
    expectRefusedAndUsable(shot);
}

TEST_P(CallbackReentry, FromTheCaptureCallback)
{
    const char* id = GetParam().capture;
    OneShot shot;
    ASSERT_EQ(host.open(DEVICE_TYPE_CAPTURE, id, 6), 0);
    host.setCaptureHandler([&](const char*, const kivsoundbackend_captureParams*, const kivsoundbackend_captureParams*) {
        shot.run([&] { return callEverything(plugin, host.handle(), DEVICE_TYPE_CAPTURE, id, 6); });
    });
    ASSERT_NO_FATAL_FAILURE(streamUntilDone(DEVICE_TYPE_CAPTURE, id, 6, shot));
    silence();
    expectRefusedAndUsable(shot);
}

// The log line of a failing open arrives while the host holds the DSP lock on its own thread.
TEST_P(CallbackReentry, FromTheLogCallback)
{
    OneShot shot;
    Format f;
    ASSERT_EQ(host.open(DEVICE_TYPE_PLAYBACK, GetParam().playback, 5, &f), 0);
    channels = f.channels;
    host.setLogHandler([&](int, const char*) {
        shot.run([&] { return callEverything(plugin, host.handle(), DEVICE_TYPE_PLAYBACK, GetParam().playback, 5); });
    });
    EXPECT_NE(host.open(DEVICE_TYPE_PLAYBACK, "no_such_device", 8), 0);
    ASSERT_TRUE(shot.waitDone(kWait));
    host.setLogHandler(nullptr);
    EXPECT_EQ(host.close(DEVICE_TYPE_PLAYBACK, GetParam().playback, 5), 0);
    silence();
    expectRefusedAndUsable(shot);
}

TEST_P(CallbackReentry, FromTheEnumerationCallback)
{
    struct Call {
        Plugin* plugin;
        void* handle;
        OneShot* shot;
    };
    OneShot shot;
    Call call = {&plugin, host.handle(), &shot};
    const int rc = plugin.enumDevices(
        host.handle(), DEVICE_TYPE_CAPTURE,
        [](const kivsoundbackend_deviceIdAndName* device, void* user) {
            Call* c = static_cast<Call*>(user);
            c->shot->run([&] { return callEverything(*c->plugin, c->handle, DEVICE_TYPE_CAPTURE, device->id, 1); });
        },
        &call);
    EXPECT_EQ(rc, 0);
    silence();
    expectRefusedAndUsable(shot);
}

INSTANTIATE_TEST_SUITE_P(BothPlugins, CallbackReentry, ::testing::ValuesIn(kTargets),
                         [](const ::testing::TestParamInfo<Target>& info) { return std::string(info.param.name); });

// Device events: a card plugged in (through the libasound shim's card description) for the
// ALSA plug-in, a sink loaded on the server for the pulse one.
TEST(CallbackReentryEvents, FromTheDeviceEventCallbackOfEachPlugin)
{
    for (const Target& target : kTargets) {
        SCOPED_TRACE(target.name);
        const bool alsa = std::string(target.name) == "alsa";
        describeCards(kCards);
        Plugin plugin(target.path);
        ASSERT_EQ(plugin.error(), "");
        Host host(plugin);
        OneShot shot;
        host.setEventHandler([&](int, const char* id, int) {
            shot.run([&] { return callEverything(plugin, host.handle(), DEVICE_TYPE_PLAYBACK, id, 1); });
        });
        ASSERT_EQ(host.initialize(), 0);
        ASSERT_EQ(firstList(host), 0);
        std::string module;
        if (alsa) {
            describeCards(std::string(kCards) + "card 3 Reentry\npcm 3 0 p Out\n");
        } else {
            module = commandOutput("pactl load-module module-null-sink sink_name=reentry_sink 2>/dev/null");
            ASSERT_FALSE(module.empty());
        }
        // The watcher refreshes every 2 s; the server reports at once.
        ASSERT_TRUE(shot.waitDone(std::chrono::milliseconds(10000)));
        for (const auto& result : shot.results())
            EXPECT_EQ(result.second, kRefused) << result.first;
        EXPECT_TRUE(host.waitForLog(kRefusalLog));
        host.setEventHandler(nullptr);
        if (!module.empty())
            commandOutput("pactl unload-module " + module);
        EXPECT_EQ(host.finalize(), 0);
    }
}

}  // namespace
}  // namespace kivtest

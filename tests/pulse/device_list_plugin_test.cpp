// Hot-plug events and the device list through the dlopened pulse_backend, as a host sees them:
// several backend objects at once, finalize in the middle of a burst, and playback opens (a
// channel-map lookup under the DSP lock) racing a burst of sink loads.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>

#include "device_list_rig.h"

using namespace devlist;
using kivtest::Host;
using kivtest::Plugin;

namespace {

class DeviceListPluginTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_Plugin = new Plugin(KIV_PULSE_BACKEND); }
    static void TearDownTestSuite()
    {
        delete s_Plugin;
        s_Plugin = nullptr;
    }
    void SetUp() override { ASSERT_EQ(s_Plugin->error(), ""); }

    // An initialized host whose list has been filled by its refresh.
    std::unique_ptr<Host> connectedHost()
    {
        std::unique_ptr<Host> host(new Host(*s_Plugin));
        EXPECT_EQ(host->initialize(), 0);
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        for (;;) {
            bool listed = false;
            for (const Device& device : host->enumerate(DEVICE_TYPE_PLAYBACK))
                listed = listed || device.id == "rig_stereo";
            if (listed)
                break;
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "rig_stereo never listed";
                break;
            }
            std::this_thread::sleep_for(milliseconds(10));
        }
        return host;
    }

    static Plugin* s_Plugin;
};

Plugin* DeviceListPluginTest::s_Plugin = nullptr;

std::vector<Event> concat(std::initializer_list<std::vector<Event>> parts)
{
    std::vector<Event> all;
    for (const auto& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

TEST_F(DeviceListPluginTest, SeveralBackendObjectsEachGetTheirOwnPairs)
{
    std::unique_ptr<Host> hosts[3] = {connectedHost(), connectedHost(), connectedHost()};
    Modules modules;
    const int sink = modules.add(loadNullSink("dlp_sink"));
    const int source = modules.add(loadPlainSource("dlp_source"));
    ASSERT_GE(sink, 0);
    ASSERT_GE(source, 0);
    for (auto& host : hosts)
        ASSERT_TRUE(host->waitForEvents(4));
    ASSERT_TRUE(modules.unload(sink));
    ASSERT_TRUE(modules.unload(source));
    for (auto& host : hosts)
        ASSERT_TRUE(host->waitForEvents(8));
    // Events of one load may come in one batch with the next (sinks first) or in two.
    const std::vector<Event> expected = concat({addedPair("dlp_sink", 1), addedPair("dlp_source", 2),
                                                removedPair("dlp_sink", 1), removedPair("dlp_source", 2)});
    for (auto& host : hosts) {
        EXPECT_EQ(host->events(), expected);
        host->clearRecords();
    }

    // One object gone, the others go on.
    EXPECT_EQ(hosts[1]->finalize(), 0);
    ASSERT_GE(modules.add(loadNullSink("dlp_after")), 0);
    ASSERT_TRUE(hosts[0]->waitForEvents(2));
    ASSERT_TRUE(hosts[2]->waitForEvents(2));
    EXPECT_EQ(hosts[0]->events(), addedPair("dlp_after", 1));
    EXPECT_EQ(hosts[2]->events(), addedPair("dlp_after", 1));
    EXPECT_TRUE(hosts[1]->events().empty());
}

TEST_F(DeviceListPluginTest, NoEventAfterFinalizeReturns)
{
    struct Case {
        const char* what;
        int eventsBeforeFinalize;  // 0: right after initialize, before the list is filled
    };
    const Case cases[] = {{"right after initialize", 0}, {"in the middle of a burst", 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<Host> host(new Host(*s_Plugin));
        if (c.eventsBeforeFinalize == 0) {
            ASSERT_EQ(host->initialize(), 0);
        } else {
            host = connectedHost();
        }
        Modules modules;
        std::thread burst([&] {
            for (int i = 0; i < 8; ++i)
                modules.add(loadNullSink("dlp_end" + std::to_string(i)));
        });
        if (c.eventsBeforeFinalize > 0) {
            EXPECT_TRUE(host->waitForEvents(c.eventsBeforeFinalize, milliseconds(20000)));
        }
        EXPECT_EQ(host->finalize(), 0);
        const size_t atFinalize = host->events().size();
        burst.join();
        std::this_thread::sleep_for(milliseconds(300));
        EXPECT_EQ(host->events().size(), atFinalize);
    }
}

// A playback open takes the DSP lock (and with it the main-loop lock) and then looks up its
// sink's channel map in the list; the list's thread meanwhile handles a burst of sink loads
// and unloads. Neither may wait for the other.
TEST_F(DeviceListPluginTest, PlaybackOpensRacingABurstOfSinkLoadsNeverDeadlock)
{
    std::unique_ptr<Host> host = connectedHost();
    const int kSinks = 16;
    std::atomic<bool> stop{false};
    std::atomic<long> opens{0};
    std::atomic<int> failedOpens{0};
    std::thread opener([&] {
        uint32_t owner = 1;
        int i = 0;
        while (!stop) {
            // Alternately a sink that comes and goes and one that stays.
            const std::string id = (i++ % 2) ? "dlp_race" + std::to_string(i % kSinks) : "rig_51";
            kivtest::Format format;
            const int rc = host->open(DEVICE_TYPE_PLAYBACK, id, owner, &format);
            if (rc == 0)
                host->close(DEVICE_TYPE_PLAYBACK, id, owner);
            else if (id == "rig_51")
                ++failedOpens;
            ++owner;
            ++opens;
        }
    });
    std::atomic<bool> watching{true};
    std::thread watchdog([&] {
        long last = -1;
        auto lastMove = std::chrono::steady_clock::now();
        while (watching) {
            std::this_thread::sleep_for(milliseconds(50));
            const long now = opens.load();
            if (now != last) {
                last = now;
                lastMove = std::chrono::steady_clock::now();
            } else if (std::chrono::steady_clock::now() - lastMove > milliseconds(30000)) {
                fprintf(stderr, "deadlock: no playback open finished for 30 s\n");
                fflush(stderr);
                _exit(3);
            }
        }
    });

    Modules modules;
    std::vector<int> loaded;
    for (int round = 0; round < 2; ++round) {
        host->clearRecords();
        for (int i = 0; i < kSinks; ++i)
            loaded.push_back(modules.add(loadNullSink("dlp_race" + std::to_string(i))));
        EXPECT_TRUE(host->waitForEvents(2 * kSinks, milliseconds(30000)));
        for (int module : loaded)
            modules.unload(module);
        loaded.clear();
        EXPECT_TRUE(host->waitForEvents(4 * kSinks, milliseconds(30000)));
    }
    stop = true;
    opener.join();
    watching = false;
    watchdog.join();
    EXPECT_GT(opens.load(), 0);
    EXPECT_EQ(failedOpens.load(), 0);
    // Every change arrived as its pair, nothing else (the opens add no device events).
    const std::vector<Event> events = host->events();
    ASSERT_EQ(events.size(), 4u * kSinks);
    for (size_t i = 0; i < events.size(); i += 2)
        EXPECT_EQ(events[i].id, events[i + 1].id);
}

}  // namespace

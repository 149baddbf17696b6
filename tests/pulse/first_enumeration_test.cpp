// The first enumeration after initialize: it waits for the background connection, and once it
// answers it must list what the server has, never an empty table that is still being filled.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "test_host.h"

using namespace kivtest;

namespace {

TEST(PulseFirstEnumeration, ListsTheServersDevicesAsSoonAsItAnswers)
{
    Plugin plugin(KIV_PULSE_BACKEND);
    ASSERT_EQ(plugin.error(), "");
    // Busy threads widen the window between "connected" and "tables filled" that a loaded
    // machine opens by itself.
    std::atomic<bool> stop{false};
    std::vector<std::thread> load;
    for (int i = 0; i < 4; ++i) {
        load.emplace_back([&] {
            volatile unsigned long spin = 0;
            while (!stop)
                ++spin;
        });
    }
    int empty = 0;
    int notConnected = 0;
    for (int round = 0; round < 40; ++round) {
        Host host(plugin);
        ASSERT_EQ(host.initialize(), 0);
        int rc = 0;
        std::vector<Device> sinks;
        // A connection that takes longer than one wait answers NOT_CONNECTED, which a host
        // retries; an answer of 0 must carry the devices.
        for (int attempt = 0; attempt < 10; ++attempt) {
            sinks = host.enumerate(DEVICE_TYPE_PLAYBACK, &rc);
            if (rc != KIVSB_NOT_CONNECTED)
                break;
            ++notConnected;
        }
        ASSERT_EQ(rc, 0) << "round " << round;
        if (sinks.empty())
            ++empty;
        EXPECT_FALSE(host.enumerate(DEVICE_TYPE_CAPTURE).empty()) << "round " << round;
    }
    stop = true;
    for (std::thread& t : load)
        t.join();
    EXPECT_EQ(empty, 0) << "enumerations that answered 0 with no devices";
    RecordProperty("not_connected_answers", notConnected);
}

}  // namespace

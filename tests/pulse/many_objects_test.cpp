// Fifty backend objects initialized at the same moment, as a host that opens one per call or
// per user does: the server sees a burst of connections and refuses part of them at first.
// Every initialize must succeed and every object must reach the server.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "pulse_test_util.h"

using namespace kivtest;

namespace {

const int kObjects = 50;

class PulseManyObjects : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(pulsePlugin().error(), "");
        for (int i = 0; i < kObjects; ++i)
            hosts.emplace_back(new Host(pulsePlugin()));
    }

    // Every initialize at once; whileBursting runs once all threads are on their way.
    void initializeAllAtOnce(const std::function<void()>& whileBursting = [] {})
    {
        std::vector<int> codes(kObjects, 1);
        std::atomic<int> ready{0};
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int i = 0; i < kObjects; ++i) {
            threads.emplace_back([&, i] {
                ++ready;
                while (!go)
                    std::this_thread::yield();
                codes[i] = hosts[i]->initialize();
            });
        }
        while (ready < kObjects)
            std::this_thread::yield();
        go = true;
        whileBursting();
        for (std::thread& t : threads)
            t.join();
        int failed = 0;
        for (int i = 0; i < kObjects; ++i) {
            if (codes[i] == 0)
                continue;
            ++failed;
            for (const LogLine& line : hosts[i]->logs())
                fprintf(stderr, "object %d (initialize %d) log %d: %s\n", i, codes[i], line.level,
                        line.message.c_str());
        }
        EXPECT_EQ(failed, 0) << failed << " of " << kObjects << " initialize calls failed";
        initialized = codes;
    }

    // Each one that initialized reaches the server: its enumeration answers (kivhost's way:
    // ask again while the answer is NOT_CONNECTED, for a generous while).
    void expectAllConnected()
    {
        int unconnected = 0;
        for (int i = 0; i < kObjects; ++i) {
            if (initialized[i] != 0)
                continue;
            int rc = KIVSB_NOT_CONNECTED;
            eventually([&] {
                hosts[i]->enumerate(DEVICE_TYPE_PLAYBACK, &rc);
                return rc != KIVSB_NOT_CONNECTED;
            }, milliseconds(30000));
            if (rc != 0) {
                ++unconnected;
                for (const LogLine& line : hosts[i]->logs())
                    fprintf(stderr, "object %d log %d: %s\n", i, line.level, line.message.c_str());
            }
        }
        EXPECT_EQ(unconnected, 0) << unconnected << " objects never reached the server";
        for (auto& host : hosts)
            EXPECT_EQ(host->finalize(), 0);
    }

    std::vector<std::unique_ptr<Host>> hosts;
    std::vector<int> initialized;
};

TEST_F(PulseManyObjects, FiftyAtOnceAllInitializeAndConnect)
{
    initializeAllAtOnce();
    expectAllConnected();
}

// The same burst while the server does not run for a moment, as on a loaded machine where it
// waits for a processor: its listen queue fills up and stays full until it runs again.
TEST_F(PulseManyObjects, FiftyAtOnceAgainstAServerThatStallsAllInitializeAndConnect)
{
    const pid_t server = envPid("RIG_PULSE_PID");
    ASSERT_GT(server, 0) << "not run inside the rig";
    initializeAllAtOnce([&] {
        Freeze freeze(server);
        ASSERT_TRUE(freeze.frozen);
        std::this_thread::sleep_for(milliseconds(700));
    });
    expectAllConnected();
}

}  // namespace

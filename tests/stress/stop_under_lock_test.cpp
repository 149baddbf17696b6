// The stop that a host makes while it holds the DSP lock, when the device's data path wants the
// same lock at that moment: the ALSA device thread is then waiting for the lock in poll, the
// pulse main loop has queued its requests for unlockDSP. Repeated many times on each plug-in
// (10000 in the long run), every stop must return, no callback may come after it, and no
// thread or descriptor may be left over.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>

#include "stress_support.h"
#include "test_host.h"

namespace kivtest {
namespace {

struct Device {
    char type;
    const char* id;
};

class StopUnderLock : public ::testing::Test {
protected:
    // Each round: open and start, let the data path run, take the lock and hold it until the
    // data path has come to wait for it, stop and close under that same hold.
    void run(Plugin& plugin, const std::vector<Device>& devices, int rounds, const char* what)
    {
        ASSERT_EQ(plugin.error(), "");
        {
            Host warmUp(plugin);
            ASSERT_EQ(warmUp.initialize(), 0);
            warmUp.enumerate(1);
        }
        // The capture side of the rig's file PCMs reads this; silence after its end.
        const char* dir = getenv("RIG_DIR");
        if (FILE* in = fopen((std::string(dir ? dir : "/tmp") + "/rig_in.raw").c_str(), "a"))
            fclose(in);
        const uint32_t seed = stressSeed(what);
        std::mt19937 rng(seed);
        Watchdog dog(std::string(what) + ": stop with the DSP lock held", std::chrono::seconds(60));
        const int threadsBefore = countThreads();
        const int fdsBefore = countOpenFds();

        Host host(plugin);
        ASSERT_EQ(host.initialize(), 0);
        host.enumerate(1);  // pulse: the connection is up before the first open

        std::atomic<bool> stopped{false};
        std::atomic<int> lateCallbacks{0};
        std::atomic<int32_t> channels{0};
        host.setPlaybackHandler([&](const char*, kivsoundbackend_playbackParams* params) {
            if (stopped)
                ++lateCallbacks;
            memset(params->samples, 0, sizeof(int16_t) * params->sampleCount * channels.load());
            return params->sampleCount;
        });
        host.setCaptureHandler([&](const char*, const kivsoundbackend_captureParams*,
                                   const kivsoundbackend_captureParams*) {
            if (stopped)
                ++lateCallbacks;
        });

        Plugin& p = plugin;
        int withData = 0;
        // What each device's rounds cost, for the record (no assertion: the machine may be slow).
        struct Timing {
            std::chrono::steady_clock::duration roundTotal{}, stopTotal{}, stopMax{};
        };
        std::vector<Timing> timings(devices.size());
        for (int round = 0; round < rounds; ++round) {
            const Device& d = devices[round % devices.size()];
            const auto roundStart = std::chrono::steady_clock::now();
            const uint32_t owner = rng();
            Format f;
            host.lockDSP();
            ASSERT_EQ(p.openDevice(host.handle(), d.type, d.id, owner, &f.channels, &f.bitsPerSample,
                                   &f.samplesPerSecond, &f.mask), 0) << d.id << " round " << round;
            channels = f.channels;
            stopped = false;
            ASSERT_EQ(p.startDevice(host.handle(), d.type, d.id, owner), 0) << d.id << " round " << round;
            const size_t before = host.playbackCount() + host.captureCount();
            host.unlockDSP();
            // Let the data path run for a moment.
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
            host.lockDSP();
            if (host.playbackCount() + host.captureCount() > before)
                ++withData;
            // Held long enough for the data path to come back for the lock and wait.
            std::this_thread::sleep_for(std::chrono::microseconds(200 + rng() % 1500));
            const auto stopStart = std::chrono::steady_clock::now();
            const int stopRc = p.stopDevice(host.handle(), d.type, d.id, owner);
            stopped = true;
            Timing& t = timings[round % devices.size()];
            t.stopTotal += std::chrono::steady_clock::now() - stopStart;
            t.stopMax = std::max(t.stopMax, std::chrono::steady_clock::now() - stopStart);
            const int closeRc = p.closeDevice(host.handle(), d.type, d.id, owner);
            host.unlockDSP();
            ASSERT_EQ(stopRc, 0) << d.id << " round " << round;
            ASSERT_EQ(closeRc, 0) << d.id << " round " << round;
            timings[round % devices.size()].roundTotal += std::chrono::steady_clock::now() - roundStart;
            dog.kick();
            if (round % 64 == 0)
                host.clearRecords();
            if (round % 500 == 499)
                fprintf(stderr, "%s: %d rounds\n", what, round + 1);
        }
        std::this_thread::sleep_for(milliseconds(50));
        EXPECT_EQ(lateCallbacks.load(), 0) << "data callbacks after the stop returned";
        EXPECT_EQ(host.finalize(), 0);
        fprintf(stderr, "%s: %d rounds, %d with data delivered before the stop\n", what, rounds, withData);
        using ms = std::chrono::duration<double, std::milli>;
        for (size_t i = 0; i < devices.size(); ++i) {
            const double n = std::max<size_t>(1, (rounds + devices.size() - 1 - i) / devices.size());
            fprintf(stderr, "  %-12s round %.2f ms, stop %.2f ms on average, %.2f ms at most\n", devices[i].id,
                    ms(timings[i].roundTotal).count() / n, ms(timings[i].stopTotal).count() / n,
                    ms(timings[i].stopMax).count());
        }
        RecordProperty("rounds", rounds);
        RecordProperty("roundsWithData", withData);
        EXPECT_TRUE(threadsReturnTo(threadsBefore)) << countThreads() << " threads, " << threadsBefore << " before";
        EXPECT_TRUE(fdsReturnTo(fdsBefore)) << countOpenFds() << " descriptors, " << fdsBefore << " before:\n"
                                          << describeFds();
    }
};

TEST_F(StopUnderLock, Alsa)
{
    Plugin plugin(KIV_ALSA_BACKEND);
    // The null PCMs are unpaced: their threads want the lock again right after each block, so
    // nearly every stop meets a thread that waits for it. The paced ones meet it now and then.
    run(plugin, {{1, "hw:2,0"}, {2, "hw:6,1"}, {1, "hw:1,0"}, {2, "hw:1,1"}}, stressLoops(600, 10000),
        "alsa");
}

TEST_F(StopUnderLock, Pulse)
{
    Plugin plugin(KIV_PULSE_BACKEND);
    run(plugin, {{1, "rig_stereo"}, {2, "rig_mic"}, {1, "rig_51"}, {2, "rig_silence"}}, stressLoops(3000, 10000),
        "pulse");
}

}  // namespace
}  // namespace kivtest

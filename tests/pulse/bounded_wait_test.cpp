// Start and stop wait for the server's answer under the host's DSP lock; against a server that
// does not answer (frozen, or PipeWire without its session manager) each must give up within
// its own bound and say so, and the devices must work again once the server answers.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <string>

#include "pulse_test_util.h"

using namespace kivtest;

namespace {

using Clock = std::chrono::steady_clock;

// The backend's own bound is 2 s; the margin is for a loaded two-core machine. Without a
// bound each call took libpulse's 30 s time-out.
const milliseconds kCallBound(6000);

// One timed device operation; the result through rc.
milliseconds timed(const std::function<int()>& call, int* rc)
{
    const auto t = Clock::now();
    mustReturn("a device operation", [&] { *rc = call(); }, milliseconds(60000));
    return std::chrono::duration_cast<milliseconds>(Clock::now() - t);
}

class PulseBoundedWait : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(pulsePlugin().error(), "");
        ASSERT_EQ(host.initialize(), 0);
        int rc = KIVSB_NOT_CONNECTED;
        ASSERT_TRUE(eventually([&] {
            host.enumerate(DEVICE_TYPE_PLAYBACK, &rc);
            return rc == 0;
        }));
        Format f;
        ASSERT_EQ(host.open(DEVICE_TYPE_PLAYBACK, "rig_loop", 1, &f), 0);
        channels = f.channels;
        host.setPlaybackHandler([this](const char*, kivsoundbackend_playbackParams* p) {
            std::fill(p->samples, p->samples + p->sampleCount * channels, 0);
            return p->sampleCount;
        });
        ASSERT_EQ(host.open(DEVICE_TYPE_PLAYBACK, "rig_stereo", 2), 0);
        ASSERT_EQ(host.open(DEVICE_TYPE_CAPTURE, "rig_mic", 3), 0);
        ASSERT_EQ(host.start(DEVICE_TYPE_PLAYBACK, "rig_loop", 1), 0);
        ASSERT_TRUE(host.waitForPlaybacks(5));
    }
    void TearDown() override { EXPECT_EQ(host.finalize(), 0); }

    Host host{pulsePlugin()};
    int channels = 2;
};

TEST_F(PulseBoundedWait, FrozenServerStartAndStopReturnWithinTheirBoundAndDevicesWorkAfterTheThaw)
{
    const pid_t server = envPid("RIG_PULSE_PID");
    ASSERT_GT(server, 0) << "not run inside the rig";
    int rc = 0;
    {
        Freeze freeze(server);
        ASSERT_TRUE(freeze.frozen);
        struct Case {
            const char* what;
            char type;
            const char* id;
            uint32_t owner;
            bool start;
            int expected;
            const char* log;
        };
        const Case cases[] = {
            {"stop of a running playback", DEVICE_TYPE_PLAYBACK, "rig_loop", 1, false, KIVSB_STOP,
             "pa_stream_success_cb_stop failure"},
            {"start of a playback", DEVICE_TYPE_PLAYBACK, "rig_stereo", 2, true, KIVSB_START,
             "pa_stream_success_cb_start failure"},
            {"start of a capture", DEVICE_TYPE_CAPTURE, "rig_mic", 3, true, KIVSB_START,
             "pa_stream_success_cb_start failure"},
        };
        for (const Case& c : cases) {
            host.clearRecords();
            const milliseconds took = timed(
                [&] { return c.start ? host.start(c.type, c.id, c.owner) : host.stop(c.type, c.id, c.owner); }, &rc);
            printf("frozen server: %s returned %d after %lld ms\n", c.what, rc, static_cast<long long>(took.count()));
            EXPECT_EQ(rc, c.expected) << c.what;
            EXPECT_LT(took, kCallBound) << c.what;
            EXPECT_TRUE(host.hasLog(c.log)) << c.what;
        }
        // Still frozen: a second start of a device whose start gave up returns within the
        // bound as well, and a close does not wait for the server at all.
        EXPECT_LT(timed([&] { return host.start(DEVICE_TYPE_PLAYBACK, "rig_stereo", 2); }, &rc), kCallBound);
        EXPECT_EQ(rc, KIVSB_START);
        EXPECT_LT(timed([&] { return host.close(DEVICE_TYPE_PLAYBACK, "rig_loop", 1); }, &rc), kCallBound);
        EXPECT_EQ(rc, 0);
        // Long enough that the cancelled operations' answers are still queued at the thaw.
        std::this_thread::sleep_for(milliseconds(1500));
    }

    // Thawed: the devices whose start gave up start now and stream, and stop cleanly; the
    // device stopped during the freeze opens again and streams.
    EXPECT_EQ(host.start(DEVICE_TYPE_PLAYBACK, "rig_stereo", 2), 0);
    EXPECT_EQ(host.start(DEVICE_TYPE_CAPTURE, "rig_mic", 3), 0);
    EXPECT_EQ(host.open(DEVICE_TYPE_PLAYBACK, "rig_loop", 1), 0);
    EXPECT_EQ(host.start(DEVICE_TYPE_PLAYBACK, "rig_loop", 1), 0);
    host.clearRecords();
    EXPECT_TRUE(host.waitForPlaybacks(20));
    EXPECT_TRUE(host.waitForCaptures(10));
    size_t loop = 0, stereo = 0;
    for (const PlaybackRequest& r : host.playbacks())
        (r.deviceId == "rig_loop" ? loop : stereo) += 1;
    EXPECT_GT(loop, 0u);
    EXPECT_GT(stereo, 0u);
    for (const auto& d : {std::make_pair(DEVICE_TYPE_PLAYBACK, "rig_loop"), std::make_pair(DEVICE_TYPE_PLAYBACK, "rig_stereo"),
                          std::make_pair(DEVICE_TYPE_CAPTURE, "rig_mic")}) {
        const uint32_t owner = std::string(d.second) == "rig_loop" ? 1 : std::string(d.second) == "rig_stereo" ? 2 : 3;
        EXPECT_EQ(host.stop(d.first, d.second, owner), 0) << d.second;
        EXPECT_EQ(host.close(d.first, d.second, owner), 0) << d.second;
    }
}

// PipeWire only: with the session manager gone nothing links streams, so the server never
// confirms a start; the stop of a running stream must not wait past the bound either.
TEST_F(PulseBoundedWait, SessionManagerKilledStartAndStopReturnWithinTheirBound)
{
    const pid_t sessionManager = envPid("RIG_WIREPLUMBER_PID");
    if (sessionManager <= 0)
        GTEST_SKIP() << "needs the PipeWire rig";
    ASSERT_EQ(kill(sessionManager, SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return !processAlive(sessionManager); }));
    int rc = 0;
    milliseconds took = timed([&] { return host.stop(DEVICE_TYPE_PLAYBACK, "rig_loop", 1); }, &rc);
    printf("no session manager: stop returned %d after %lld ms\n", rc, static_cast<long long>(took.count()));
    EXPECT_LT(took, kCallBound);
    for (const auto& d : {std::make_pair(DEVICE_TYPE_PLAYBACK, "rig_stereo"), std::make_pair(DEVICE_TYPE_CAPTURE, "rig_mic")}) {
        const uint32_t owner = std::string(d.second) == "rig_stereo" ? 2 : 3;
        took = timed([&] { return host.start(d.first, d.second, owner); }, &rc);
        printf("no session manager: start of %s returned %d after %lld ms\n", d.second, rc,
               static_cast<long long>(took.count()));
        EXPECT_LT(took, kCallBound) << d.second;
        took = timed([&] { return host.stop(d.first, d.second, owner); }, &rc);
        printf("no session manager: stop of %s returned %d after %lld ms\n", d.second, rc,
               static_cast<long long>(took.count()));
        EXPECT_LT(took, kCallBound) << d.second;
        EXPECT_LT(timed([&] { return host.close(d.first, d.second, owner); }, &rc), kCallBound) << d.second;
    }
    EXPECT_LT(timed([&] { return host.close(DEVICE_TYPE_PLAYBACK, "rig_loop", 1); }, &rc), kCallBound);
}

}  // namespace

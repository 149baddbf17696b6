// The rig's server killed while streams run: every export still answers and finalize returns
// promptly. The server does not come back, so everything happens in one test.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <string>

#include "pulse_test_util.h"

using namespace kivtest;

namespace {

// Puts the plugin into a mixed state before the kill: three streams open, two of them running and
// already delivering data. The pid comes from the environment, and the log line about the failed
// connection is the sign that the loss has been noticed, so the result codes are checked only
// after it. Each device keeps its own number throughout, and 4 appears just for an open that must
// fail.
TEST(PulseServerLoss, EveryExportAnswersAfterTheServerDied)
{
    ASSERT_EQ(pulsePlugin().error(), "");
    Plugin& p = pulsePlugin();
    Host host(p);
    ASSERT_EQ(host.initialize(), 0);
    ASSERT_TRUE(host.waitForLog("connected to pulse audio server"));
    ASSERT_EQ(host.open(DEVICE_TYPE_PLAYBACK, "rig_stereo", 1), 0);
    ASSERT_EQ(host.open(DEVICE_TYPE_CAPTURE, "rig_mic", 2), 0);
    ASSERT_EQ(host.open(DEVICE_TYPE_CAPTURE, "rig_silence", 3), 0);
    ASSERT_EQ(host.start(DEVICE_TYPE_PLAYBACK, "rig_stereo", 1), 0);
    ASSERT_EQ(host.start(DEVICE_TYPE_CAPTURE, "rig_mic", 2), 0);
    ASSERT_TRUE(host.waitForPlaybacks(5));
    ASSERT_TRUE(host.waitForCaptures(5));

    const char* pid = getenv("RIG_PULSE_PID");
    ASSERT_NE(pid, nullptr);
    ASSERT_EQ(kill(atoi(pid), SIGKILL), 0);
    ASSERT_TRUE(host.waitForLog("failed to connect to pulse audio server"));
    for (const LogLine& line : host.logs()) {
        if (line.message == "failed to connect to pulse audio server") {
            EXPECT_EQ(line.level, LOG_ERROR);
        }
    }

    // -121 is also what a stopped stream answers; a stream still marked as running would give -131
    // here.
    EXPECT_EQ(host.start(DEVICE_TYPE_PLAYBACK, "rig_stereo", 1), -121);
    EXPECT_EQ(host.stop(DEVICE_TYPE_CAPTURE, "rig_mic", 2), -121);
    EXPECT_EQ(host.start(DEVICE_TYPE_CAPTURE, "rig_silence", 3), -121) << "an open stream failed with the server";
    Format format;
    EXPECT_EQ(host.associate("rig_mic", "rig_stereo", 2, &format), -125);
    // The format is checked although the association failed: 16 bits must be there even with -125.
    EXPECT_EQ(format.bitsPerSample, 16);
    EXPECT_EQ(host.associate("rig_mic", nullptr, 2), 0);
    EXPECT_EQ(host.open(DEVICE_TYPE_PLAYBACK, "rig_51", 4, &format), -125);
    // This pair is closed only further down, so the open meets an existing stream and answers
    // -120, where the new pair above got -125.
    EXPECT_EQ(host.open(DEVICE_TYPE_CAPTURE, "rig_mic", 2), -120);
    int rc = 0;
    EXPECT_TRUE(host.enumerate(DEVICE_TYPE_CAPTURE, &rc).empty());
    EXPECT_EQ(rc, KIVSB_NOT_CONNECTED);
    kivsoundbackend_deviceIdAndName record;
    // Unlike enumeration, which reports KIVSB_NOT_CONNECTED, this call must still answer 0.
    EXPECT_EQ(p.getDefaultDevice(host.handle(), DEVICE_TYPE_CAPTURE, &record), 0);
    EXPECT_EQ(host.close(DEVICE_TYPE_PLAYBACK, "rig_stereo", 1), 0);
    EXPECT_EQ(host.close(DEVICE_TYPE_CAPTURE, "rig_mic", 2), 0);

    // rig_silence stays open: finalize releases what the host left behind.
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(host.finalize(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(3));
}

}  // namespace

// A host whose DSP lock keeps the stream from being fed underflows it over and over; the host's
// log must get about one note a second per stream, each saying how many were held back.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "pulse_test_util.h"

using namespace kivtest;

namespace {

TEST(PulseFaultNotes, UnderflowsAreNotedAboutOnceASecondWithTheCountHeldBack)
{
    ASSERT_EQ(pulsePlugin().error(), "");
    Host host(pulsePlugin());
    ASSERT_EQ(host.initialize(), 0);
    int rc = KIVSB_NOT_CONNECTED;
    ASSERT_TRUE(eventually([&] {
        host.enumerate(DEVICE_TYPE_PLAYBACK, &rc);
        return rc == 0;
    }));
    ASSERT_EQ(host.open(DEVICE_TYPE_PLAYBACK, "rig_stereo", 1), 0);
    ASSERT_EQ(host.start(DEVICE_TYPE_PLAYBACK, "rig_stereo", 1), 0);
    ASSERT_TRUE(host.waitForPlaybacks(5));

    // Held past the 30 ms buffer again and again: an underflow nearly every round.
    const int kSeconds = 4;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(kSeconds);
    while (std::chrono::steady_clock::now() < end) {
        host.lockDSP();
        usleep(60 * 1000);
        host.unlockDSP();
        usleep(10 * 1000);
    }
    EXPECT_EQ(host.stop(DEVICE_TYPE_PLAYBACK, "rig_stereo", 1), 0);
    EXPECT_EQ(host.close(DEVICE_TYPE_PLAYBACK, "rig_stereo", 1), 0);

    int notes = 0, heldBackNotes = 0;
    unsigned counted = 0;
    const std::string heldBackPrefix = "Underflow on device rig_stereo: ";
    const std::vector<LogLine> logs = host.logs();
    for (const LogLine& line : logs) {
        if (line.message.compare(0, heldBackPrefix.size(), heldBackPrefix) == 0) {
            // Those the limit still held back are told at the stop, after every other note.
            const unsigned heldBack = static_cast<unsigned>(atoi(line.message.c_str() + heldBackPrefix.size()));
            EXPECT_EQ(line.message, heldBackPrefix + std::to_string(heldBack) + " more held back until the stop");
            EXPECT_GT(heldBack, 0u);
            EXPECT_EQ(line.level, LOG_INFO);
            for (const LogLine* later = &line + 1; later != logs.data() + logs.size(); ++later)
                EXPECT_EQ(later->message.find("Underflow occurred on device rig_stereo"), std::string::npos);
            counted += heldBack;
            ++heldBackNotes;
            continue;
        }
        if (line.message.find("Underflow occurred on device rig_stereo") != 0)
            continue;
        ++notes;
        EXPECT_EQ(line.level, LOG_INFO);
        ++counted;
        const size_t more = line.message.find(" (");
        if (more != std::string::npos)
            counted += static_cast<unsigned>(atoi(line.message.c_str() + more + 2));
    }
    printf("%d underflow notes (and %d at the stop) for %u underflows in %d s\n", notes, heldBackNotes, counted,
           kSeconds);
    EXPECT_GE(notes, 1);
    // One a second, the first at once; one more for a second boundary crossed on a slow machine.
    EXPECT_LE(notes, kSeconds + 2);
    EXPECT_GT(counted, static_cast<unsigned>(notes)) << "no note counted the ones held back";
    EXPECT_LE(heldBackNotes, 1);
    EXPECT_EQ(host.finalize(), 0);
}

}  // namespace

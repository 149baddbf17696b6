// PipeWire's session manager (wireplumber) killed while streams run. Nothing fails on the pulse
// side: the server stays, the streams stay ready, but nothing links them any more. What must
// hold is that every export still returns and finalize returns; the rest is what a host sees,
// logged for the record.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <string>

#include "pulse_test_util.h"

using namespace kivtest;

namespace {

// A stream nobody links never becomes ready; the open gives up on it after a while of its own.
const milliseconds kOpenDeadline(60000);

// Prints results, and the logs and device events that came since the last print, as they
// happen: if an export hangs, what came before it is on record.
class Record {
public:
    explicit Record(Host& host) : m_Host(host) {}
    void skipSoFar()
    {
        m_Logs = m_Host.logs().size();
        m_Events = m_Host.events().size();
    }
    void note(const std::string& what, int result)
    {
        printf("[ host sees ] %s: %d\n", what.c_str(), result);
        const std::vector<LogLine> logs = m_Host.logs();
        for (; m_Logs < logs.size(); ++m_Logs)
            printf("[ host sees ]   log (level %d): %s\n", logs[m_Logs].level, logs[m_Logs].message.c_str());
        const std::vector<Event> events = m_Host.events();
        for (; m_Events < events.size(); ++m_Events)
            printf("[ host sees ]   event %d %s %d\n", events[m_Events].event, events[m_Events].id.c_str(),
                   events[m_Events].value);
        fflush(stdout);
    }

private:
    Host& m_Host;
    size_t m_Logs = 0;
    size_t m_Events = 0;
};

TEST(PulseSessionManagerLoss, EveryExportReturnsAfterTheSessionManagerDied)
{
    const char* pidText = getenv("RIG_WIREPLUMBER_PID");
    ASSERT_NE(pidText, nullptr) << "needs the PipeWire rig";
    const pid_t sessionManager = atoi(pidText);
    ASSERT_EQ(pulsePlugin().error(), "");
    Plugin& p = pulsePlugin();
    Host host(p);
    ASSERT_EQ(host.initialize(), 0);
    ASSERT_TRUE(host.waitForLog("connected to pulse audio server"));
    ASSERT_EQ(host.open(DEVICE_TYPE_PLAYBACK, "rig_stereo", 1), 0);
    ASSERT_EQ(host.open(DEVICE_TYPE_CAPTURE, "rig_mic", 2), 0);
    ASSERT_EQ(host.open(DEVICE_TYPE_PLAYBACK, "rig_51", 3), 0);
    ASSERT_EQ(host.associate("rig_mic", "rig_stereo", 2), 0);
    ASSERT_EQ(host.start(DEVICE_TYPE_PLAYBACK, "rig_stereo", 1), 0);
    ASSERT_EQ(host.start(DEVICE_TYPE_CAPTURE, "rig_mic", 2), 0);
    ASSERT_TRUE(host.waitForPlaybacks(5));
    ASSERT_TRUE(host.waitForCaptures(5));

    ASSERT_EQ(kill(sessionManager, SIGKILL), 0);
    while (processAlive(sessionManager))
        std::this_thread::sleep_for(milliseconds(5));
    Record record(host);
    record.skipSoFar();
    std::this_thread::sleep_for(milliseconds(500));
    const size_t playbacks = host.playbackCount(), captures = host.captureCount();
    std::this_thread::sleep_for(milliseconds(2000));
    record.note("playback callbacks in the 2 s after the kill", static_cast<int>(host.playbackCount() - playbacks));
    record.note("capture callbacks in the 2 s after the kill", static_cast<int>(host.captureCount() - captures));

    mustReturn("enumeration", [&] {
        int rc = 0;
        record.note("playback devices listed", static_cast<int>(host.enumerate(DEVICE_TYPE_PLAYBACK, &rc).size()));
        record.note("playback enumeration", rc);
        record.note("capture devices listed", static_cast<int>(host.enumerate(DEVICE_TYPE_CAPTURE, &rc).size()));
        record.note("capture enumeration", rc);
    });
    mustReturn("getDefaultDevice", [&] {
        kivsoundbackend_deviceIdAndName device;
        record.note("getDefaultDevice playback", p.getDefaultDevice(host.handle(), DEVICE_TYPE_PLAYBACK, &device));
        printf("[ host sees ]   default playback: %s\n", device.id);
        record.note("getDefaultDevice capture", p.getDefaultDevice(host.handle(), DEVICE_TYPE_CAPTURE, &device));
        printf("[ host sees ]   default capture: %s\n", device.id);
    });
    mustReturn("stop of a running stream", [&] {
        record.note("stop rig_stereo", host.stop(DEVICE_TYPE_PLAYBACK, "rig_stereo", 1));
        record.note("stop rig_mic", host.stop(DEVICE_TYPE_CAPTURE, "rig_mic", 2));
    });
    mustReturn("start and stop of a stream opened before", [&] {
        record.note("start rig_51", host.start(DEVICE_TYPE_PLAYBACK, "rig_51", 3));
        record.note("stop rig_51", host.stop(DEVICE_TYPE_PLAYBACK, "rig_51", 3));
    });
    mustReturn("echo association", [&] {
        Format format;
        record.note("associate rig_mic with rig_51", host.associate("rig_mic", "rig_51", 2, &format));
        record.note("clear the association", host.associate("rig_mic", nullptr, 2));
    });
    mustReturn("opening a playback device", [&] {
        Format format;
        record.note("open rig_71", host.open(DEVICE_TYPE_PLAYBACK, "rig_71", 4, &format));
    }, kOpenDeadline);
    mustReturn("opening a capture device", [&] {
        Format format;
        record.note("open rig_silence", host.open(DEVICE_TYPE_CAPTURE, "rig_silence", 5, &format));
    }, kOpenDeadline);
    mustReturn("closing", [&] {
        record.note("close rig_stereo", host.close(DEVICE_TYPE_PLAYBACK, "rig_stereo", 1));
        record.note("close rig_mic", host.close(DEVICE_TYPE_CAPTURE, "rig_mic", 2));
    });
    // rig_51 (and whatever opened) stays open: finalize releases it.
    mustReturn("finalize", [&] { EXPECT_EQ(host.finalize(), 0); });
    record.note("finalize", 0);
}

}  // namespace

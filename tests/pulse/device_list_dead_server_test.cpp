// The server dies under the device list (this binary kills the rig's server, so it has one test
// of its own): a query that was on its way when the connection broke, requests made afterwards,
// and the deletion of the list all come back instead of waiting for an answer that never comes.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "device_list_rig.h"
#include "pulse_test_util.h"

using namespace devlist;
using kivtest::mustReturn;
using kivtest::processAlive;

namespace {

TEST(DeviceListDeadServer, QueriesAndDeletionReturnWhenTheServerIsKilled)
{
    const char* pidText = getenv("RIG_PULSE_PID");
    ASSERT_NE(pidText, nullptr);
    const pid_t server = atoi(pidText);

    Recorder recorder;
    ListRig rig(recorder);
    ASSERT_TRUE(rig.waitConnected());
    ASSERT_TRUE(rig.waitListed(DEVICE_TYPE_PLAYBACK, "rig_stereo"));
    Modules modules;
    ASSERT_GE(modules.add(loadNullSink("dl_doomed")), 0);
    ASSERT_TRUE(recorder.waitForEvents(2));
    const int doomed = [] {
        for (const auto& entry : shortList("sinks"))
            if (entry.second == "dl_doomed")
                return entry.first;
        return -1;
    }();
    ASSERT_GE(doomed, 0);

    // The thread is woken for a sink while the main loop is held, so its query goes out on a
    // connection the server has just dropped.
    pa_threaded_mainloop_lock(rig.mainLoop());
    rig.list().removeDevice(DEVICE_TYPE_PLAYBACK, doomed);
    rig.list().addDevice(DEVICE_TYPE_PLAYBACK, doomed);
    ASSERT_EQ(kill(server, SIGKILL), 0);
    while (processAlive(server))
        std::this_thread::sleep_for(milliseconds(5));
    pa_threaded_mainloop_unlock(rig.mainLoop());

    // The removal pair is reported; the re-addition cannot be answered any more.
    ASSERT_TRUE(recorder.waitForEvents(4));
    std::vector<Event> expected = addedPair("dl_doomed", 1);
    for (const Event& e : removedPair("dl_doomed", 1))
        expected.push_back(e);

    // Requests made on the broken connection are refused at once.
    rig.list().connectedToServer();
    rig.list().addDevice(DEVICE_TYPE_CAPTURE, 0);
    mustReturn("enumeration", [&] { rig.enumerate(DEVICE_TYPE_PLAYBACK); });
    mustReturn("deleting the list", [&] { rig.destroyList(); });
    EXPECT_EQ(recorder.events(), expected);
}

}  // namespace

// The pulse backend object through the dlopened plug-in, against the rig's private server:
// connection, the client's identity on the server, the dispatch checks, teardown, and several
// backend objects side by side.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "pulse_test_util.h"

using namespace kivtest;

namespace {

// Exercises backend objects loaded from the plug-in against a running pulse server, partly through
// the Host wrapper and partly through the plug-in's raw entry points. The fixture gives each test
// a fresh Host that has already logged its connection, so the test bodies can open devices at
// once. From there the tests follow identity, argument checks, a failed open, teardown and
// isolation between objects. Expected results are written as the plug-in's numeric return codes,
// where 0 is success and -121 is the answer for a device that is not open.
const char kPlaybackDefault[] = "kiv.pa.dummy.playbackdefault";
const char kCaptureDefault[] = "kiv.pa.dummy.capturedefault";

bool listed(const std::vector<Device>& devices, const std::string& id)
{
    for (const Device& device : devices) {
        if (device.id == id)
            return true;
    }
    return false;
}

// A fatal failure in SetUp keeps the test body from running, so the tests use host without
// checking it. The wait for the log line matters because initialize can return before the
// connection is up.
class PulseBackend : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(pulsePlugin().error(), "");
        host.reset(new Host(pulsePlugin()));
        ASSERT_EQ(host->initialize(), 0);
        ASSERT_TRUE(host->waitForLog("connected to pulse audio server"));
    }
    std::unique_ptr<Host> host;
};

TEST_F(PulseBackend, ConnectsAndShowsItsIdentityToTheServer)
{
    for (const LogLine& line : host->logs()) {
        if (line.message == "connected to pulse audio server") {
            EXPECT_EQ(line.level, LOG_INFO);
            EXPECT_FALSE(line.hasDeviceId);
        }
    }
    int rc = -1;
    // The device list may trail the connection, so it is polled; rc keeps the result of the last
    // enumeration, the one that found the device.
    EXPECT_TRUE(eventually([&] { return listed(host->enumerate(DEVICE_TYPE_PLAYBACK, &rc), "rig_stereo"); }));
    EXPECT_EQ(rc, 0);

    const std::string client = findBlock("clients", "application.name", "Kivora");
    ASSERT_FALSE(client.empty());
    EXPECT_EQ(blockProperty(client, "media.role"), "phone");
    EXPECT_EQ(blockProperty(client, "media.icon_name"), "kivora");
}

TEST_F(PulseBackend, DeviceOperationsCheckTheirArgumentsInOrder)
{
    int32_t channels = -1, bits = -1, rate = -1;
    uint32_t mask = 0;
    Plugin& p = pulsePlugin();
    void* h = host->handle();
    host->lockDSP();
    // 0 and 3 lie just outside the valid types 1 and 2. The open also passes null for its outputs,
    // so -5 rather than -10 shows that the type is checked first.
    for (char badType : {char(0), char(3)}) {
        EXPECT_EQ(p.openDevice(h, badType, "rig_stereo", 1, nullptr, nullptr, nullptr, nullptr), -5);
        EXPECT_EQ(p.startDevice(h, badType, "rig_stereo", 1), -5);
        EXPECT_EQ(p.stopDevice(h, badType, "rig_stereo", 1), -5);
        EXPECT_EQ(p.closeDevice(h, badType, "rig_stereo", 1), -5);
    }
    EXPECT_EQ(p.openDevice(h, 1, "rig_stereo", 1, &channels, &bits, &rate, nullptr), -10);
    EXPECT_EQ(p.openDevice(h, 1, "rig_stereo", 1, &channels, nullptr, &rate, &mask), -10);
    // Valid types get past the type check, and -121 then reports that the id is not open in that
    // direction.
    for (char type : {char(1), char(2)}) {
        EXPECT_EQ(p.startDevice(h, type, "rig_stereo", 1), -121);
        EXPECT_EQ(p.stopDevice(h, type, "rig_stereo", 1), -121);
        EXPECT_EQ(p.closeDevice(h, type, "rig_stereo", 1), -121);
    }

    // One id, open once per direction; a second open is refused but still reports the format.
    ASSERT_EQ(p.openDevice(h, 1, kPlaybackDefault, 7, &channels, &bits, &rate, &mask), 0);
    ASSERT_EQ(p.openDevice(h, 2, kPlaybackDefault, 7, &channels, &bits, &rate, &mask), -125)
        << "a sink-default id is no source";
    ASSERT_EQ(p.openDevice(h, 2, kCaptureDefault, 7, &channels, &bits, &rate, &mask), 0);
    // Overwrites what the successful opens stored, so 16 and 48000 below can only have been
    // written by the refused open.
    bits = rate = -1;
    EXPECT_EQ(p.openDevice(h, 1, kPlaybackDefault, 7, &channels, &bits, &rate, &mask), -120);
    EXPECT_EQ(bits, 16);
    EXPECT_EQ(rate, 48000);

    // Owner 8 is refused on devices opened by owner 7. The refused close must leave the device
    // open, as the close by 7 still returns 0; only the repeat gets -121.
    for (char type : {char(1), char(2)}) {
        const char* id = type == 1 ? kPlaybackDefault : kCaptureDefault;
        EXPECT_EQ(p.startDevice(h, type, id, 8), OWNER_MISMATCH);
        EXPECT_EQ(p.stopDevice(h, type, id, 8), OWNER_MISMATCH);
        EXPECT_EQ(p.closeDevice(h, type, id, 8), OWNER_MISMATCH);
        EXPECT_EQ(p.closeDevice(h, type, id, 7), 0);
        EXPECT_EQ(p.closeDevice(h, type, id, 7), -121);
    }
    host->unlockDSP();
}

TEST_F(PulseBackend, FailedOpenLeavesTheIdFree)
{
    Format format;
    EXPECT_EQ(host->open(DEVICE_TYPE_CAPTURE, "no_such_source", 1, &format), -125);
    EXPECT_EQ(format.channels, 1);
    EXPECT_EQ(format.mask, 0x40000000u);
    EXPECT_TRUE(host->waitForLog("opening stream failure: "));
    EXPECT_EQ(host->open(DEVICE_TYPE_CAPTURE, "no_such_source", 1), -125) << "not -120: the id is free again";
    // The backend stays usable after two failed opens: a source that exists opens and closes
    // normally.
    EXPECT_EQ(host->open(DEVICE_TYPE_CAPTURE, "rig_mic", 1), 0);
    EXPECT_EQ(host->close(DEVICE_TYPE_CAPTURE, "rig_mic", 1), 0);
}

TEST_F(PulseBackend, FinalizeReturnsPromptlyAndReleasesItsThreads)
{
    // The fixture's own backend goes first, so that its threads and descriptors are not part of
    // the counts taken next.
    host->finalize();
    const int threadsBefore = countThreads();
    int fdsBefore = countOpenFds();
    // The first pass finalizes right after initialize, without waiting for the connection; the
    // second finalizes established connections. The thread count spans both passes, ten backends
    // in all.
    for (bool waitForServer : {false, true}) {
        // libpulse itself now and then keeps a descriptor of a connection given up halfway
        // (seen with a bare libpulse client too), so descriptors are only counted around
        // connections that were complete.
        if (waitForServer)
            fdsBefore = countOpenFds();
        for (int round = 0; round < 5; ++round) {
            Host other(pulsePlugin());
            ASSERT_EQ(other.initialize(), 0);
            if (waitForServer) {
                ASSERT_TRUE(other.waitForLog("connected to pulse audio server"));
            }
            const auto begin = std::chrono::steady_clock::now();
            EXPECT_EQ(other.finalize(), 0);
            EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(3));
        }
    }
    EXPECT_TRUE(threadsReturnTo(threadsBefore)) << countThreads();
    EXPECT_EQ(countOpenFds(), fdsBefore);
}

TEST_F(PulseBackend, SeveralBackendObjectsEachKeepTheirOwnDevices)
{
    std::vector<std::unique_ptr<Host>> hosts;
    for (int i = 0; i < 3; ++i) {
        hosts.emplace_back(new Host(pulsePlugin()));
        ASSERT_EQ(hosts.back()->initialize(), 0);
    }
    for (auto& h : hosts) {
        ASSERT_TRUE(h->waitForLog("connected to pulse audio server"));
        // The same id is open on every object at once.
        ASSERT_EQ(h->open(DEVICE_TYPE_PLAYBACK, "rig_stereo", 5), 0);
        ASSERT_EQ(h->start(DEVICE_TYPE_PLAYBACK, "rig_stereo", 5), 0);
    }
    for (auto& h : hosts)
        EXPECT_TRUE(h->waitForPlaybacks(10));
    EXPECT_EQ(hosts[1]->close(DEVICE_TYPE_PLAYBACK, "rig_stereo", 5), 0);
    // Old records are dropped so that the ten playbacks awaited next were all requested after the
    // close.
    hosts[0]->clearRecords();
    EXPECT_TRUE(hosts[0]->waitForPlaybacks(10)) << "closing on one object leaves the others streaming";
    for (const PlaybackRequest& request : hosts[0]->playbacks()) {
        EXPECT_EQ(request.owner, 5);
    }
    // The id is still open on the other two objects, yet this one answers -121: open devices are
    // tracked per object.
    EXPECT_EQ(hosts[1]->start(DEVICE_TYPE_PLAYBACK, "rig_stereo", 5), -121);
    for (int i : {0, 2})
        EXPECT_EQ(hosts[i]->close(DEVICE_TYPE_PLAYBACK, "rig_stereo", 5), 0);
}

}  // namespace

// The DSP lock of the pulse backend object with real streams on the rig's server: requests
// that arrive while the host holds the lock wait in the queue and are served, in order and
// once each, by the host's own unlock; closing drops them; started streams that are closed stay
// parked until the server reports them gone. The object is built from the internal library so
// that the queue and the tables can be looked at; the host callbacks are the test host's.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pa_device_context.h"
#include "pa_impl.h"
#include "pulse_second_client.h"
#include "pulse_test_util.h"

using namespace kivtest;

namespace {

struct Call {
    int type;  // DeferredRequest::Render or ::Capture
    std::string deviceId;
    std::thread::id thread;
};

struct QueuedRequest {
    int type;
    std::string deviceId;
};

class PulseDspLock : public ::testing::Test {
protected:
    void SetUp() override
    {
        recorder.reset(new Host(pulsePlugin()));
        recorder->setPlaybackHandler([this](const char* id, kivsoundbackend_playbackParams* params) {
            record(DeferredRequest::Render, id);
            return params->sampleCount;
        });
        recorder->setCaptureHandler([this](const char* id, const kivsoundbackend_captureParams*,
                                           const kivsoundbackend_captureParams*) {
            record(DeferredRequest::Capture, id);
        });
        pa.reset(new PA(&recorder->callbacks()));
        ASSERT_NE(pa->m_Context, nullptr);
        ASSERT_TRUE(eventually([&] { return pa->m_Connected.load(); }));
    }
    void TearDown() override
    {
        pa.reset();
    }

    void record(int type, const char* id)
    {
        std::lock_guard<std::mutex> guard(callsMutex);
        calls.push_back(Call{type, id, std::this_thread::get_id()});
    }
    std::vector<Call> takeCalls()
    {
        std::lock_guard<std::mutex> guard(callsMutex);
        std::vector<Call> taken;
        taken.swap(calls);
        return taken;
    }
    int open(char type, const char* id, uint32_t owner)
    {
        int32_t channels, bits, rate;
        uint32_t mask;
        return pa->openDevice(type, id, owner, &channels, &bits, &rate, &mask);
    }
    std::vector<QueuedRequest> queued()
    {
        std::vector<QueuedRequest> list;
        for (const DeferredRequest& r : pa->m_DeferredRequests)
            list.push_back(QueuedRequest{r.type, r.context->m_DeviceId});
        return list;
    }
    size_t queuedOf(int type, const std::string& id)
    {
        size_t n = 0;
        for (const QueuedRequest& r : queued())
            n += r.type == type && r.deviceId == id;
        return n;
    }
    // With the DSP lock held: opens, starts, stops and closes another device until the running
    // streams have queued what is wanted (the main loop runs only while those operations wait).
    void operateUntil(const std::function<bool()>& enough)
    {
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        while (!enough() && std::chrono::steady_clock::now() < deadline) {
            ASSERT_EQ(open(DEVICE_TYPE_PLAYBACK, "rig_51", 77), 0);
            ASSERT_EQ(pa->startDevice(DEVICE_TYPE_PLAYBACK, "rig_51", 77), 0);
            ASSERT_EQ(pa->stopDevice(DEVICE_TYPE_PLAYBACK, "rig_51", 77), 0);
            ASSERT_EQ(pa->closeDevice(DEVICE_TYPE_PLAYBACK, "rig_51", 77), 0);
        }
        ASSERT_TRUE(enough());
    }
    void startStreams()
    {
        pa->lock();
        ASSERT_EQ(open(DEVICE_TYPE_PLAYBACK, "rig_stereo", 1), 0);
        ASSERT_EQ(pa->startDevice(DEVICE_TYPE_PLAYBACK, "rig_stereo", 1), 0);
        ASSERT_EQ(open(DEVICE_TYPE_CAPTURE, "rig_mic", 2), 0);
        ASSERT_EQ(pa->startDevice(DEVICE_TYPE_CAPTURE, "rig_mic", 2), 0);
        pa->unlock();
        ASSERT_TRUE(recorder->waitForPlaybacks(5));
        ASSERT_TRUE(recorder->waitForCaptures(5));
    }

    std::unique_ptr<Host> recorder;  // never initialized: only its callbacks are used
    std::unique_ptr<PA> pa;
    std::mutex callsMutex;
    std::vector<Call> calls;
};

TEST_F(PulseDspLock, RequestsHeldByTheHostAreServedInOrderInsideUnlock)
{
    startStreams();
    pa->lock();
    // Several of each kind, so that the order of service is tested; PipeWire sends a playback
    // stream two write requests while its writes are held back, PulseAudio three or more.
    // A server that a loaded machine stalled for longer than the buffer asks for the whole of
    // it in one request: after a few seconds, one of each will do.
    const auto began = std::chrono::steady_clock::now();
    operateUntil([&] {
        const size_t renders = queuedOf(DeferredRequest::Render, "rig_stereo");
        const size_t captures = queuedOf(DeferredRequest::Capture, "rig_mic");
        const bool late = std::chrono::steady_clock::now() - began > std::chrono::seconds(3);
        return (renders >= 2 && captures >= 2) || (late && renders >= 1 && captures >= 1);
    });
    const std::vector<QueuedRequest> snapshot = queued();
    takeCalls();
    const std::thread::id self = std::this_thread::get_id();
    pa->unlock();
    std::vector<Call> served;
    for (const Call& call : takeCalls()) {
        if (call.thread == self)
            served.push_back(call);
    }

    // Every playback request gives exactly one host call; a capture request gives one when the
    // ring holds more than the reserve, which it does once the stream has run.
    size_t next = 0;
    for (const QueuedRequest& request : snapshot) {
        if (next < served.size() && served[next].type == request.type && served[next].deviceId == request.deviceId) {
            ++next;
            continue;
        }
        EXPECT_EQ(request.type, DeferredRequest::Capture) << "playback request of " << request.deviceId << " not served";
    }
    EXPECT_EQ(next, served.size()) << "calls inside unlock that match no queued request, or out of order";
    size_t renders = 0, queuedRenders = 0;
    for (const Call& call : served)
        renders += call.type == DeferredRequest::Render;
    for (const QueuedRequest& request : snapshot)
        queuedRenders += request.type == DeferredRequest::Render;
    EXPECT_EQ(renders, queuedRenders);

    pa->lock();
    EXPECT_TRUE(pa->m_DeferredRequests.empty());
    pa->unlock();
    // And the streams go on being served by the main loop.
    recorder->clearRecords();
    EXPECT_TRUE(recorder->waitForPlaybacks(10));
    EXPECT_TRUE(recorder->waitForCaptures(5));
}

TEST_F(PulseDspLock, ClosingADeviceDropsItsQueuedRequests)
{
    startStreams();
    pa->lock();
    // One queued request shows the drop. (Not two: a server that a loaded machine stalled for
    // longer than the buffer asks for the whole of it in one request, and then for nothing
    // more while the host holds that one.)
    operateUntil([&] { return queuedOf(DeferredRequest::Render, "rig_stereo") >= 1; });
    ASSERT_EQ(pa->closeDevice(DEVICE_TYPE_PLAYBACK, "rig_stereo", 1), 0);
    EXPECT_EQ(queuedOf(DeferredRequest::Render, "rig_stereo"), 0u);
    takeCalls();
    pa->unlock();
    for (const Call& call : takeCalls())
        EXPECT_NE(call.deviceId, "rig_stereo");
    pa->lock();
    EXPECT_EQ(pa->closeDevice(DEVICE_TYPE_CAPTURE, "rig_mic", 2), 0);
    pa->unlock();
}

TEST_F(PulseDspLock, StartedDevicesStayParkedUntilTheServerReportsThemGone)
{
    pa->lock();
    // Never started: released at once.
    ASSERT_EQ(open(DEVICE_TYPE_PLAYBACK, "rig_stereo", 1), 0);
    ASSERT_EQ(pa->closeDevice(DEVICE_TYPE_PLAYBACK, "rig_stereo", 1), 0);
    EXPECT_TRUE(pa->m_ClosingDevices[0].empty());

    uint32_t index[2];
    const char* ids[2] = {"rig_stereo", "rig_mic"};
    for (int d = 0; d < 2; ++d) {
        ASSERT_EQ(open(d + 1, ids[d], 1), 0);
        ASSERT_EQ(pa->startDevice(d + 1, ids[d], 1), 0);
        index[d] = pa->m_OpenDevices[d][ids[d]]->m_StreamIndex;
        ASSERT_EQ(pa->closeDevice(d + 1, ids[d], 1), 0);
        EXPECT_EQ(pa->m_ClosingDevices[d].count(index[d]), 1u);
        EXPECT_TRUE(pa->m_OpenDevices[d].empty());
    }
    pa->unlock();
    for (int d = 0; d < 2; ++d) {
        EXPECT_TRUE(eventually([&] {
            pa->lock();
            const bool gone = pa->m_ClosingDevices[d].empty();
            pa->unlock();
            return gone;
        })) << ids[d];
    }
}

TEST_F(PulseDspLock, AStreamTheServerEndedIsNotParked)
{
    pa->lock();
    ASSERT_EQ(open(DEVICE_TYPE_PLAYBACK, "rig_stereo", 1), 0);
    ASSERT_EQ(pa->startDevice(DEVICE_TYPE_PLAYBACK, "rig_stereo", 1), 0);
    DeviceContext* context = pa->m_OpenDevices[0]["rig_stereo"];
    const uint32_t index = context->m_StreamIndex;
    pa->unlock();
    ASSERT_TRUE(killStream(true, index));
    ASSERT_TRUE(eventually([&] {
        pa->lock();
        const bool stopped = context->m_Stopped;
        pa->unlock();
        return stopped;
    }));
    pa->lock();
    EXPECT_EQ(pa->closeDevice(DEVICE_TYPE_PLAYBACK, "rig_stereo", 1), 0);
    EXPECT_TRUE(pa->m_ClosingDevices[0].empty()) << "its removal was reported before the close";
    pa->unlock();
}

TEST_F(PulseDspLock, WaitForConnectionOfLessThanOneStepAnswersAtOnce)
{
    // Connected is not yet ready: the device tables may still be filling on a loaded machine.
    ASSERT_TRUE(eventually([&] { return pa->readyForEnumeration(); }));
    EXPECT_EQ(pa->waitForConnection(5), 0);
    // A second object that never connects: the server address answers nobody.
    const std::string server = getenv("PULSE_SERVER") ? getenv("PULSE_SERVER") : "";
    setenv("PULSE_SERVER", "unix:/nonexistent/native", 1);
    PA unconnected(&recorder->callbacks());
    setenv("PULSE_SERVER", server.c_str(), 1);
    EXPECT_EQ(unconnected.m_Context, nullptr);
    auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(unconnected.waitForConnection(9), KIVSB_NOT_CONNECTED);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, milliseconds(5));
    begin = std::chrono::steady_clock::now();
    EXPECT_EQ(unconnected.waitForConnection(100), KIVSB_NOT_CONNECTED);
    EXPECT_GE(std::chrono::steady_clock::now() - begin, milliseconds(100));
}

}  // namespace

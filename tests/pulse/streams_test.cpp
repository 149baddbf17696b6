// Stream contexts and data callbacks against the rig's private server: formats and channel
// masks, stream names, start and stop codes, audio that really reaches the sink, the capture
// reserve, and what a host that holds the DSP lock does to running streams.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pulse_second_client.h"
#include "pulse_test_util.h"

using namespace kivtest;

namespace {

const char kPlaybackDefault[] = "kiv.pa.dummy.playbackdefault";
const char kCaptureDefault[] = "kiv.pa.dummy.capturedefault";

class PulseStreams : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(pulsePlugin().error(), "");
        host.reset(new Host(pulsePlugin()));
        ASSERT_EQ(host->initialize(), 0);
        // Channel maps come from the device list, which fills itself after the connection.
        ASSERT_TRUE(eventually([&] { return playbackListed(*host, "rig_dup"); }));
    }
    std::unique_ptr<Host> host;
};

struct LayoutCase {
    const char* id;
    char type;
    int channels;
    uint32_t mask;
    const char* message;  // the one error logged by the open, if any
};

TEST_F(PulseStreams, FormatMaskAndStreamNamePerDevice)
{
    const LayoutCase cases[] = {
        {kPlaybackDefault, 1, 2, 0x3, nullptr},
        {"rig_stereo", 1, 2, 0x3, nullptr},
        {"rig_51", 1, 6, 0x3F, nullptr},
        {"rig_71", 1, 8, 0x63F, nullptr},
        {"rig_mono", 1, 1, 0x40000000, nullptr},
        {"rig_aux", 1, 1, 0x40000000, "This device has unknown speaker. Defaulting to stereo"},
        {"rig_dup", 1, 1, 0x40000000, "Speaker listed twice. Defaulting to stereo"},
        {kCaptureDefault, 2, 1, 0x40000000, nullptr},
        {"rig_mic", 2, 1, 0x40000000, nullptr},
        {"rig_silence", 2, 1, 0x40000000, nullptr},
        {"rig_71.monitor", 2, 1, 0x40000000, nullptr},
    };
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(c.id);
        host->clearRecords();
        Format format;
        ASSERT_EQ(host->open(c.type, c.id, 3, &format), 0);
        EXPECT_EQ(format.channels, c.channels);
        EXPECT_EQ(format.bitsPerSample, 16);
        EXPECT_EQ(format.samplesPerSecond, 48000);
        EXPECT_EQ(format.mask, c.mask);
        const std::vector<LogLine> logs = host->logs();
        if (c.message) {
            ASSERT_EQ(logs.size(), 1u);
            EXPECT_EQ(logs[0].message, c.message);
            EXPECT_EQ(logs[0].level, LOG_ERROR);
        } else {
            EXPECT_TRUE(logs.empty()) << logs[0].message;
        }
        const char* kind = c.type == 1 ? "sink-inputs" : "source-outputs";
        const std::string name = std::string(c.id) + (c.type == 1 ? "render3" : "capture3");
        const std::string block = findBlock(kind, "media.name", name);
        ASSERT_FALSE(block.empty()) << name;
        EXPECT_EQ(blockProperty(block, "media.role"), "phone");
        EXPECT_EQ(blockProperty(block, "application.name"), "Kivora");
        EXPECT_EQ(host->close(c.type, c.id, 3), 0);
    }
    ASSERT_EQ(host->open(DEVICE_TYPE_CAPTURE, "rig_mic", 0xFFFFFFFFu), 0);
    EXPECT_FALSE(findBlock("source-outputs", "media.name", "rig_miccapture4294967295").empty());
    EXPECT_EQ(host->close(DEVICE_TYPE_CAPTURE, "rig_mic", 0xFFFFFFFFu), 0);
}

TEST_F(PulseStreams, StartAndStopCodes)
{
    for (char type : {char(1), char(2)}) {
        const char* id = type == 1 ? "rig_stereo" : "rig_mic";
        SCOPED_TRACE(id);
        ASSERT_EQ(host->open(type, id, 9), 0);
        EXPECT_EQ(host->stop(type, id, 9), -121) << "never started";
        EXPECT_EQ(host->start(type, id, 9), 0);
        EXPECT_EQ(host->start(type, id, 9), -131);
        EXPECT_EQ(host->stop(type, id, 9), 0);
        EXPECT_EQ(host->stop(type, id, 9), -121);
        EXPECT_EQ(host->start(type, id, 9), -121) << "a stopped device does not start again";
        EXPECT_EQ(host->close(type, id, 9), 0);
        // Reopened at once, although the closed stream may still be parked.
        ASSERT_EQ(host->open(type, id, 9), 0);
        EXPECT_EQ(host->start(type, id, 9), 0);
        EXPECT_EQ(host->close(type, id, 9), 0) << "close stops a started device itself";
    }
}

TEST_F(PulseStreams, NoDataCallbacksBeforeStartOrAfterStop)
{
    ASSERT_EQ(host->open(DEVICE_TYPE_PLAYBACK, "rig_stereo", 1), 0);
    ASSERT_EQ(host->open(DEVICE_TYPE_CAPTURE, "rig_mic", 2), 0);
    usleep(300 * 1000);
    EXPECT_EQ(host->playbackCount(), 0u);
    EXPECT_EQ(host->captureCount(), 0u);
    ASSERT_EQ(host->start(DEVICE_TYPE_PLAYBACK, "rig_stereo", 1), 0);
    ASSERT_EQ(host->start(DEVICE_TYPE_CAPTURE, "rig_mic", 2), 0);
    EXPECT_TRUE(host->waitForPlaybacks(5));
    EXPECT_TRUE(host->waitForCaptures(5));
    EXPECT_EQ(host->stop(DEVICE_TYPE_PLAYBACK, "rig_stereo", 1), 0);
    EXPECT_EQ(host->stop(DEVICE_TYPE_CAPTURE, "rig_mic", 2), 0);
    const size_t playbacks = host->playbackCount();
    const size_t captures = host->captureCount();
    usleep(300 * 1000);
    EXPECT_EQ(host->playbackCount(), playbacks);
    EXPECT_EQ(host->captureCount(), captures);
    EXPECT_EQ(host->close(DEVICE_TYPE_PLAYBACK, "rig_stereo", 1), 0);
    EXPECT_EQ(host->close(DEVICE_TYPE_CAPTURE, "rig_mic", 2), 0);
}

TEST_F(PulseStreams, CaptureHoldsBackTheReserve)
{
    ASSERT_EQ(host->open(DEVICE_TYPE_CAPTURE, "rig_mic", 2), 0);
    ASSERT_EQ(host->start(DEVICE_TYPE_CAPTURE, "rig_mic", 2), 0);
    ASSERT_TRUE(host->waitForCaptures(20));
    EXPECT_EQ(host->close(DEVICE_TYPE_CAPTURE, "rig_mic", 2), 0);
    const std::vector<CaptureBlock> blocks = host->captures();
    // The server sends fragments of 30 ms: the first delivery is one fragment less the
    // reserve, every later one a whole fragment.
    ASSERT_GE(blocks.size(), 20u);
    EXPECT_EQ(blocks[1].frames, 1440);
    EXPECT_EQ(blocks[0].frames, blocks[1].frames - 480);
    for (size_t i = 1; i < blocks.size(); ++i) {
        EXPECT_EQ(blocks[i].frames, blocks[1].frames) << i;
        EXPECT_EQ(blocks[i].owner, 2);
        EXPECT_FALSE(blocks[i].hasEcho);
    }
}

// What the host writes is what the sink plays, with every host channel on the device channel
// of its speaker. Channel k of the host carries (k + 1) * 1000 plus a frame counter modulo 500.
struct AudioCase {
    const char* id;
    const char* monitor;
    const char* deviceMap;       // the sink's own channel order
    std::vector<int> hostChannel;  // per device channel, the host channel that must land there
};

TEST_F(PulseStreams, AudioReachesTheSinkInDeviceOrder)
{
    const AudioCase cases[] = {
        {kPlaybackDefault, "rig_stereo.monitor", "front-left,front-right", {0, 1}},
        {"rig_51", "rig_51.monitor", "front-left,front-right,front-center,lfe,rear-left,rear-right", {0, 1, 2, 3, 4, 5}},
        {"rig_71", "rig_71.monitor", "front-left,front-right,rear-left,rear-right,front-center,lfe,side-left,side-right",
         {0, 1, 4, 5, 2, 3, 6, 7}},
    };
    for (const AudioCase& c : cases) {
        SCOPED_TRACE(c.id);
        const int channels = static_cast<int>(c.hostChannel.size());
        std::mutex counterMutex;
        int64_t frameCounter = 0;
        host->setPlaybackHandler([&](const char*, kivsoundbackend_playbackParams* params) {
            std::lock_guard<std::mutex> guard(counterMutex);
            for (int32_t f = 0; f < params->sampleCount; ++f, ++frameCounter) {
                for (int k = 0; k < channels; ++k)
                    params->samples[f * channels + k] = static_cast<int16_t>((k + 1) * 1000 + frameCounter % 500);
            }
            return params->sampleCount;
        });
        const std::string file = std::string(getenv("RIG_DIR")) + "/monitor.raw";
        std::thread recorder([&] {
            // 3.5 s: a loaded machine (or a sanitizer) may start parec late or let the
            // server drop part of the monitor; over a second of the pattern must still come.
            shell(std::string("timeout -s INT 3.5 parec -d ") + c.monitor + " --raw --format=s16le --rate=48000 --channels=" +
                  std::to_string(channels) + " --channel-map=" + c.deviceMap + " --latency-msec=20 > " + file);
        });
        usleep(400 * 1000);
        Format format;
        ASSERT_EQ(host->open(DEVICE_TYPE_PLAYBACK, c.id, 4, &format), 0);
        ASSERT_EQ(format.channels, channels);
        ASSERT_EQ(host->start(DEVICE_TYPE_PLAYBACK, c.id, 4), 0);
        recorder.join();
        EXPECT_EQ(host->close(DEVICE_TYPE_PLAYBACK, c.id, 4), 0);
        host->setPlaybackHandler(nullptr);

        std::ifstream in(file, std::ios::binary);
        const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const int16_t* frames = reinterpret_cast<const int16_t*>(raw.data());
        const size_t count = raw.size() / (2 * channels);
        // Frames that carry the pattern in device order, and the longest run of them without a
        // gap. Only the total must reach a second: on a loaded machine (or under a sanitizer)
        // the server may fill an underrun with silence, which breaks a run but loses nothing
        // the host wrote.
        size_t run = 0, longest = 0, matched = 0;
        int previous = -1;
        for (size_t i = 0; i < count; ++i) {
            const int16_t* frame = frames + i * channels;
            const int counter = frame[0] - (c.hostChannel[0] + 1) * 1000;
            bool match = counter >= 0 && counter < 500;
            for (int d = 0; d < channels && match; ++d)
                match = frame[d] == (c.hostChannel[d] + 1) * 1000 + counter;
            if (match && previous >= 0 && counter == (previous + 1) % 500)
                ++run;
            else
                run = match ? 1 : 0;
            previous = match ? counter : -1;
            longest = std::max(longest, run);
            matched += match ? 1 : 0;
        }
        EXPECT_GE(matched, 48000u) << "frames recorded: " << count;
        EXPECT_GE(longest, 4800u) << "frames recorded: " << count;
    }
}

TEST_F(PulseStreams, StreamsFlowAgainAfterTheHostHeldTheLockLongerThanTheBuffer)
{
    ASSERT_EQ(host->open(DEVICE_TYPE_PLAYBACK, "rig_stereo", 1), 0);
    ASSERT_EQ(host->open(DEVICE_TYPE_CAPTURE, "rig_mic", 2), 0);
    ASSERT_EQ(host->start(DEVICE_TYPE_PLAYBACK, "rig_stereo", 1), 0);
    ASSERT_EQ(host->start(DEVICE_TYPE_CAPTURE, "rig_mic", 2), 0);
    ASSERT_TRUE(host->waitForPlaybacks(5));
    // Nothing takes the lock after each unlock: a request left queued would stall playback.
    for (int round = 0; round < 5; ++round) {
        host->lockDSP();
        usleep(300 * 1000);  // ten times the 30 ms playback buffer
        host->unlockDSP();
        const size_t playbacks = host->playbackCount();
        const size_t captures = host->captureCount();
        EXPECT_TRUE(host->waitForPlaybacks(playbacks + 20)) << "round " << round;
        EXPECT_TRUE(host->waitForCaptures(captures + 5)) << "round " << round;
    }
    EXPECT_TRUE(host->hasLog("Underflow occurred on device rig_stereo"));
    EXPECT_EQ(host->close(DEVICE_TYPE_PLAYBACK, "rig_stereo", 1), 0);
    EXPECT_EQ(host->close(DEVICE_TYPE_CAPTURE, "rig_mic", 2), 0);
}

bool listedSink(Host& host, const std::string& id)
{
    for (const Device& d : host.enumerate(DEVICE_TYPE_PLAYBACK)) {
        if (d.id == id)
            return true;
    }
    return false;
}

// PulseAudio moves a stream whose sink goes away to the default sink (the stream was not
// connected with PA_STREAM_DONT_MOVE): the host learns of the removal and the stream plays on.
TEST_F(PulseStreams, SinkUnloadedWhileItsStreamRuns)
{
    const std::string module = trim(shell("pactl load-module module-null-sink sink_name=kiv_hot rate=48000"));
    ASSERT_FALSE(module.empty());
    ASSERT_TRUE(eventually([&] { return listedSink(*host, "kiv_hot"); }));
    ASSERT_EQ(host->open(DEVICE_TYPE_PLAYBACK, "kiv_hot", 1), 0);
    ASSERT_EQ(host->start(DEVICE_TYPE_PLAYBACK, "kiv_hot", 1), 0);
    // A fresh null sink without a keeper renders 2 s ahead before it asks.
    ASSERT_TRUE(host->waitForPlaybacks(5, milliseconds(10000)));
    host->clearRecords();
    shell("pactl unload-module " + module);
    ASSERT_TRUE(host->waitForEvents(2));
    const std::vector<Event> events = host->events();
    EXPECT_EQ(events[0], (Event{DEVICE_EVENT_STATE, "kiv_hot", DEVICE_STATE_NOT_PRESENT}));
    EXPECT_EQ(events[1], (Event{DEVICE_EVENT_REMOVED, "kiv_hot", DEVICE_TYPE_PLAYBACK}));
    host->clearRecords();
    EXPECT_TRUE(host->waitForPlaybacks(10, milliseconds(10000)));
    EXPECT_EQ(host->start(DEVICE_TYPE_PLAYBACK, "kiv_hot", 1), -131);
    EXPECT_EQ(host->stop(DEVICE_TYPE_PLAYBACK, "kiv_hot", 1), 0);
    EXPECT_EQ(host->close(DEVICE_TYPE_PLAYBACK, "kiv_hot", 1), 0);
}

// A stream that the server ends is marked stopped: no more data, start and stop answer -121.
TEST_F(PulseStreams, StreamKilledByTheServerIsStopped)
{
    const char* kinds[2] = {"sink-inputs", "source-outputs"};
    const char* ids[2] = {"rig_stereo", "rig_mic"};
    for (int d = 0; d < 2; ++d) {
        SCOPED_TRACE(ids[d]);
        const char type = static_cast<char>(d + 1);
        host->clearRecords();
        ASSERT_EQ(host->open(type, ids[d], 6), 0);
        ASSERT_EQ(host->start(type, ids[d], 6), 0);
        ASSERT_TRUE(d == 0 ? host->waitForPlaybacks(3) : host->waitForCaptures(3));
        const std::string block = findBlock(kinds[d], "media.name", std::string(ids[d]) + (d == 0 ? "render6" : "capture6"));
        ASSERT_FALSE(block.empty());
        const uint32_t index = static_cast<uint32_t>(atoi(block.c_str() + block.find('#') + 1));
        ASSERT_TRUE(killStream(d == 0, index));
        ASSERT_TRUE(host->waitForLog("opening stream failure: "));
        EXPECT_TRUE(eventually([&] { return host->start(type, ids[d], 6) == -121; }));
        EXPECT_EQ(host->stop(type, ids[d], 6), -121);
        const size_t callbacks = d == 0 ? host->playbackCount() : host->captureCount();
        usleep(200 * 1000);
        EXPECT_EQ(d == 0 ? host->playbackCount() : host->captureCount(), callbacks);
        EXPECT_EQ(host->close(type, ids[d], 6), 0);
    }
}

}  // namespace

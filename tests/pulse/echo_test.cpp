// The echo reference through the dlopened plug-in on the rig's server: the association and its
// checks, the monitor stream the server really records, what the echo blocks carry and how
// capture deliveries are paced by them.
#include <gtest/gtest.h>
#include <math.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>

#include "device_list_pactl.h"
#include "pulse_second_client.h"
#include "pulse_test_util.h"

using namespace kivtest;
using devlist::Modules;
using devlist::loadNullSink;
using devlist::shortList;

namespace {

const uint32_t kCaptureOwner = 7;
const uint32_t kPlaybackOwner = 3;
const char* const kPlaybackDefault = "kiv.pa.dummy.playbackdefault";

// The sources that echo streams of the capture device with this id and owner record from.
std::vector<std::string> echoSources(const std::string& captureId, uint32_t owner)
{
    std::map<int, std::string> sourceNames;
    for (const auto& entry : shortList("sources"))
        sourceNames[entry.first] = entry.second;
    const std::string prefix = captureId + "monitor" + std::to_string(owner) + ".";
    std::vector<std::string> sources;
    for (const std::string& block : pactlBlocks("source-outputs")) {
        if (blockProperty(block, "media.name").compare(0, prefix.size(), prefix) != 0)
            continue;
        const size_t at = block.find("Source: ");
        if (at != std::string::npos)
            sources.push_back(sourceNames[atoi(block.c_str() + at + 8)]);
    }
    return sources;
}

::testing::AssertionResult echoRecords(const std::string& captureId, uint32_t owner,
                                       const std::vector<std::string>& expected)
{
    std::vector<std::string> seen;
    if (eventually([&] { return (seen = echoSources(captureId, owner)) == expected; }))
        return ::testing::AssertionSuccess();
    std::string listed;
    for (const std::string& source : seen)
        listed += " '" + source + "'";
    return ::testing::AssertionFailure() << "echo streams record from" << (listed.empty() ? " nothing" : listed);
}

// A sine per channel, each channel its own amplitude, so that the echo shows which is which.
// The playback handlers share ownership of what they use: the plug-in may still call them after
// a test's body has ended, until the fixture closes the devices.
class SinePlayer {
public:
    SinePlayer(int channels, const std::vector<int16_t>& amplitudes) : m_Channels(channels), m_Amplitudes(amplitudes) {}
    int32_t fill(kivsoundbackend_playbackParams* params)
    {
        for (int32_t f = 0; f < params->sampleCount; ++f, ++m_Frame) {
            const double phase = 2 * M_PI * 1000.0 * m_Frame / 48000.0;
            for (int c = 0; c < m_Channels; ++c)
                params->samples[f * m_Channels + c] = static_cast<int16_t>(m_Amplitudes[c] * sin(phase));
        }
        return params->sampleCount;
    }

private:
    int m_Channels;
    std::vector<int16_t> m_Amplitudes;
    long m_Frame = 0;
};

class EchoTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(pulsePlugin().error(), "");
        m_Host.reset(new Host(pulsePlugin()));
        ASSERT_EQ(m_Host->initialize(), 0);
        ASSERT_TRUE(eventually([&] { return playbackListed(*m_Host, "rig_51"); }));
    }
    void TearDown() override
    {
        for (const auto& open : m_Open)
            m_Host->close(open.first, open.second.first, open.second.second);
        m_Host.reset();
    }
    int open(char type, const std::string& id, uint32_t owner, Format* format = nullptr)
    {
        const int rc = m_Host->open(type, id, owner, format);
        if (rc == 0)
            m_Open.push_back({type, {id, owner}});
        return rc;
    }
    // The capture blocks since the first one that carried echo.
    std::vector<CaptureBlock> capturesSinceEcho()
    {
        std::vector<CaptureBlock> all = m_Host->captures();
        auto first = std::find_if(all.begin(), all.end(), [](const CaptureBlock& b) { return b.hasEcho; });
        return std::vector<CaptureBlock>(first, all.end());
    }

    std::unique_ptr<Host> m_Host;
    std::vector<std::pair<char, std::pair<std::string, uint32_t>>> m_Open;
};

TEST_F(EchoTest, ChecksComeInOrderAndTheFormatIsWrittenFirst)
{
    ASSERT_EQ(open(DEVICE_TYPE_CAPTURE, "rig_mic", kCaptureOwner), 0);
    ASSERT_EQ(open(DEVICE_TYPE_PLAYBACK, "rig_51", kPlaybackOwner), 0);
    struct Case {
        const char* capture;
        const char* playback;
        uint32_t owner;
        int expected;
    };
    const Case cases[] = {
        {"rig_silence", "rig_51", kCaptureOwner, KIVSB_DEVICE_NOT_OPEN},  // capture id not open
        {"rig_51", "rig_51", kPlaybackOwner, KIVSB_DEVICE_NOT_OPEN},      // open, but as playback
        {"rig_mic", "not_open", kCaptureOwner + 1, OWNER_MISMATCH},        // before the playback id
        {"rig_mic", "not_open", kCaptureOwner, KIVSB_ECHO_DEV_NOT_OPEN},
        {"rig_mic", "rig_mic", kCaptureOwner, KIVSB_ECHO_DEV_NOT_OPEN},   // open, but as capture
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.capture) + " / " + c.playback);
        Format format;
        EXPECT_EQ(m_Host->associate(c.capture, c.playback, c.owner, &format), c.expected);
        EXPECT_EQ(format.bitsPerSample, 16);
        EXPECT_EQ(format.samplesPerSecond, 48000);
        EXPECT_EQ(format.channels, -1) << "left alone";
        EXPECT_EQ(format.mask, 0u) << "no echo owner";
    }
    EXPECT_TRUE(echoSources("rig_mic", kCaptureOwner).empty());
}

TEST_F(EchoTest, EachAssociationCountsUpAndRecordsTheMonitorOfTheSinkTheServerChose)
{
    ASSERT_EQ(open(DEVICE_TYPE_CAPTURE, "rig_mic", kCaptureOwner), 0);
    ASSERT_EQ(open(DEVICE_TYPE_PLAYBACK, "rig_51", kPlaybackOwner), 0);
    ASSERT_EQ(open(DEVICE_TYPE_PLAYBACK, kPlaybackDefault, kPlaybackOwner + 1), 0);

    Format format;
    ASSERT_EQ(m_Host->associate("rig_mic", "rig_51", kCaptureOwner, &format), 0);
    EXPECT_EQ(format.channels, 6);
    EXPECT_EQ(format.bitsPerSample, 16);
    EXPECT_EQ(format.samplesPerSecond, 48000);
    EXPECT_EQ(format.mask, 1u);
    EXPECT_TRUE(m_Host->hasLog("Opening echo stream rig_51"));
    EXPECT_TRUE(echoRecords("rig_mic", kCaptureOwner, {"rig_51.monitor"}));

    // A playback id that is not open leaves the association as it was.
    EXPECT_EQ(m_Host->associate("rig_mic", "rig_71", kCaptureOwner), KIVSB_ECHO_DEV_NOT_OPEN);
    EXPECT_TRUE(echoRecords("rig_mic", kCaptureOwner, {"rig_51.monitor"}));

    // The default playback id: the sink the server chose for that stream.
    ASSERT_EQ(m_Host->associate("rig_mic", kPlaybackDefault, kCaptureOwner, &format), 0);
    EXPECT_EQ(format.mask, 2u);
    EXPECT_EQ(format.channels, 2);
    EXPECT_TRUE(m_Host->hasLog("Opening echo stream rig_stereo"));
    EXPECT_TRUE(echoRecords("rig_mic", kCaptureOwner, {"rig_stereo.monitor"}));

    // Clearing ends the echo stream; the count goes on afterwards.
    Format untouched;
    EXPECT_EQ(m_Host->associate("rig_mic", nullptr, kCaptureOwner, &untouched), 0);
    EXPECT_EQ(untouched.channels, -1);
    EXPECT_EQ(untouched.mask, 0u);
    EXPECT_TRUE(echoRecords("rig_mic", kCaptureOwner, {}));
    EXPECT_EQ(m_Host->associate("rig_mic", nullptr, kCaptureOwner), 0) << "clearing twice is harmless";
    ASSERT_EQ(m_Host->associate("rig_mic", "rig_51", kCaptureOwner, &format), 0);
    EXPECT_EQ(format.mask, 3u);
    EXPECT_TRUE(echoRecords("rig_mic", kCaptureOwner, {"rig_51.monitor"}));

    // Closing the capture device ends its echo stream too.
    EXPECT_EQ(m_Host->close(DEVICE_TYPE_CAPTURE, "rig_mic", kCaptureOwner), 0);
    m_Open.erase(m_Open.begin());
    EXPECT_TRUE(echoRecords("rig_mic", kCaptureOwner, {}));
}

// Associations replaced and cleared at once, before the server has answered for their
// streams: none of those streams goes on recording on the server.
TEST_F(EchoTest, AnAssociationEndedBeforeTheServerAnsweredLeavesNoStreamBehind)
{
    ASSERT_EQ(open(DEVICE_TYPE_CAPTURE, "rig_mic", kCaptureOwner), 0);
    ASSERT_EQ(open(DEVICE_TYPE_PLAYBACK, "rig_51", kPlaybackOwner), 0);
    ASSERT_EQ(open(DEVICE_TYPE_PLAYBACK, kPlaybackDefault, kPlaybackOwner + 1), 0);
    Format format;
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(m_Host->associate("rig_mic", "rig_51", kCaptureOwner, &format), 0);
        ASSERT_EQ(m_Host->associate("rig_mic", kPlaybackDefault, kCaptureOwner, &format), 0);
        ASSERT_EQ(m_Host->associate("rig_mic", nullptr, kCaptureOwner), 0);
    }
    EXPECT_TRUE(echoRecords("rig_mic", kCaptureOwner, {}));
    // The plug-in can still associate after it.
    ASSERT_EQ(m_Host->associate("rig_mic", "rig_51", kCaptureOwner, &format), 0);
    EXPECT_TRUE(echoRecords("rig_mic", kCaptureOwner, {"rig_51.monitor"}));
}

// The playback stream failed after it was opened (the server killed it): it has no sink any
// more, so there is no monitor to record.
TEST_F(EchoTest, APlaybackStreamWithoutASinkGetsAnErrorAndNoEchoStream)
{
    ASSERT_EQ(open(DEVICE_TYPE_CAPTURE, "rig_mic", kCaptureOwner), 0);
    ASSERT_EQ(open(DEVICE_TYPE_PLAYBACK, "rig_mono", kPlaybackOwner), 0);
    ASSERT_EQ(open(DEVICE_TYPE_PLAYBACK, "rig_stereo", kPlaybackOwner), 0);
    ASSERT_EQ(m_Host->associate("rig_mic", "rig_stereo", kCaptureOwner), 0);
    ASSERT_TRUE(echoRecords("rig_mic", kCaptureOwner, {"rig_stereo.monitor"}));

    const std::string input = findBlock("sink-inputs", "media.name", "rig_monorender" + std::to_string(kPlaybackOwner));
    ASSERT_FALSE(input.empty());
    const std::string index = input.substr(input.find('#') + 1, input.find('\n') - input.find('#') - 1);
    ASSERT_TRUE(killStream(true, static_cast<uint32_t>(atoi(index.c_str()))));
    ASSERT_TRUE(eventually([&] { return findBlock("sink-inputs", "media.name", "rig_monorender3").empty(); }));
    // Let the stream's failure reach the backend.
    ASSERT_TRUE(m_Host->waitForLog("opening stream failure"));

    Format format;
    EXPECT_EQ(m_Host->associate("rig_mic", "rig_mono", kCaptureOwner, &format), KIVSB_DEVICE_INITIALIZE);
    EXPECT_EQ(format.mask, 0u) << "no echo owner";
    EXPECT_FALSE(m_Host->hasLog("Opening echo stream rig_mono"));
    // The association made before stays.
    EXPECT_TRUE(echoRecords("rig_mic", kCaptureOwner, {"rig_stereo.monitor"}));
}

TEST_F(EchoTest, EchoBlocksCarryWhatTheSinkPlaysAndPaceTheCapture)
{
    auto player = std::make_shared<SinePlayer>(2, std::vector<int16_t>{8000, 4000});
    m_Host->setPlaybackHandler([player](const char*, kivsoundbackend_playbackParams* params) { return player->fill(params); });
    m_Host->recordSamples(1, 2);
    ASSERT_EQ(open(DEVICE_TYPE_PLAYBACK, "rig_stereo", kPlaybackOwner), 0);
    ASSERT_EQ(open(DEVICE_TYPE_CAPTURE, "rig_mic", kCaptureOwner), 0);
    Format format;
    ASSERT_EQ(m_Host->associate("rig_mic", "rig_stereo", kCaptureOwner, &format), 0);
    ASSERT_EQ(m_Host->start(DEVICE_TYPE_PLAYBACK, "rig_stereo", kPlaybackOwner), 0);
    ASSERT_EQ(m_Host->start(DEVICE_TYPE_CAPTURE, "rig_mic", kCaptureOwner), 0);

    // About a second of capture after the echo has started to flow.
    ASSERT_TRUE(eventually([&] { return capturesSinceEcho().size() >= 40; }, milliseconds(10000)));
    const std::vector<CaptureBlock> blocks = capturesSinceEcho();
    int16_t peak[2] = {0, 0};
    for (const CaptureBlock& block : blocks) {
        SCOPED_TRACE(&block - &blocks[0]);
        EXPECT_EQ(block.owner, static_cast<int32_t>(kCaptureOwner));
        // While echo flows, a delivery never runs ahead of the echo frames held.
        ASSERT_TRUE(block.hasEcho);
        EXPECT_EQ(block.echoOwner, 1);
        EXPECT_EQ(block.echoFrames, block.frames);
        for (int32_t f = 0; f < block.echoFrames; ++f)
            for (int c = 0; c < 2; ++c)
                peak[c] = std::max<int16_t>(peak[c], abs(block.echo[f * 2 + c]));
    }
    EXPECT_NEAR(peak[0], 8000, 400);
    EXPECT_NEAR(peak[1], 4000, 200);

    // Cleared: later captures come without echo.
    ASSERT_EQ(m_Host->associate("rig_mic", nullptr, kCaptureOwner), 0);
    m_Host->clearRecords();
    ASSERT_TRUE(m_Host->waitForCaptures(20));
    for (const CaptureBlock& block : m_Host->captures())
        EXPECT_FALSE(block.hasEcho);
}

long framesOf(const std::vector<CaptureBlock>& blocks)
{
    long frames = 0;
    for (const CaptureBlock& block : blocks)
        frames += block.frames;
    return frames;
}

// When its sink goes away the echo stream ends: it does not follow the server to another
// source, where it would hand the host the microphone (or another sink's sound) as its echo.
// After ten deliveries without echo the capture is no longer held back.
TEST_F(EchoTest, WhenTheEchoSinkGoesAwayNoOtherSoundBecomesTheEcho)
{
    Modules modules;
    const int hot = modules.add(loadNullSink("echo_hot"));
    ASSERT_GE(hot, 0);
    ASSERT_TRUE(eventually([&] { return playbackListed(*m_Host, "echo_hot"); }));
    // The microphone (fed by rig_loop) and the default sink are loud; nothing plays on echo_hot,
    // so its echo is silence and any loud echo came from somewhere else.
    struct Loud {
        SinePlayer loop{2, {12000, 12000}};
        SinePlayer other{2, {12000, 12000}};
        std::atomic<long> loopFrames{0};
    };
    auto loud = std::make_shared<Loud>();
    std::atomic<long>& loopFrames = loud->loopFrames;
    m_Host->setPlaybackHandler([loud](const char* id, kivsoundbackend_playbackParams* params) {
        if (std::string(id) != "rig_loop")
            return loud->other.fill(params);
        loud->loopFrames += params->sampleCount;
        return loud->loop.fill(params);
    });
    m_Host->recordSamples(1, 2);
    ASSERT_EQ(open(DEVICE_TYPE_PLAYBACK, "echo_hot", kPlaybackOwner), 0);
    ASSERT_EQ(open(DEVICE_TYPE_PLAYBACK, "rig_loop", kPlaybackOwner), 0);
    ASSERT_EQ(open(DEVICE_TYPE_PLAYBACK, "rig_stereo", kPlaybackOwner), 0);
    ASSERT_EQ(open(DEVICE_TYPE_CAPTURE, "rig_mic", kCaptureOwner), 0);
    ASSERT_EQ(m_Host->start(DEVICE_TYPE_PLAYBACK, "rig_loop", kPlaybackOwner), 0);
    ASSERT_EQ(m_Host->start(DEVICE_TYPE_PLAYBACK, "rig_stereo", kPlaybackOwner), 0);
    ASSERT_EQ(m_Host->associate("rig_mic", "echo_hot", kCaptureOwner), 0);
    ASSERT_EQ(m_Host->start(DEVICE_TYPE_CAPTURE, "rig_mic", kCaptureOwner), 0);
    ASSERT_TRUE(eventually([&] { return capturesSinceEcho().size() >= 5; }, milliseconds(10000)));

    ASSERT_TRUE(modules.unload(hot));
    EXPECT_TRUE(echoRecords("rig_mic", kCaptureOwner, {})) << "the echo stream followed the server elsewhere";
    m_Host->clearRecords();
    // The echo still held goes out with the next deliveries; then the echo ends for good. The
    // servers deliver capture in fragments of their own size, so the tail is measured in frames.
    auto framesWithoutEcho = [&] {
        std::vector<CaptureBlock> blocks = m_Host->captures();
        auto lastEcho = std::find_if(blocks.rbegin(), blocks.rend(), [](const CaptureBlock& b) { return b.hasEcho; });
        return framesOf(std::vector<CaptureBlock>(lastEcho.base(), blocks.end()));
    };
    auto echoPeak = [&] {
        int16_t peak = 0;
        for (const CaptureBlock& block : m_Host->captures())
            for (int16_t sample : block.echo)
                peak = std::max<int16_t>(peak, abs(sample));
        return peak;
    };
    const bool echoEnded = eventually([&] { return framesWithoutEcho() >= 4800; }, milliseconds(10000));
    EXPECT_LT(echoPeak(), 1000) << "an echo block carries sound that echo_hot never played";
    ASSERT_TRUE(echoEnded);
    const long capturedBefore = framesOf(m_Host->captures());
    const long playedBefore = loopFrames;
    ASSERT_TRUE(eventually([&] { return framesOf(m_Host->captures()) >= capturedBefore + 48000; },
                           milliseconds(20000)));
    const long captured = framesOf(m_Host->captures()) - capturedBefore;
    const long played = loopFrames - playedBefore;
    EXPECT_GE(framesWithoutEcho(), 4800 + 48000) << "echo came back";
    EXPECT_LT(echoPeak(), 1000) << "an echo block carries sound that echo_hot never played";
    int16_t capturePeak = 0;
    for (const CaptureBlock& block : m_Host->captures())
        for (int16_t sample : block.samples)
            capturePeak = std::max<int16_t>(capturePeak, abs(sample));
    EXPECT_GT(capturePeak, 6000) << "the microphone's sound is captured";
    // Nothing is held back any more: the microphone's frames reach the host at least as fast
    // as the host feeds rig_loop, up to the two streams' buffering. (More is fine: on a loaded
    // machine the playback requests can fall behind the server's clock, and the server fills
    // that with silence, which the microphone captures all the same.)
    EXPECT_GE(captured, played - 9600) << "played " << played;
}

// Associated while the capture device is stopped: the echo stream runs from then on, and once
// capture starts, capture and echo line up (the loopback microphone hears what the sink plays).
TEST_F(EchoTest, AnAssociationMadeBeforeTheStartLinesUpWithTheCapture)
{
    auto loudness = std::make_shared<std::atomic<bool>>(false);
    std::atomic<bool>& loud = *loudness;
    m_Host->setPlaybackHandler([loudness](const char*, kivsoundbackend_playbackParams* params) {
        for (int32_t i = 0; i < params->sampleCount * 2; ++i)
            params->samples[i] = *loudness ? ((i / 48) % 2 ? 12000 : -12000) : 0;
        return params->sampleCount;
    });
    m_Host->recordSamples(1, 2);
    const StillnessWatch stillness;
    ASSERT_EQ(open(DEVICE_TYPE_PLAYBACK, "rig_loop", kPlaybackOwner), 0);
    ASSERT_EQ(open(DEVICE_TYPE_CAPTURE, "rig_mic", kCaptureOwner), 0);
    ASSERT_EQ(m_Host->associate("rig_mic", "rig_loop", kCaptureOwner), 0);
    ASSERT_EQ(m_Host->start(DEVICE_TYPE_PLAYBACK, "rig_loop", kPlaybackOwner), 0);
    ASSERT_TRUE(echoRecords("rig_mic", kCaptureOwner, {"rig_loop.monitor"}));
    // The echo stream runs for a while before there is any capture.
    std::this_thread::sleep_for(milliseconds(1500));
    EXPECT_EQ(m_Host->captureCount(), 0u);

    ASSERT_EQ(m_Host->start(DEVICE_TYPE_CAPTURE, "rig_mic", kCaptureOwner), 0);
    // A machine that stops every process at once makes PipeWire skip what it could not hand
    // over, on each stream by its own amount, and the pairing waits for reports that agree
    // (seen: no echo for 10 s, or the sound 420 ms apart in the two): there only a backlog
    // from the stopped time is judged, and a pairing that does not come in time is let go.
    const auto lenient = [&] { return onPipeWireRig() && stillness.machineStoodStill(); };
    const bool echoCame = eventually([&] { return capturesSinceEcho().size() >= 10; }, milliseconds(10000));
    if (!echoCame && lenient()) {
        printf("the machine stood still for %ld ms: no echo yet, not judged\n",
               stillness.longestMs());
        return;
    }
    ASSERT_TRUE(echoCame);
    loud = true;
    // The sound must show in both within a second; where it starts in each tells the lag.
    ASSERT_TRUE(eventually(
        [&] {
            for (const CaptureBlock& b : m_Host->captures())
                for (int16_t s : b.samples)
                    if (abs(s) > 6000)
                        return true;
            return false;
        },
        milliseconds(10000)));
    std::this_thread::sleep_for(milliseconds(1000));
    long captureFrame = 0, echoFrame = 0, firstLoudCapture = -1, firstLoudEcho = -1;
    for (const CaptureBlock& b : capturesSinceEcho()) {
        for (int32_t i = 0; i < b.frames && firstLoudCapture < 0; ++i)
            if (abs(b.samples[i]) > 6000)
                firstLoudCapture = captureFrame + i;
        for (int32_t i = 0; i < b.echoFrames && firstLoudEcho < 0; ++i)
            if (abs(b.echo[2 * i]) > 6000)
                firstLoudEcho = echoFrame + i;
        captureFrame += b.frames;
        echoFrame += b.echoFrames;
    }
    ASSERT_GE(firstLoudCapture, 0);
    if (firstLoudEcho < 0 && lenient()) {
        printf("the machine stood still for %ld ms: the sound not in the echo yet, not judged\n",
               stillness.longestMs());
        return;
    }
    ASSERT_GE(firstLoudEcho, 0);
    // The loopback adds a few milliseconds; a backlog from the stopped time would add 1.5 s.
    // Where it fails, what the pairing said tells the pairing's fault from the rig's.
    const long bound = lenient() ? 48000 * 3 / 4 : 48000 / 10;
    EXPECT_LT(labs(firstLoudCapture - firstLoudEcho), bound)
        << "capture at frame " << firstLoudCapture << ", echo at frame " << firstLoudEcho
        << m_Host->logText("Echo reference");
}

}  // namespace

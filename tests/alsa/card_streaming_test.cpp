// The ALSA plug-in on the rig's test card, which behaves like hardware: card pacing in both
// access modes, a duplex stream that hears its own playback through the card, and a capture
// on one card that hears another card's faster crystal.
#include <string.h>

#include <atomic>
#include <mutex>

#include "card_fixture.h"

using namespace kivtest;

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct PaceCase {
    char type;
    const char* id;
    const char* transfer;  // the libasound call the access mode streams through
};

// The device thread moves frames at the card's rate, never faster, in period-sized blocks;
// the transfer named is the one its access mode uses (the shim halves one of them, so the log
// tells which path ran, and the short transfer is completed).
TEST_F(AlsaCard, EachAccessModeStreamsAtTheCardsPace)
{
    const PaceCase cases[] = {
        {kPlayback, "plughw:20,0", "snd_pcm_mmap_writei"},
        {kPlayback, "plughw:20,3", "snd_pcm_writei"},
        {kCapture, "plughw:20,2", "snd_pcm_mmap_readi"},  // silence
        {kCapture, "plughw:20,3", "snd_pcm_readi"},       // loopback of a card that plays nothing
    };
    for (const PaceCase& c : cases) {
        SCOPED_TRACE(c.id);
        host.clearRecords();
        std::mutex mutex;
        std::vector<int32_t> blocks;
        long nonZero = 0;
        host.setPlaybackHandler([&](const char*, kivsoundbackend_playbackParams* p) {
            memset(p->samples, 0, static_cast<size_t>(p->sampleCount) * 4);
            std::lock_guard<std::mutex> guard(mutex);
            blocks.push_back(p->sampleCount);
            return p->sampleCount;
        });
        host.setCaptureHandler([&](const char*, const kivsoundbackend_captureParams* captured,
                                   const kivsoundbackend_captureParams*) {
            std::lock_guard<std::mutex> guard(mutex);
            blocks.push_back(captured->sampleCount);
            for (int i = 0; i < captured->sampleCount; ++i)  // mono: the layout-less capture
                nonZero += captured->samples[i] != 0;
        });
        auto moved = [&] {
            std::lock_guard<std::mutex> guard(mutex);
            long frames = 0;
            for (int32_t n : blocks)
                frames += n;
            return frames;
        };
        const std::string halved = std::string(c.transfer) + " " + c.id + " -> injected half";
        const int halvedBefore = countOf(shimLog(), halved);
        Format format;
        ASSERT_EQ(host.open(c.type, c.id, 9, &format), 0);
        EXPECT_EQ(format.channels, c.type == kPlayback ? 2 : 1);
        EXPECT_EQ(format.samplesPerSecond, 48000);
        setFaults(std::string(c.transfer) + " " + c.id + " half 1 skip 5\n");
        const std::set<int> threadsBefore = threadIds();
        const Clock::time_point started = Clock::now();
        ASSERT_EQ(host.start(c.type, c.id, 9), 0);
        // One second of audio, on a machine that may be loaded.
        while (moved() < 48000 && secondsSince(started) < 10)
            std::this_thread::sleep_for(milliseconds(5));
        const long frames = moved();
        const double elapsed = secondsSince(started);
        const long wakeups = wakeupsOfThreadsSince(threadsBefore);
        EXPECT_EQ(host.stop(c.type, c.id, 9), 0);
        EXPECT_EQ(host.close(c.type, c.id, 9), 0);
        setFaults("");
        EXPECT_GE(frames, 48000) << "a second of audio within 10 s";
        // Never ahead of the card: what it has clocked since the start, plus one buffer of
        // prefill for playback and one period of slack.
        EXPECT_LE(frames, elapsed * 48000 + 1920 + 480) << "after " << elapsed << " s";
        EXPECT_EQ(countOf(shimLog(), halved), halvedBefore + 1) << "streamed through " << c.transfer;
        // The card wakes its client once a period (100 a second); a device thread that went
        // round without waiting for it would wake thousands of times. A loaded machine only
        // makes the thread wake less often, with more to do.
        EXPECT_LE(wakeups, 3 * 100 * elapsed + 20) << "device thread wake-ups in " << elapsed << " s";
        std::lock_guard<std::mutex> guard(mutex);
        // Woken once a period (10 ms, 480 frames), not once a buffer nor spinning on crumbs.
        const int32_t median = medianOf(blocks);
        EXPECT_GE(median, 240);
        EXPECT_LE(median, 960);
        EXPECT_EQ(nonZero, 0) << "silence";
        EXPECT_TRUE(warningsBeyondRealXruns(host).empty()) << warningsBeyondRealXruns(host)[0].message;
    }
}

struct HeardBlock {
    std::vector<int32_t> serials;  // the captured frames' serials, 0 for silence
    int32_t newestEcho = 0;        // newest serial in the echo block beside it, 0 if none
    int32_t handed = 0;            // frames the host had handed to playback when it arrived
};

// Plays serial-numbered frames on a card and records them on the same card's capture with the
// echo reference beside them, until `frames` non-silent frames came back.
class Duplex {
public:
    Duplex(Host& host, std::string playbackId, std::string captureId)
        : m_Host(host), m_Playback(std::move(playbackId)), m_Capture(std::move(captureId))
    {
        // Stereo playback; the capture of an id without a layout is mono.
        host.setPlaybackHandler([this](const char*, kivsoundbackend_playbackParams* p) {
            std::lock_guard<std::mutex> guard(m_Mutex);
            for (int f = 0; f < p->sampleCount; ++f)
                putSerial(&p->samples[2 * f], 2, ++m_Handed);
            return p->sampleCount;
        });
        host.setCaptureHandler([this](const char*, const kivsoundbackend_captureParams* captured,
                                      const kivsoundbackend_captureParams* echo) {
            std::lock_guard<std::mutex> guard(m_Mutex);
            HeardBlock block;
            block.handed = m_Handed;
            for (int f = 0; f < captured->sampleCount; ++f) {
                block.serials.push_back(unwrap(captured->samples[f], m_Handed));
                m_Heard += block.serials.back() != 0;
            }
            for (int f = 0; echo && f < echo->sampleCount; ++f)
                block.newestEcho = std::max(block.newestEcho, unwrap(echo->samples[2 * f], m_Handed));
            m_Blocks.push_back(std::move(block));
        });
    }

    void run(long frames, bool withEcho)
    {
        ASSERT_EQ(m_Host.open(kPlayback, m_Playback, 30), 0);
        ASSERT_EQ(m_Host.open(kCapture, m_Capture, 31), 0);
        if (withEcho)
        {
            ASSERT_EQ(m_Host.associate(m_Capture, m_Playback.c_str(), 31), 0);
        }
        ASSERT_EQ(m_Host.start(kCapture, m_Capture, 31), 0);
        ASSERT_EQ(m_Host.start(kPlayback, m_Playback, 30), 0);
        const Clock::time_point started = Clock::now();
        while (m_Heard < frames && secondsSince(started) < 30)
            std::this_thread::sleep_for(milliseconds(10));
        EXPECT_EQ(m_Host.stop(kPlayback, m_Playback, 30), 0);
        EXPECT_EQ(m_Host.stop(kCapture, m_Capture, 31), 0);
        EXPECT_EQ(m_Host.close(kPlayback, m_Playback, 30), 0);
        EXPECT_EQ(m_Host.close(kCapture, m_Capture, 31), 0);
        ASSERT_GE(m_Heard.load(), frames) << "the capture heard the playback within 30 s";
    }

    // Every non-silent captured serial, in order.
    std::vector<int32_t> heardSerials()
    {
        std::lock_guard<std::mutex> guard(m_Mutex);
        std::vector<int32_t> serials;
        for (const HeardBlock& block : m_Blocks) {
            for (int32_t s : block.serials) {
                if (s != 0)
                    serials.push_back(s);
            }
        }
        return serials;
    }
    std::vector<HeardBlock> blocks()
    {
        std::lock_guard<std::mutex> guard(m_Mutex);
        return m_Blocks;
    }

private:
    Host& m_Host;
    const std::string m_Playback;
    const std::string m_Capture;
    std::mutex m_Mutex;
    int32_t m_Handed = 0;
    std::vector<HeardBlock> m_Blocks;
    std::atomic<long> m_Heard{0};
};

// The card's capture hears its playback 10 ms (480 frames) after the card played it, bit
// for bit, and the echo reference beside each block holds frames that were played.
TEST_F(AlsaCard, ADuplexStreamHearsItsPlaybackAfterTheCardsDelay)
{
    for (const char* id : {"plughw:20,0", "plughw:20,3"}) {  // mmap, read/write
        SCOPED_TRACE(id);
        host.clearRecords();
        Duplex duplex(host, id, id);
        duplex.run(48000, true);
        const std::vector<int32_t> serials = duplex.heardSerials();
        const SerialSteps steps = stepsOf(serials);
        EXPECT_GE(steps.ones, 47000) << "frame after frame, unchanged";
        EXPECT_EQ(steps.twos + steps.repeats, 0) << "one crystal: nothing skipped or heard twice";
        EXPECT_LE(steps.breaks, 10) << "a few xruns at most, on a loaded machine";
        std::vector<int32_t> lags, leads;
        size_t heardSincePaired = 0;  // blocks with audio heard, from the first with an echo on
        for (const HeardBlock& block : duplex.blocks()) {
            const int32_t newest = *std::max_element(block.serials.begin(), block.serials.end());
            if (newest == 0)
                continue;
            // Heard at least the card's delay after it was played, and it was handed over
            // before it was played.
            lags.push_back(block.handed - newest);
            if (block.newestEcho > 0)
                leads.push_back(block.newestEcho - newest);
            heardSincePaired += !leads.empty();
        }
        ASSERT_FALSE(lags.empty());
        EXPECT_GE(medianOf(lags), 480) << "the card's 10 ms";
        // Buffer (1920) + delay (480) + an unread capture buffer (1920), and slack.
        EXPECT_LE(medianOf(lags), 1920 + 480 + 1920 + 960);
        // The stream's first half second or so has no echo, while the stamps are averaged.
        ASSERT_GT(leads.size(), heardSincePaired / 2) << "once paired, most blocks came with an echo reference";
        printf("[ card %s ] round trip median %d frames, echo lead median %d frames (p0 %d, p100 %d)\n", id,
               medianOf(lags), medianOf(leads), *std::min_element(leads.begin(), leads.end()),
               *std::max_element(leads.begin(), leads.end()));
        EXPECT_TRUE(warningsBeyondRealXruns(host).empty()) << warningsBeyondRealXruns(host)[0].message;
    }
}

// Card A's capture hears card B, whose crystal runs 100 ppm fast: one frame in ten thousand
// is never heard. The host sees two clocks, as with a USB headset beside a built-in card.
TEST_F(AlsaCard, ACaptureHearsAnotherCardsFasterCrystal)
{
    Duplex duplex(host, "plughw:21,0", "plughw:20,4");
    duplex.run(3 * 48000, false);
    const std::vector<int32_t> serials = duplex.heardSerials();
    const SerialSteps steps = stepsOf(serials);
    const double expected = static_cast<double>(serials.size()) * 100e-6;  // about 14
    EXPECT_GE(steps.twos, expected * 0.5);
    EXPECT_LE(steps.twos, expected * 1.5 + 2);
    EXPECT_EQ(steps.repeats, 0) << "the heard card is the faster one";
    EXPECT_LE(steps.breaks, 10);
    EXPECT_TRUE(warningsBeyondRealXruns(host).empty()) << warningsBeyondRealXruns(host)[0].message;
}

struct ChannelCase {
    const char* id;
    int result;
    int channels;
};

// The surround card grants 6 and 8 channels; card A has 1 and 2 only, so a surround id on it
// fails its open as on a stereo card.
TEST_F(AlsaCard, TheCardsChannelCountsDecideTheSurroundLayouts)
{
    const ChannelCase cases[] = {
        {"plughw:22,0", 0, 2},
        {"plughw:22,0{surround51}", 0, 6},
        {"plughw:22,0{surround71}", 0, 8},
        {"plughw:20,0{surround51}", -200, -1},
    };
    for (const ChannelCase& c : cases) {
        SCOPED_TRACE(c.id);
        host.clearRecords();
        Format format;
        EXPECT_EQ(host.open(kPlayback, c.id, 1, &format), c.result);
        EXPECT_EQ(format.channels, c.channels);
        if (c.result == 0) {
            host.setPlaybackHandler([&](const char*, kivsoundbackend_playbackParams* p) {
                memset(p->samples, 0, static_cast<size_t>(p->sampleCount) * 2 * c.channels);
                return p->sampleCount;
            });
            ASSERT_EQ(host.start(kPlayback, c.id, 1), 0);
            EXPECT_TRUE(host.waitForPlaybacks(10));
            EXPECT_EQ(host.stop(kPlayback, c.id, 1), 0);
            EXPECT_EQ(host.close(kPlayback, c.id, 1), 0);
            EXPECT_TRUE(warningsAndErrors(host).empty());
        } else {
            EXPECT_TRUE(host.hasLog("Alsa reported more that 8 channels, defaulting to 2"));
        }
    }
}

// The shim's fake cards are the test cards: discovery lists their plughw ids, and those ids
// open the card PCMs (the rig configuration maps plughw:N,D to them) and stream on them.
TEST(AlsaCardDiscovery, DiscoveredCardsOpenAndStreamOnTheTestCards)
{
    const char* cards = getenv("RIG_CARDS");
    ASSERT_NE(cards, nullptr) << "not run inside the rig";
    {
        std::ofstream out(std::string(cards) + ".new");
        out << "card 20 Rig Card A\npcm 20 0 pc Analog\npcm 20 3 pc Digital\n"
               "card 21 Rig Card B\npcm 21 0 p Speaker\n";
    }
    ASSERT_EQ(rename((std::string(cards) + ".new").c_str(), cards), 0);
    Plugin plugin{KIV_ALSA_BACKEND};
    Host host{plugin};
    ASSERT_EQ(host.initialize(), 0);
    auto ids = [](const std::vector<Device>& devices) {
        std::vector<std::string> result;
        for (const Device& d : devices)
            result.push_back(d.id);
        return result;
    };
    const std::vector<Device> playback = host.enumerate(kPlayback);
    const std::vector<Device> capture = host.enumerate(kCapture);
    EXPECT_EQ(ids(playback), (std::vector<std::string>{"plughw:20,0", "plughw:20,3", "plughw:21,0"}));
    EXPECT_EQ(ids(capture), (std::vector<std::string>{"plughw:20,0", "plughw:20,3"}));
    for (char type : {kPlayback, kCapture}) {
        for (const Device& device : type == kPlayback ? playback : capture) {
            SCOPED_TRACE(device.name);
            host.clearRecords();
            ASSERT_EQ(host.open(type, device.id, 3), 0);
            ASSERT_EQ(host.start(type, device.id, 3), 0);
            EXPECT_TRUE(type == kPlayback ? host.waitForPlaybacks(5) : host.waitForCaptures(5));
            EXPECT_EQ(host.stop(type, device.id, 3), 0);
            EXPECT_EQ(host.close(type, device.id, 3), 0);
            EXPECT_TRUE(warningsAndErrors(host).empty()) << warningsAndErrors(host)[0].message;
        }
    }
    EXPECT_EQ(host.finalize(), 0);
    unlink(cards);
}

}  // namespace

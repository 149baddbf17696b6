// Device threads on real PCMs of the rig: what the host is asked for, what reaches the device
// and the echo buffer, and stops under the DSP lock.
#include <string.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>

#include "device_fixture.h"

using namespace kivtest;

namespace {

using Clock = std::chrono::steady_clock;

// Unpaced PCMs (null and file over null) take blocks as fast as the host gives them; a host
// that sleeps a little per block keeps such a thread from running flat out.
void paceUnpaced()
{
    std::this_thread::sleep_for(std::chrono::microseconds(500));
}

class AlsaStreaming : public AlsaDevices {};

TEST_F(AlsaStreaming, TheFirstRequestAsksForTheWholeBuffer)
{
    for (const char* id : {"plughw:2,0", "plughw:1,0"}) {
        SCOPED_TRACE(id);
        host.clearRecords();
        const bool unpaced = std::string(id) == "plughw:2,0";
        host.setPlaybackHandler([&](const char*, kivsoundbackend_playbackParams* p) {
            if (unpaced)
                paceUnpaced();
            memset(p->samples, 0, p->sampleCount * 4);
            return p->sampleCount;
        });
        ASSERT_EQ(host.open(kPlayback, id, 0xabcdef01u), 0);
        ASSERT_EQ(host.start(kPlayback, id, 0xabcdef01u), 0);
        EXPECT_TRUE(host.waitForPlaybacks(6));
        EXPECT_EQ(host.stop(kPlayback, id, 0xabcdef01u), 0);
        EXPECT_EQ(host.close(kPlayback, id, 0xabcdef01u), 0);
        const std::vector<PlaybackRequest> requests = host.playbacks();
        ASSERT_GE(requests.size(), 6u);
        EXPECT_EQ(requests[0].requested, 1920) << "40 ms at 48 kHz";
        for (const PlaybackRequest& r : requests) {
            EXPECT_EQ(r.deviceId, id);
            EXPECT_EQ(r.owner, static_cast<int32_t>(0xabcdef01u));
            EXPECT_FALSE(r.starting);
            EXPECT_GT(r.requested, 0);
            EXPECT_LE(r.requested, 1920) << "never more than the buffer";
        }
        // A loaded machine may starve the thread into a real xrun, told as such; nothing else.
        for (const LogLine& line : host.logs()) {
            if (line.level != LOG_WARNING || !tellsOfXruns(line.message))
                ADD_FAILURE() << line.message;
        }
    }
}

struct LayoutCase {
    const char* id;
    int channels;
    std::vector<int> deviceOrder;  // host channel that lands in each device channel
};

// What reaches the device (a file PCM over null): every block as the host filled it, with
// the surround channels reordered, and silence after the frames the host returned.
TEST_F(AlsaStreaming, ShortBlocksArePaddedWithSilenceAndSurroundIsReordered)
{
    const LayoutCase cases[] = {
        {"plughw:6,0", 2, {0, 1}},
        {"plughw:6,0{surround41}", 5, {0, 1, 3, 4, 2}},
        {"plughw:6,0{surround51}", 6, {0, 1, 4, 5, 2, 3}},
        {"plughw:6,0{surround71}", 8, {0, 1, 4, 5, 2, 3, 6, 7}},
    };
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(c.id);
        const std::string file = rigPath("rig_out_fast.raw");
        unlink(file.c_str());
        std::mutex mutex;
        // The first blocks' frames as the device must hold them; past those, only their count.
        // An unpaced PCM takes blocks as fast as the host gives them, and a test thread that a
        // loaded machine keeps waiting for the DSP lock meanwhile (a device thread that takes
        // it again at once wins it for seconds) would otherwise find gigabytes to compare: a
        // 32-bit process then runs out of address space.
        const int kComparedBlocks = 100;
        std::vector<int16_t> expected;
        size_t handedSamples = 0;
        int blocks = 0;
        host.setPlaybackHandler([&](const char*, kivsoundbackend_playbackParams* p) {
            paceUnpaced();
            std::lock_guard<std::mutex> guard(mutex);
            const int n = p->sampleCount;
            // Whole, half and empty blocks in turn.
            const int filled = blocks % 3 == 0 ? n : blocks % 3 == 1 ? n / 2 : 0;
            const int16_t base = static_cast<int16_t>(1000 * (blocks % 30 + 1));
            for (int f = 0; f < n; ++f) {
                for (int ch = 0; ch < c.channels; ++ch) {
                    p->samples[f * c.channels + ch] = static_cast<int16_t>(base + f % 7 * 10 + ch);
                    if (blocks < kComparedBlocks)
                        expected.push_back(f < filled ? static_cast<int16_t>(base + f % 7 * 10 + c.deviceOrder[ch]) : 0);
                }
            }
            handedSamples += static_cast<size_t>(n) * c.channels;
            ++blocks;
            return filled;
        });
        Format format;
        ASSERT_EQ(host.open(kPlayback, c.id, 3, &format), 0);
        ASSERT_EQ(format.channels, c.channels);
        ASSERT_EQ(host.start(kPlayback, c.id, 3), 0);
        EXPECT_TRUE(host.waitForPlaybacks(12));
        EXPECT_EQ(host.stop(kPlayback, c.id, 3), 0);
        EXPECT_EQ(host.close(kPlayback, c.id, 3), 0);
        host.clearRecords();
        struct stat written;
        ASSERT_EQ(stat(file.c_str(), &written), 0);
        std::lock_guard<std::mutex> guard(mutex);
        ASSERT_EQ(static_cast<size_t>(written.st_size), handedSamples * 2) << "every requested frame reached the device, once";
        std::vector<char> bytes(expected.size() * 2);
        std::ifstream in(file, std::ios::binary);
        ASSERT_TRUE(in.read(bytes.data(), static_cast<std::streamsize>(bytes.size())));
        EXPECT_EQ(memcmp(bytes.data(), expected.data(), bytes.size()), 0);
    }
}

// One played frame: its serial number in both channels' bits, or silence.
struct PlayedStream {
    std::mutex mutex;
    std::vector<std::pair<int16_t, int16_t>> frames;  // everything stored, padding included
    int32_t serial = 1;
    size_t stored() { std::lock_guard<std::mutex> g(mutex); return frames.size(); }
};

TEST_F(AlsaStreaming, EchoBlocksHoldWhatWasPlayedInOrder)
{
    PlayedStream played;
    host.setPlaybackHandler([&](const char*, kivsoundbackend_playbackParams* p) {
        std::lock_guard<std::mutex> guard(played.mutex);
        const int filled = p->sampleCount * 3 / 4;  // a short block every time: padding shows
        for (int f = 0; f < p->sampleCount; ++f) {
            std::pair<int16_t, int16_t> frame(0, 0);
            if (f < filled) {
                frame = {static_cast<int16_t>(played.serial & 0x7fff), static_cast<int16_t>(played.serial >> 15)};
                ++played.serial;
            }
            p->samples[2 * f] = frame.first;
            p->samples[2 * f + 1] = frame.second;
            played.frames.push_back(frame);
        }
        return filled;
    });
    struct EchoSeen {
        std::vector<int16_t> samples;
        size_t playedWhenDelivered;
    };
    std::mutex echoMutex;
    std::vector<EchoSeen> echoes;
    std::atomic<int> withoutEcho{0};
    host.setCaptureHandler([&](const char*, const kivsoundbackend_captureParams* captured,
                               const kivsoundbackend_captureParams* echo) {
        EXPECT_EQ(captured->owner, 21);
        if (!echo) {
            ++withoutEcho;
            return;
        }
        EXPECT_EQ(echo->owner, 1);
        std::lock_guard<std::mutex> guard(echoMutex);
        echoes.push_back({std::vector<int16_t>(echo->samples, echo->samples + 2 * echo->sampleCount), played.stored()});
    });

    const StillnessWatch stillness;
    ASSERT_EQ(host.open(kPlayback, "plughw:1,0", 20), 0);
    ASSERT_EQ(host.open(kCapture, "plughw:1,1", 21), 0);
    ASSERT_EQ(host.start(kCapture, "plughw:1,1", 21), 0);
    ASSERT_TRUE(host.waitForCaptures(5)) << "capture runs on its own";
    EXPECT_GE(withoutEcho.load(), 5) << "no association: no echo";
    {
        std::lock_guard<std::mutex> guard(echoMutex);
        EXPECT_TRUE(echoes.empty()) << "no association: no echo";
    }
    Format format;
    ASSERT_EQ(host.associate("plughw:1,1", "plughw:1,0", 21, &format), 0);
    EXPECT_EQ(format.channels, 2);
    ASSERT_TRUE(host.waitForCaptures(15));
    EXPECT_GE(withoutEcho.load(), 15) << "associated, but the playback device has no echo buffer yet";

    ASSERT_EQ(host.start(kPlayback, "plughw:1,0", 20), 0);
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < deadline) {
        {
            std::lock_guard<std::mutex> guard(echoMutex);
            size_t frames = 0;
            for (const EchoSeen& e : echoes)
                frames += e.samples.size() / 2;
            if (frames >= 48000)
                break;
        }
        std::this_thread::sleep_for(milliseconds(20));
    }
    ASSERT_EQ(host.associate("plughw:1,1", nullptr, 21), 0);
    const int withoutBefore = withoutEcho.load();
    const size_t capturesBefore = host.captureCount();
    ASSERT_TRUE(host.waitForCaptures(capturesBefore + 5));
    EXPECT_GE(withoutEcho.load(), withoutBefore + 4) << "a cleared association gives null echoes again";

    EXPECT_EQ(host.stop(kPlayback, "plughw:1,0", 20), 0);
    EXPECT_EQ(host.stop(kCapture, "plughw:1,1", 21), 0);
    EXPECT_EQ(host.close(kPlayback, "plughw:1,0", 20), 0);
    EXPECT_EQ(host.close(kCapture, "plughw:1,1", 21), 0);

    // Where each serial number was played.
    std::map<std::pair<int16_t, int16_t>, size_t> positionOf;
    for (size_t i = 0; i < played.frames.size(); ++i) {
        if (played.frames[i] != std::make_pair<int16_t, int16_t>(0, 0))
            positionOf[played.frames[i]] = i;
    }
    std::lock_guard<std::mutex> guard(echoMutex);
    ASSERT_GE(echoes.size(), 20u);
    size_t framesSeen = 0;
    size_t sawPadding = 0;
    size_t silenced = 0;
    for (const EchoSeen& e : echoes) {
        const size_t n = e.samples.size() / 2;
        framesSeen += n;
        // Locate the block by its first played (non-silent) frame, then compare all of it.
        size_t first = 0;
        while (first < n && e.samples[2 * first] == 0 && e.samples[2 * first + 1] == 0)
            ++first;
        if (first == n)
            continue;
        const auto at = positionOf.find({e.samples[2 * first], e.samples[2 * first + 1]});
        ASSERT_NE(at, positionOf.end()) << "echo frames are played frames";
        ASSERT_GE(at->second, first);
        const size_t start = at->second - first;
        for (size_t f = 0; f < n; ++f) {
            const std::pair<int16_t, int16_t> echoed(e.samples[2 * f], e.samples[2 * f + 1]);
            // A frame that was not stored yet when the block was paired is silence (and is
            // skipped when it comes), never a later frame moved forward.
            if (start + f >= played.frames.size() || echoed != played.frames[start + f]) {
                const std::pair<int16_t, int16_t> silence(0, 0);
                ASSERT_EQ(echoed, silence) << "frame " << f;
                ++silenced;
                continue;
            }
            sawPadding += played.frames[start + f].first == 0;
        }
    }
    EXPECT_GE(framesSeen, 48000u);
    // A machine that stops every process at once disturbs both streams again and again, and
    // the reference is silent each time until the pairing is set again: what it then holds is
    // still what was played, in order (above), but how much of it is the machine's doing.
    if (stillness.machineStoodStill()) {
        printf("the machine stood still for %ld ms: the share of silence is not judged\n",
               stillness.longestMs());
        return;
    }
    // Silence stands only for spans a realignment left open (the start, a stall of a loaded
    // machine), so it stays a small part of the run; the exact share is a figure for bench/aec.
    EXPECT_LT(silenced, framesSeen / 4) << "the reference is there when the capture asks for it";
    EXPECT_GT(sawPadding, 0u) << "the silence after short blocks is in the echo too";
}

// Stops while the host holds the DSP lock: the device thread waits for that lock and must
// still end; stop returns 0, and no callback comes after it.
TEST_F(AlsaStreaming, StopWhileTheHostHoldsTheDspLock)
{
    struct StopCase {
        char type;
        const char* id;
        int rounds;
    };
    const StopCase cases[] = {
        {kPlayback, "plughw:2,0", 100},                  // null: unpaced, mmap
        {kPlayback, "plughw:1,0", 25},                   // pulse playback: drained
        {kCapture, "plughw:1,1", 25},                    // pulse capture: dropped, never drained
        {kCapture, "kiv.alsa.dummy.capturedefault", 10}, // the same through "default"
    };
    std::atomic<int> callbacks{0};
    host.setPlaybackHandler([&](const char*, kivsoundbackend_playbackParams* p) {
        memset(p->samples, 0, p->sampleCount * 4);
        ++callbacks;
        return p->sampleCount;
    });
    host.setCaptureHandler([&](const char*, const kivsoundbackend_captureParams*,
                               const kivsoundbackend_captureParams*) { ++callbacks; });
    ASSERT_EQ(host.open(kCapture, "plughw:1,1", 1), 0);  // warm-up of the plug-ins
    ASSERT_EQ(host.close(kCapture, "plughw:1,1", 1), 0);
    const int threads = countThreads();
    const int fds = settledFdCount();
    for (const StopCase& c : cases) {
        SCOPED_TRACE(c.id);
        for (int round = 0; round < c.rounds; ++round) {
            callbacks = 0;
            ASSERT_EQ(host.open(c.type, c.id, 4), 0);
            ASSERT_EQ(host.start(c.type, c.id, 4), 0);
            const auto deadline = Clock::now() + kWait;
            while (callbacks == 0 && Clock::now() < deadline)
                std::this_thread::sleep_for(milliseconds(1));
            ASSERT_GT(callbacks.load(), 0);
            host.lockDSP();
            // Vary the moment: right away, or once the thread waits for the lock.
            if (round % 2)
                std::this_thread::sleep_for(milliseconds(round % 7));
            withDeadline("stopDevice under the DSP lock", [&] {
                EXPECT_EQ(plugin.stopDevice(host.handle(), c.type, c.id, 4), 0);
            });
            const int calls = callbacks.load();
            host.unlockDSP();
            std::this_thread::sleep_for(milliseconds(25));
            EXPECT_EQ(callbacks.load(), calls) << "no callback after stop";
            ASSERT_EQ(host.close(c.type, c.id, 4), 0);
            ASSERT_TRUE(threadsReturnTo(threads)) << "round " << round;
            ASSERT_TRUE(fdsReturnTo(fds)) << "round " << round;
        }
    }
    EXPECT_TRUE(host.logs().empty());
}

TEST_F(AlsaStreaming, StartAndStopOutsideTheirOrder)
{
    const int threads = countThreads();
    host.setPlaybackHandler([](const char*, kivsoundbackend_playbackParams* p) {
        paceUnpaced();
        memset(p->samples, 0, p->sampleCount * 4);
        return p->sampleCount;
    });
    ASSERT_EQ(host.open(kPlayback, "plughw:2,0", 1), 0);
    EXPECT_EQ(host.stop(kPlayback, "plughw:2,0", 1), 0) << "never started";
    ASSERT_EQ(host.start(kPlayback, "plughw:2,0", 1), 0);
    EXPECT_EQ(host.start(kPlayback, "plughw:2,0", 1), -131) << "its thread runs";
    EXPECT_EQ(countThreads(), threads + 1);
    EXPECT_EQ(host.stop(kPlayback, "plughw:2,0", 1), 0);
    EXPECT_EQ(host.stop(kPlayback, "plughw:2,0", 1), 0) << "second stop";
    EXPECT_EQ(host.start(kPlayback, "plughw:2,0", 1), -131) << "stop has closed the PCM";
    EXPECT_EQ(host.close(kPlayback, "plughw:2,0", 1), 0);

    // A close of a running device stops it first: no thread is left on the freed object.
    ASSERT_EQ(host.open(kCapture, "plughw:1,1", 1), 0);
    ASSERT_EQ(host.start(kCapture, "plughw:1,1", 1), 0);
    ASSERT_TRUE(host.waitForCaptures(2));
    EXPECT_EQ(host.close(kCapture, "plughw:1,1", 1), 0);
    const size_t calls = host.captureCount();
    EXPECT_TRUE(threadsReturnTo(threads));
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_EQ(host.captureCount(), calls);
    EXPECT_TRUE(host.logs().empty());
}

}  // namespace

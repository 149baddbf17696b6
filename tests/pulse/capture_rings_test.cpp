// The capture rings as pure logic: the rings of the backend against a small reference model
// (plain queues of samples and frames), driven by fixed cases and by long random sequences of
// capture callbacks, echo arrivals and failing temporary copies. The pairing of captured and
// echo frames has its own model test (echo_pairing_test.cpp).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <deque>
#include <random>
#include <vector>

#include "pa_capture_rings.h"

namespace {

const int kEchoChannels = 2;
const int kEchoCapacity = 4800;  // frames: 9600 bytes per channel

struct Delivery {
    std::vector<int16_t> samples;
    bool hasEcho = false;
    int32_t echoOwner = 0;
    std::vector<int16_t> echo;  // interleaved frames
    bool operator==(const Delivery& o) const
    {
        return samples == o.samples && hasEcho == o.hasEcho && echoOwner == o.echoOwner && echo == o.echo;
    }
};

// The rings under test, with deliveries recorded and copies that can be made to fail.
class Rings : public CaptureRings {
public:
    Rings()
    {
        m_EchoChannelCount = kEchoChannels;
        resizeEchoRing(kEchoChannels);
    }
    // What the capture read callback does with one fragment.
    void capture(const std::vector<int16_t>& fragment)
    {
        storeNewSamples(fragment.data(), fragment.size() * 2);
        deliverStoredSamples();
        trackRingFill();
    }
    // What the echo read callback does with one fragment of frames.
    void echoArrives(const std::vector<int16_t>& frames)
    {
        m_CapturesWithoutEcho = 0;
        m_EchoActive = true;
        storeEchoSamples(frames.data(), frames.size() * sizeof(int16_t));
    }
    // Pairs captured frame c with echo frame c + offset, as steady delay reports would.
    void pair(int64_t offset)
    {
        for (int i = 0; i < kAlignEstimates; ++i)
            observeEchoOffset(static_cast<double>(offset - kLeadMarginFrames));
    }
    std::vector<Delivery> deliveries;
    bool failCopies = false;

protected:
    void deliverToHost(const int16_t* samples, int32_t count, const kivsoundbackend_captureParams* echo) override
    {
        Delivery d;
        d.samples.assign(samples, samples + count);
        d.hasEcho = echo != nullptr;
        if (echo) {
            d.echoOwner = echo->owner;
            d.echo.assign(echo->samples, echo->samples + echo->sampleCount * kEchoChannels);
        }
        deliveries.push_back(d);
    }
    void* allocateCopy(size_t bytes) override { return failCopies ? nullptr : malloc(bytes); }
};

// The reference for a device without a pairing (none yet, or no echo association): plain
// queues, with the read positions kept only to know where the rings wrap. Echo frames that
// arrive are kept (the newest) but never handed over, and nothing waits for them.
struct Model {
    std::deque<int16_t> ring;
    uint64_t ringDropped = 0;
    std::deque<std::vector<int16_t>> echo;
    int ringTrimCount = 200, ringMin = 1000000;
    bool failCopies = false;
    std::vector<Delivery> deliveries;

    void dropRing(size_t n)
    {
        ring.erase(ring.begin(), ring.begin() + n);
        ringDropped += n;
    }
    void capture(std::vector<int16_t> fragment)
    {
        if (fragment.size() > 4800)
            fragment.erase(fragment.begin(), fragment.end() - 4800);  // only the newest are kept
        if (ring.size() + fragment.size() > 4800)
            dropRing(ring.size() + fragment.size() - 4800);
        ring.insert(ring.end(), fragment.begin(), fragment.end());
        if (ring.size() > 480) {
            long count = ring.size() - 480;
            const long toEnd = 4800 - static_cast<long>(ringDropped % 4800);
            if (failCopies && count > toEnd)
                count = toEnd;
            Delivery d;
            d.samples.assign(ring.begin(), ring.begin() + count);
            deliveries.push_back(d);
            dropRing(count);
        }
        ringMin = std::min<int>(ringMin, ring.size());
        if (++ringTrimCount > 400) {
            if (ringMin - 480 > 0)
                dropRing(ringMin - 480);
            ringMin = 1000000;
            ringTrimCount = 0;
        }
    }
    void echoArrives(const std::vector<int16_t>& frames)
    {
        for (size_t i = 0; i + kEchoChannels <= frames.size(); i += kEchoChannels) {
            echo.push_back(std::vector<int16_t>(frames.begin() + i, frames.begin() + i + kEchoChannels));
            if (echo.size() > static_cast<size_t>(kEchoCapacity))
                echo.pop_front();
        }
    }
};

// Samples numbered in arrival order, so that order and loss show in the values.
struct Source {
    int16_t next = 0;
    std::vector<int16_t> take(size_t n)
    {
        std::vector<int16_t> s(n);
        for (int16_t& v : s)
            v = next++;
        return s;
    }
};

TEST(CaptureRings, FirstDeliveryLeavesTheReserveThenWholeFragments)
{
    Rings rings;
    Source source;
    for (int i = 0; i < 5; ++i) {
        rings.capture(source.take(1440));
        EXPECT_EQ(rings.m_RingFrames, 480);
    }
    ASSERT_EQ(rings.deliveries.size(), 5u);
    EXPECT_EQ(rings.deliveries[0].samples.size(), 960u);
    int16_t expected = 0;
    for (const Delivery& d : rings.deliveries) {
        EXPECT_FALSE(d.hasEcho);
        for (int16_t v : d.samples)
            EXPECT_EQ(v, expected++);
    }
    for (size_t i = 1; i < 5; ++i)
        EXPECT_EQ(rings.deliveries[i].samples.size(), 1440u);
}

// Samples held back for an echo that never comes go to the host as the ring fills, in order and
// none lost, with silence for their echo; after ten deliveries without echo the pacing gives up
// and the rest goes but the reserve.
TEST(CaptureRings, HeldBackSamplesGoOutAsTheRingFillsAndPacingGivesUpAfterTenDeliveries)
{
    Rings rings;
    Source source;
    rings.echoArrives({});  // echo active, but no frames: every delivery is held back
    rings.pair(0);
    for (int i = 0; i < 10; ++i)
        rings.capture(source.take(1440));
    EXPECT_FALSE(rings.m_EchoPacingOff);
    EXPECT_LE(rings.m_RingFrames, 4800);
    rings.capture(source.take(1440));
    EXPECT_TRUE(rings.m_EchoPacingOff);
    ASSERT_FALSE(rings.deliveries.empty());
    int16_t expected = 0;
    for (const Delivery& d : rings.deliveries) {
        // Still one echo frame per captured frame: silence, as none came.
        ASSERT_TRUE(d.hasEcho);
        EXPECT_EQ(d.echo, std::vector<int16_t>(d.samples.size() * kEchoChannels, 0));
        for (int16_t sample : d.samples)
            ASSERT_EQ(sample, expected++);
    }
    EXPECT_EQ(rings.m_RingFrames, 480) << "the reserve";
    EXPECT_EQ(expected, source.next - 480);
}

// An echo stream that runs further behind its pairing than the ring holds (a monitor late under
// load): the samples it would push out go to the host all the same, in order, and none is lost.
// Before, at 120 ms behind, the host got none of them for as long as the echo kept coming.
TEST(CaptureRings, SamplesWaitForTheirEchoNoLongerThanTheRingHoldsThem)
{
    for (int lateFragments : {3, 4, 6}) {
        SCOPED_TRACE(lateFragments);
        Rings rings;
        Source source;
        rings.echoArrives({});
        rings.pair(0);
        const std::vector<int16_t> echoFragment(1440 * kEchoChannels, 0);
        const int fragments = 200;
        for (int i = 0; i < fragments; ++i) {
            rings.capture(source.take(1440));
            if (i >= lateFragments)
                rings.echoArrives(echoFragment);
        }
        size_t delivered = 0;
        int16_t expected = rings.deliveries.empty() ? 0 : rings.deliveries[0].samples[0];
        for (const Delivery& d : rings.deliveries) {
            ASSERT_TRUE(d.hasEcho);
            ASSERT_EQ(d.echo.size(), d.samples.size() * kEchoChannels) << "one echo frame per sample";
            for (int16_t sample : d.samples)
                ASSERT_EQ(sample, expected++) << "in order, nothing skipped";
            delivered += d.samples.size();
        }
        EXPECT_EQ(delivered + static_cast<size_t>(rings.m_RingFrames), static_cast<size_t>(fragments) * 1440);
        EXPECT_FALSE(rings.m_EchoPacingOff) << "the echo kept coming";
    }
}

// Echo frame e of the numbered echo source carries 2e and 2e + 1; with offset 0 it belongs to
// captured sample e.
void expectPairedWithOffsetZero(const Delivery& d)
{
    ASSERT_TRUE(d.hasEcho);
    ASSERT_EQ(d.echo.size(), d.samples.size() * kEchoChannels);
    for (size_t i = 0; i < d.samples.size(); ++i)
        ASSERT_EQ(d.echo[i * kEchoChannels], static_cast<int16_t>(2 * d.samples[i])) << i;
}

// Samples held back for echo that has yet to come are no latency the trim could take away:
// dropping them would skip their echo, and the next samples would wait as long.
TEST(CaptureRings, TheTrimLeavesSamplesThatWaitForTheirEcho)
{
    Rings rings;
    Source source;
    Source echoSource;
    rings.echoArrives({});
    rings.pair(0);
    rings.capture(source.take(3000));  // held back: no echo yet
    ASSERT_EQ(rings.m_RingFrames, 3000);
    for (int i = 0; i < 2 * CaptureRings::kTrimWindow; ++i) {
        rings.echoArrives(echoSource.take(1440 * kEchoChannels));
        rings.capture(source.take(1440));
        ASSERT_EQ(rings.m_RingFrames, 3000) << i;
    }
    int16_t expected = 0;
    for (const Delivery& d : rings.deliveries) {
        ASSERT_NO_FATAL_FAILURE(expectPairedWithOffsetZero(d));
        for (int16_t v : d.samples)
            ASSERT_EQ(v, expected++);
    }
}

TEST(CaptureRings, AFailedCopyHandsOverTheContiguousPartAndLosesNothing)
{
    Rings rings;
    Source source;
    rings.capture(source.take(4000));  // delivers 3520; the read position is near the end
    rings.failCopies = true;
    rings.capture(source.take(1440));  // 1440 wanted, only 1280 before the end
    ASSERT_EQ(rings.deliveries.size(), 2u);
    EXPECT_EQ(rings.deliveries[1].samples.size(), 1280u);
    EXPECT_EQ(rings.m_RingFrames, 640);
    rings.failCopies = false;
    rings.capture(source.take(1440));
    int16_t expected = 0;
    for (const Delivery& d : rings.deliveries) {
        for (int16_t v : d.samples)
            ASSERT_EQ(v, expected++);
    }
    EXPECT_EQ(expected, source.next - 480);
}

// Without a pairing the rings deliver everything but the reserve, with a null echo, whatever
// echo arrives.
TEST(CaptureRings, RandomSequencesWithoutPairingAgreeWithTheModel)
{
    std::mt19937 random(20261222);
    for (int sequence = 0; sequence < 200; ++sequence) {
        Rings rings;
        Model model;
        Source source, echoSource;
        rings.m_EchoAssociation = sequence % 3 + 1;
        const bool withEcho = sequence % 4 != 0;
        for (int step = 0; step < 600; ++step) {
            const bool fail = random() % 8 == 0;
            rings.failCopies = model.failCopies = fail;
            const int pick = random() % 10;
            if (withEcho && pick < 4) {
                const std::vector<int16_t> frames = echoSource.take((random() % 2000) * kEchoChannels);
                rings.echoArrives(frames);
                model.echoArrives(frames);
            } else {
                // Mostly fragments of the usual sizes, now and then one larger than the ring.
                const size_t n = random() % 20 == 0 ? 4000 + random() % 2000 : random() % 2000;
                const std::vector<int16_t> fragment = source.take(n);
                rings.capture(fragment);
                model.capture(fragment);
            }
            ASSERT_EQ(rings.m_RingFrames, static_cast<int32_t>(model.ring.size())) << sequence << "/" << step;
            ASSERT_EQ(rings.m_EchoFrames, static_cast<int32_t>(model.echo.size())) << sequence << "/" << step;
            ASSERT_EQ(rings.deliveries.size(), model.deliveries.size()) << sequence << "/" << step;
            ASSERT_TRUE(rings.deliveries.empty() || rings.deliveries.back() == model.deliveries.back())
                << sequence << "/" << step;
        }
    }
}

}  // namespace

// The capture rings as pure logic: the rings of the backend against a small reference model
// (plain queues of samples and frames), driven by fixed cases and by long random sequences of
// capture callbacks, echo arrivals and failing temporary copies.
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
        m_EchoBufferSize = kEchoChannels * 9600;
        m_EchoBuffer = static_cast<uint8_t*>(malloc(m_EchoBufferSize));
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

// The reference: queues, with the read positions kept only to know where the rings wrap.
struct Model {
    std::deque<int16_t> ring;
    uint64_t ringDropped = 0;
    std::deque<std::vector<int16_t>> echo;
    uint64_t echoDropped = 0;
    bool echoActive = false, pacingOff = false;
    int withoutEcho = 0;
    int ringTrimCount = 200, ringMin = 1000000, echoTrimCount = 200, echoMin = 1000000;
    int32_t association = 0;
    bool failCopies = false;
    std::vector<Delivery> deliveries;

    void dropRing(size_t n)
    {
        ring.erase(ring.begin(), ring.begin() + n);
        ringDropped += n;
    }
    void dropEcho(size_t n, bool track)
    {
        echo.erase(echo.begin(), echo.begin() + n);
        echoDropped += n;
        if (track) {
            echoMin = std::min<int>(echoMin, echo.size());
            if (++echoTrimCount > 400) {
                if (echoMin > 0)
                    dropEcho(echoMin, false);
                echoTrimCount = 0;
                echoMin = 1000000;
            }
        }
    }
    void capture(std::vector<int16_t> fragment)
    {
        if (fragment.size() > 4800)
            fragment.resize(4800);  // only the head of an oversized fragment is kept
        if (ring.size() + fragment.size() > 4800)
            dropRing(ring.size() + fragment.size() - 4800);
        ring.insert(ring.end(), fragment.begin(), fragment.end());
        if (ring.size() > 480) {
            long count = ring.size() - 480;
            if (echoActive && !pacingOff) {
                if (++withoutEcho > 10)
                    pacingOff = true;
                else
                    count = std::min<long>(count, echo.size());
            }
            if (count > 0) {
                const long toEnd = 4800 - static_cast<long>(ringDropped % 4800);
                if (failCopies && count > toEnd)
                    count = toEnd;
                Delivery d;
                d.samples.assign(ring.begin(), ring.begin() + count);
                long n = std::min<long>(echo.size(), count);
                const long echoToEnd = kEchoCapacity - static_cast<long>(echoDropped % kEchoCapacity);
                if (failCopies && n > echoToEnd)
                    n = echoToEnd;
                if (n > 0) {
                    d.hasEcho = true;
                    d.echoOwner = association;
                    for (long i = 0; i < n; ++i)
                        d.echo.insert(d.echo.end(), echo[i].begin(), echo[i].end());
                }
                deliveries.push_back(d);
                if (n > 0)
                    dropEcho(n, true);
                dropRing(count);
            }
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
        withoutEcho = 0;
        echoActive = true;
        size_t n = std::min<size_t>(frames.size() / kEchoChannels, kEchoCapacity);
        if (echo.size() + n > kEchoCapacity)
            dropEcho(echo.size() + n - kEchoCapacity, false);
        for (size_t i = 0; i < n; ++i)
            echo.push_back(std::vector<int16_t>(frames.begin() + i * kEchoChannels,
                                                frames.begin() + (i + 1) * kEchoChannels));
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

TEST(CaptureRings, HeldBackSamplesKeepTheNewestAndPacingGivesUpAfterTenDeliveries)
{
    Rings rings;
    Source source;
    rings.echoArrives({});  // echo active, but no frames: every delivery is held back
    for (int i = 0; i < 10; ++i)
        rings.capture(source.take(1440));
    EXPECT_TRUE(rings.deliveries.empty());
    EXPECT_EQ(rings.m_RingFrames, 4800);
    rings.capture(source.take(1440));
    ASSERT_EQ(rings.deliveries.size(), 1u);
    const Delivery& d = rings.deliveries[0];
    ASSERT_EQ(d.samples.size(), 4800u - 480u);
    EXPECT_FALSE(d.hasEcho);
    const int16_t newest = source.next - 1;
    EXPECT_EQ(d.samples.back(), newest - 480);
    for (size_t i = 1; i < d.samples.size(); ++i)
        ASSERT_EQ(d.samples[i], d.samples[i - 1] + 1);
    EXPECT_TRUE(rings.m_EchoPacingOff);
}

TEST(CaptureRings, CaptureTrimDropsWhatStayedAboveTheReserveForAWholeWindow)
{
    Rings rings;
    Source source;
    Source echoSource;
    rings.echoArrives({});
    rings.capture(source.take(3000));  // held back: no echo yet
    ASSERT_EQ(rings.m_RingFrames, 3000);
    // One call already counted; the window closes on the 201st.
    for (int i = 0; i < 199; ++i) {
        rings.echoArrives(echoSource.take(1440 * kEchoChannels));
        rings.capture(source.take(1440));
        ASSERT_EQ(rings.m_RingFrames, 3000) << i;
    }
    rings.echoArrives(echoSource.take(1440 * kEchoChannels));
    rings.capture(source.take(1440));
    EXPECT_EQ(rings.m_RingFrames, 480);
    rings.echoArrives(echoSource.take(1440 * kEchoChannels));
    rings.capture(source.take(1440));
    EXPECT_EQ(rings.deliveries.back().samples.back(), static_cast<int16_t>(source.next - 1 - 480))
        << "the newest samples survive the trim";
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

TEST(CaptureRings, RandomSequencesAgreeWithTheModel)
{
    std::mt19937 random(20261222);
    for (int sequence = 0; sequence < 200; ++sequence) {
        Rings rings;
        Model model;
        Source source, echoSource;
        rings.m_EchoAssociation = model.association = sequence % 3 + 1;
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
            ASSERT_TRUE(rings.deliveries.empty() || !rings.deliveries.back().hasEcho ||
                        rings.deliveries.back().echo.size() <= rings.deliveries.back().samples.size() * kEchoChannels);
        }
    }
}

}  // namespace

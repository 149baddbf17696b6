// The echo ring of a capture device as pure logic: what the echo stream stores, what a capture
// delivery takes (always as many frames as it asks for, silence where none are held) and what
// is dropped, against a small model (a queue of frames), with random sequences over several
// channel counts.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <deque>
#include <random>
#include <vector>

#include "pa_capture_rings.h"

namespace {

const int32_t kCapacityFrames = 4800;

class EchoRing : public CaptureRings {
public:
    // As an association does: the ring is emptied (closeEchoStream), then sized for the sink.
    void associate(int32_t channels)
    {
        m_EchoFrames = 0;
        resetPairing();
        m_EchoChannelCount = channels;
        resizeEchoRing(channels);
    }
    // Paired so that the next delivery starts at the oldest frame held (no capture is held).
    void pairAtOldest()
    {
        m_Paired = true;
        m_EchoOffset = m_EchoIndex - m_EchoFrames - m_CaptureIndex;
    }

protected:
    void deliverToHost(const int16_t*, int32_t, const kivsoundbackend_captureParams*) override {}
};

typedef std::vector<int16_t> Frame;

struct Model {
    std::deque<Frame> frames;

    void associate() { frames.clear(); }
    // Every frame goes in; the oldest make room, so a long fragment leaves its newest frames.
    void store(const std::vector<int16_t>& samples, int channels)
    {
        const size_t n = samples.size() / channels;
        for (size_t i = 0; i < n; ++i) {
            frames.push_back(Frame(samples.begin() + i * channels, samples.begin() + (i + 1) * channels));
            if (frames.size() > static_cast<size_t>(kCapacityFrames))
                frames.pop_front();
        }
    }
    void drop(size_t n)
    {
        for (size_t i = 0; i < n; ++i)
            frames.pop_front();
    }
};

// Samples numbered in recording order, so that a misplaced or repeated frame shows.
class Source {
public:
    std::vector<int16_t> take(size_t samples)
    {
        std::vector<int16_t> result(samples);
        for (int16_t& s : result)
            s = static_cast<int16_t>(m_Next++);
        return result;
    }

private:
    uint32_t m_Next = 1;
};

// The block a delivery would hand over, checked against the model's oldest frames: exactly the
// frames wanted, the ones not held yet silent.
void expectEchoBlock(EchoRing& ring, const Model& model, int32_t wanted, int channels)
{
    ring.pairAtOldest();
    kivsoundbackend_captureParams echo;
    bool needsRelease = false;
    const bool has = ring.getEchoSamples(wanted, &echo, &needsRelease);
    ASSERT_EQ(has, wanted > 0);
    ASSERT_FALSE(needsRelease);
    if (!has)
        return;
    ASSERT_EQ(echo.sampleCount, wanted);
    const size_t held = std::min<size_t>(model.frames.size(), wanted);
    std::vector<int16_t> expected(static_cast<size_t>(wanted) * channels, 0);
    for (size_t f = 0; f < held; ++f)
        std::copy(model.frames[f].begin(), model.frames[f].end(), expected.begin() + f * channels);
    const std::vector<int16_t> got(echo.samples, echo.samples + static_cast<size_t>(wanted) * channels);
    ASSERT_TRUE(got == expected) << wanted << " frames of " << channels << " channels differ";
}

TEST(EchoRing, IsSizedForAHundredMillisecondsWhateverTheChannels)
{
    EchoRing ring;
    for (int channels : {1, 2, 6, 8, 3}) {
        ring.associate(channels);
        EXPECT_EQ(ring.m_EchoBufferSize, channels * 9600);
        // A fragment of exactly the ring's size fills it; one frame more pushes out the oldest.
        Source source;
        Model model;
        const std::vector<int16_t> full = source.take(kCapacityFrames * channels);
        ring.storeEchoSamples(full.data(), full.size() * 2);
        model.store(full, channels);
        EXPECT_EQ(ring.m_EchoFrames, kCapacityFrames);
        const std::vector<int16_t> one = source.take(channels);
        ring.storeEchoSamples(one.data(), one.size() * 2);
        model.store(one, channels);
        EXPECT_EQ(ring.m_EchoFrames, kCapacityFrames);
        expectEchoBlock(ring, model, kCapacityFrames, channels);
    }
}

TEST(EchoRing, FixedCases)
{
    struct Case {
        const char* what;
        int channels;
        size_t firstBytes;   // stored first
        size_t secondBytes;  // then stored
        int32_t heldAfter;
    };
    const Case cases[] = {
        {"a fragment larger than the ring keeps its newest 100 ms", 2, 2 * 9600 + 400, 0, kCapacityFrames},
        {"a partial frame at the end is left out", 6, 6 * 2 * 10 + 7, 0, 10},
        {"less than a frame stores nothing", 8, 15, 0, 0},
        {"the oldest frames make room", 1, 9000, 1000, kCapacityFrames},
        {"two fragments that fit", 2, 4000, 4000, 2000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EchoRing ring;
        ring.associate(c.channels);
        Model model;
        Source source;
        for (size_t bytes : {c.firstBytes, c.secondBytes}) {
            if (!bytes)
                continue;
            const std::vector<int16_t> samples = source.take((bytes + 1) / 2);
            ring.storeEchoSamples(samples.data(), bytes);
            model.store(std::vector<int16_t>(samples.begin(), samples.begin() + bytes / 2), c.channels);
        }
        EXPECT_EQ(ring.m_EchoFrames, c.heldAfter);
        expectEchoBlock(ring, model, kCapacityFrames, c.channels);
    }
}

TEST(EchoRing, RandomSequencesAgreeWithTheModel)
{
    std::mt19937 random(20261222);
    for (int sequence = 0; sequence < 200; ++sequence) {
        EchoRing ring;
        Model model;
        Source source;
        int channels = 1 + random() % 8;
        ring.associate(channels);
        for (int step = 0; step < 600; ++step) {
            const int pick = random() % 100;
            if (pick < 45) {
                // Mostly fragments of about 30 ms, now and then a long one after a stall.
                const size_t frames = pick < 3 ? 3000 + random() % 4000 : random() % 2000;
                const std::vector<int16_t> samples = source.take(frames * channels);
                ring.storeEchoSamples(samples.data(), samples.size() * 2);
                model.store(samples, channels);
            } else if (pick < 90) {
                // A capture delivery: the block, then the frames it used go.
                const int32_t wanted = random() % 1500;
                ASSERT_NO_FATAL_FAILURE(expectEchoBlock(ring, model, wanted, channels))
                    << "sequence " << sequence << " step " << step;
                const size_t n = std::min<size_t>(model.frames.size(), wanted);
                ring.dropEchoFrames(static_cast<int32_t>(n));
                model.drop(n);
            } else if (pick < 98) {
                const size_t n = random() % (model.frames.size() + 1);
                ring.dropEchoFrames(static_cast<int32_t>(n));
                model.drop(n);
            } else {
                channels = 1 + random() % 8;
                ring.associate(channels);
                model.associate();
            }
            ASSERT_EQ(ring.m_EchoFrames, static_cast<int32_t>(model.frames.size()))
                << "sequence " << sequence << " step " << step;
            ASSERT_GE(ring.m_EchoReadPos, 0);
            ASSERT_LT(ring.m_EchoReadPos, kCapacityFrames);
        }
        ASSERT_NO_FATAL_FAILURE(expectEchoBlock(ring, model, kCapacityFrames, channels));
    }
}

}  // namespace

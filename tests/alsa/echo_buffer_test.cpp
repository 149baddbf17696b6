// The echo ring against a small reference model, plus the worked example of a 4096-frame
// stereo device with 1024-frame periods.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <deque>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "echo_buffer.h"

namespace {

// What a reader should see, without a ring: the frames held back, and per reader the frames
// released to it and not yet read.
class EchoModel {
public:
    EchoModel(unsigned bufferSize, unsigned period) : m_BufferSize(bufferSize), m_Delay(std::min(period, bufferSize)) {}

    void store(const std::vector<int16_t>& frames)
    {
        for (int16_t f : frames)
            m_Pending.push_back(f);
        if (m_Pending.size() <= m_Delay)
            return;
        std::vector<int16_t> released(m_Pending.begin(), m_Pending.end() - m_Delay);
        m_Pending.erase(m_Pending.begin(), m_Pending.end() - m_Delay);
        for (auto& entry : m_Readers) {
            Reader& r = entry.second;
            r.available.insert(r.available.end(), released.begin(), released.end());
            if (r.available.size() <= m_BufferSize)
                continue;
            if (++r.overruns > 50) {
                r.overruns = 0;
                r.available.clear();
            } else {
                r.available.erase(r.available.begin(), r.available.end() - m_BufferSize);
            }
        }
    }
    std::vector<int16_t> get(const std::string& id, unsigned wanted)
    {
        auto it = m_Readers.find(id);
        if (it == m_Readers.end()) {
            m_Readers[id];
            return {};
        }
        std::deque<int16_t>& a = it->second.available;
        const size_t n = std::min<size_t>(wanted, a.size());
        std::vector<int16_t> out(a.begin(), a.begin() + n);
        a.erase(a.begin(), a.begin() + n);
        return out;
    }
    void reset()
    {
        m_Pending.clear();
        for (auto& entry : m_Readers)
            entry.second.available.clear();
    }
    void resync(const std::string& id) { m_Readers[id].available.clear(); }
    int overruns(const std::string& id) const
    {
        auto it = m_Readers.find(id);
        return it == m_Readers.end() ? -1 : it->second.overruns;
    }

private:
    struct Reader {
        std::deque<int16_t> available;
        int overruns = 0;
    };
    unsigned m_BufferSize;
    unsigned m_Delay;
    std::deque<int16_t> m_Pending;
    std::map<std::string, Reader> m_Readers;
};

// Frames of `channels` samples that all carry the frame's serial number, so that any frame
// out of place or torn between two copies shows.
struct Frames {
    explicit Frames(int channels) : channels(channels) {}
    std::vector<int16_t> make(const std::vector<int16_t>& serials) const
    {
        std::vector<int16_t> samples;
        for (int16_t s : serials)
            samples.insert(samples.end(), channels, s);
        return samples;
    }
    int channels;
};

void store(EchoBuffer& echo, std::vector<int16_t> samples, int frames)
{
    kivsoundbackend_playbackParams params = {7, 0, samples.data(), frames};
    echo.storeNewSamples(&params);
}

std::vector<int16_t> get(EchoBuffer& echo, const std::string& id, unsigned wanted, int channels)
{
    kivsoundbackend_captureParams params = {1, nullptr, -1};
    echo.getSamples(id, &params, wanted);
    EXPECT_EQ(params.owner, 1) << "the owner is the caller's";
    EXPECT_EQ(params.samples == nullptr, params.sampleCount == 0);
    std::vector<int16_t> out;
    if (params.samples)
        out.assign(params.samples, params.samples + params.sampleCount * channels);
    free(params.samples);
    return out;
}

TEST(EchoBuffer, BehavesLikeTheReferenceModelUnderRandomSequences)
{
    std::mt19937 rng(20240611);
    const char* const ids[] = {"cap:a", "cap:b", "cap:c"};
    for (int round = 0; round < 300; ++round) {
        const unsigned bufferSize = std::uniform_int_distribution<unsigned>(1, 64)(rng);
        // Periods both below and above the buffer size (the delay is capped at the buffer).
        const unsigned period = std::uniform_int_distribution<unsigned>(0, bufferSize + 8)(rng);
        const int channels = std::uniform_int_distribution<int>(1, 3)(rng);
        EchoBuffer echo(bufferSize, 2 * channels, period);
        EchoModel model(bufferSize, period);
        Frames frames(channels);
        int16_t serial = 0;
        // Long runs without reads let the overrun count pass 50, so resyncs happen too.
        const int readPercent = std::uniform_int_distribution<int>(2, 60)(rng);
        for (int step = 0; step < 2000; ++step) {
            const int op = std::uniform_int_distribution<int>(0, 99)(rng);
            const std::string id = ids[std::uniform_int_distribution<int>(0, 2)(rng)];
            if (op < readPercent) {
                const unsigned wanted = std::uniform_int_distribution<unsigned>(0, 2 * bufferSize)(rng);
                const std::vector<int16_t> expected = frames.make(model.get(id, wanted));
                ASSERT_EQ(get(echo, id, wanted, channels), expected)
                    << "round " << round << " step " << step << " buffer " << bufferSize << " period " << period;
            } else if (op < 97) {
                const int n = std::uniform_int_distribution<int>(0, static_cast<int>(bufferSize))(rng);
                std::vector<int16_t> serials;
                for (int i = 0; i < n; ++i)
                    serials.push_back(serial++);
                model.store(serials);
                store(echo, frames.make(serials), n);
            } else if (op < 98) {
                model.reset();
                echo.reset();
            } else {
                model.resync(id);
                echo.resyncCapture(id);
            }
            ASSERT_EQ(echo.overrunCount(id), model.overruns(id)) << "round " << round << " step " << step;
        }
    }
}

class EchoBufferExample : public ::testing::Test {
protected:
    static constexpr unsigned kBuffer = 4096;
    static constexpr unsigned kPeriod = 1024;
    static constexpr int kChannels = 2;

    void write(unsigned n)
    {
        std::vector<int16_t> serials;
        for (unsigned i = 0; i < n; ++i)
            serials.push_back(static_cast<int16_t>(next++));
        store(echo, frames.make(serials), static_cast<int>(n));
    }
    std::vector<int16_t> read(unsigned wanted) { return get(echo, "cap", wanted, kChannels); }
    std::vector<int16_t> serials(int from, int count)
    {
        std::vector<int16_t> s;
        for (int i = 0; i < count; ++i)
            s.push_back(static_cast<int16_t>(from + i));
        return frames.make(s);
    }

    EchoBuffer echo{kBuffer, 4, kPeriod};
    Frames frames{kChannels};
    int next = 0;
};

TEST_F(EchoBufferExample, ReadersTrailTheWriterByOnePeriod)
{
    EXPECT_TRUE(read(480).empty()) << "the first request only creates the reader";
    write(1024);
    EXPECT_TRUE(read(4096).empty()) << "the first period is held back";
    write(480);
    EXPECT_EQ(read(4096), serials(0, 480)) << "every later block releases as much as it holds";
    write(4096);
    EXPECT_EQ(read(10000), serials(480, 4096));
    EXPECT_EQ(next - 1024, 480 + 4096) << "exactly the newest 1024 frames stay held back";
}

TEST_F(EchoBufferExample, AnIdleReaderIsCappedThenResynchronisedOnThe51stOverrun)
{
    read(1);
    write(1024);
    write(4096);  // fills the reader to its cap exactly: no overrun yet
    EXPECT_EQ(echo.overrunCount("cap"), 0);
    for (int overrun = 1; overrun <= 50; ++overrun) {
        write(512);
        ASSERT_EQ(echo.overrunCount("cap"), overrun);
    }
    // Capped at 4096: the newest 4096 released frames, the oldest dropped.
    const int released = next - 1024;
    EXPECT_EQ(read(8192), serials(released - 4096, 4096));
    // A normal read does not clear the count: the next 51st overrun resynchronises.
    write(4096);
    write(512);
    EXPECT_EQ(echo.overrunCount("cap"), 0) << "cleared by the resync";
    EXPECT_TRUE(read(8192).empty()) << "a resync starts the reader afresh";
    write(100);
    EXPECT_EQ(read(8192), serials(next - 1024 - 100, 100)) << "it then gets the frames that were held back";
}

TEST_F(EchoBufferExample, PositionsWrapExactlyAtTheEndOfTheRing)
{
    read(1);
    write(4096);
    EXPECT_EQ(read(4096), serials(0, 3072));
    write(4096);  // ends exactly at the end of the 8192-frame ring
    EXPECT_EQ(read(4096), serials(3072, 4096));
    write(1024);  // releases frames 7168..8191: the next read ends at the ring's end
    EXPECT_EQ(read(1024), serials(7168, 1024));
    write(2048);
    EXPECT_EQ(read(4096), serials(8192, 2048)) << "both positions went on from 0";
}

TEST_F(EchoBufferExample, ResetForgetsEverythingButTheReaders)
{
    read(1);
    write(3000);
    echo.reset();
    EXPECT_TRUE(read(4096).empty());
    const int first = next;
    write(1500);
    EXPECT_EQ(read(4096), serials(first, 1500 - 1024)) << "after a reset the first period is held back again";
}

TEST(EchoBufferDeath, ABlockLargerThanThePcmBufferIsACallerError)
{
    EXPECT_DEATH(
        {
            EchoBuffer echo(100, 2, 10);
            std::vector<int16_t> samples(101);
            store(echo, samples, 101);
        },
        "static_cast<unsigned int>\\(params->sampleCount\\) <= m_PlaybackBufferSize");
}

}  // namespace

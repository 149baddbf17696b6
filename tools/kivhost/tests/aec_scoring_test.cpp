// The echo scoring against recordings made up here, where the truth is known: a room that is a
// pure delay, a reference that leads it by a known amount, and faults put in on purpose.
#include <gtest/gtest.h>
#include <math.h>

#include <string>
#include <vector>

#include "cancellers.h"
#include "echo_score.h"
#include "speech_like.h"

namespace {

constexpr int kRate = 48000;
constexpr int kBlock = 480;
constexpr int64_t kRoomDelay = 1440;  // 30 ms from the loudspeaker to the microphone
constexpr int64_t kLead = 960;        // the reference comes 20 ms before its echo
constexpr int64_t kStart = 10000;     // the capture starts this far into the played stream

// A fault in the reference, at a capture block.
struct Fault {
    enum Kind { None, Skip, Repeat, NullBlock, ShortBlock } kind = None;
    int block = 0;
    int64_t frames = 0;  // Skip/Repeat: how many; ShortBlock: how many of the block's frames come
};

// The microphone hears the played stream at half level after the room's delay; the reference
// is the played stream kLead ahead of that, as the fault leaves it.
kivaec::Recording makeRecording(const std::vector<int16_t>& played, double seconds, const Fault& fault)
{
    kivaec::Recording r;
    r.rate = kRate;
    r.played = played;
    const int blocks = static_cast<int>(seconds * kRate / kBlock);
    int64_t source = kStart - kRoomDelay + kLead;
    for (int b = 0; b < blocks; ++b) {
        const int64_t first = static_cast<int64_t>(b) * kBlock;
        for (int64_t i = 0; i < kBlock; ++i)
            r.mic.push_back(static_cast<int16_t>(played[static_cast<size_t>(first + i + kStart - kRoomDelay)] / 2));
        int32_t delivered = kBlock;
        if (b == fault.block) {
            if (fault.kind == Fault::Skip)
                source += fault.frames;
            if (fault.kind == Fault::Repeat)
                source -= fault.frames;
            if (fault.kind == Fault::NullBlock)
                delivered = -1;
            if (fault.kind == Fault::ShortBlock)
                delivered = static_cast<int32_t>(fault.frames);
        }
        for (int64_t i = 0; i < kBlock; ++i)
            r.echo.push_back(i < delivered ? played[static_cast<size_t>(source + i)] : 0);
        // What was not delivered comes with the next block: the reference falls behind for good.
        source += std::max<int32_t>(delivered, 0);
        r.callbacks.push_back({first / static_cast<double>(kRate), first, kBlock, delivered});
    }
    return r;
}

const std::vector<int16_t>& farEnd()
{
    static const std::vector<int16_t> played = kivaec::makeSpeechLike(30, kRate, kivaec::farEndTalker());
    return played;
}

TEST(AecScoring, ACleanReferenceHasItsLeadNoLossAndBothCancellersRemoveEcho)
{
    const kivaec::Recording recording = makeRecording(farEnd(), 16, Fault());
    kivaec::ScoreOptions options;
    options.fromSeconds = 6;
    const kivaec::Score score = kivaec::score(recording, nullptr, nullptr, options);
    EXPECT_EQ(score.pairing.blocks, static_cast<int64_t>(recording.callbacks.size()));
    EXPECT_EQ(score.pairing.nullBlocks + score.pairing.shortBlocks + score.pairing.silenceFilledFrames, 0);
    ASSERT_TRUE(score.pairing.tracked);
    EXPECT_EQ(score.pairing.lostFrames + score.pairing.repeatedFrames, 0);
    ASSERT_GE(score.leadStats.count, 12u);
    EXPECT_NEAR(score.leadStats.min, 20.0, 0.1);
    EXPECT_NEAR(score.leadStats.max, 20.0, 0.1);
    EXPECT_EQ(score.leadSteps, 0);
    // Not a quality figure: a canceller wired the wrong way round removes nothing.
    for (const kivaec::ErleResult* erle : {&score.speex, &score.webrtc}) {
        ASSERT_GE(erle->erle.count, 5u);
        EXPECT_TRUE(std::isfinite(erle->erle.median));
        EXPECT_GT(erle->erle.median, 10.0);
    }
}

struct FaultCase {
    const char* name;
    Fault fault;
    int64_t lost, repeated, nullBlocks, shortBlocks, silenceFilled;
    double leadAfterMs;  // the lead once the fault has passed
};

class AecScoringFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(AecScoringFaults, AreCountedAndMoveTheLeadAsTheyShould)
{
    const FaultCase& c = GetParam();
    const kivaec::Recording recording = makeRecording(farEnd(), 12, c.fault);
    const kivaec::PairingCounts counts = kivaec::countPairing(recording);
    ASSERT_TRUE(counts.tracked);
    EXPECT_EQ(counts.lostFrames, c.lost);
    EXPECT_EQ(counts.repeatedFrames, c.repeated);
    EXPECT_EQ(counts.nullBlocks, c.nullBlocks);
    EXPECT_EQ(counts.shortBlocks, c.shortBlocks);
    EXPECT_EQ(counts.silenceFilledFrames, c.silenceFilled);
    const std::vector<kivaec::LeadWindow> lead =
        kivaec::leadWindows(recording.mic, recording.echo, kRate, kivaec::ScoreOptions());
    ASSERT_GE(lead.size(), 10u);
    EXPECT_NEAR(lead.front().leadMs, 20.0, 0.1);
    EXPECT_NEAR(lead.back().leadMs, c.leadAfterMs, 0.1);
    EXPECT_EQ(kivaec::countSteps(lead, 2.0), c.leadAfterMs == 20.0 ? 0 : 1);
}

// Block 500 is at 5 s. A skip makes the reference come earlier, a repeat or a short block later.
const FaultCase kFaults[] = {
    {"skip", {Fault::Skip, 500, 144}, 144, 0, 0, 0, 0, 23.0},
    {"repeat", {Fault::Repeat, 500, 480}, 0, 480, 0, 0, 0, 10.0},
    {"null_block", {Fault::NullBlock, 500, 0}, 0, 0, 1, 0, 480, 10.0},
    {"short_block", {Fault::ShortBlock, 500, 240}, 0, 0, 0, 1, 240, 15.0},
};
INSTANTIATE_TEST_SUITE_P(Table, AecScoringFaults, ::testing::ValuesIn(kFaults),
                         [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

TEST(AecScoring, AnOracleBesideTheRunIsFoundAtItsDelay)
{
    const kivaec::Recording recording = makeRecording(farEnd(), 14, Fault());
    // Recorded from an earlier start than the capture, as parec beside a run is.
    const std::vector<int16_t> oracle(farEnd().begin() + 2000, farEnd().end());
    kivaec::ScoreOptions options;
    options.fromSeconds = 6;
    const kivaec::Score score = kivaec::score(recording, &oracle, nullptr, options);
    ASSERT_TRUE(score.haveOracle);
    // mic[t] is played[t + kStart - kRoomDelay] = oracle[t + kStart - kRoomDelay - 2000].
    EXPECT_NEAR(score.oracleDelayMs, -(kStart - kRoomDelay - 2000) * 1000.0 / kRate, 0.05);
    EXPECT_NEAR(score.oracleLeadMs, 20.0, 0.1);
    EXPECT_NEAR(score.pathGainDb, -6.02, 0.1);  // the microphone hears half of it
    EXPECT_LT(score.pathResidualDb, -40.0);     // and nothing else but rounding
    EXPECT_GT(score.oracleSpeex.erle.median, 10.0);
}

TEST(AecScoring, AnOracleOnAnotherClockIsResampledAlongItsDrift)
{
    // The far end plays on a card 100 ppm faster than the microphone's: over 14 s its echo
    // slides 67 frames, which no constant delay follows.
    kivaec::Recording recording = makeRecording(farEnd(), 14, Fault());
    const double ratio = 1 + 100e-6;
    for (size_t t = 0; t < recording.mic.size(); ++t) {
        const double position = static_cast<double>(kStart - kRoomDelay) + static_cast<double>(t) * ratio;
        const size_t whole = static_cast<size_t>(position);
        const double fraction = position - static_cast<double>(whole);
        const std::vector<int16_t>& p = farEnd();
        recording.mic[t] = static_cast<int16_t>(lrint((p[whole] * (1 - fraction) + p[whole + 1] * fraction) / 2));
    }
    kivaec::ScoreOptions options;
    options.fromSeconds = 6;
    const kivaec::Score constant = kivaec::score(recording, &farEnd(), nullptr, options);
    options.oracleDrifts = true;
    const kivaec::Score drifting = kivaec::score(recording, &farEnd(), nullptr, options);
    ASSERT_TRUE(drifting.haveOracle);
    EXPECT_NEAR(drifting.oracleDriftPpm, 100.0, 5.0);
    EXPECT_NEAR(drifting.pathGainDb, -6.02, 0.3);
    // The microphone was made by linear interpolation, which leaves its own small residual.
    EXPECT_LT(drifting.pathResidualDb, -20.0);
    EXPECT_LT(drifting.pathResidualDb, constant.pathResidualDb - 6.0);
    ASSERT_GE(drifting.oracleSpeex.erle.count, 5u);
    EXPECT_GT(drifting.oracleSpeex.erle.median, constant.oracleSpeex.erle.median + 3.0);
}

// The plug-ins' own texts: the first alignment of a run sets the pairing, every later one moves it.
TEST(AecScoring, RealignmentLogLinesAreRecognisedWhateverTheirCase)
{
    const struct {
        const char* line;
        bool realignment;
    } lines[] = {
        {"echo reference realigned after an underflow: lead 12.4 ms", true},
        {"Realign of the echo pairing", true},
        {"ECHO REALIGNMENT", true},
        {"echo stream re-created", false},
        {"echo reference of aec_mic aligned to aec_far (start): lead 10.0 ms", false},
        {"echo reference of aec_mic aligned to aec_far (capture overrun): lead 10.0 ms", true},
        {"echo reference of aec_mic aligned to aec_far (playback stall): lead 10.0 ms", true},
        {"Echo reference of mic aligned (echo stream started): lead 10.00 ms, offset 12 frames", false},
        {"Echo reference of mic aligned (capture started): lead 10.00 ms, offset 12 frames", false},
        {"Echo reference of mic aligned (capture overflow): lead 10.00 ms, offset 12 frames", true},
        {"Echo reference of mic: clock drift, slipping 5 frames one at a time back to a lead of 10.00 ms", true},
        {"capture stream aligned to the period", false},
    };
    for (const auto& c : lines)
        EXPECT_EQ(kivaec::isRealignment(c.line), c.realignment) << c.line;
}

}  // namespace

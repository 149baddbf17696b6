// The echo scoring against recordings made up here, where the truth is known: a room that is a
// pure delay, a reference that leads it by a known amount, and faults put in on purpose.
#include <gtest/gtest.h>
#include <math.h>

#include <algorithm>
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

TEST(AecScoring, TheOracleBeginsWhereThePluginsFirstEchoBlockBegins)
{
    // Half a second of null blocks before the pairing is set, a perfect reference after.
    kivaec::Recording recording = makeRecording(farEnd(), 14, Fault());
    const int held = 50;
    for (int b = 0; b < held; ++b)
        recording.callbacks[static_cast<size_t>(b)].echoFrames = -1;
    std::fill(recording.echo.begin(), recording.echo.begin() + held * kBlock, 0);
    const std::vector<int16_t> oracle(farEnd().begin() + 2000, farEnd().end());
    kivaec::ScoreOptions options;
    options.fromSeconds = 6;
    const kivaec::Score score = kivaec::score(recording, &oracle, nullptr, options);
    ASSERT_TRUE(score.haveOracle);
    EXPECT_DOUBLE_EQ(score.referenceFromSeconds, 0.5);
    // From there on the two references are the same frames: nothing may lie between them.
    ASSERT_GE(score.oracleSpeex.erle.count, 5u);
    EXPECT_DOUBLE_EQ(score.speex.erle.median, score.oracleSpeex.erle.median);
    EXPECT_DOUBLE_EQ(score.webrtc.erle.median, score.oracleWebrtc.erle.median);
    EXPECT_GE(score.fullOracleSpeex.erle.count, 5u);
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
    // The oracle that follows the room finds its delay again as the echo slides, so it is the
    // earlier oracle, found again only from the window after each move, that shows the slide.
    EXPECT_GT(drifting.oracleSpeex.erle.median, constant.constantOracleSpeex.erle.median + 3.0);
}

// A step of one of the run's paths, from a frame of the captured stream on.
struct Step {
    int64_t at = -1;  // -1: no step
    int64_t frames = 0;
    int64_t after(int64_t t) const { return at >= 0 && t >= at ? frames : 0; }
};

constexpr int64_t kOracleStart = 2000;  // far.monitor's recording starts this far into the played stream

// A room whose path lengthens by room.frames, a pairing that takes the reference kLead ahead of
// what the room's first path brought to the microphone and moves by pairing.frames on its own,
// and the oracle recorded beside them, which loses oracleLoss.frames (parec at a stall).
struct RoomRun {
    kivaec::Recording recording;
    std::vector<int16_t> oracle;
};

RoomRun makeRoomRun(const std::vector<int16_t>& played, double seconds, const Step& room, const Step& pairing,
                    const Step& oracleLoss)
{
    RoomRun run;
    kivaec::Recording& r = run.recording;
    r.rate = kRate;
    r.played = played;
    const int64_t frames = static_cast<int64_t>(seconds * kRate);
    const int64_t heard = kStart - kRoomDelay;  // the played frame the microphone hears at its frame 0
    for (int64_t t = 0; t < frames; ++t) {
        r.mic.push_back(static_cast<int16_t>(played[static_cast<size_t>(t + heard - room.after(t))] / 2));
        r.echo.push_back(played[static_cast<size_t>(t + heard + kLead + pairing.after(t))]);
    }
    for (int64_t first = 0; first < frames; first += kBlock)
        r.callbacks.push_back({first / static_cast<double>(kRate), first, kBlock, kBlock});
    // The oracle's frame the microphone hears at oracleLoss.at is where its recording lost audio.
    const int64_t lostFrom = oracleLoss.at < 0 ? -1 : oracleLoss.at + heard - kOracleStart;
    for (int64_t i = kOracleStart; i < static_cast<int64_t>(played.size()); ++i) {
        const int64_t o = i - kOracleStart;
        if (lostFrom >= 0 && o >= lostFrom && o < lostFrom + oracleLoss.frames)
            continue;
        run.oracle.push_back(played[static_cast<size_t>(i)]);
    }
    return run;
}

// The room's path of a run, its oracle found from where the run placed it, the reference span
// 0-6 s; with or without what the host played (the server's path to the oracle).
kivaec::RoomPath roomPathOf(const RoomRun& run, const std::vector<kivaec::LeadWindow>& lead, bool withPlayed,
                            const kivaec::ScoreOptions& options)
{
    const double startDelay = -static_cast<double>(kStart - kRoomDelay - kOracleStart);
    return kivaec::roomPath(run.recording.mic, run.oracle, withPlayed ? &run.recording.played : nullptr, lead, kRate,
                            startDelay, 0, 0, 6, options);
}

// A server stall in the middle of a window: the plug-in fills its reference with silence while it
// judges the stall, and the room's loopback meanwhile plays what the microphone hears again
// 200 ms later, loud. Only the span with reference frames has a lead, and it is unchanged.
TEST(AecScoring, ALeadIsMeasuredOnlyWhereReferenceFramesCame)
{
    kivaec::Recording recording = makeRecording(farEnd(), 10, Fault());
    const size_t silentFrom = 5 * kRate + kRate / 4, silentTo = 5 * kRate + 3 * kRate / 4;
    std::fill(recording.echo.begin() + silentFrom, recording.echo.begin() + silentTo, 0);
    for (size_t i = silentFrom + kRate / 5; i < silentTo; ++i)
        recording.mic[i] = static_cast<int16_t>(std::max(-32768, std::min(32767, 3 * recording.mic[i + kRate / 5])));
    const std::vector<kivaec::LeadWindow> lead =
        kivaec::leadWindows(recording.mic, recording.echo, kRate, kivaec::ScoreOptions());
    ASSERT_GE(lead.size(), 9u);
    for (const kivaec::LeadWindow& w : lead)
        EXPECT_NEAR(w.leadMs, 20.0, 0.1) << "window at " << w.seconds << " s";
}

struct RoomCase {
    const char* name;
    Step room, pairing, oracleLoss;
    int roomMoves, heardMoves, oracleSlips;
    double errorAfterMs;  // the pairing error once the step has passed (0 before it)
};

class AecScoringRoom : public ::testing::TestWithParam<RoomCase> {};

// The lead moves in the first two cases alike; only the room's own path tells them apart.
TEST_P(AecScoringRoom, TellsARoomThatMovedFromAPairingThatMoved)
{
    const RoomCase& c = GetParam();
    const RoomRun run = makeRoomRun(farEnd(), 12, c.room, c.pairing, c.oracleLoss);
    const kivaec::ScoreOptions options;
    const std::vector<kivaec::LeadWindow> lead = kivaec::leadWindows(run.recording.mic, run.recording.echo, kRate, options);
    const kivaec::RoomPath path = roomPathOf(run, lead, true, options);
    ASSERT_TRUE(path.heardMeasured);
    ASSERT_GE(path.windows.size(), 11u);
    EXPECT_EQ(path.roomMoves, c.roomMoves);
    EXPECT_EQ(path.heardMoves, c.heardMoves);
    EXPECT_EQ(path.oracleSlips, c.oracleSlips);
    EXPECT_NEAR(path.referenceLeadMs, 20.0, 0.1);
    for (const kivaec::RoomWindow& w : path.windows) {
        ASSERT_TRUE(w.haveError && w.haveHeard) << w.seconds;
        EXPECT_NEAR(w.errorMs, w.seconds >= 8 ? c.errorAfterMs : 0.0, 0.1) << w.seconds;
    }
    EXPECT_NEAR(path.maxAbsErrorMs, fabs(c.errorAfterMs), 0.1);
    EXPECT_NEAR(path.error.p99, c.errorAfterMs, 0.1);
}

// Steps at 8 s, on a window's edge: 480 frames are 10 ms, 144 frames 3 ms.
const RoomCase kRoomCases[] = {
    {"room_steps_and_the_pairing_follows_what_was_played", {384000, 480}, {}, {}, 1, 0, 0, 0.0},
    {"pairing_steps_and_the_room_stays", {}, {384000, 144}, {}, 0, 0, 0, 3.0},
    {"oracle_recording_loses_audio", {}, {}, {384000, 480}, 0, 1, 1, 0.0},
    // At a stall both can happen in one window: the server's path moving back tells the slip.
    {"oracle_loses_audio_as_the_pairing_steps", {}, {384000, 144}, {384000, 480}, 0, 1, 1, 3.0},
};
INSTANTIATE_TEST_SUITE_P(Table, AecScoringRoom, ::testing::ValuesIn(kRoomCases),
                         [](const ::testing::TestParamInfo<RoomCase>& info) { return std::string(info.param.name); });

// A stall's window: the oracle's recording lost 10 ms there, and the plug-in's lead of that window
// alone is off (its reference partly silence), with nothing of the server's path to tell the slip
// by. The windows either side of it show that the pairing held, so the room's step is the slip.
TEST(AecScoring, AnOracleSlipInAWindowWhoseLeadGoesOutAndBackIsNoRoomMove)
{
    const RoomRun run = makeRoomRun(farEnd(), 12, {}, {}, {384000, 480});
    const kivaec::ScoreOptions options;
    std::vector<kivaec::LeadWindow> lead = kivaec::leadWindows(run.recording.mic, run.recording.echo, kRate, options);
    for (kivaec::LeadWindow& w : lead)
        if (fabs(w.seconds - 8.0) < 0.5)
            w.leadMs = 2.0;
    const kivaec::RoomPath path = roomPathOf(run, lead, false, options);
    ASSERT_GE(path.windows.size(), 11u);
    EXPECT_EQ(path.roomMoves, 0);
    EXPECT_EQ(path.oracleSlips, 1);
    for (const kivaec::RoomWindow& w : path.windows) {
        if (fabs(w.seconds - 8.0) < 0.5) {
            EXPECT_FALSE(w.haveError);
            continue;
        }
        ASSERT_TRUE(w.haveError) << w.seconds;
        EXPECT_NEAR(w.errorMs, 0.0, 0.1) << w.seconds;
    }
}

TEST(AecScoring, AnOracleThatFollowsTheRoomStaysTheCeilingWhenTheRoomMovesFarWithTheLead)
{
    // The room's path grows by 190 ms at 13 s (after the stretch the oracle's delay is first found
    // on), as a loopback re-buffering at a server stall does, and the pairing, which cannot see
    // the room, keeps following what was played: its lead goes from 20 to 210 ms, past
    // speexdsp's 200 ms tail, for most of the run.
    const RoomRun run = makeRoomRun(farEnd(), 28, {624000, 9120}, {}, {});
    kivaec::ScoreOptions options;
    options.fromSeconds = 8;
    const kivaec::Score score = kivaec::score(run.recording, &run.oracle, nullptr, options);
    ASSERT_TRUE(score.haveOracle);
    EXPECT_NEAR(score.leadStats.median, 210.0, 0.1);
    EXPECT_EQ(score.room.roomMoves, 1);
    EXPECT_NEAR(score.room.maxAbsErrorMs, 0.0, 0.1);
    EXPECT_EQ(score.oracleRealignments, 1);
    EXPECT_NEAR(score.oracleLeadMs, 20.0, 0.1);
    EXPECT_NEAR(score.constantOracleLeadMs, 210.0, 0.1);
    ASSERT_GE(score.oracleSpeex.erle.count, 5u);
    EXPECT_GT(score.oracleSpeex.erle.median, 15.0);
    EXPECT_GT(score.oracleSpeex.erle.median, score.constantOracleSpeex.erle.median + 10.0);
    EXPECT_GT(score.oracleSpeex.erle.median, score.speex.erle.median + 10.0);
}

// A window that holds a stall can put the room's path anywhere for that window alone; taken as
// a move (or as a slip of the oracle's recording) it would offset every pairing error after it.
TEST(AecScoring, AOneWindowExcursionOfThePathIsNoMove)
{
    const struct {
        const char* name;
        std::vector<double> pathMs;
        std::vector<bool> excursion;
    } cases[] = {
        {"steady", {-29.0, -29.0, -28.9, -28.9}, {false, false, false, false}},
        {"out and back", {-29.0, -55.9, -28.9, -28.9}, {false, true, false, false}},
        {"a move that stays", {-29.0, -55.9, -55.9, -55.9}, {false, false, false, false}},
        {"two windows out", {-29.0, -55.9, -55.9, -29.0}, {false, false, false, false}},
        {"out at the last window", {-29.0, -29.0, -55.9}, {false, false, false}},
        {"within the step", {-29.0, -30.5, -29.0}, {false, false, false}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(kivaec::oneWindowExcursions(c.pathMs, 2.0), c.excursion) << c.name;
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

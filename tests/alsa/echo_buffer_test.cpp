// The echo pairing against a simulated room: a playback card and a capture card, each with a
// true timeline of its frames, a writer that stores bursts ahead of the playback and a reader
// that takes blocks as the capture delivers them, both stamping with jittered delay reports.
// The reference model is that timeline: every captured frame should get the reference frame
// that plays EchoBuffer::kLeadSeconds after it was captured, one frame for one frame. Both
// threads also hand over their pace (when they stored or read), which keeps the true time
// whatever the reports do.
#include <gtest/gtest.h>

#include <math.h>
#include <stdlib.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "echo_buffer.h"

namespace {

constexpr double kRate = 48000;
constexpr unsigned kPcmBuffer = 1920;  // 40 ms, as the devices are set up

// A reference frame carries its serial number + 1 across two channels (0 0 is silence).
int32_t serialOf(const int16_t* frame)
{
    return (frame[0] | (static_cast<int32_t>(frame[1]) << 15)) - 1;
}

struct Scenario {
    const char* name;
    unsigned burst;        // frames per store (a pulse PCM on PipeWire releases 1024)
    double queueSeconds;   // how far ahead of the playback the writer keeps the PCM filled
    unsigned readMin, readMax;  // frames per capture block
    double captureLatency;      // seconds from capture until the capture thread reads
    double ppm;            // the playback card's clock against the capture card's
    double jitterSeconds;  // scatter of both sides' time stamps
    double wanderSeconds;  // a slow sawtooth on the playback stamps (3 s period)
    double seconds;
    // Disturbances (seconds into the run; 0 for none).
    double playbackXrunAt;    // the writer stalls 100 ms, the card underruns and restarts
    double captureOverrunAt;  // the capture loses 50 ms and reports an overrun
    double captureStallAt;    // the capture thread is held up 35 ms (within its buffer: no overrun)
    unsigned realignments;    // expected after the first pairing
    // A server stall: both streams stop for 200 ms and go on where they were, nothing lost;
    // the played audio comes stallMoveSeconds later than before against the captured (a
    // server that re-buffers by part of its quantum).
    double serverStallAt = 0;
    double stallMoveSeconds = 0;
    // After a server stall or a playback xrun the stamps of both sides are off, the playback's
    // by stampErrorSeconds and the capture's by half of it the other way, creeping back to
    // true over stampSettleSeconds (pulse PCMs on PipeWire's pulse server: 80-170 ms, 3-8 s).
    double stampErrorSeconds = 0;
    double stampSettleSeconds = 0;
    // The playback xrun goes unreported (a pulse PCM on PipeWire): the played audio comes
    // later by the gap and only the playback's stamps show it.
    bool xrunUnreported = false;
    // The playback stamps ramp by this much per second for rampSeconds, then hold, while the
    // audio keeps time (pulse PCMs' reports after a start).
    double rampPpm = 0;
    double rampSeconds = 0;
    // Both the playback's stamps and its pace settle by this much (seconds) over the first
    // ~15 s, on a 5 s curve, while the audio keeps time (pulse PCMs on PulseAudio).
    double startSettle = 0;
    // The capture's stamps alone build up this much error (seconds) over the first ~15 s, on
    // a 5 s curve, and keep it, while the audio keeps time (pulse PCMs on PulseAudio).
    double captureSettle = 0;
    // The playback thread's hand-overs come this much (seconds) later, sliding there from 10 s
    // to 20 s of the run, while its stamps keep time (its wake-ups' pattern changing).
    double paceSlide = 0;
    // Both the playback's stamps and its pace ramp by this much from midRampFrom s for
    // midRampSeconds of the run, then hold, while the audio keeps time (pulse PCMs on
    // PulseAudio, in mid-call).
    double midRampPpm = 0;
    double midRampFrom = 20, midRampSeconds = 15;
    // A server graph (PipeWire's): both threads hand over only at the end of a 256-frame
    // cycle, and a stall skips whole cycles.
    bool graphCycles = false;
    // After a server stall the playback's stamps stay this much off for good (seconds): pulse
    // PCMs' reports on PipeWire settle on values tens of ms wrong.
    double stampBiasSeconds = 0;
    // And for this long after it the playback has no stamps at all, only its hand-overs (pulse
    // PCMs report no delay for 2-3 s after a stall while they play on).
    double unstampedSeconds = 0;
    // A second server stall this long after the first (0: none), moving the played audio by
    // secondStallMoveSeconds (a busy machine stalls the server again and again).
    double secondStallAfter = 0;
    double secondStallMoveSeconds = 0;
};

constexpr double kQuantum = 256 / kRate;

struct Outcome {
    unsigned nullBlocksAfterPairing = 0;
    unsigned shortBlocks = 0;
    unsigned silentFrames = 0;
    unsigned pairedFrames = 0;
    double worstLeadError = 0;  // seconds, over frames at least 15 s in (or all, for short runs)
    double minLead = 1;
    // The lead's range over the second half of the run.
    double lateMinLead = 1, lateMaxLead = -1;
    unsigned steps = 0;       // serial jumps other than +1 inside the pairing
    unsigned bigSteps = 0;    // jumps of more than one frame
    double closestSlips = 1e9;  // seconds of capture between two one-frame slips
    const EchoBuffer::CaptureReadInfo* reader = nullptr;
};

class Room {
public:
    Room(const Scenario& s, uint32_t seed) : m_S(s), m_Rng(seed), m_Echo(kPcmBuffer, 4, static_cast<unsigned>(kRate)) {}

    Outcome run()
    {
        Outcome out;
        const double step = 0.0005;
        double nextCaptureRead = 0;
        unsigned nextBlock = pick(m_S.readMin, m_S.readMax);
        double stalledUntil = 0;
        double lastSlipAt = -1;
        bool paired = false;
        int64_t lastSerial = -2;
        bool xrunDone = false, overrunDone = false, stallDone = false;
        double lastCycle = -1;
        for (double t = 0; t < m_S.seconds; t += step) {
            double handOver = t;
            if (m_S.graphCycles) {
                const double cycle = floor(t / kQuantum) * kQuantum;
                if (cycle == lastCycle)
                    continue;  // nothing is handed over inside a cycle
                lastCycle = handOver = cycle;
            }
            // The writer: keeps the card fed `queue` ahead, in bursts, unless it stalls.
            if (m_S.playbackXrunAt > 0 && !xrunDone && t >= m_S.playbackXrunAt) {
                xrunDone = true;
                m_WriterResumesAt = t + 0.1;
            }
            if (m_WriterResumesAt > 0 && t >= m_WriterResumesAt) {
                // The card ran dry during the stall and starts again from what comes now.
                m_WriterResumesAt = 0;
                m_PlayOrigin = t + m_S.queueSeconds - static_cast<double>(m_Stored) / playRate();
                if (!m_S.xrunUnreported)
                    m_Echo.reset();
                m_StampsOffFrom = t;
            }
            if (m_S.serverStallAt > 0 && m_Stalls.empty() && t >= m_S.serverStallAt)
                stallServer(t, m_S.stallMoveSeconds);
            if (m_S.secondStallAfter > 0 && m_Stalls.size() == 1 && t >= m_S.serverStallAt + m_S.secondStallAfter)
                stallServer(t, m_S.secondStallMoveSeconds);
            if (m_WriterResumesAt == 0)
                while (static_cast<double>(m_Stored) < (t - m_PlayOrigin + m_S.queueSeconds) * playRate())
                    store(t, handOver);
            // The capture: frame j captured at j / kRate; read in blocks once they are in.
            if (m_S.captureOverrunAt > 0 && !overrunDone && t >= m_S.captureOverrunAt) {
                overrunDone = true;
                m_CaptureSkip += static_cast<uint64_t>(0.05 * kRate);
                m_Echo.resyncCapture("cap");
            }
            if (m_S.captureStallAt > 0 && !stallDone && t >= m_S.captureStallAt) {
                stallDone = true;
                stalledUntil = t + 0.035;
            }
            if (t < stalledUntil || t < nextCaptureRead || t < m_S.captureLatency)
                continue;
            // Frames from the stall on are captured once the server goes on.
            const double shift = shiftOf(UINT64_MAX);
            uint64_t capturedBy = static_cast<uint64_t>((t - m_S.captureLatency - shift) * kRate);
            if (!m_Stalls.empty() && t < m_Stalls.back().endsAt)
                capturedBy =
                    std::min(static_cast<uint64_t>((t - m_S.captureLatency - shift + m_Stalls.back().shift) * kRate),
                             m_Stalls.back().from);
            unsigned frames = nextBlock;
            if (capturedBy < m_Read + m_CaptureSkip + frames)
                continue;
            if (t < stalledUntil + step)  // after a stall the thread takes all that is in
                frames = static_cast<unsigned>(capturedBy - m_Read - m_CaptureSkip);
            const uint64_t first = m_Read + m_CaptureSkip;
            const double captureTime = capturedAt(first) + jitter() - 0.5 * stampError(t) +
                                       m_S.captureSettle * (1 - exp(-t / 5.0));
            kivsoundbackend_captureParams echo = {1, nullptr, -1};
            m_Echo.getSamples("cap", &echo, frames, captureTime, handOver - frames / kRate);
            m_Read += frames;
            nextBlock = pick(m_S.readMin, m_S.readMax);
            nextCaptureRead = t + 0.001;

            const EchoBuffer::CaptureReadInfo* reader = m_Echo.reader("cap");
            if (!echo.samples) {
                EXPECT_EQ(echo.sampleCount, 0);
                out.nullBlocksAfterPairing += paired;
                continue;
            }
            paired = true;
            if (echo.sampleCount != static_cast<int32_t>(frames))
                ++out.shortBlocks;
            const unsigned slipsBefore = m_Slips;
            m_Slips = reader->m_Slips;
            if (m_Slips != slipsBefore) {
                if (lastSlipAt >= 0)
                    out.closestSlips = std::min(out.closestSlips, t - lastSlipAt);
                lastSlipAt = t;
            }
            if (reader->m_Realignments != m_Realignments) {
                m_Realignments = reader->m_Realignments;
                lastSerial = -2;  // a new pairing: no continuity across it
            }
            for (int32_t f = 0; f < echo.sampleCount; ++f) {
                const int32_t serial = serialOf(echo.samples + 2 * f);
                if (serial < 0) {
                    ++out.silentFrames;
                    lastSerial = -2;
                    continue;
                }
                ++out.pairedFrames;
                if (lastSerial >= 0 && serial != lastSerial + 1) {
                    ++out.steps;
                    out.bigSteps += std::abs(serial - lastSerial - 1) > 1;
                }
                lastSerial = serial;
                const double lead = m_PlayTime[serial] - capturedAt(first + f);
                out.minLead = std::min(out.minLead, lead);
                if (t >= m_S.seconds / 2) {
                    out.lateMinLead = std::min(out.lateMinLead, lead);
                    out.lateMaxLead = std::max(out.lateMaxLead, lead);
                }
                if (t >= std::min(15.0, m_S.seconds / 2))
                    out.worstLeadError = std::max(out.worstLeadError, fabs(lead - EchoBuffer::kLeadSeconds));
            }
            free(echo.samples);
        }
        out.reader = m_Echo.reader("cap");
        return out;
    }

private:
    double playRate() const { return kRate * (1 + m_S.ppm * 1e-6); }
    double jitter() { return std::uniform_real_distribution<double>(-m_S.jitterSeconds, m_S.jitterSeconds)(m_Rng); }
    unsigned pick(unsigned lo, unsigned hi) { return std::uniform_int_distribution<unsigned>(lo, hi)(m_Rng); }
    double capturedAt(uint64_t frame) const { return frame / kRate + shiftOf(frame); }
    // How much later than its frame count says a frame is captured: the stalls before it.
    double shiftOf(uint64_t frame) const
    {
        double shift = 0;
        for (const Stall& stall : m_Stalls)
            shift += frame >= stall.from ? stall.shift : 0;
        return shift;
    }
    double stampError(double t) const
    {
        if (m_StampsOffFrom < 0 || t < m_StampsOffFrom)
            return 0;
        return m_S.stampBiasSeconds +
               m_S.stampErrorSeconds * std::max(0.0, 1 - (t - m_StampsOffFrom) / m_S.stampSettleSeconds);
    }

    void stallServer(double t, double move)
    {
        // Nothing plays and nothing is captured for 200 ms; what was queued plays that much
        // (and the re-buffering) later, what comes in is captured that much later.
        const double stall = m_S.graphCycles ? 37 * kQuantum : 0.2;
        m_Stalls.push_back({static_cast<uint64_t>(t * kRate), stall, t + stall});
        m_PlayOrigin += stall + move;
        for (size_t i = m_PlayTime.size(); i-- > 0 && m_PlayTime[i] > t;)
            m_PlayTime[i] += stall + move;
        m_StampsOffFrom = t + stall;
    }

    void store(double t, double handOver)
    {
        std::vector<int16_t> block(2 * m_S.burst);
        const double firstPlays = m_PlayOrigin + static_cast<double>(m_Stored) / playRate();
        for (unsigned f = 0; f < m_S.burst; ++f) {
            const int32_t serial = static_cast<int32_t>(m_Stored + f) + 1;
            block[2 * f] = static_cast<int16_t>(serial & 0x7fff);
            block[2 * f + 1] = static_cast<int16_t>(serial >> 15);
            m_PlayTime.push_back(firstPlays + f / playRate());
        }
        const double wander = m_S.wanderSeconds * (fmod(t, 3.0) / 3.0 - 0.5) * 2 +
                              m_S.rampPpm * 1e-6 * std::min(t, m_S.rampSeconds);
        const double settle = m_S.startSettle * (1 - exp(-t / 5.0));
        kivsoundbackend_playbackParams params = {7, 0, block.data(), static_cast<int32_t>(m_S.burst)};
        const double paceSlide = m_S.paceSlide * std::min(1.0, std::max(0.0, (t - 10) / 10));
        const double midRamp = m_S.midRampPpm * 1e-6 * std::min(m_S.midRampSeconds, std::max(0.0, t - m_S.midRampFrom));
        const bool unstamped =
            m_StampsOffFrom >= 0 && t >= m_StampsOffFrom && t < m_StampsOffFrom + m_S.unstampedSeconds;
        m_Echo.storeNewSamples(&params,
                               unstamped ? EchoBuffer::kNoTime
                                         : firstPlays + jitter() + wander + settle + midRamp + stampError(t),
                               handOver + settle + paceSlide + midRamp);
        m_Stored += m_S.burst;
    }

    Scenario m_S;
    std::mt19937 m_Rng;
    EchoBuffer m_Echo;
    std::vector<double> m_PlayTime;  // true play-out time of every stored frame
    uint64_t m_Stored = 0;
    double m_PlayOrigin = 0.02;      // the card starts 20 ms in
    double m_WriterResumesAt = 0;    // while above 0, the writer is stalled
    uint64_t m_Read = 0;             // captured frames handed over
    uint64_t m_CaptureSkip = 0;      // captured frames lost in overruns
    // The server stalls so far: the frames from `from` on are captured `shift` later; the
    // stall lasts until endsAt.
    struct Stall {
        uint64_t from;
        double shift;
        double endsAt;
    };
    std::vector<Stall> m_Stalls;
    double m_StampsOffFrom = -1;     // when the stamps went off (a server stall or an xrun)
    unsigned m_Slips = 0;
    unsigned m_Realignments = 0;
};

const Scenario kScenarios[] = {
    // name                 burst queue  reads      lat    ppm  jitter  wander  secs  xrun ovr  stall realign
    {"calm 480 against 480", 480, 0.030, 480, 480, 0.002, 0, 0.0002, 0, 20, 0, 0, 0, 0},
    {"bursts of 1024 against reads of 640", 1024, 0.035, 640, 640, 0.003, 0, 0.0005, 0, 20, 0, 0, 0, 0},
    {"random reads against bursts", 1024, 0.035, 100, 1500, 0.002, 0, 0.0005, 0, 20, 0, 0, 0, 0},
    {"a capture thread held up 35 ms", 480, 0.030, 480, 480, 0.002, 0, 0.0002, 0, 20, 0, 0, 6, 0},
    {"a capture overrun", 1024, 0.035, 640, 640, 0.003, 0, 0.0005, 0, 20, 0, 6, 0, 1},
    {"a playback xrun", 480, 0.030, 480, 480, 0.002, 0, 0.0002, 0, 20, 6, 0, 0, 1},
};

TEST(EchoPairing, EveryCapturedFrameGetsTheFramePlayedJustAfterIt)
{
    for (const Scenario& s : kScenarios) {
        SCOPED_TRACE(s.name);
        Room room(s, 1234);
        const Outcome out = room.run();
        ASSERT_NE(out.reader, nullptr);
        EXPECT_EQ(out.nullBlocksAfterPairing, 0u) << "once paired, every block carries echo";
        EXPECT_EQ(out.shortBlocks, 0u) << "an echo block has the capture block's frame count";
        EXPECT_EQ(out.reader->m_Realignments, 1 + s.realignments);
        EXPECT_EQ(out.bigSteps, 0u) << "nothing but a realignment moves the pairing by more than a frame";
        EXPECT_EQ(out.reader->m_Slips, 0u) << "equal clocks: no slips";
        EXPECT_EQ(out.steps, 0u);
        EXPECT_GT(out.minLead, 0.003) << "every reference frame leads its echo";
        EXPECT_LT(out.worstLeadError, 0.001) << "and by the chosen lead, within a millisecond";
        EXPECT_GT(out.pairedFrames, static_cast<unsigned>(0.9 * s.seconds * kRate));
        if (s.captureOverrunAt == 0 && s.playbackXrunAt == 0)
            EXPECT_EQ(out.silentFrames, 0u) << "no frame lost outside a discontinuity";
        else
            EXPECT_LT(out.silentFrames, static_cast<unsigned>(0.6 * kRate))
                << "silence only around the disturbance: the clocks' warm-up and the wait for stamps that hold";
    }
}

TEST(EchoPairing, AfterAStallOrAnXrunThePairingWaitsForStampsThatHoldAndIsSetOnce)
{
    // Pulse PCMs on PipeWire's pulse server: after a 200 ms stall both streams' delay reports
    // are far off and creep back for seconds, while the audio moved by a fraction of a
    // quantum or not at all; no xrun is reported. After a PulseAudio restart (an xrun) the
    // first reports may be off too.
    struct Case {
        Scenario s;
        // A stall shows on one side's stamps a few blocks before the other's, and the blocks
        // between carry silence.
        double maxSilenceSeconds;
        // After an xrun the pairing is set from the stamps of the first second after it, whose
        // error here fades over that second, against the stamps before it.
        double maxLeadError = 0.001;
    };
    const Case cases[] = {
        // name                 burst queue  reads      lat    ppm  jitter  wander  secs  xrun ovr  stall realign
        //                      server stall, its move, stamps off by, for, xrun unreported
        {{"a server stall that moved nothing", 1024, 0.035, 640, 640, 0.003, 0, 0.0005, 0, 30, 0, 0, 0, 0, 6, 0, 0.08, 3},
         0.1},
        {{"a server stall that re-buffered", 1024, 0.035, 640, 640, 0.003, 0, 0.0005, 0, 30, 0, 0, 0, 1, 6, 512 / kRate,
          0.08, 3},
         0.1},
        {{"a server stall that re-buffered the other way", 1024, 0.035, 640, 640, 0.003, 0, 0.0005, 0, 30, 0, 0, 0, 1, 6,
          -256 / kRate, 0.12, 4},
         0.1},
        {{"a playback xrun, stamps off after it", 1024, 0.035, 640, 640, 0.003, 0, 0.0005, 0, 30, 6, 0, 0, 1, 0, 0, 0.03,
          0.3},
         2.0, 0.0015},
        {{"a playback xrun that only the stamps show", 1024, 0.035, 640, 640, 0.003, 0, 0.0005, 0, 30, 6, 0, 0, 1, 0, 0, 0,
          0, true},
         0.6},
        // The capture's reports have built up 3 ms of error by then, which the pairing, set
        // at the start, rightly never followed: it moves by what the clocks moved across the
        // discontinuity, not to where they point.
        {{"a playback xrun after the capture's reports built up an error", 1024, 0.035, 640, 640, 0.003, 0, 0.0005, 0, 40,
          25, 0, 0, 1, 0, 0, 0.03, 0.3, false, 0, 0, 0, -0.003},
         2.0, 0.0015},
        {{"a capture overrun after its reports built up an error", 1024, 0.035, 640, 640, 0.003, 0, 0.0005, 0, 40, 0, 25, 0,
          1, 0, 0, 0, 0, false, 0, 0, 0, 0.003},
         0.6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.s.name);
        Room room(c.s, 4321);
        const Outcome out = room.run();
        ASSERT_NE(out.reader, nullptr);
        EXPECT_EQ(out.reader->m_Realignments, 1 + c.s.realignments) << "set once, from stamps that hold";
        EXPECT_EQ(out.nullBlocksAfterPairing + out.shortBlocks, 0u);
        EXPECT_EQ(out.bigSteps, 0u) << "nothing but that one realignment moves the pairing";
        // While the stamps settle the pairing from before goes on: the lead is off by what
        // the server's re-buffering moved, and no more.
        EXPECT_GT(out.minLead, EchoBuffer::kLeadSeconds + std::min(0.0, c.s.stallMoveSeconds) - c.maxLeadError);
        EXPECT_LT(out.worstLeadError, c.maxLeadError) << "and lands on the chosen lead";
        EXPECT_LE(out.silentFrames, static_cast<unsigned>(c.maxSilenceSeconds * kRate));
    }
}

TEST(EchoPairing, AStallOfAServerGraphMovesThePairingByTheCyclesEachStreamSkipped)
{
    // PipeWire's pulse server: both threads are handed data at the end of its cycles, and a
    // stall skips whole cycles of each stream; the delay reports after it creep back for
    // seconds and settle 30 ms off for good, and the playback has none for the first 2.5 s.
    // The floors of the hand-overs measure the move.
    // Also two stalls 0.4 s apart, before the floors after the first have held: the pairing
    // moves by both at once.
    struct Case {
        double move, secondAfter, secondMove;
    };
    for (const Case& c :
         {Case{0, 0, 0}, Case{512 / kRate, 0, 0}, Case{-256 / kRate, 0, 0}, Case{512 / kRate, 0.4, -1024 / kRate}}) {
        const double move = c.move + c.secondMove;
        SCOPED_TRACE(move * kRate);
        const unsigned moves = move != 0 ? 1 : 0;
        Scenario s = {
            "a graph's stall", 1024, 0.035, 640, 640, 0.003, 0, 0.0005, 0, 30, 0, 0, 0, moves, 6, c.move, 0.12, 4};
        s.graphCycles = true;
        s.stampBiasSeconds = 0.03;
        s.unstampedSeconds = 2.5;
        s.secondStallAfter = c.secondAfter;
        s.secondStallMoveSeconds = c.secondMove;
        Room room(s, 4321);
        const Outcome out = room.run();
        ASSERT_NE(out.reader, nullptr);
        EXPECT_EQ(out.reader->m_Realignments, 1 + s.realignments) << "moved once, or left alone";
        EXPECT_EQ(out.nullBlocksAfterPairing + out.shortBlocks, 0u);
        EXPECT_EQ(out.bigSteps, 0u);
        // From the stall until the floors after it have held, the reference is silence; only
        // the few blocks before the stall shows in the reports keep the pairing from before.
        EXPECT_GT(out.minLead, EchoBuffer::kLeadSeconds + std::min(0.0, move) - 0.001);
        EXPECT_LT(out.worstLeadError, 0.001) << "to the frame the stall moved it";
        EXPECT_GT(out.silentFrames, static_cast<unsigned>(0.4 * kRate));
        const double secondStall = c.secondAfter > 0 ? c.secondAfter + 0.2 : 0;
        EXPECT_LT(out.silentFrames, static_cast<unsigned>((0.8 + secondStall) * kRate));
    }
}

TEST(EchoPairing, ClockDriftIsTakenOutBySingleFramesSpreadOut)
{
    for (double ppm : {100.0, -100.0}) {
        SCOPED_TRACE(ppm);
        const Scenario s = {"drift", 1024, 0.035, 640, 640, 0.003, ppm, 0.0005, 0, 100, 0, 0, 0, 0};
        Room room(s, 99);
        const Outcome out = room.run();
        ASSERT_NE(out.reader, nullptr);
        EXPECT_EQ(out.reader->m_Realignments, 1u) << "drift never realigns";
        EXPECT_EQ(out.bigSteps, 0u) << "slips of one frame, never blocks";
        EXPECT_EQ(out.nullBlocksAfterPairing + out.shortBlocks + out.silentFrames, 0u);
        // 100 ppm over 100 s is 480 frames, of which the first ~40 s go by before a line
        // through reports this scattered has held long enough (the lead slides by ~4 ms, and
        // stays there).
        EXPECT_GT(out.reader->m_Slips, 200u);
        EXPECT_LT(out.reader->m_Slips, 500u);
        EXPECT_GE(out.closestSlips, 0.09) << "slips are spread out";
        EXPECT_GT(out.minLead, 0.002);
        EXPECT_LT(out.worstLeadError, 0.005);
        // Once the line is learnt the pairing keeps to it: the lead holds.
        EXPECT_LT(out.lateMaxLead - out.lateMinLead, 0.0005) << "drift is followed closely";
    }
}

TEST(EchoPairing, DelayReportsThatWanderWhileTheAudioKeepsTimeLeaveThePairingAlone)
{
    // Pulse PCMs on either server: stamps in a sawtooth of 3 ms either way every 3 s, or
    // ramping by 200 ppm for 20 s after the start and then holding, or stamps and pace alike
    // settling by 0.6 ms, or moving like 25 ppm of drift for 15 s in mid-call, on one clock;
    // that last also with stamps of hardly any scatter, a line as straight as a card's.
    struct Case {
        const char* name;
        double wander, rampPpm, rampSeconds, settle, midRampPpm;
        double jitter = 0.0005;
        double midRampFrom = 20, midRampSeconds = 15;
    };
    for (const Case& c : {Case{"sawtooth", 0.003, 0, 0, 0, 0}, Case{"ramp", 0.0002, 200, 20, 0, 0},
                          Case{"ramp down", 0.0002, -200, 20, 0, 0}, Case{"settling start", 0.0002, 0, 0, 0.0006, 0},
                          Case{"settling the other way", 0.0002, 0, 0, -0.0006, 0},
                          Case{"drift-like stretch", 0.0002, 0, 0, 0, 25}, Case{"and the other way", 0.0002, 0, 0, 0, -25},
                          Case{"a straight drift-like stretch", 0, 0, 0, 0, 60, 0.00002, 12, 8}}) {
        SCOPED_TRACE(c.name);
        Scenario s = {"wander", 1024, 0.035, 640, 640, 0.003, 0, c.jitter, c.wander, 60, 0, 0, 0, 0};
        s.rampPpm = c.rampPpm;
        s.rampSeconds = c.rampSeconds;
        s.startSettle = c.settle;
        s.midRampPpm = c.midRampPpm;
        s.midRampFrom = c.midRampFrom;
        s.midRampSeconds = c.midRampSeconds;
        Room room(s, 7);
        const Outcome out = room.run();
        ASSERT_NE(out.reader, nullptr);
        EXPECT_EQ(out.reader->m_Realignments, 1u);
        EXPECT_EQ(out.reader->m_Slips, 0u) << "the pace keeps time: no drift to follow";
        EXPECT_GT(out.minLead, 0.0) << "the reference never trails";
        // What the reports were off by when the pairing was set stays; nothing moves it.
        EXPECT_LT(out.worstLeadError, c.wander + 0.0005);
    }
}

TEST(EchoPairing, ACardsExactDriftIsFollowedWithinSeconds)
{
    // Cards whose delay reports are exact (a hardware pointer, its delay rounded to whole
    // frames): their rates are sure after a second, before the lead has slid by more than a
    // few frames (it slid by half a millisecond while a line of one-second means was awaited);
    // and the drift is followed on while the playback thread's pace, half a millisecond off
    // over ten seconds, says half of it.
    for (double paceSlide : {0.0, 0.0005}) {
        SCOPED_TRACE(paceSlide);
        Scenario s = {"exact drift", 480, 0.030, 480, 480, 0.002, 100, 0.00001, 0, 40, 0, 0, 0, 0};
        s.paceSlide = paceSlide;
        Room room(s, 3);
        const Outcome out = room.run();
        ASSERT_NE(out.reader, nullptr);
        EXPECT_GT(out.reader->m_Slips, 100u);
        EXPECT_LT(out.worstLeadError, 0.00025);
        EXPECT_LT(out.lateMaxLead - out.lateMinLead, 0.0003);
    }
}

TEST(EchoPairing, DriftIsFollowedOnceTheStartsReportsHaveSettled)
{
    // Two clocks 100 ppm apart behind PCMs whose reports settle the other way by 0.4 ms over
    // the first 8 s, as pulse PCMs on PulseAudio do.
    Scenario s = {"drift after a settling start", 1024, 0.035, 640, 640, 0.003, 100, 0.0005, 0, 100, 0, 0, 0, 0};
    s.rampPpm = -50;
    s.rampSeconds = 8;
    Room room(s, 11);
    const Outcome out = room.run();
    ASSERT_NE(out.reader, nullptr);
    EXPECT_EQ(out.reader->m_Realignments, 1u);
    EXPECT_EQ(out.bigSteps, 0u);
    EXPECT_GT(out.reader->m_Slips, 200u) << "the drift is followed by the pace";
    EXPECT_GT(out.minLead, 0.002);
    EXPECT_LT(out.worstLeadError, 0.005);
    EXPECT_LT(out.lateMaxLead - out.lateMinLead, 0.001);
}

TEST(EchoPairing, LateReferenceFramesAreSilenceAndAreSkippedWhenTheyCome)
{
    // The writer keeps only 2 ms queued and releases 1024 frames at a time: the frames a
    // capture block needs are often not stored yet when it is read.
    const Scenario s = {"late", 1024, 0.002, 640, 640, 0.001, 0, 0.0002, 0, 10, 0, 0, 0, 0};
    Room room(s, 5);
    const Outcome out = room.run();
    ASSERT_NE(out.reader, nullptr);
    EXPECT_GT(out.silentFrames, 0u);
    EXPECT_EQ(out.reader->m_Realignments, 1u) << "late frames never shift the pairing";
    EXPECT_EQ(out.shortBlocks, 0u);
    EXPECT_LT(out.worstLeadError, 0.001) << "what is paired is still the frame played just after";
}

// Frames by hand: the start, and the ring's end.
class EchoBufferExample : public ::testing::Test {
protected:
    void write(unsigned n, double playTime)
    {
        std::vector<int16_t> block(2 * n);
        for (unsigned f = 0; f < n; ++f) {
            const int32_t serial = next++ + 1;
            block[2 * f] = static_cast<int16_t>(serial & 0x7fff);
            block[2 * f + 1] = static_cast<int16_t>(serial >> 15);
        }
        kivsoundbackend_playbackParams params = {7, 0, block.data(), static_cast<int32_t>(n)};
        echo.storeNewSamples(&params, playTime);
    }
    std::vector<int32_t> read(unsigned wanted, double captureTime)
    {
        kivsoundbackend_captureParams params = {1, nullptr, -1};
        echo.getSamples("cap", &params, wanted, captureTime);
        EXPECT_EQ(params.owner, 1) << "the owner is the caller's";
        EXPECT_EQ(params.samples == nullptr, params.sampleCount == 0);
        std::vector<int32_t> serials;
        for (int32_t f = 0; f < params.sampleCount; ++f)
            serials.push_back(serialOf(params.samples + 2 * f));
        free(params.samples);
        return serials;
    }

    EchoBuffer echo{kPcmBuffer, 4, 48000};
    int32_t next = 0;
};

TEST_F(EchoBufferExample, NullEchoUntilBothSidesAreTimedThenExactBlocks)
{
    // Playback frame i plays at 1 + i / 48000; capture frame j was captured at 1 + j / 48000.
    write(kPcmBuffer, EchoBuffer::kNoTime);  // the first block: the PCM has not started
    const int warm = static_cast<int>(EchoClock::kFirstWarmStamps);
    for (int block = 0; block < warm + 30; ++block) {
        write(480, 1.0 + next / kRate);
        const std::vector<int32_t> got = read(480, 1.0 + block * 480 / kRate);
        // The first request creates the reader, and its stamp is the first of the warm-up.
        if (block < warm - 1) {
            EXPECT_TRUE(got.empty()) << "block " << block;
            continue;
        }
        ASSERT_EQ(got.size(), 480u) << "block " << block;
        // Captured at j / 48000 s, paired with the frame that plays the lead later.
        const int32_t lead = static_cast<int32_t>(lround(EchoBuffer::kLeadSeconds * kRate));
        for (size_t f = 0; f < got.size(); ++f)
            ASSERT_EQ(got[f], static_cast<int32_t>(block * 480 + f) + lead) << "block " << block << " frame " << f;
    }
    EXPECT_EQ(echo.reader("cap")->m_Realignments, 1u);
    EXPECT_EQ(echo.overrunCount("cap"), 0);
    EXPECT_EQ(echo.overrunCount("other"), -1);
}

TEST_F(EchoBufferExample, AReaderFarBehindGetsSilenceForWhatTheRingDroppedAndKeepsItsPairing)
{
    const int warm = static_cast<int>(EchoClock::kFirstWarmStamps) + 2;
    for (int block = 0; block < warm; ++block) {
        write(480, 1.0 + next / kRate);
        read(480, 1.0 + block * 480 / kRate);
    }
    // The writer goes on for more than the ring holds (8 buffers) while the reader waits.
    const unsigned ring = 8 * kPcmBuffer;
    for (unsigned stored = 0; stored < ring + 4800; stored += 480)
        write(480, 1.0 + next / kRate);
    const std::vector<int32_t> got = read(1920, 1.0 + warm * 480 / kRate);
    ASSERT_EQ(got.size(), 1920u);
    EXPECT_EQ(got.front(), -1) << "dropped by the ring: silence";
    EXPECT_EQ(echo.overrunCount("cap"), 1);
    EXPECT_EQ(echo.reader("cap")->m_Realignments, 1u) << "and no realignment: the pairing holds";
}

// Noise, as speech looks to a correlation: no two stretches alike.
std::vector<int16_t> noise(size_t frames, uint32_t seed, double rms = 3000)
{
    std::mt19937 rng(seed);
    std::normal_distribution<double> sample(0, rms);
    std::vector<int16_t> out(frames);
    for (int16_t& s : out)
        s = static_cast<int16_t>(std::max(-32767.0, std::min(32767.0, sample(rng))));
    return out;
}

TEST(EchoLocator, FindsAnEchoToTheFrameWhereTheAudioTellsAndNothingElse)
{
    // The reference is noise; the capture holds its echo `delay` frames later at half the
    // level, under noise of its own.
    const size_t frames = 48000;
    const std::vector<int16_t> played = noise(frames, 7);
    struct Case {
        const char* name;
        int64_t delay;
        double echoGain, roomNoise;
        int64_t low, high;  // the offsets searched
        bool found;
    };
    const Case cases[] = {
        {"a clean echo, wide search", 1337, 0.5, 0, -4000, 100, true},
        {"a noisy echo, wide search", 2100, 0.5, 1500, -4000, 100, true},
        {"a clean echo, narrow search", 1337, 0.5, 0, -1400, -1300, true},
        {"an echo outside the range searched", 1337, 0.5, 0, -1300, -1200, false},
        {"no echo, only the room", 1337, 0, 1500, -4000, 100, false},
        {"a silent room", 1337, 0, 0, -4000, 100, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MonoHistory reference(1u << 16), capture(1u << 16);
        std::vector<int16_t> stereo(2 * frames);
        for (size_t f = 0; f < frames; ++f)
            stereo[2 * f] = stereo[2 * f + 1] = played[f];
        reference.store(0, stereo.data(), frames, 2);
        const std::vector<int16_t> room = noise(frames, 11, c.roomNoise);
        std::vector<int16_t> captured(frames);
        for (size_t f = 0; f < frames; ++f) {
            const double echo = f >= static_cast<size_t>(c.delay) ? c.echoGain * played[f - c.delay] : 0;
            captured[f] = static_cast<int16_t>(echo + (c.roomNoise > 0 ? room[f] : 0));
        }
        capture.store(0, captured.data(), frames, 1);
        EchoMatch match;
        EchoScratch scratch;
        const bool found = locateEcho(capture, reference, 20000, 39200, c.low, c.high, scratch, &match) && match.score > 0.4;
        EXPECT_EQ(found, c.found);
        if (found && c.found) {
            EXPECT_EQ(match.offset, -c.delay) << "capture frame c holds the echo of reference frame c - delay";
        }
    }
    // A tone looks the same a period away: no offset is told, narrow or wide.
    MonoHistory reference(1u << 16), capture(1u << 16);
    std::vector<int16_t> tone(frames), heard(frames);
    for (size_t f = 0; f < frames; ++f)
        tone[f] = static_cast<int16_t>(8000 * sin(2 * M_PI * 440 * static_cast<double>(f) / kRate));
    for (size_t f = 1337; f < frames; ++f)
        heard[f] = static_cast<int16_t>(tone[f - 1337] / 2);
    reference.store(0, tone.data(), frames, 1);
    capture.store(0, heard.data(), frames, 1);
    EchoMatch match;
    EchoScratch scratch;
    EXPECT_FALSE(locateEcho(capture, reference, 20000, 39200, -4000, 100, scratch, &match)) << match.offset;
    EXPECT_FALSE(locateEcho(capture, reference, 20000, 39200, -1337 - 192, -1337 + 192, scratch, &match))
        << match.offset;

    // A voice: one period's smooth waveform repeated, with a breath of fresh noise in each. Its
    // means of 16 frames look alike a period away; the frames themselves do not.
    const int period = 320;
    std::vector<int16_t> voice(frames), voiceHeard(frames);
    const std::vector<int16_t> breath = noise(frames, 13, 1000);
    const std::vector<int16_t> rough = noise(period + 32, 17);
    for (size_t f = 0; f < frames; ++f) {
        double smooth = 0;
        for (int k = 0; k < 32; ++k)
            smooth += rough[f % period + k];
        voice[f] = static_cast<int16_t>(smooth / 6 + breath[f]);
    }
    for (size_t f = 1337; f < frames; ++f)
        voiceHeard[f] = static_cast<int16_t>(voice[f - 1337] / 2);
    reference.store(0, voice.data(), frames, 1);
    capture.store(0, voiceHeard.data(), frames, 1);
    ASSERT_TRUE(locateEcho(capture, reference, 20000, 39200, -1337 - 400, -1337 + 400, scratch, &match));
    EXPECT_EQ(match.offset, -1337);
}

// A room whose microphone hears the reference: after a playback xrun the clocks put the
// pairing off by what their reports err, and the echo puts it back where the canceller had it;
// a stream that skips a quantum without a word moves the echo, and the pairing follows it.
class EchoRoom {
public:
    struct Case {
        const char* name;
        double stampErrorSeconds;  // the playback's reports after the xrun
        bool silentAfter;          // the far end says nothing for 3 s after it
        bool hearsEcho;            // the capture's audio is passed to the pairing
        bool xrun = true;          // or, at the same time, the path grows by pathStepSeconds
        double pathStepSeconds = 0;
        double stampDrift = 0;     // the playback's reports drift so from the start (the audio keeps time)
        double changeAt = 5.0;     // when the xrun or the path's step comes
        double secondStepAfter = 0;  // the path steps by pathStepSeconds again so much later
    };

    explicit EchoRoom(const Case& c) : m_Case(c), m_Played(noise(static_cast<size_t>(12 * kRate), 3)) {}

    // The lead in frames of the echo behind the pairing, before the xrun and once paired after it.
    void run(int64_t* before, int64_t* after, unsigned* realignments)
    {
        const unsigned block = 480;
        const double queue = 0.030;
        const double xrunAt = m_Case.changeAt, resumeAt = this->resumeAt();
        double origin = 0.05;  // play time of stored frame 0
        double offFor = 0;
        uint64_t stored = 0, read = 0;
        std::vector<double> playTimes;
        for (double t = 0; t < 10.0; t += block / kRate) {
            // Half a frame off whole frames: no capture frame sits on the edge of two played ones.
            const bool steppedAgain = m_Case.secondStepAfter > 0 && t >= xrunAt + m_Case.secondStepAfter;
            const double path = 0.02001 + (t >= xrunAt ? m_Case.pathStepSeconds : 0) * (steppedAgain ? 2 : 1);
            if (t < xrunAt || t >= resumeAt) {
                if (t >= resumeAt && !m_Resumed) {
                    m_Resumed = true;
                    if (m_Case.xrun) {
                        origin = t + queue - static_cast<double>(stored) / kRate;
                        m_Echo.reset();
                    }
                }
                while (static_cast<double>(stored) < (t - origin + queue) * kRate) {
                    std::vector<int16_t> frames(2 * block);
                    for (unsigned f = 0; f < block; ++f) {
                        const bool silent = m_Case.silentAfter && m_Resumed && t < resumeAt + 3.0;
                        frames[2 * f] = frames[2 * f + 1] = silent ? 0 : m_Played[(stored + f) % m_Played.size()];
                        playTimes.push_back(origin + static_cast<double>(stored + f) / kRate);
                    }
                    const double error = (m_Resumed ? m_Case.stampErrorSeconds : 0) + m_Case.stampDrift * t;
                    kivsoundbackend_playbackParams params = {7, 0, frames.data(), static_cast<int32_t>(block)};
                    m_Echo.storeNewSamples(&params, origin + static_cast<double>(stored) / kRate + error, t);
                    stored += block;
                }
            }
            // Capture frame j, captured at j / rate, hears the stored frame that played `path` before.
            std::vector<int16_t> captured(block);
            for (unsigned f = 0; f < block; ++f)
                captured[f] = static_cast<int16_t>(0.5 * echoAt(playTimes, (read + f) / kRate - path));
            kivsoundbackend_captureParams mic = {1, captured.data(), static_cast<int32_t>(block)};
            kivsoundbackend_captureParams echo = {1, nullptr, -1};
            m_Echo.getSamples("cap", &echo, block, read / kRate, t - block / kRate, m_Case.hearsEcho ? &mic : nullptr, 1);
            free(echo.samples);
            const EchoBuffer::CaptureReadInfo* reader = m_Echo.reader("cap");
            // Capture frame j gets reference frame j + offset; its echo is of the frame that
            // played `path` before it was captured.
            const int64_t heardFrame = frameAt(playTimes, read / kRate - path);
            const int64_t heard = heardFrame - static_cast<int64_t>(read);
            if (reader && reader->m_Aligned) {
                if (t < xrunAt)
                    *before = reader->m_Offset - heard;
                else if (t > resumeAt + 0.5)
                    *after = reader->m_Offset - heard;
            }
            if (t >= resumeAt && m_PairedAgainSeconds < 0 && reader && reader->m_Aligned)
                m_PairedAgainSeconds = t - resumeAt;
            // How long at a stretch the pairing lies off the echo once the change came.
            if (t >= xrunAt && heardFrame >= 0 && reader && reader->m_Aligned && *before != INT64_MIN) {
                offFor = reader->m_Offset - heard != *before ? offFor + block / kRate : 0;
                m_LongestOffSeconds = std::max(m_LongestOffSeconds, offFor);
            }
            read += block;
        }
        *realignments = m_Echo.reader("cap")->m_Realignments;
    }
    uint32_t slips() { return m_Echo.reader("cap")->m_Slips; }
    double longestOffSeconds() const { return m_LongestOffSeconds; }
    // From the playback's resumption to the first block paired again.
    double pairedAgainSeconds() const { return m_PairedAgainSeconds; }

private:
    // When the playback plays again after the xrun (at once where the path steps instead).
    double resumeAt() const { return m_Case.changeAt + (m_Case.xrun ? 0.1 : 0); }
    // The stored frame playing at time t, or -1 (before the first, or in the xrun's gap).
    static int64_t frameAt(const std::vector<double>& playTimes, double t)
    {
        auto next = std::upper_bound(playTimes.begin(), playTimes.end(), t);
        if (next == playTimes.begin())
            return -1;
        const int64_t frame = next - playTimes.begin() - 1;
        return t - playTimes[static_cast<size_t>(frame)] < 1.5 / kRate ? frame : -1;
    }
    int16_t echoAt(const std::vector<double>& playTimes, double t) const
    {
        const int64_t frame = frameAt(playTimes, t);
        if (frame < 0)
            return 0;
        const bool silent = m_Case.silentAfter && t >= resumeAt() && t < resumeAt() + 3.0;
        return silent ? 0 : m_Played[static_cast<size_t>(frame) % m_Played.size()];
    }

    Case m_Case;
    std::vector<int16_t> m_Played;
    EchoBuffer m_Echo{kPcmBuffer, 4, 48000};
    bool m_Resumed = false;
    double m_LongestOffSeconds = 0;
    double m_PairedAgainSeconds = -1;
};

TEST(EchoPairing, AfterAnXrunTheEchoPutsThePairingBackWhereTheCancellerHadIt)
{
    const EchoRoom::Case cases[] = {
        {"reports 1.5 ms late after the xrun", 0.0015, false, true},
        {"reports 3 ms early after the xrun", -0.003, false, true},
        // A loaded machine's pulse PCMs on PipeWire: the echo lies beyond the span searched first.
        {"reports 15 ms early after the xrun", -0.015, false, true},
        // The clocks set the pairing, and the watch puts it back once the far end speaks.
        {"the far end silent for 3 s after it", 0.0015, true, true},
        {"no audio passed: the clocks set the pairing", 0.0015, false, false},
        {"a capture that skipped a quantum without a word", 0, false, true, false, 256 / kRate},
        {"the same, no audio passed: nothing tells", 0, false, false, false, 256 / kRate},
        // Beyond the few quanta watched around the lead (a stall of a loaded graph server).
        {"a capture that skipped 32 ms without a word", 0, false, true, false, 1536 / kRate},
        // A capture that lost frames without a word: the echo comes behind its reference.
        {"a capture that lost 43 ms without a word", 0, false, true, false, -2048 / kRate},
        // The first lead is known within a second of the start's pairing: a skip soon after is
        // followed too, where the canceller has only just begun to learn the path.
        {"a quantum skipped 1.5 s after the start", 0, false, true, false, 256 / kRate, 0, 1.5},
        // A graph server under load moves a stream again soon after it moved it.
        {"a quantum skipped, and again 1.2 s later", 0, false, true, false, 256 / kRate, 0, 5.0, 1.2},
    };
    for (const EchoRoom::Case& c : cases) {
        SCOPED_TRACE(c.name);
        EchoRoom room(c);
        int64_t before = INT64_MIN, after = INT64_MIN;
        unsigned realignments = 0;
        room.run(&before, &after, &realignments);
        ASSERT_NE(before, INT64_MIN);
        ASSERT_NE(after, INT64_MIN) << "paired again after the xrun";
        const unsigned steps = c.secondStepAfter > 0 && c.hearsEcho ? 2u : 1u;
        EXPECT_EQ(realignments, (c.xrun || c.hearsEcho ? 1u + steps : 1u) + (c.silentAfter ? 1u : 0u))
            << "the start, and once after the xrun or each skip (and once more where the echo came back)";
        // A look's window past the change, the next look and the one that confirms it: about a
        // second. Resting 2 s after each realignment left a second skip soon after off 2.1 s.
        if (c.hearsEcho && !c.silentAfter) {
            EXPECT_LT(room.longestOffSeconds(), 1.5) << "the pairing off its echo that long at a stretch";
        }
        // The echo is placed from the first stretch of audio after the xrun that holds enough:
        // the reports held for a quarter of a second, a window of capture after its guard.
        if (c.xrun && c.hearsEcho && !c.silentAfter) {
            EXPECT_LT(room.pairedAgainSeconds(), 0.8) << "silence while the pairing waits";
        }
        // Reports that put the playback later pair each capture frame with an earlier frame.
        const int64_t clocksError = -llround(c.stampErrorSeconds * kRate);
        const int64_t moved = llround(c.pathStepSeconds * kRate) * (c.secondStepAfter > 0 ? 2 : 1);
        if (c.hearsEcho)
            EXPECT_EQ(after, before) << "the echo lies behind the pairing as it did";
        else
            EXPECT_NEAR(static_cast<double>(after - before), static_cast<double>(clocksError + moved), 3.0)
                << "off by the reports' error or the skip: no echo to tell";
    }
}

// Reports as exact as a card's that drift like two clocks 100 ppm apart, while the audio keeps
// time (one clock; the line taken from a restart's first seconds): once the watch knows where the
// echo lies, it stays there and no frame is slipped (the first seconds' slips come before the
// watch knows a lead); without the audio, the reports are all there is.
TEST(EchoPairing, ADriftTheEchoDoesNotShowIsNotSlipped)
{
    for (bool hearsEcho : {true, false}) {
        SCOPED_TRACE(hearsEcho ? "the echo heard" : "no audio passed");
        EchoRoom room({"reports drifting", 0, false, hearsEcho, false, 0, 100e-6});
        int64_t at5s = INT64_MIN, at10s = INT64_MIN;
        unsigned realignments = 0;
        room.run(&at5s, &at10s, &realignments);
        EXPECT_EQ(realignments, 1u);
        EXPECT_GT(room.slips(), 0u);
        if (hearsEcho)
            EXPECT_EQ(at10s, at5s) << "no slip in the last five seconds";
        else
            EXPECT_GT(llabs(at10s - at5s), 10) << "the reports' drift followed";
    }
}

TEST(EchoBufferDeath, ABlockLargerThanThePcmBufferIsACallerError)
{
    auto storeTooMuch = [] {
        EchoBuffer echo(100, 2, 48000);
        std::vector<int16_t> samples(101);
        kivsoundbackend_playbackParams params = {7, 0, samples.data(), 101};
        echo.storeNewSamples(&params);
    };
    EXPECT_DEATH(storeTooMuch(),
        "static_cast<unsigned int>\\(params->sampleCount\\) <= m_PlaybackBufferSize");
}

}  // namespace

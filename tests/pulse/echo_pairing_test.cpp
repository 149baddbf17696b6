// The pairing of captured and echo frames against a reference model of the room: both streams
// are frames on a time line (the echo stream's clock may drift), the server hands them over in
// bursts of its own size and jitter (1024-frame echo quanta against 640-frame reads and
// others), and the delay reports that the plug-in turns into offset estimates come from the
// same time line, with noise. Random sequences add the disturbances a real server brings: a
// host holding the DSP lock or reading late, an overflow the server reports, a stall that one
// stream skips silently, a stall that both skip by different amounts while the delay reports
// swing for seconds after it, an echo overflow, a quantum the capture skips with no word of
// it (at an underflow of the echo sink's feed), delay reports that swing while the streams stay
// put, a capture latency that grows by a quantum with no frame lost, and the same latency that
// the reports leave out. Every delivered frame is checked against the time line: its echo
// frame is played the lead margin after the frame beside it was captured (so it comes that much
// before its echo), every block carries as many echo frames as captured ones, and the pairing
// only moves at a disturbance, once.
#include <gtest/gtest.h>
#include <math.h>
#include <stdlib.h>

#include <algorithm>
#include <deque>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "pa_capture_rings.h"

namespace {

const int kChannels = 2;

// Captured frame k carries k modulo 2^15, scrambled (times an odd number, undone by its inverse
// modulo 2^15) so that it looks nothing like the echo frames: the plug-in looks for the echo in
// the captured audio, and two ramps would look alike at any offset. Echo frame j carries j in
// two non-zero parts, so that silence shows as (0, 0).
const int32_t kScramble = 0x2b3d, kUnscramble = 0x415;
int16_t captureValue(int64_t k) { return static_cast<int16_t>(((k & 0x7fff) * kScramble) & 0x7fff); }
int64_t capturedFrameBits(int16_t value) { return (static_cast<int64_t>(value) * kUnscramble) & 0x7fff; }
void echoValue(int64_t j, int16_t* frame)
{
    frame[0] = static_cast<int16_t>(j % 32767 + 1);
    frame[1] = static_cast<int16_t>(j / 32767 + 1);
}

struct Frame {
    int64_t k;  // captured frame, on the capture stream's time line
    int64_t j;  // its echo frame, -1 for silence
};

class Rings : public CaptureRings {
public:
    Rings()
    {
        m_EchoChannelCount = kChannels;
        resizeEchoRing(kChannels);
        m_EchoAssociation = 1;
    }
    std::vector<Frame> frames;
    int realignments = 0, driftCorrections = 0;
    bool shortOrNull = false;
    int64_t lastK = -1;

protected:
    void deliverToHost(const int16_t* samples, int32_t count, const kivsoundbackend_captureParams* echo) override
    {
        if (m_Paired && (!echo || echo->sampleCount != count))
            shortOrNull = true;
        for (int32_t i = 0; i < count; ++i) {
            // Unwrap against the last frame: frames only move on, by less than 2^14 at a time.
            const int64_t bits = capturedFrameBits(samples[i]);
            int64_t k = lastK + 1 + ((bits - (lastK + 1)) & 0x7fff);
            if (lastK < 0)
                k = bits;
            lastK = k;
            int64_t j = -1;
            if (echo && i < echo->sampleCount) {
                const int16_t* f = echo->samples + i * kChannels;
                if (f[0] || f[1])
                    j = static_cast<int64_t>(f[1] - 1) * 32767 + f[0] - 1;
            }
            if (echo)
                frames.push_back({k, j});
        }
    }
    void pairingChanged(const char*, int64_t slipFrames, double) override
    {
        if (slipFrames)
            ++driftCorrections;
        else
            ++realignments;
    }
};

enum Disturbance {
    Calm,
    DspHold,
    CaptureOverflow,
    EqualStall,
    EchoOnlyStall,
    EchoOverflow,
    ReportStep,
    UnequalStall,
    HostLate,
    QuantumSkipped,
    ReportSwing,
    CaptureLatencyStep,
    CaptureLateUnreported,
    ReportSwingEarly,
    QuantumSkippedReportsOff,
    kDisturbances
};
const char* const kNames[] = {"calm",
                              "DSP lock held",
                              "capture overflow",
                              "stall skipped by both",
                              "stall skipped by the echo only",
                              "echo overflow",
                              "delay reports stepping by 2-3 ms and staying there",
                              "stall skipped by both, by whole quanta apart, reports swinging after it",
                              "host reading both streams late",
                              "a quantum of the capture skipped with no word of it",
                              "delay reports swinging by 12-20 ms for a second or two, the streams staying put",
                              "the capture's latency grown by a quantum, no frame lost",
                              "the capture a quantum late for good, its reports not counting it",
                              "delay reports swinging by 15-30 ms in the pairing's first second, the streams staying put",
                              "a quantum of the capture skipped with no word of it, the reports seeing it several ms off"};

// One stream on the time line: frame n is recorded (or played) at time n * ratio + phase and
// reaches the plug-in in bursts, `delay` after its last frame, plus jitter; on a graph, at the
// end of the cycle in which that falls.
struct Stream {
    double ratio, phase, delay;
    int burst;
    double cycle = 0;      // the graph's quantum, 0: no graph
    int64_t next = 0;      // the stream's next frame
    double due = 0;        // when the burst from `next` arrives
    double timeOf(int64_t n) const { return n * ratio + phase; }
    void schedule(std::mt19937& random, double jitter)
    {
        due = timeOf(next + burst - 1) + delay;
        if (cycle > 0)
            due = ceil(due / cycle) * cycle;
        due += std::uniform_real_distribution<double>(0, jitter)(random);
    }
};

struct Outcome {
    std::string failure;
    // The lead (frames) of the first frame paired, last checked before the disturbance and
    // first checked after it.
    double leadFirst = NAN, leadBefore = NAN, leadAfter = NAN;
};

// onAGraph: that disturbance on a PipeWire-like server (one clock, data handed over at the end
// of each 256-frame cycle with an idle machine's jitter, both streams as soon after their last
// frame, delay reports 2-9 ms off at the start for seconds) instead of a random one.
Outcome runSequence(uint32_t seed, Disturbance onAGraph = kDisturbances)
{
    std::mt19937 random(seed);
    const int echoBursts[] = {1024, 480, 360, 1440};
    const int captureBursts[] = {640, 480, 360, 1440};
    const double drifts[] = {0, 0, 30e-6, -30e-6, 100e-6, -100e-6};
    const bool graph = onAGraph != kDisturbances;
    Disturbance disturbance = static_cast<Disturbance>(random() % kDisturbances);
    double drift = drifts[random() % 6];
    if (graph) {
        disturbance = onAGraph;
        drift = 0;
    }
    Rings rings;
    Stream capture{1.0, 0, 48.0 * (5 + random() % 20), captureBursts[random() % 4]};
    // The monitor hands frames over up to 6 ms before they are played.
    Stream echo{1.0 + drift, -48.0 * (random() % 200), 48.0 * (static_cast<int>(random() % 12) - 6),
                echoBursts[random() % 4]};
    const double jitter = graph ? 10 : 48.0 * 3;
    double startError = 0;
    if (graph) {
        capture.cycle = echo.cycle = CaptureRings::kGraphQuantumFrames;
        // Streams begin on a cycle, and a cycle's frames are handed over whole quanta later.
        capture.delay = echo.delay = CaptureRings::kGraphQuantumFrames * (1 + random() % 3);
        echo.phase = -CaptureRings::kGraphQuantumFrames * static_cast<double>(random() % 40);
        startError = (random() % 2 ? 1 : -1) * (100.0 + random() % 330);
        rings.setGraphServer(true);
    }
    const double margin = graph ? CaptureRings::kGraphLeadMarginFrames : CaptureRings::kLeadMarginFrames;
    capture.schedule(random, jitter);
    echo.schedule(random, jitter);

    const double end = 48000.0 * 20;
    // Early swings come while the arrival floors still know too little to tell anything.
    const double disturbAt =
        disturbance == ReportSwingEarly ? 48000.0 * 0.5 + 480 * (random() % 50) : 48000.0 * (4 + random() % 6);
    double disturbEnd = disturbAt;
    bool disturbed = false;
    bool echoSeen = false;
    int64_t lastEstimate = 0;
    std::uniform_real_distribution<double> noise(-48, 48);
    // What the reports say beyond the truth once a ReportStep came: the streams stay put.
    double reportError = 0;
    // After an UnequalStall the reports are off by this much, fading over seconds.
    double reportSwing = 0;
    std::vector<std::pair<double, double>> quiet;  // spans without checks of the lead

    for (double t = 0; t < end; t += 12) {
        if (!disturbed && t >= disturbAt) {
            disturbed = true;
            switch (disturbance) {
            case DspHold:  // the capture's callbacks wait; the echo's do not
            case HostLate:  // both wait, the server keeps what comes meanwhile
                disturbEnd = t + 48.0 * (80 + random() % 70);
                break;
            case CaptureOverflow:
                capture.next += 500 + random() % 2500;
                capture.schedule(random, jitter);
                rings.requestRealignment("capture overflow");
                break;
            case EqualStall:
            case EchoOnlyStall: {
                disturbEnd = t + 48.0 * 200;
                const int64_t skipped = 48 * 200;
                capture.next += disturbance == EqualStall ? skipped : 0;
                echo.next += disturbance == EqualStall ? skipped : 500 + random() % 1500;
                capture.schedule(random, 0);
                echo.schedule(random, 0);
                capture.due = std::max(capture.due, disturbEnd);
                echo.due = std::max(echo.due, disturbEnd);
                break;
            }
            case UnequalStall: {
                // A PipeWire graph standing still: each stream skips the time, less a few of
                // its 256-frame quanta, and the two differ.
                disturbEnd = t + 48.0 * 200;
                const int64_t captureQuanta = random() % 8;
                const int64_t echoQuanta = (captureQuanta + 1 + random() % 6) % 8;
                // A graph's streams skip whole cycles of it.
                const int64_t stood = graph ? 256 * 38 : 48 * 200;
                capture.next += stood - 256 * captureQuanta;
                echo.next += stood - 256 * echoQuanta;
                capture.schedule(random, 0);
                echo.schedule(random, 0);
                capture.due = std::max(capture.due, disturbEnd);
                echo.due = std::max(echo.due, disturbEnd);
                reportSwing = (random() % 2 ? 1 : -1) * (2000.0 + random() % 6000);
                break;
            }
            case EchoOverflow:
                echo.next += 500 + random() % 2500;
                echo.schedule(random, jitter);
                rings.requestRealignment("echo stream overflow");
                break;
            case ReportStep:
                reportError = (random() % 2 ? 1 : -1) * (100.0 + random() % 50);
                break;
            case QuantumSkipped:  // too little for a stall or for the reports to tell
                // PipeWire drops it where the playback feeding the echo sink runs dry.
                rings.echoFeedUnderflowed(static_cast<int64_t>(t));
                capture.next += 256;
                capture.schedule(random, jitter);
                disturbEnd = t + 48000.0;
                break;
            case QuantumSkippedReportsOff:  // no underflow to tell of it; PipeWire's reports as they are
                capture.next += 256;
                capture.schedule(random, jitter);
                reportError = 200.0 + random() % 150;  // beyond the move, as seen on PipeWire
                disturbEnd = t + 48000.0 * 2;
                break;
            case CaptureLatencyStep:  // its arrivals a quantum later for good, as after a skip
                capture.delay += 256;
                capture.schedule(random, jitter);
                break;
            case CaptureLateUnreported:  // PipeWire under load: floors and reports as after a skip
                capture.delay += 256;
                capture.schedule(random, jitter);
                reportError += 256;
                break;
            case ReportSwing:  // PipeWire's after a start or an underflow of the echo sink's feed
                reportSwing = (random() % 2 ? 1 : -1) * (600.0 + random() % 400);
                break;
            case ReportSwingEarly:  // PipeWire's on a loaded machine, soon after the streams began
                reportSwing = (random() % 2 ? 1 : -1) * (720.0 + random() % 720);
                break;
            default:
                break;
            }
            // Frames captured shortly before are still on their way: they meet it too.
            quiet.push_back({disturbAt - 4800, disturbEnd + 48000.0 * 3});
        }
        const bool held = (disturbance == DspHold || disturbance == HostLate) && disturbed && t < disturbEnd;
        while (echo.due <= t && !(held && disturbance == HostLate)) {
            std::vector<int16_t> burst(echo.burst * kChannels);
            for (int f = 0; f < echo.burst; ++f)
                echoValue(echo.next + f, &burst[f * kChannels]);
            rings.m_CapturesWithoutEcho = 0;  // what the echo read callback does
            rings.m_EchoActive = true;
            rings.m_EchoPacingOff = false;
            rings.storeEchoSamples(burst.data(), burst.size() * 2);
            rings.echoArrived(static_cast<int64_t>(t));
            echo.next += echo.burst;
            echo.schedule(random, jitter);
            echoSeen = true;
        }
        while (!held && capture.due <= t) {
            std::vector<int16_t> burst(capture.burst);
            for (int f = 0; f < capture.burst; ++f)
                burst[f] = captureValue(capture.next + f);
            rings.storeNewSamples(burst.data(), burst.size() * 2);
            rings.captureArrived(static_cast<int64_t>(t));
            rings.deliverStoredSamples();
            rings.trackRingFill();
            capture.next += capture.burst;
            capture.schedule(random, jitter);
            // As the plug-in does: estimates as fast as updates come while the pairing is to be
            // set, then one per 100 ms of capture.
            if (echoSeen && rings.m_CaptureIndex - lastEstimate >= rings.estimateSpacing()) {
                lastEstimate = rings.m_CaptureIndex;
                // The reports: the next captured frame was recorded t - R ago, the next echo frame
                // played t - P ago.
                const double captureDelay = t - capture.timeOf(capture.next);
                const double echoDelay = t - echo.timeOf(echo.next);
                const double swing = reportSwing * exp(-std::max(0.0, t - disturbEnd) / (48000.0 * 1.5)) +
                                     startError * exp(-t / (48000.0 * 3));
                rings.observeEchoOffset(static_cast<double>(rings.m_EchoIndex - rings.m_CaptureIndex) + echoDelay -
                                        captureDelay + reportError + swing + noise(random));
            }
        }
    }

    auto fail = [&](const std::string& what) {
        Outcome o;
        o.failure = std::string(kNames[disturbance]) + ", drift " + std::to_string(drift * 1e6) + " ppm, bursts " +
                    std::to_string(echo.burst) + "/" + std::to_string(capture.burst) + ": " + what;
        return o;
    };
    if (rings.shortOrNull)
        return fail("a short or null echo block after the pairing was set");
    const int expectedRealignments =
        1 + (disturbance == CaptureOverflow || disturbance == EchoOnlyStall || disturbance == EchoOverflow ||
             disturbance == UnequalStall || disturbance == QuantumSkipped || disturbance == QuantumSkippedReportsOff);
    if (rings.realignments != expectedRealignments)
        return fail(std::to_string(rings.realignments) + " realignments, " + std::to_string(expectedRealignments) +
                    " expected");
    if (drift == 0 && rings.driftCorrections)
        return fail("a drift correction without drift");
    if (rings.frames.empty())
        return fail("nothing paired");

    // From half a second after the first pairing, outside the disturbance and the three seconds
    // after it: the lead near the margin (what drift can add before two checks see it, the
    // drift threshold and 1 ms for noise), no silence, and no step but single slips.
    const double tolerance = CaptureRings::kDriftFrames + 48 + fabs(drift) * 48000 * 12;
    const int64_t firstK = rings.frames.front().k + 24000;
    double lastLead = NAN;
    int64_t lastK = -1;
    long silent = 0, steps = 0, checked = 0;
    Outcome outcome;
    for (const Frame& f : rings.frames) {
        if (f.j >= 0 && std::isnan(outcome.leadFirst))
            outcome.leadFirst = echo.timeOf(f.j) - capture.timeOf(f.k);
        const double at = capture.timeOf(f.k);
        bool skip = f.k < firstK;
        for (const auto& span : quiet)
            skip = skip || (at >= span.first && at < span.second);
        if (skip) {
            lastK = -1;
            continue;
        }
        if (f.j >= 0 && at < disturbAt)
            outcome.leadBefore = echo.timeOf(f.j) - at;
        if (f.j >= 0 && at >= disturbEnd && std::isnan(outcome.leadAfter))
            outcome.leadAfter = echo.timeOf(f.j) - at;
        ++checked;
        if (f.j < 0) {
            ++silent;
            continue;
        }
        // How long before its echo (played at `at`: the room's path is 0) the reference frame
        // comes: it was played that much later.
        const double lead = echo.timeOf(f.j) - at;
        if (lead < margin - tolerance || lead > margin + tolerance)
            return fail("lead " + std::to_string(lead) + " frames at captured frame " + std::to_string(f.k));
        if (lastK >= 0 && fabs(lead - lastLead - drift * (f.k - lastK)) > 1.01)
            ++steps;
        lastLead = lead;
        lastK = f.k;
    }
    if (checked < 48000 * 5)
        return fail("only " + std::to_string(checked) + " frames checked");
    if (silent)
        return fail(std::to_string(silent) + " frames with a silent echo");
    if (steps)
        return fail(std::to_string(steps) + " steps of more than one frame");
    return outcome;
}

// Estimates in, offset out: the pairing waits for estimates that agree (reports settling after
// a stall), but not for ever.
TEST(EchoPairing, ThePairingIsSetFromEstimatesThatAgree)
{
    struct Case {
        const char* what;
        std::vector<double> estimates;  // zero-lead offsets, in frames
        bool paired;
        int64_t offset;  // when paired; -1: on one of the estimates
        int realignments;
    };
    std::vector<double> settling(4, 9000.0), alternating;
    settling.insert(settling.end(), 8, 2000.0);
    for (int i = 0; i < 40; ++i)
        alternating.push_back(i % 2 ? 1000.0 : 0.0);
    // A running pairing whose estimates all move away, with no arrivals to tell whether the
    // streams did: only a pairing beyond the echo ring's span is set anew from the reports.
    auto movedAway = [](double first, double then) {
        std::vector<double> e(CaptureRings::kAlignEstimates, first);
        e.insert(e.end(), CaptureRings::kRealignAfter + CaptureRings::kAlignEstimates, then);
        return e;
    };
    const int64_t margin = CaptureRings::kLeadMarginFrames;
    const Case cases[] = {
        {"too few", std::vector<double>(CaptureRings::kAlignEstimates - 1, 700.0), false, 0, 0},
        {"steady", std::vector<double>(CaptureRings::kAlignEstimates, 700.0), true, 700 + margin, 1},
        {"settling after a jump", settling, true, 2000 + margin, 1},
        {"never agreeing", alternating, true, -1, 1},
        {"first estimates 150 ms off", movedAway(7900, 700), true, 700 + margin, 2},
        {"reports swinging 20 ms away", movedAway(700, 1660), true, 700 + margin, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rings rings;
        for (double e : c.estimates)
            rings.observeEchoOffset(e);
        EXPECT_EQ(rings.m_Paired, c.paired);
        EXPECT_EQ(rings.realignments, c.realignments);
        const int64_t zeroLead = rings.m_EchoOffset - CaptureRings::kLeadMarginFrames;
        if (c.paired && c.offset >= 0) {
            EXPECT_EQ(rings.m_EchoOffset, c.offset);
        } else if (c.paired) {
            EXPECT_TRUE(zeroLead == 0 || zeroLead == 1000) << zeroLead;
        }
    }
}

// Two minutes of estimates, one per 100 ms as a running pairing takes them: a steady clock drift
// is slipped away, while report wander on a single clock (a step that stays, a slide that
// stops) moves nothing.
TEST(EchoPairing, OnlySteadyDriftIsSlipped)
{
    struct Case {
        const char* what;
        double ppm;        // the echo clock's drift
        double stepAt;     // s; the reports step by stepFrames here (and stay)
        double stepFrames;
        double slideFor;   // s over which the step spreads, 0: at once
        double againAfter; // s after which the same step comes once more, 0: never
        bool corrected;
    };
    const Case cases[] = {
        {"no drift", 0, 0, 0, 0, 0, false},
        {"+100 ppm", 100, 0, 0, 0, 0, true},
        {"-100 ppm", -100, 0, 0, 0, 0, true},
        {"+30 ppm", 30, 0, 0, 0, 0, true},
        {"a 2.5 ms step", 0, 12, 120, 0, 0, false},
        {"a -3 ms step", 0, 33, -150, 0, 0, false},
        {"a 3 ms slide over 8 s", 0, 6, 150, 8, 0, false},
        {"two steps the same way, 20 s apart", 0, 8, 110, 0, 20, false},
    };
    const int kPerSecond = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::mt19937 random(7);
        std::uniform_real_distribution<double> noise(-48, 48);
        Rings rings;
        const double base = 5000;
        double truth = base;
        for (int i = 0; i < 120 * kPerSecond; ++i) {
            const double t = static_cast<double>(i) / kPerSecond;
            truth = base + c.ppm * 1e-6 * 48000 * t;
            double wander = 0;
            if (c.stepFrames && t >= c.stepAt)
                wander = c.slideFor > 0 ? c.stepFrames * std::min(1.0, (t - c.stepAt) / c.slideFor) : c.stepFrames;
            if (c.againAfter > 0 && t >= c.stepAt + c.againAfter)
                wander += c.stepFrames;
            rings.observeEchoOffset(truth + wander + noise(random));
        }
        EXPECT_EQ(rings.realignments, 1);
        EXPECT_EQ(rings.driftCorrections > 0, c.corrected) << rings.driftCorrections;
        // Where the pairing is headed once the slips under way are done: near the truth when
        // drift was corrected (within a check's threshold and the noise), untouched otherwise.
        const double headed = static_cast<double>(rings.m_EchoOffset + rings.m_SlipRemaining - CaptureRings::kLeadMarginFrames);
        if (c.corrected)
            EXPECT_NEAR(headed, truth, CaptureRings::kDriftFrames + 48);
        else
            EXPECT_NEAR(headed, base, 48);
    }
}

TEST(EchoPairing, RandomArrivalsAndDisturbancesKeepTheLeadPositiveAndSteady)
{
    for (uint32_t seed = 1; seed <= 180; ++seed) {
        const Outcome o = runSequence(seed);
        ASSERT_EQ(o.failure, "") << "seed " << seed;
    }
}

// What a PipeWire graph's stall or dropped quantum moves is whole quanta, and the streams'
// arrivals keep to its cycle: the pairing moves by exactly that, not by the floors' jitter. Its
// first pairing is where the arrivals put it, whatever its delay reports say then.
TEST(EchoPairing, AMoveOnAGraphIsWholeQuanta)
{
    for (Disturbance disturbance : {Calm, UnequalStall, QuantumSkipped, QuantumSkippedReportsOff}) {
        for (uint32_t seed = 1; seed <= 20; ++seed) {
            SCOPED_TRACE(std::string(kNames[disturbance]) + ", seed " + std::to_string(seed));
            const Outcome o = runSequence(seed, disturbance);
            ASSERT_EQ(o.failure, "");
            EXPECT_NEAR(o.leadFirst, CaptureRings::kGraphLeadMarginFrames, 12);
            if (disturbance != Calm) {
                EXPECT_EQ(o.leadAfter, o.leadBefore);
            }
        }
    }
}

// Rings that hear a room: the echo stream is noise (what the sink played), and the capture
// holds its echo `path` frames later, until the capture skips frames without a word.
class RoomRings : public CaptureRings {
public:
    RoomRings()
    {
        m_EchoChannelCount = kChannels;
        resizeEchoRing(kChannels);
        m_EchoAssociation = 1;
        m_EchoActive = true;
    }
    int realignments = 0;
    const char* lastWhy = nullptr;

protected:
    void deliverToHost(const int16_t*, int32_t, const kivsoundbackend_captureParams*) override {}
    void pairingChanged(const char* why, int64_t slipFrames, double) override
    {
        if (!slipFrames) {
            ++realignments;
            lastWhy = why;
        }
    }
};

// Noise played, and a room that hears it `path` frames later at half the level (or nothing);
// the rings paired as exact reports would pair them. Each 480-frame fragment of the capture
// comes at `at`, the echo's fragment of the same time echoLag frames later (a monitor hands its
// frames over after they were played); skippedAt(at) frames of the capture are skipped by then
// without a word, and lateAt(at) (capture, echo) is how much later than its last frame each
// fragment arrives.
struct Room {
    static const int64_t kPath = 1500, kFragment = 480;
    std::vector<int16_t> played;
    explicit Room(unsigned seed) : played(48000 * 12)
    {
        std::mt19937 random(seed);
        std::normal_distribution<double> noise(0, 3000);
        for (int16_t& sample : played)
            sample = static_cast<int16_t>(noise(random));
    }
    template <typename Skipped, typename Late>
    void feed(RoomRings& rings, bool audible, double seconds, Skipped skippedAt, Late lateAt, int64_t* offsetAt5s,
              int64_t echoLag = 0)
    {
        for (int i = 0; i < CaptureRings::kAlignEstimates; ++i)
            rings.observeEchoOffset(static_cast<double>(-kPath));  // the zero-lead offset
        for (int64_t at = 0; at + kFragment <= static_cast<int64_t>(48000 * seconds); at += kFragment) {
            const std::pair<int64_t, int64_t> late = lateAt(at);
            const int64_t playedAt = at - echoLag;
            if (playedAt >= 0) {
                std::vector<int16_t> echo(static_cast<size_t>(kFragment * kChannels));
                for (int64_t f = 0; f < kFragment; ++f)
                    echo[static_cast<size_t>(f * kChannels)] = echo[static_cast<size_t>(f * kChannels + 1)] =
                        played[static_cast<size_t>(playedAt + f)];
                rings.storeEchoSamples(echo.data(), echo.size() * sizeof(int16_t));
                rings.echoArrived(at + kFragment + late.second);
            }
            std::vector<int16_t> captured(static_cast<size_t>(kFragment));
            for (int64_t f = 0; f < kFragment; ++f) {
                const int64_t heard = at + f - kPath + skippedAt(at);
                captured[static_cast<size_t>(f)] =
                    audible && heard >= 0 ? static_cast<int16_t>(played[static_cast<size_t>(heard)] / 2) : 0;
            }
            rings.storeNewSamples(captured.data(), captured.size() * 2);
            rings.captureArrived(at + kFragment + late.first);
            rings.deliverStoredSamples();
            if (at < 48000 * 5)
                *offsetAt5s = rings.m_EchoOffset;
        }
    }
};

// Also where the echo stream hands the reference over later than the guard a look leaves behind
// the newest capture: the look's window ends where the reference has come.
TEST(EchoPairing, AQuantumTheCaptureSkippedWithoutAWordIsFollowedWhereTheEchoShowsIt)
{
    Room room(9);
    struct Case {
        bool audible;
        int64_t echoLag;
    };
    for (const Case& c : {Case{true, 0}, Case{true, 3840}, Case{false, 0}}) {
        const bool audible = c.audible;
        SCOPED_TRACE(std::string(audible ? "the echo heard" : "a silent room") + ", the reference " +
                     std::to_string(c.echoLag) + " frames late");
        RoomRings rings;
        const int64_t skipped = 256;
        int64_t offsetBefore = 0;
        // From 5 s on the capture's frames are a quantum further on than their count says.
        room.feed(
            rings, audible, 11, [&](int64_t at) { return at >= 48000 * 5 ? skipped : 0; },
            [](int64_t) { return std::make_pair(int64_t{0}, int64_t{0}); }, &offsetBefore, c.echoLag);
        ASSERT_TRUE(rings.m_Paired);
        if (audible) {
            EXPECT_EQ(rings.m_EchoOffset - offsetBefore, skipped) << "the echo keeps its lead";
            EXPECT_EQ(rings.realignments, 2) << "paired, then moved once";
            EXPECT_STREQ(rings.lastWhy, "the echo moved");
        } else {
            EXPECT_EQ(rings.m_EchoOffset, offsetBefore) << "nothing tells of the skip";
            EXPECT_EQ(rings.realignments, 1);
        }
    }
}

// A graph that stood still and handed the capture over two quanta later for good than the echo,
// with no frame lost: the floors measure a move beyond the few ms the echo is searched around
// it, while the echo stays where the pairing has it. A room that hears it keeps the pairing; a
// silent one has only the floors to go by.
TEST(EchoPairing, AFloorsMoveTheEchoDoesNotBearOutIsLeftAloneBeyondTheSpanSearched)
{
    Room room(5);
    for (bool audible : {true, false}) {
        SCOPED_TRACE(audible ? "the echo heard" : "a silent room");
        RoomRings rings;
        const int64_t stood = 9600, apart = 512;
        int64_t offsetBefore = 0;
        room.feed(
            rings, audible, 8, [](int64_t) { return int64_t{0}; },
            [&](int64_t at) {
                return at >= 48000 * 5 ? std::make_pair(stood + apart, stood) : std::make_pair(int64_t{0}, int64_t{0});
            },
            &offsetBefore);
        ASSERT_TRUE(rings.m_Paired);
        if (audible) {
            EXPECT_EQ(rings.m_EchoOffset, offsetBefore) << "the echo stayed";
            EXPECT_EQ(rings.realignments, 1);
        } else {
            EXPECT_EQ(llabs(rings.m_EchoOffset - offsetBefore), apart) << "the floors' move";
            EXPECT_EQ(rings.realignments, 2);
        }
    }
}

}  // namespace

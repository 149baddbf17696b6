#ifndef PA_CAPTURE_RINGS_H
#define PA_CAPTURE_RINGS_H

#include <stddef.h>
#include <string.h>
#include <stdint.h>

#include <algorithm>

#include "../echo_locator.h"
#include "../graph_grain.h"
#include "../kivsoundbackend.h"

// The two rings of a capture device: the captured mono samples and the echo frames of the
// associated sink's monitor, and the pairing that ties them together. Pure bookkeeping, no
// library calls, so that it can be checked on its own. Callers hold the main-loop lock.
//
// Pairing. Both streams are counted in frames since they began (m_CaptureIndex, m_EchoIndex,
// holes and cut-off fragments included), so each ring holds a contiguous span of its own
// stream's timeline. Once paired, capture frame c goes to the host with echo frame
// c + m_EchoOffset, and nothing but a realignment or a single-frame drift slip changes that
// offset: every captured frame gets exactly one echo frame. Whatever one side loses, the other
// loses the same span: captured frames that go (ring full, trim) take their echo frames along
// because the offset follows the oldest captured frame; echo frames pushed out of a full echo
// ring take their captured frames along through m_CaptureSkipUntil. Echo frames that have not
// arrived when their captured frames go out are silence, and are skipped when they come late.
class CaptureRings {
public:
    // 100 ms of mono samples at 48 kHz.
    static const int32_t kRingSamples = 4800;
    static const int32_t kRingBytes = kRingSamples * 2;
    // The newest 10 ms always stay behind, so that the host never sees the tail of a block
    // whose echo has not arrived yet.
    static const int32_t kReserve = 480;
    // Deliveries without echo data after which deliveries no longer wait for echo frames.
    static const int32_t kMaxCapturesWithoutEcho = 10;
    static const int32_t kTrimWindow = 400;
    static const int32_t kTrimStart = 200;
    static const int32_t kNoMinimum = 1000000;

    // A reference frame goes to the host beside audio captured this long (10 ms) before the
    // frame was played, so it comes at least that much before its echo (the room's path adds
    // to it). A canceller cannot use a reference that comes after its echo, and the servers'
    // delay reports are only good to a few ms: PipeWire's leave out the devices and move in
    // steps of its 256-frame (5.33 ms) quantum. The margin keeps that error on the safe side;
    // a canceller's filter is 100-200 ms long, so 10 ms of lead cost it little.
    static const int32_t kLeadMarginFrames = 480;
    // On a graph server (PipeWire) the pairing also misses whole quanta that neither the
    // reports nor the hand-overs show: under load, a stream's audio sat a quantum away from
    // where both put it at a start, and a stall moved it by one more quantum than the floors
    // measured (the rig's lead went to -14.5 ms and -0.6 ms with 10 ms of margin). 20 ms keep
    // two such quanta and the reports' own few ms on the safe side. Not used everywhere: each
    // 10 ms of lead costs speex about 0.8 dB, for nothing where the reports are good to 0.5 ms.
    static const int32_t kGraphLeadMarginFrames = 960;
    // Delay estimates taken before the first pairing (and after a discontinuity), taken as
    // fast as timing updates come.
    static const int32_t kAlignEstimates = 8;
    static const int32_t kSettleRounds = 4;
    // A running pairing takes an estimate per 100 ms of capture, from fresh timing updates.
    static const int32_t kEstimateSpacingFrames = 4800;
    // Estimates this far (8 ms, beyond a PipeWire quantum's step) from the offset in use for
    // a second (ten in a row), with the arrival floors showing a move of half that at least:
    // the streams moved against each other (a stall that one of them skipped, data lost
    // without a callback telling of it). Realign. Less than a second would catch the reports
    // still settling after a stall, and realign twice.
    static const int32_t kRealignFrames = 384;
    static const int32_t kRealignAfter = 10;
    // While the floors cannot tell (a pairing's first seconds, arrivals late on a busy
    // machine), the reports alone realign only a pairing beyond what the echo ring holds
    // (100 ms: the first estimates taken while the echo's sink woke from suspend). Less is
    // just when PipeWire's swing by tens of ms: every realignment on them alone came out
    // wrong (10-26 ms), and as each starts the floors over, none could veto the next.
    static const int32_t kUnconfirmedRealignFrames = kRingSamples;
    // A drift check looks at 48 estimates (about 5 s): the reports wander by a few ms from one
    // update to the next (the servers deliver in blocks, and where an update falls in a block
    // shows in the delay), their mean over seconds does little. Beyond 2 ms it may be clock
    // drift (two cards 100 ppm apart drift 2 ms in 20 s), but the mean also steps by 2-3 ms
    // now and then on a single clock and stays there (a server's buffering settling anew)
    // while the streams stay where they were. Drift never stops, a step does: the checks of
    // the last minute (kDriftHistory) must show the offset moving the same way in each third
    // of them, at least kDriftChecks (30 s) of them, before single frames are slipped: 100 ppm
    // is then corrected 3.5 ms off, and by 2 ms steps from there on.
    static const int32_t kCheckEstimates = 48;
    static const int32_t kDriftFrames = 96;
    static const int32_t kDriftHistory = 12;
    static const int32_t kDriftChecks = 7;
    // One slip per 25 ms of capture at most: up to 800 ppm of drift, each slip a single
    // frame a canceller hardly notices.
    static const int32_t kSlipSpacingFrames = 1200;

    // Stalls. While a server runs, each stream's frames come as fast as they are recorded, so
    // the clock time at which a fragment arrives, less the stream's frame count, has a floor
    // that stays put: delivery is only ever late, never early. A stalled PipeWire graph skips
    // the time it stood still on both streams, but by different amounts (whole 256-frame
    // quanta, 2-7 of them apart in the runs seen), and that floor jumps by what each skipped:
    // the difference is exactly how far the pairing must move. The delay reports are no help
    // there: after a stall they swing by up to 200 ms and take 5-10 s to settle. A floor
    // 30 ms up for 500 ms of arrivals is a jump; a host that reads late for a while (the DSP
    // lock held, a busy machine) drains the server's backlog at once after, and comes back to
    // the floor within that time (250 ms was seen to be too short on a loaded machine, where
    // the streams' thread itself can wait that long for a core). The 500 ms also cover all the
    // phases of a 30 ms fragment against a quantum, so the new floor is right to a fraction of
    // a ms.
    static const int64_t kStallJumpFrames = 1440;
    static const int64_t kStallConfirmFrames = 24000;
    // A floor is the lowest arrival of the last one to two seconds, so that clock drift
    // between the host's clock and a stream's does not leave it behind.
    static const int64_t kFloorSpanFrames = 48000;
    // Jumps of both streams that differ by less than this (1 ms, within the floors' own
    // error) leave the pairing where it is.
    static const int64_t kStallNoiseFrames = 48;
    // After a stall, or a move the floors measured, the delay reports are not used for 10 s of
    // capture (see above).
    static const int64_t kStallSettleFrames = 480000;
    // A move of the floors against each other by 2 ms or more that comes within 2 s of
    // estimates (20) and holds for 0.5 s (within 0.5 ms): frames a stream skipped with no
    // word of it, too few for a stall (PipeWire drops a 256-frame quantum of the capture
    // when the playback feeding the echo sink runs dry). Drift creeps far slower, and is left
    // to the drift checks. A stream whose latency grows by a quantum moves its floor just as
    // much while its frames keep their place (PipeWire does that too); its delay reports take
    // the latency in, so only a move that the reports' estimates make as well, by half of it
    // at least, between the oldest and the newest of the last 4 s (kReportHistory), is one.
    // Under load PipeWire also hands a stream's data over a graph cycle late for good, which
    // moves its floor and its reports' estimates alike while the audio keeps its place: only
    // the audio could tell that from a quantum dropped. So a step is followed only within
    // 5 s of an underflow of a stream of ours on the echo's sink, the one cause of a dropped
    // quantum seen; where another program feeds that sink and runs dry, the step goes
    // unfollowed and the reference comes that quantum earlier, never later than its echo.
    static const int64_t kFloorStepFrames = 96;
    static const int32_t kFloorHistory = 20;
    static const int32_t kReportHistory = 40;
    static const int32_t kFloorSteadyChecks = 5;
    static const int64_t kFloorSteadyFrames = 24;
    static const int64_t kUnderflowFollowFrames = 240000;
    // A stream late for more than 10 ms of its arrivals: a stall, most likely (one stream may
    // skip too little of it to show), whose new pairing is not known yet. Its echo goes out as
    // silence meanwhile: a canceller learns nothing from silence, but a reference a few tens
    // of ms off teaches it a wrong path that takes it seconds to forget. A host that was late
    // drains the backlog in one go, its arrivals come back to back, so it loses no reference.
    static const int64_t kStallSuspectFrames = 480;
    // A move the floors measured is taken to whole graph cycles where both streams' arrivals
    // keep to them (see GraphGrain).
    static constexpr int64_t kGraphQuantumFrames = GraphGrain::kQuantumFrames;
    // What each stream recorded lately (2.7 s), to find the echo in: the watch keeps the lead of
    // the captured echo behind the pairing, and every move of the pairing is set to the frame
    // where that lead holds, by up to kPlaceFrames of captured audio from the last few
    // (kLeastPlaceFrames at least), within kPlaceSpanFrames of where the floors or the reports
    // put it (8 ms: a quantum they got wrong, and their own few ms).
    static const unsigned kHistoryFrames = 1u << 17;
    static const int64_t kPlaceFrames = 12000;
    static const int64_t kLeastPlaceFrames = 7200;
    static const int64_t kPlaceSpanFrames = 384;
    // A graph server's first pairing of two streams. PipeWire's delay reports leave out the
    // devices (a source's latency reads 0): they measure only the hand-over, where the arrival
    // floors measure it better. Right after a start they were seen up to 5 ms off at the moment
    // of pairing (five starts spread over 2-8 ms), and swinging by up to 7 ms for seconds before
    // they settled on the floors' value (within 0.3 ms) 15-20 s on; the floors' difference, once
    // both streams had come for half a second, placed five starts within 0.2 ms of one another,
    // the echo's first frame coming 0.3 s later than from the reports. So the first pairing waits
    // for kFloorPairingFrames of both streams' arrivals (all the phases of a fragment against
    // a quantum: see kStallConfirmFrames), and for no more than kFloorPairingWaitFrames of
    // capture: arrivals that keep coming late leave it to the reports. Not on PulseAudio, whose
    // reports count the devices and are good to 0.5 ms.
    static const int64_t kFloorPairingFrames = kStallConfirmFrames;
    static const int64_t kFloorPairingWaitFrames = 48000;

    CaptureRings();
    virtual ~CaptureRings();

    // Appends len bytes of recorded samples (a null data pointer: a hole, stored as silence);
    // of a fragment larger than the ring only its newest samples stay, like any overflow.
    void storeNewSamples(const void* data, size_t len);
    // Hands everything but the reserve to deliverToHost, with its echo once paired, paced by
    // the echo frames that have arrived.
    void deliverStoredSamples();
    // Hands the oldest count samples (at most those held) to deliverToHost, with their echo
    // once paired; returns how many went (fewer where no copy could be made across the ring's
    // end).
    int32_t deliverFrames(int32_t count);
    // Capture trim window: samples that stayed through a whole window above the reserve go.
    void trackRingFill();

    // The echo ring (pa_echo.cpp): sized for 100 ms of frames of the given channel count, and
    // fed with what the echo stream recorded (a null data pointer: a hole, stored as silence).
    void resizeEchoRing(int32_t channels);
    void storeEchoSamples(const void* data, size_t len);
    // Echo frames the stream recorded while capture did not run: counted, not kept.
    void skipEchoFrames(size_t len);

    // Whether the server runs a graph (PipeWire): the lead the pairing keeps (kLeadMarginFrames,
    // or kGraphLeadMarginFrames), and how the streams are first paired (see kFloorPairingFrames).
    // Takes effect with the next estimates that set the pairing.
    void setGraphServer(bool graph)
    {
        m_LeadMarginFrames = graph ? kGraphLeadMarginFrames : kLeadMarginFrames;
        m_PairOnFloors = graph;
    }

    // One estimate of the echo offset at which the lead would be zero, from the servers' delay
    // reports (see observeEchoDelays in pa_capture.cpp); sets and keeps the pairing.
    void observeEchoOffset(double zeroLeadOffset);
    // Captured frames between two estimates: none while the pairing is still to be set.
    int32_t estimateSpacing() const { return m_Paired && !m_RealignReason ? kEstimateSpacingFrames : 0; }
    // A discontinuity the plug-in saw (an overflow, a start): the next estimates set the
    // offset anew. The current pairing goes on meanwhile.
    void requestRealignment(const char* why);
    // No pairing until new estimates come (a new echo stream, or none).
    void resetPairing();
    // A read callback has just taken each stream's data up to its frame count, at nowFrames
    // on a monotonic clock counted in frames.
    void captureArrived(int64_t nowFrames) { noteArrival(&m_CaptureArrivals, &m_EchoArrivals, nowFrames, nowFrames - m_CaptureIndex); }
    void echoArrived(int64_t nowFrames) { noteArrival(&m_EchoArrivals, &m_CaptureArrivals, nowFrames, nowFrames - m_EchoIndex); }
    // A playback stream of ours on the echo's sink ran dry, at nowFrames (see kFloorStepFrames).
    void echoFeedUnderflowed(int64_t nowFrames) { m_EchoFeedUnderflowAt = nowFrames; }
    // The capture stream was corked: its frame count says nothing about the time in between.
    void restartCaptureArrivals()
    {
        m_CaptureArrivals.forget();
        forgetFloorBaseline();
    }

    void dropRingFrames(int32_t count);
    // The echo record for the next `wanted` captured frames: exactly that many frames, from
    // the ring where they have arrived, silence where not. False (a null record) while
    // unpaired. The record points into the ring or into m_EchoScratch; nothing to release.
    bool getEchoSamples(int32_t wanted, kivsoundbackend_captureParams* echo, bool* needsRelease);
    void dropEchoFrames(int32_t count);

    bool m_EchoActive;
    bool m_EchoPacingOff;
    int32_t m_CapturesWithoutEcho;
    int32_t m_EchoAssociation;
    uint8_t* m_EchoBuffer;
    int32_t m_EchoBufferSize;
    int32_t m_EchoFrames;
    int32_t m_EchoReadPos;
    int32_t m_EchoChannelCount;
    int16_t m_Ring[kRingSamples];
    int32_t m_RingFrames;
    int32_t m_RingReadPos;
    int32_t m_RingTrimCount;
    int32_t m_RingMinFill;

    // Frames taken from each stream so far; the rings end there.
    int64_t m_CaptureIndex;
    int64_t m_EchoIndex;
    bool m_Paired;
    // Valid while m_Paired.
    int64_t m_EchoOffset;
    // Captured frames below this index go unheard: their echo frames were pushed out.
    int64_t m_CaptureSkipUntil;
    // Frames still to slip (sign: the direction the offset moves), and the capture since the
    // last slip.
    int64_t m_SlipRemaining;
    int64_t m_FramesSinceSlip;
    // Set by requestRealignment until new estimates have set the offset.
    const char* m_RealignReason;
    // The estimates since the last check, offsets including the lead margin.
    int64_t m_Estimates[kCheckEstimates];
    int32_t m_EstimateCount;
    // The central estimates of the last checks since the pairing was set, oldest first; drift
    // slips do not clear them (they are absolute offsets, the trend goes on).
    int64_t m_CheckCentrals[kDriftHistory];
    int32_t m_CheckCount;
    // Estimates in a row far from the offset in use; while setting the pairing, the rounds of
    // estimates that disagreed.
    int32_t m_FarEstimates;
    // As big as the echo ring: echo blocks that wrap, slip or lack frames are built here.
    uint8_t* m_EchoScratch;
    MonoHistory m_CaptureHistory;
    MonoHistory m_EchoHistory;
    EchoWatch m_Watch;

    // The floor of one stream's arrivals (see kStallJumpFrames); values are clock less frame
    // count, in frames.
    struct Arrivals {
        bool known = false;
        // The lowest arrivals of the span before the current one and of the current one,
        // which began at spanStart.
        int64_t previousLow = 0, currentLow = 0, spanStart = 0;
        // Arrivals above the floor by a jump's size since highSince (-1: none), lowest highLow.
        int64_t highSince = -1, highLow = 0;
        int64_t lastAt = 0;
        // Whether the arrivals come on the graph's cycles; kept when the floor starts over.
        GraphGrain grain;
        bool arrived = false;
        // An arrival at `now`: lastAt and the grain.
        void noteArrivalAt(int64_t now)
        {
            const int64_t interval = now - lastAt;
            const bool first = !arrived;
            arrived = true;
            lastAt = now;
            if (!first)
                grain.noteInterval(interval);
        }
        // When the floor began from a single arrival (it holds the lowest of a whole span once
        // a span has passed since).
        int64_t knownSince = 0;
        int64_t floor() const { return std::min(previousLow, currentLow); }
        // Two spans: the first may hold a stream's opening burst (what the server had buffered
        // comes at once, below the floor the stream keeps from then on).
        // How long its arrivals have been a jump's size above the floor (0: they are not).
        int64_t lateFor() const { return known && highSince >= 0 ? lastAt - highSince : 0; }
        bool settled() const { return known && highSince < 0 && lastAt - knownSince >= 2 * kFloorSpanFrames; }
        // Whether the floor holds the lowest of `span` frames' arrivals, none of them late since.
        bool steadyFor(int64_t span) const { return known && highSince < 0 && lastAt - knownSince >= span; }
        void forget()
        {
            known = false;
            highSince = -1;
        }
        void restartAt(int64_t value, int64_t now)
        {
            if (!known)
                knownSince = now;
            known = true;
            previousLow = currentLow = value;
            spanStart = now;
            highSince = -1;
        }
    };
    Arrivals m_CaptureArrivals;
    Arrivals m_EchoArrivals;
    // What the floors said when they first settled under the pairing in use: the offset headed
    // for then, and the capture floor less the echo floor. A stream that loses or skips frames
    // (a stall, data dropped without a word) moves its floor by as much, so the floors tell
    // where the pairing should be now to within a fraction of a ms, where the delay reports
    // swing by many ms for seconds (PipeWire's after a start or an underflow of the playback
    // that feeds the echo sink). They cannot place the pairing, only tell how far the streams
    // moved since: the reports set it; a move the reports see, the floors confirm and measure
    // (see observeEchoOffset). Kept across
    // stalls (the floors carry the stall's move), set anew with the pairing or when a floor
    // starts over.
    struct FloorBaseline {
        bool set = false;
        int64_t offset = 0;
        int64_t floorDifference = 0;
    };
    FloorBaseline m_FloorBaseline;
    // How far the floors put the pairing from where it is headed, at each of the last
    // estimates while they could tell, oldest first (see followFloors).
    int64_t m_FloorMoves[kFloorHistory];
    int32_t m_FloorMoveCount;
    // The reports' estimates over the same stretch and longer, oldest first.
    int64_t m_ReportHistory[kReportHistory];
    int32_t m_ReportCount;
    // Estimates from the delay reports are not used before the capture reaches this frame.
    int64_t m_ReportsUsableFrom;
    // When a playback stream on the echo's sink last ran dry; long before the start if never.
    int64_t m_EchoFeedUnderflowAt;

protected:
    // One delivery: count captured samples and the echo record (null when there is none).
    virtual void deliverToHost(const int16_t* samples, int32_t count, const kivsoundbackend_captureParams* echo) = 0;
    // The pairing was set or changed: why, the frames a drift correction will slip (0 for a
    // realignment), and the lead in ms the pairing gives once that is done.
    virtual void pairingChanged(const char* why, int64_t slipFrames, double leadMs);
    // Memory for the copy of a captured block that wraps around the ring's end; may return null.
    virtual void* allocateCopy(size_t bytes);

private:
    // Appends the frames of data (zeros for a null pointer) to a ring of ringBytes that holds
    // `frames` frames from `readPos` on; data is whole frames and at most a ring's worth. Room
    // is made first by dropOldest(frame count), which moves those two.
    template <typename DropOldest>
    static void appendFrames(uint8_t* ring, size_t ringBytes, size_t frameBytes, const int32_t& readPos,
                             const int32_t& frames, const void* data, size_t len, DropOldest dropOldest)
    {
        if (len == 0)
            return;
        const size_t freeBytes = ringBytes - frameBytes * static_cast<size_t>(frames);
        if (len > freeBytes)
            dropOldest(static_cast<int32_t>((len - freeBytes) / frameBytes));
        size_t w = (static_cast<size_t>(readPos) + static_cast<size_t>(frames)) * frameBytes;
        if (w >= ringBytes)
            w -= ringBytes;
        const size_t first = std::min(len, ringBytes - w);
        if (data) {
            memcpy(ring + w, data, first);
            memcpy(ring, static_cast<const uint8_t*>(data) + first, len - first);
        } else {
            memset(ring + w, 0, first);
            memset(ring, 0, len - first);
        }
    }

    int32_t echoCapacityFrames() const;
    int64_t echoOldest() const { return m_EchoIndex - m_EchoFrames; }
    // The echo frame paired with the oldest captured frame held.
    int64_t echoCursor() const { return m_CaptureIndex - m_RingFrames + m_EchoOffset; }
    // Drops what the pairing has given up on: captured frames whose echo was pushed out, and
    // echo frames older than the cursor (their captured frames went already).
    void dropUnpaired();
    // Echo frames [from, from + n) to dst: from the ring where held, silence elsewhere.
    void copyEchoSpan(uint8_t* dst, int64_t from, int32_t n) const;
    // A drift slip before a delivery of count frames with `available` echo frames at hand, if
    // one is due: forward skips an echo frame, backward repeats one.
    void slipIfDue(int32_t count);
    // The mean of the estimates within 4 ms of their median: a few far ones (an update caught
    // mid-stall) do not pull it, and unlike the median it does not jump between the two
    // values of a delay that alternates by a quantum.
    int64_t centralEstimate();
    // Whether the checks held show a steady move in the direction of `error`, by enough in
    // each third of them to tell it from a single step.
    bool checksShowDrift(int64_t error) const;
    void clearChecks() { m_CheckCount = 0; }
    // See kStallSuspectFrames.
    bool stallSuspected() const
    {
        return m_CaptureArrivals.lateFor() > kStallSuspectFrames || m_EchoArrivals.lateFor() > kStallSuspectFrames;
    }
    // One arrival of `own` at `now` (value: now less the stream's frame count); a confirmed
    // jump takes the other stream's along and moves the pairing.
    void noteArrival(Arrivals* own, Arrivals* other, int64_t now, int64_t value);
    // Both streams' floors jumped (one of them possibly by nothing): moves the pairing by the
    // difference and keeps the delay reports out until they settle.
    void stallSeen(int64_t captureJump, int64_t echoJump);
    // A move the floors measured, on the graph's grain where both streams keep to it (see
    // kGraphQuantumFrames).
    int64_t onGraphGrain(int64_t move) const;
    // Where the pairing is headed: slips under way are a move already known.
    int64_t headedOffset() const { return m_EchoOffset + m_SlipRemaining; }
    // How far the floors put the pairing from where it is headed (see m_FloorBaseline); false
    // while they cannot tell.
    bool floorsMove(int64_t* move);
    // A floor started over, or the pairing was set anew: the baseline and its history go.
    void forgetFloorBaseline()
    {
        m_FloorBaseline.set = false;
        m_FloorMoveCount = 0;
        m_ReportCount = 0;
    }
    // The reports' estimates and checks, and the floors' history, measured the streams as
    // they were before a stall or a move: they start again.
    void forgetEstimates()
    {
        m_FloorMoveCount = 0;
        m_ReportCount = 0;
        m_EstimateCount = 0;
        m_FarEstimates = 0;
        clearChecks();
    }
    // The first pairing on a graph server: the zero-lead offset by the arrival floors, once
    // they tell (see kFloorPairingFrames). False while the pairing should wait for them.
    bool floorsPairing(int64_t* zeroLeadOffset);
    // Sets the pairing anew at `offset` (where the echo places it, if it can), for `why`.
    void setPairing(int64_t offset, const char* why);
    // Moves the pairing by `move` frames, a move the floors measured (so on the graph's grain
    // where the streams keep to it), for `why`, and tells of it; where the echo tells, by what
    // keeps its lead instead, and not at all where the audio kept its place.
    void movePairing(int64_t move, const char* why);
    // The same by exactly `move` frames.
    void shiftPairing(int64_t move, const char* why);
    // Where a pairing set anew near `offset` keeps the echo's lead, by the latest captured audio
    // (see kPlaceFrames); false where the echo cannot tell.
    bool placeByEcho(int64_t offset, int64_t* placed) const;
    // Once per delivery: a move of the echo that nothing else showed (see EchoWatch).
    void watchEcho();
    // At each estimate of a running pairing: moves the pairing where the floors and the
    // reports show a stream skipped frames (see kFloorStepFrames).
    void followFloors(int64_t estimate);
    // The mean of `count` estimates of the report history from `from` on.
    int64_t reportMean(int32_t from, int32_t count) const;
    // Whether the floors bear out a move of the reports' estimates by `error` from where the
    // pairing is headed: by at least half of it, the same way. True while they cannot tell.
    bool floorsConfirm(int64_t error);

    // Set by a backward slip: the next echo block repeats its first frame.
    bool m_RepeatFirstEcho;
    // Added to every estimate: the lead of a pairing set from them.
    int32_t m_LeadMarginFrames = kLeadMarginFrames;
    bool m_PairOnFloors = false;
    // The capture frame up to which a first pairing waits for the floors; -1 while it does not.
    int64_t m_FloorPairingUntil = -1;
};

#endif

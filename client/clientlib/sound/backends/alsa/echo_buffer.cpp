#include "echo_buffer.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "../kiv_assert.h"
#include "alsa_messages.h"

namespace {

// PCM buffers the ring holds. The reference a capture block needs lies behind the newest
// stored frame by the playback's queue (up to a buffer), the capture's queue and block (up to
// a buffer each) and a burst (a pulse PCM releases 1024 frames at once); eight leave room for
// a capture thread that was held up for a few buffers without an overrun.
const unsigned kRingBuffers = 8;

// Drift between the two clocks is taken out one frame at a time, no more often than once per
// kSlipSpacingSeconds of capture: up to 10 slips a second, twice the drift of real cards
// (100 ppm is about 5 frames a second at 48 kHz), each too small for a canceller to notice.
constexpr double kSlipSpacingSeconds = 0.1;
// Drift is a straight line through one-second means of what the clocks ask for, fitted over
// about kTrendSeconds (long, as drift holds for minutes and a longer line is a surer one), from
// kFitFromSeconds after an alignment (the start's bursts). Pulse PCMs on both servers move both
// their reports and their pace by up to a millisecond over the first 10-20 s of a stream, a
// curve that flattens out while the audio keeps time, and over its first seconds such a curve
// looks like a line; real drift goes on. So a line is taken from the first seconds only when
// it lies within kExactLineSeconds (a card's clock, as exact as its reports), as soon as it
// spans kExactSlopeSeconds; any other line is fitted afresh from kCurvedFitFromSeconds, needs
// kSlopeSeconds, and must hold its slope: a line over the last few seconds only
// (kRecentSeconds) has to agree with it within kCurveShare of the slope and its own error.
// The pairing follows the slope from where it is (a drift found late is stopped, not caught
// up on: the canceller sees one slow slide rather than a slide and a slide back), so equal
// clocks never move it.
constexpr double kTrendSeconds = 60.0;
constexpr double kFitFromSeconds = 1.0;
constexpr double kCurvedFitFromSeconds = 10.0;
constexpr double kSlopeSeconds = 6.0;
constexpr double kExactLineSeconds = 10e-6;
constexpr double kExactSlopeSeconds = 3.0;
// A card's clocks tell their rates sooner: their raw stamps lie on a line within the rounding
// of the delay to whole frames (6 us rms), and a second of them gives the line's slope within
// a few ppm. Drift found so is followed from a second after the start rather than some five
// seconds in, when the lead would have slid by half a millisecond at 100 ppm: a canceller
// learns a path that moved under it and then held, and lost 2-3 dB in its worst windows
// over the next 15 s for it. A pulse PCM's stamps scatter by a millisecond and more.
constexpr double kExactRateSeconds = 1.0;
constexpr double kExactRateScatterSeconds = 15e-6;
constexpr double kRecentSeconds = 4.0;
constexpr double kCurveShare = 0.25;
// Some PCMs' delay reports move by several milliseconds over seconds while the audio keeps time
// (pulse PCMs on PipeWire: ramps of ~200 ppm and steps for 10-30 s), and a canceller loses far
// more to a pairing that chases them than to a lead a few ms off. The streams' pace does not
// wander so, but scatters more: so the reports' line is drift only where it is straight
// (within kLineSeconds), steeper than the least drift worth following, below the drift real
// clocks have (kMaxDrift, a few hundred ppm at worst), and, unless it is exact (within
// kExactLineSeconds: a card's), the pace agrees with it within three of the pace line's standard
// errors and kAgreeDrift. Otherwise there is no drift. The least
// drift followed is kShortLineDrift for a line of kSlopeSeconds and falls as the line gets
// longer, to kMinDrift (a few ms over a long call; below, equal clocks and a line's error are
// alike).
// A line that is not exact is taken for drift only once it has held for kPersistBins seconds
// (DriftFit): the mean of each of their kPersistSegments segments must lie on from the one
// before by at least kSegmentShare of an even share of the whole move. Pulse PCMs' reports on
// one clock, on PulseAudio, move together with the pace like 20-60 ppm of drift for 10-20 s
// and then stop or turn back; followed, each such stretch left the pairing a few tenths of a
// ms off for good (one or two slips were enough to cost speex a dB, forty five dB), and the
// segments of a shorter span than 36 s could all still lie on such a stretch. Real drift goes
// on, and is followed that much later (the segments fill from the fit's fresh start 10 s after
// the alignment), from where it has carried the lead by then (4.5 ms at 100 ppm, within the
// margin); drift slower than ~10 ppm is lost in the segments' scatter.
constexpr double kSegmentShare = 0.5;
constexpr double kMinDrift = 5e-6;
constexpr double kShortLineDrift = 30e-6;
constexpr double kMaxDrift = 300e-6;
constexpr double kLineSeconds = 0.0003;
constexpr double kAgreeDrift = 10e-6;
constexpr double kWanderSeconds = 0.002;
// After a discontinuity the offset the clocks ask for must hold within kSettleToleranceSeconds
// of where a stretch began for a while of capture before the pairing is set from it. Seen on
// pulse PCMs: after a restart on PulseAudio the reports hold within 0.3 ms at once; after a
// 200 ms stall of PipeWire's pulse server both streams' reports start 80-170 ms off and creep
// (several ms a second) or jump for 3-8 s, while the audio itself moved by a fraction of a
// quantum (0-11 ms). A pairing set before they hold lands tens of ms wrong and is set again
// at every jump. Where the old pairing goes on meanwhile the wait costs nothing, and the
// stretch is long (kSettleSeconds, so a slow creep shows); where the pairing was dropped the
// wait is silence for the canceller, and kSettleLostSeconds keeps it short.
// kSettleMaxSeconds bounds the wait for reports that never hold (the pairing is then set
// from what they say).
constexpr double kSettleSeconds = 1.0;
constexpr double kSettleLostSeconds = 0.25;
constexpr double kSettleToleranceSeconds = 0.0005;
constexpr double kSettleMaxSeconds = 6.0;
// Where the pairing was dropped the canceller gets silence while it waits: a loaded machine's
// stamps may not hold within the tolerance for long, and a second of silence is the most
// worth waiting for a better pairing.
constexpr double kSettleLostMaxSeconds = 1.0;
// The floors across a jump: before it, from spans of the second or so before the jump was seen
// that ended kFloorJumpGuardSeconds before it (later ones may hold the stall's first hand-overs,
// seen before its reports jumped) and began after those of the last move the floors measured
// (the reports often jump again a second or two after a stall), covering
// kFloorBeforeLeastSeconds at least; after it, from spans begun kFloorAfterGuardSeconds later
// (the backlog the stall left), covering kFloorAfterSeconds: over 20 capture blocks, all the
// phases of a block against a quantum many times over.
constexpr double kFloorBeforeSeconds = 1.25;
constexpr double kFloorJumpGuardSeconds = 0.1;
constexpr double kFloorBeforeLeastSeconds = 0.3;
constexpr double kFloorAfterGuardSeconds = 0.1;
constexpr double kFloorAfterSeconds = 0.3;
// Where a stream's hand-overs stood still within kFloorStallSeconds before the jump was seen,
// both streams stalled, and the reference is silence until the floors have measured the move:
// a canceller learns nothing from silence and keeps the path it had, while the pairing from
// before, a few quanta off (21 ms seen), taught it a wrong one that took it 5 s to unlearn
// (speex 0-15 dB). kFloorSilentMaxSeconds bounds that silence where the floors never hold.
constexpr double kFloorStallSeconds = 0.5;
constexpr double kFloorSilentMaxSeconds = 1.5;
// The echo across a discontinuity: before it (where the watch knows no lead yet), where the
// captured echo lay behind the pairing, from a window of capture that ended kLocateGuardSeconds
// before the discontinuity was seen (a stall shows in the stamps a few blocks after the first
// audio it moved; an underrun plays silence for a while before it is reported); after it, from
// up to a window of capture begun kLocateAfterSeconds after it and holding only the echo of
// frames played since (kLeastLocateSeconds at least), within kLocateSpanSeconds of where the
// clocks put the new pairing (pulse PCMs' reports after a restart creep by 2-3 ms over its
// first second; a voice's pitch period, whose repeats are the nearest look-alikes, is 2.5-10
// ms). A match that scores about what it did before (see EchoWatch::place) sets the pairing;
// otherwise the clocks alone do: a room too quiet or too noisy to tell, or someone speaking
// over the echo.
constexpr double kLocateGuardSeconds = 0.35;
constexpr double kLocateAfterSeconds = 0.1;
constexpr double kLeastLocateSeconds = 0.15;
constexpr double kLocateSpanSeconds = 0.004;
// Where the echo is not within that span, it is looked for within kLocateFarSpanSeconds, and
// must stand out there as much: a loaded machine that underruns the playback of pulse PCMs on
// PipeWire again and again leaves their reports 13-18 ms off where the streams resume, and
// pairings set from them led the echo by -3 to -8 ms (the canceller's path lost) after seconds
// of silence spent waiting for an echo that lay beyond the span. A voice whose pitch repeats
// score near the echo within the wider span is left to the clocks, as before.
constexpr double kLocateFarSpanSeconds = 0.05;
// Speech pauses for a few tenths of a second: before the discontinuity up to kLocateTries
// windows are tried, each earlier than the last; after it the pairing waits for an echo, looking
// again every kLocateAgainSeconds, until kEchoWaitSeconds after the discontinuity (a far end
// that stays silent has no echo to cancel, and the clocks alone set the pairing then).
const int kLocateTries = 3;
constexpr double kLocateAgainSeconds = 0.1;
constexpr double kEchoWaitSeconds = 1.5;

} // namespace

EchoBuffer::EchoBuffer(unsigned playbackBufferSize, uint32_t frameBytes, unsigned sampleRate)
    : m_Buffer(nullptr),
      m_BufferSize(kRingBuffers * playbackBufferSize),
      m_FrameBytes(frameBytes),
      m_PlaybackBufferSize(playbackBufferSize),
      m_SampleRate(sampleRate),
      m_Written(0),
      m_ValidFrom(0),
      m_PlaybackWritePos(0),
      m_PlaybackClock(sampleRate),
      m_Played(historyFrames(sampleRate))
{
    m_Buffer = static_cast<uint8_t*>(malloc(static_cast<size_t>(m_BufferSize) * m_FrameBytes));
    KIV_ASSERT(m_Buffer);
}

EchoBuffer::~EchoBuffer()
{
    free(m_Buffer);
}

unsigned EchoBuffer::historyFrames(double rate)
{
    unsigned frames = 1;
    while (frames < 2.5 * rate)
        frames *= 2;
    return frames;
}

unsigned EchoBuffer::copyIn(unsigned position, const uint8_t* source, unsigned frames)
{
    const unsigned first = std::min(frames, m_BufferSize - position);
    memcpy(m_Buffer + static_cast<size_t>(position) * m_FrameBytes, source, static_cast<size_t>(first) * m_FrameBytes);
    if (first < frames) {
        memcpy(m_Buffer, source + static_cast<size_t>(first) * m_FrameBytes,
               static_cast<size_t>(frames - first) * m_FrameBytes);
        return frames - first;
    }
    position += frames;
    return position == m_BufferSize ? 0 : position;
}

unsigned EchoBuffer::copyFrames(int64_t first, uint8_t* target, unsigned frames) const
{
    const int64_t oldest = static_cast<int64_t>(std::max(m_Written - std::min<uint64_t>(m_Written, m_BufferSize), m_ValidFrom));
    const int64_t newest = static_cast<int64_t>(m_Written);  // one past
    const int64_t last = first + frames;
    const int64_t from = std::max(first, oldest);
    const int64_t to = std::min(last, newest);
    if (from >= to) {
        memset(target, 0, static_cast<size_t>(frames) * m_FrameBytes);
        return frames;
    }
    memset(target, 0, static_cast<size_t>(from - first) * m_FrameBytes);
    uint8_t* out = target + static_cast<size_t>(from - first) * m_FrameBytes;
    unsigned position = static_cast<unsigned>(static_cast<uint64_t>(from) % m_BufferSize);
    KIV_ASSERT(position <= m_BufferSize);
    const unsigned count = static_cast<unsigned>(to - from);
    const unsigned head = std::min(count, m_BufferSize - position);
    memcpy(out, m_Buffer + static_cast<size_t>(position) * m_FrameBytes, static_cast<size_t>(head) * m_FrameBytes);
    if (head < count)
        memcpy(out + static_cast<size_t>(head) * m_FrameBytes, m_Buffer, static_cast<size_t>(count - head) * m_FrameBytes);
    memset(out + static_cast<size_t>(count) * m_FrameBytes, 0, static_cast<size_t>(last - to) * m_FrameBytes);
    return frames - count;
}

void EchoBuffer::DriftFit::addBin(double y)
{
    if (binCount == kPersistBins) {
        std::copy(bins + 1, bins + kPersistBins, bins);
        --binCount;
    }
    bins[binCount++] = y;
}

bool EchoBuffer::driftPersists(const DriftFit& fit, double slope)
{
    if (fit.binCount < DriftFit::kPersistBins)
        return false;
    const int segments = DriftFit::kPersistSegments;
    const int length = DriftFit::kPersistBins / segments;
    double means[DriftFit::kPersistSegments] = {};
    for (int g = 0; g < segments; ++g) {
        for (int i = 0; i < length; ++i)
            means[g] += fit.bins[g * length + i];
        means[g] /= length;
    }
    const double sign = slope > 0 ? 1.0 : -1.0;
    const double evenShare = sign * (means[segments - 1] - means[0]) / (segments - 1);
    if (evenShare <= 0)
        return false;
    for (int g = 1; g < segments; ++g)
        if (sign * (means[g] - means[g - 1]) < kSegmentShare * evenShare)
            return false;
    return true;
}

void EchoBuffer::storeNewSamples(const kivsoundbackend_playbackParams* params, double playTime, double paceTime)
{
    if (params->sampleCount <= 0)
        return;
    // The render thread never writes more than its PCM buffer holds; the ring is sized for
    // that.
    KIV_ASSERT(static_cast<unsigned int>(params->sampleCount) <= m_PlaybackBufferSize);
    const unsigned frames = static_cast<unsigned>(params->sampleCount);

    const bool jumped =
        playTime >= 0 && m_PlaybackClock.add(m_Written, playTime, frames, paceTime) == EchoClock::kJumped;
    if (playTime < 0)
        m_PlaybackClock.addHandOver(m_Written, paceTime);
    if (jumped || (paceTime >= 0 && m_PlaybackClock.graphStallEnded())) {
        // The device plays later (or earlier) than its stream had promised, without an xrun
        // that would have told.
        const double before = jumped ? m_PlaybackClock.offsetBeforeJump() : m_PlaybackClock.offset();
        for (auto& reader : m_Captures) {
            const EchoClock& capture = reader.second.m_CaptureClock;
            unsettle(reader.second, alsa_text::kCausePlaybackStall, false,
                     wantedOffset(capture.ready(), capture.offset(), before));
        }
    }
    m_Played.store(m_Written, params->samples, frames, m_FrameBytes / sizeof(int16_t));
    m_PlaybackWritePos = copyIn(m_PlaybackWritePos, reinterpret_cast<const uint8_t*>(params->samples), frames);
    KIV_ASSERT(m_PlaybackWritePos <=m_BufferSize);
    m_Written += frames;
}

double EchoBuffer::wantedOffset(bool timed, double captureOffset, double playbackOffset) const
{
    return timed ? (captureOffset - playbackOffset + kLeadSeconds) * m_SampleRate : kUnknownOffset;
}

double EchoBuffer::wantedOffset(const CaptureReadInfo& reader) const
{
    return wantedOffset(true, reader.m_CaptureClock.offset(), m_PlaybackClock.offset());
}

double EchoBuffer::timedOffset(const CaptureReadInfo& reader) const
{
    return wantedOffset(reader.m_CaptureClock.ready() && m_PlaybackClock.ready(), reader.m_CaptureClock.offset(),
                        m_PlaybackClock.offset());
}

double EchoBuffer::pacedOffset(const CaptureReadInfo& reader) const
{
    return (reader.m_CaptureClock.paceOffset() - m_PlaybackClock.paceOffset()) * m_SampleRate;
}

void EchoBuffer::unsettle(CaptureReadInfo& reader, const char* cause, bool lost, double wantedBefore)
{
    // Before the first pairing there is nothing to keep or drop: the start aligns as soon as
    // both clocks are warm.
    if (!reader.m_WasAligned)
        return;
    reader.m_DisturbedAt = reader.m_CaptureFrames;
    reader.m_NextLocateAt = 0;
    // The lead the watch keeps is the one the canceller learnt; only where it has none yet (the
    // first seconds of a pairing) is it measured just before the discontinuity.
    if (!reader.m_Settling)
        reader.m_LocatePending = reader.m_Aligned && !reader.m_Watch.knowsLead();
    bool stalled = false;
    // A discontinuity while settling from another: the clocks before the first one are the
    // ones the pairing in use was set against.
    if (!reader.m_Settling) {
        reader.m_WantedBefore = reader.m_Aligned ? wantedBefore : kUnknownOffset;
        reader.m_FloorsBefore = kUnknownOffset;
        if (!lost && reader.m_Aligned)
            stalled = noteFloorsBefore(reader);
    }
    if (lost) {
        reader.m_Kept = false;
        reader.m_FloorsBefore = reader.m_FloorsLast = kUnknownOffset;
    }
    // A jump without a lost frame is most often a server stall that stopped both streams
    // alike (PipeWire's pulse server: the audio moved by 0-11 ms while the stamps were off by
    // 80-170 ms), after which the old pairing is as good as any the stamps could give, unless
    // the floors measure the move (see kFloorStallSeconds). A stall's silence goes on through
    // the discontinuities that follow it while settling.
    const bool silent = reader.m_Settling ? !reader.m_Aligned : stalled;
    reader.m_Aligned = reader.m_Kept && !silent;
    reader.m_Cause = cause;
    reader.m_Settling = true;
    reader.m_SettleAnchored = false;
    reader.m_SettleHeld = 0;
    reader.m_SettleWaited = 0;
}

bool EchoBuffer::settled(CaptureReadInfo& reader, unsigned frames)
{
    reader.m_SettleWaited += frames;
    if (reader.m_FloorsBefore != kUnknownOffset) {
        // The floors tell the move; the reports have nothing to add.
        int64_t move;
        return floorsMove(reader, &move) ||
               static_cast<double>(reader.m_SettleWaited) >=
                   (reader.m_Aligned ? kSettleMaxSeconds : kFloorSilentMaxSeconds) * m_SampleRate;
    }
    const double wanted = wantedOffset(reader);
    if (!reader.m_SettleAnchored || fabs(wanted - reader.m_SettleAnchor) > kSettleToleranceSeconds * m_SampleRate) {
        reader.m_SettleAnchored = true;
        reader.m_SettleAnchor = wanted;
        reader.m_SettleHeld = 0;
    } else {
        reader.m_SettleHeld += frames;
    }
    const double hold = reader.m_Aligned ? kSettleSeconds : kSettleLostSeconds;
    return static_cast<double>(reader.m_SettleHeld) >= hold * m_SampleRate ||
           static_cast<double>(reader.m_SettleWaited) >=
               (reader.m_Aligned ? kSettleMaxSeconds : kSettleLostMaxSeconds) * m_SampleRate;
}

bool EchoBuffer::noteFloorsBefore(CaptureReadInfo& reader) const
{
    const EchoClock& capture = reader.m_CaptureClock;
    if (!capture.grain().kept() || !m_PlaybackClock.grain().kept())
        return false;
    const double seen = std::max(capture.lastPaceSeconds(), m_PlaybackClock.lastPaceSeconds());
    const double from = std::max(seen - kFloorBeforeSeconds, reader.m_FloorsAfterFrom);
    const double until = seen - kFloorJumpGuardSeconds;
    double captureLow, playbackLow;
    if (capture.paceFloor(from, until, kFloorBeforeLeastSeconds, &captureLow) &&
        m_PlaybackClock.paceFloor(from, until, kFloorBeforeLeastSeconds, &playbackLow))
        reader.m_FloorsBefore = captureLow - playbackLow;
    else if (reader.m_FloorsLast != kUnknownOffset && seen - reader.m_FloorsAfterFrom < kFloorBeforeSeconds)
        reader.m_FloorsBefore = reader.m_FloorsLast;  // the reports jumped again right after a move
    else
        return false;
    reader.m_FloorsAfterFrom = seen + kFloorAfterGuardSeconds;
    return std::max(capture.lastGapEnd(), m_PlaybackClock.lastGapEnd()) >= seen - kFloorStallSeconds;
}

bool EchoBuffer::floorsMove(const CaptureReadInfo& reader, int64_t* move, double* floors) const
{
    if (reader.m_FloorsBefore == kUnknownOffset)
        return false;
    // After the newest stall: a machine that stalls the server again and again (seen, all
    // servers at once) leaves floors between two stalls that are neither before nor after them.
    const double newestGap = std::max(reader.m_CaptureClock.lastGapEnd(), m_PlaybackClock.lastGapEnd());
    const double from = std::max(reader.m_FloorsAfterFrom, newestGap + kFloorAfterGuardSeconds);
    const double never = 1e300;
    double captureLow, playbackLow;
    if (!reader.m_CaptureClock.paceFloor(from, never, kFloorAfterSeconds, &captureLow) ||
        !m_PlaybackClock.paceFloor(from, never, kFloorAfterSeconds, &playbackLow))
        return false;
    // Frames a stream skipped put its later frames that much further on in time: a captured
    // frame's reference lies further on by what the capture skipped, less what the playback
    // skipped.
    const double difference = captureLow - playbackLow;
    if (floors)
        *floors = difference;
    const int64_t measured = llround((difference - reader.m_FloorsBefore) * m_SampleRate);
    *move = GraphGrain::snapped(measured, reader.m_CaptureClock.grain(), m_PlaybackClock.grain());
    return true;
}

void EchoBuffer::restartDriftLines(CaptureReadInfo& reader, double target)
{
    DriftFit fit = DriftFit::startingAt(static_cast<double>(reader.m_CaptureFrames) / m_SampleRate, target);
    fit.slope = reader.m_Fit.slope;
    fit.settled = reader.m_Fit.settled;
    reader.m_Fit = fit;
    reader.m_Drift = static_cast<double>(reader.m_Offset) - target;
}

void EchoBuffer::align(CaptureReadInfo& reader, Pairing* pairing)
{
    int64_t floorsMoved = 0;
    double floors;
    if (reader.m_Settling && floorsMove(reader, &floorsMoved, &floors)) {
        // The streams kept their frames, and the floors measured how far the stall moved them
        // against each other: the pairing moves by that, drift and all, to the frame where the
        // echo says.
        int64_t located;
        const bool echoLocated = locateEchoAfter(reader, reader.m_Offset + floorsMoved, &located);
        if (echoLocated)
            floorsMoved = located - reader.m_Offset;
        else if (waitForEcho(reader))
            return;
        watchAfterAlignment(reader);
        reader.m_Settling = false;
        reader.m_Kept = true;
        reader.m_WantedBefore = reader.m_FloorsBefore = kUnknownOffset;
        reader.m_FloorsLast = floors;
        reader.m_Aligned = true;
        reader.m_Offset += floorsMoved;
        const double target = reader.m_Fit.target + static_cast<double>(floorsMoved);
        restartDriftLines(reader, target);
        if (floorsMoved == 0)
            return;
        ++reader.m_Realignments;
        pairing->realigned = true;
        pairing->cause = reader.m_Cause;
        pairing->leadMs = (kLeadSeconds + reader.m_Drift / m_SampleRate) * 1000.0;
        return;
    }
    double wanted = wantedOffset(reader);
    if (reader.m_Settling && reader.m_WantedBefore != kUnknownOffset)
        wanted += static_cast<double>(reader.m_Offset) - reader.m_WantedBefore;
    const double byClocks = wanted;
    int64_t located = 0;
    const bool echoLocated = reader.m_Settling && locateEchoAfter(reader, llround(wanted), &located);
    if (echoLocated)
        wanted += static_cast<double>(located - llround(wanted));
    else if (reader.m_Settling && waitForEcho(reader))
        return;
    watchAfterAlignment(reader);
    reader.m_FloorsBefore = kUnknownOffset;
    reader.m_WantedBefore = kUnknownOffset;
    const bool keep = reader.m_Settling && reader.m_Kept &&
                      (echoLocated ? located == reader.m_Offset
                                   : fabs(static_cast<double>(reader.m_Offset) - wanted) <= kWanderSeconds * m_SampleRate);
    reader.m_Settling = false;
    reader.m_Kept = true;
    if (keep) {
        // The pairing from before the discontinuity is still where the stamps want it: a
        // move within what the reports wander anyway would cost the canceller more than it
        // gains.
        reader.m_Aligned = true;
        restartDriftLines(reader, reader.m_Fit.target);
        return;
    }
    reader.m_Offset = llround(wanted);
    reader.m_Aligned = true;
    reader.m_WasAligned = true;
    reader.m_SinceSlip = 0;
    reader.m_Drift = static_cast<double>(reader.m_Offset) - wanted;
    reader.m_Fit = DriftFit::startingAt(static_cast<double>(reader.m_CaptureFrames) / m_SampleRate, wanted);
    ++reader.m_Realignments;
    pairing->realigned = true;
    pairing->cause = reader.m_Cause;
    pairing->leadMs = (kLeadSeconds + (static_cast<double>(reader.m_Offset) - byClocks) / m_SampleRate) * 1000.0;
}

void EchoBuffer::locateEchoBefore(CaptureReadInfo& reader) const
{
    reader.m_LocatePending = false;
    const double rate = m_SampleRate;
    const int64_t to = static_cast<int64_t>(reader.m_DisturbedAt) - llround(kLocateGuardSeconds * rate);
    const int64_t window = llround(EchoWatch::kWindowSeconds * rate);
    for (int attempt = 0; attempt < kLocateTries; ++attempt) {
        const int64_t from = to - (attempt + 1) * window;
        int64_t lead;
        double score;
        if (reader.m_Watch.measureLead(reader.m_Captured, m_Played, from, from + window, reader.m_Offset, rate,
                                       &lead, &score)) {
            reader.m_Watch.keep(lead, score);
            return;
        }
    }
    // Otherwise the lead the watch kept, if any: the far end was silent just then.
}

void EchoBuffer::watchAfterAlignment(CaptureReadInfo& reader) const
{
    reader.m_Watch.rest(static_cast<int64_t>(reader.m_CaptureFrames), m_SampleRate);
}

void EchoBuffer::followEcho(CaptureReadInfo& reader, int64_t move, Pairing* pairing)
{
    reader.m_Offset += move;
    restartDriftLines(reader, reader.m_Fit.target + static_cast<double>(move));
    reader.m_SinceSlip = 0;
    watchAfterAlignment(reader);
    ++reader.m_Realignments;
    pairing->realigned = true;
    pairing->cause = alsa_text::kCauseEchoMoved;
    pairing->leadMs = (kLeadSeconds + (static_cast<double>(reader.m_Offset) - wantedOffset(reader)) / m_SampleRate) * 1000.0;
}

bool EchoBuffer::waitForEcho(CaptureReadInfo& reader) const
{
    if (!reader.m_Watch.knowsLead() ||
        static_cast<double>(reader.m_CaptureFrames - reader.m_DisturbedAt) >= kEchoWaitSeconds * m_SampleRate)
        return false;
    reader.m_NextLocateAt = reader.m_CaptureFrames + static_cast<uint64_t>(kLocateAgainSeconds * m_SampleRate);
    return true;
}

bool EchoBuffer::locateEchoAfter(const CaptureReadInfo& reader, int64_t offset, int64_t* located) const
{
    return locateEchoWithin(reader, offset, kLocateSpanSeconds, located) ||
           locateEchoWithin(reader, offset, kLocateFarSpanSeconds, located);
}

bool EchoBuffer::locateEchoWithin(const CaptureReadInfo& reader, int64_t offset, double spanSeconds,
                                  int64_t* located) const
{
    int64_t lead;
    double score;
    if (!reader.m_Watch.lead(&lead, &score))
        return false;
    const double rate = m_SampleRate;
    const int64_t predicted = offset - lead;
    const int64_t span = llround(spanSeconds * rate);
    // Only captured frames whose echo comes from frames stored, and played since the
    // discontinuity (a playback recovery drops the ones before from the pairing).
    const int64_t to = std::min(static_cast<int64_t>(reader.m_CaptureFrames),
                                static_cast<int64_t>(m_Written) - predicted - span);
    const int64_t from = std::max<int64_t>({to - llround(EchoWatch::kWindowSeconds * rate),
                                            static_cast<int64_t>(reader.m_DisturbedAt) +
                                                llround(kLocateAfterSeconds * rate),
                                            static_cast<int64_t>(m_ValidFrom) - predicted + span});
    return to - from >= llround(kLeastLocateSeconds * rate) &&
           reader.m_Watch.place(reader.m_Captured, m_Played, from, to, offset, span, located);
}

double EchoBuffer::driftSlope(const DriftFit& fit) const
{
    double reportSlope, reportError, reportRms;
    double recentSlope, recentError, recentRms;
    // Until the lines are long enough, the drift followed so far (none after an alignment).
    if (!fit.reports.line(fit.settled ? kSlopeSeconds : kExactSlopeSeconds, &reportSlope, &reportError, &reportRms) ||
        !fit.recentReports.line(kRecentSeconds / 2, &recentSlope, &recentError, &recentRms))
        return fit.slope;
    const double least = leastDrift(fit.reports.sum);
    const double most = kMaxDrift * m_SampleRate;
    const double straightest = fit.settled ? kLineSeconds : kExactLineSeconds;
    // An exact line is a card's only where it shows from the start: a card's drift is there
    // from its first seconds, and so is its line. Found later, from no drift, it may be a pulse
    // PCM's reports on one clock lying on a straight stretch for a few seconds (on PulseAudio,
    // 61 ppm within half a frame over 7 s, 18 s into a calm call: two slips, a dB of speex), so
    // it must persist and agree with the pace like any other line.
    const bool exact = reportRms <= kExactLineSeconds * m_SampleRate && (!fit.settled || fit.slope != 0);
    const bool reportsDrift = fabs(reportSlope) >= least && fabs(reportSlope) <= most &&
                              reportRms <= straightest * m_SampleRate &&
                              fabs(recentSlope - reportSlope) <= kCurveShare * fabs(reportSlope) + recentError &&
                              (exact || fit.slope != 0 || driftPersists(fit, reportSlope));
    // A line as exact as a card's clock read off its hardware pointer needs no confirming:
    // the pace scatters far more than that, and a thread's changed wake-ups put its line off
    // by half of a card's 100 ppm for ten seconds, which stopped the slips meanwhile and left
    // the pairing a millisecond behind for good.
    if (reportsDrift && exact)
        return reportSlope;
    double paceSlope, paceError, paceRms;
    if (!fit.pace.line(kSlopeSeconds, &paceSlope, &paceError, &paceRms))
        return reportsDrift ? reportSlope : 0;  // no pace to check them against
    // The reports are the finer measure where they hold: their slope, when the pace confirms
    // it. The pace alone is never taken for drift: a thread's pattern of wake-ups changes now
    // and then, which steps its pace by a millisecond or two while the audio keeps time.
    if (reportsDrift && fabs(reportSlope - paceSlope) <= 3 * paceError + kAgreeDrift * m_SampleRate)
        return reportSlope;
    return 0;
}

double EchoBuffer::leastDrift(double seconds) const
{
    return std::max(kMinDrift, kShortLineDrift * kSlopeSeconds / seconds) * m_SampleRate;
}

bool EchoBuffer::exactClocksDrift(const CaptureReadInfo& reader, double* slope) const
{
    double captureRate, playbackRate;
    if (!reader.m_CaptureClock.exactRate(kExactRateSeconds, kExactRateScatterSeconds, &captureRate) ||
        !m_PlaybackClock.exactRate(kExactRateSeconds, kExactRateScatterSeconds, &playbackRate))
        return false;
    *slope = (captureRate - playbackRate) * m_SampleRate;
    // Only drift that the first exact line of the means would take too, so that the line
    // goes on with what the rates began (a smaller drift waits for the longer lines).
    return fabs(*slope) >= leastDrift(kExactSlopeSeconds) && fabs(*slope) <= kMaxDrift * m_SampleRate;
}

void EchoBuffer::followDrift(CaptureReadInfo& reader, unsigned frames)
{
    reader.m_SinceSlip += frames;
    DriftFit& fit = reader.m_Fit;
    const double x = static_cast<double>(reader.m_CaptureFrames) / m_SampleRate;
    if (!fit.settled && !fit.rateTaken && fit.slope == 0 && exactClocksDrift(reader, &fit.slope))
        fit.rateTaken = true;
    if (x >= fit.alignedAt + kFitFromSeconds) {
        const double weight = static_cast<double>(frames) / m_SampleRate;
        fit.binWeight += weight;
        fit.binX += weight * x;
        fit.binReports += weight * wantedOffset(reader);
        if (reader.m_CaptureClock.paceKnown() && m_PlaybackClock.paceKnown())
            fit.binPace += weight * pacedOffset(reader);
        else
            fit.binPaced = false;
        if (fit.binWeight >= 1.0) {
            const double fade = exp(-fit.binWeight / kTrendSeconds);
            const double binX = fit.binX / fit.binWeight;
            fit.reports.fade(fade);
            fit.reports.add(binX, fit.binReports / fit.binWeight, fit.binWeight);
            fit.recentReports.fade(exp(-fit.binWeight / kRecentSeconds));
            fit.recentReports.add(binX, fit.binReports / fit.binWeight, fit.binWeight);
            fit.addBin(fit.binReports / fit.binWeight);
            if (fit.binPaced) {
                fit.pace.fade(fade);
                fit.pace.add(binX, fit.binPace / fit.binWeight, fit.binWeight);
            } else {
                fit.pace = Trend();
            }
            fit.binWeight = fit.binX = fit.binReports = fit.binPace = 0;
            fit.binPaced = true;
            if (!fit.settled && binX >= fit.alignedAt + kCurvedFitFromSeconds) {
                // What was fitted so far may be the start's curve: unless it was a card's exact
                // line, start again from here.
                fit.settled = true;
                if (fit.slope == 0) {
                    fit.reports = fit.recentReports = fit.pace = Trend();
                    fit.binCount = 0;
                }
            }
            fit.slope = driftSlope(fit);
        }
    }
    // No realignment however far this gets: only a discontinuity that a stream reports or
    // shows (an xrun, an overrun, a jump in its timing) moves the pairing by more than a
    // frame, and a wrong line costs at most the slow pace of the slips.
    fit.target += fit.slope * (x - fit.lastX);
    fit.lastX = x;
    reader.m_Drift = static_cast<double>(reader.m_Offset) - fit.target;
    if (fabs(reader.m_Drift) < 1.0 || static_cast<double>(reader.m_SinceSlip) < kSlipSpacingSeconds * m_SampleRate)
        return;
    // Ahead of the line: the next block repeats one frame; behind: it skips one.
    const int64_t slip = reader.m_Drift > 0 ? -1 : 1;
    reader.m_SinceSlip = 0;
    // Drift moves the echo against the pairing by the frame the slip takes back; where the echo
    // shows it still where it was, the slip waits, and is asked again a slip's spacing later (a
    // card on one clock, whose line took a restart's first seconds for drift: one slip 5-10 s
    // after an xrun cost speex 2 dB for the rest of the run).
    int64_t drifted = 0;
    if (reader.m_Watch.drifted(reader.m_Captured, m_Played, static_cast<int64_t>(reader.m_CaptureFrames),
                               reader.m_Offset, m_SampleRate, &drifted) &&
        drifted * slip > -1)
        return;
    reader.m_Offset += slip;
    ++reader.m_Slips;
}

EchoBuffer::Pairing EchoBuffer::getSamples(const std::string& captureId, kivsoundbackend_captureParams* params,
                                           unsigned wanted, double captureTime, double paceTime,
                                           const kivsoundbackend_captureParams* captured, unsigned capturedChannels)
{
    params->samples = nullptr;
    params->sampleCount = 0;
    Pairing pairing;
    auto info = m_Captures.find(captureId);
    const bool created = info == m_Captures.end();
    if (created)
        info = m_Captures.emplace(captureId, CaptureReadInfo(m_SampleRate)).first;
    CaptureReadInfo& reader = info->second;

    const uint64_t first = reader.m_CaptureFrames;
    reader.m_CaptureFrames += wanted;
    if (captured && captured->samples && capturedChannels > 0 && captured->sampleCount == static_cast<int32_t>(wanted))
        reader.m_Captured.store(first, captured->samples, wanted, capturedChannels);
    const bool timed = captureTime >= 0 && wanted > 0;
    const bool jumped = timed && reader.m_CaptureClock.add(first, captureTime, wanted, paceTime) == EchoClock::kJumped;
    if (jumped || (timed && paceTime >= 0 && reader.m_CaptureClock.graphStallEnded())) {
        const double before = jumped ? reader.m_CaptureClock.offsetBeforeJump() : reader.m_CaptureClock.offset();
        unsettle(reader, alsa_text::kCauseCaptureStall, false,
                 wantedOffset(m_PlaybackClock.ready(), before, m_PlaybackClock.offset()));
    }
    if (reader.m_LocatePending)
        locateEchoBefore(reader);
    if (created)
        return pairing;  // a new reader learns the capture timing first
    const bool clocksReady = reader.m_CaptureClock.ready() && m_PlaybackClock.ready();
    if (clocksReady && reader.m_Settling) {
        if (settled(reader, wanted) && reader.m_CaptureFrames >= reader.m_NextLocateAt)
            align(reader, &pairing);
    } else if (clocksReady && !reader.m_Aligned) {
        align(reader, &pairing);
    } else if (clocksReady) {
        followDrift(reader, wanted);
        int64_t move;
        if (reader.m_Aligned && reader.m_Watch.watch(reader.m_Captured, m_Played, static_cast<int64_t>(reader.m_CaptureFrames),
                                                     reader.m_Offset, m_SampleRate, &move))
            followEcho(reader, move, &pairing);
    }

    if ((!reader.m_Aligned && !reader.m_WasAligned) || wanted == 0)
        return pairing;
    uint8_t* block = static_cast<uint8_t*>(malloc(static_cast<size_t>(wanted) * m_FrameBytes));
    if (!block)
        return pairing;  // no echo for this block; the pairing goes on with the next one
    if (reader.m_Aligned && reader.m_Settling &&
        static_cast<int64_t>(first + wanted) + reader.m_Offset > static_cast<int64_t>(m_Written)) {
        // The pairing kept through a jump wants frames not written yet: the played audio came
        // later by more than the lead (a device that ran dry without an xrun, the writer held
        // up meanwhile). That pairing is wrong; silence until the new one, which the stamps
        // of such a gap give soon.
        reader.m_Kept = false;
        reader.m_Aligned = false;
    }
    unsigned silenced = wanted;
    if (reader.m_Aligned) {
        const int64_t from = static_cast<int64_t>(first) + reader.m_Offset;
        silenced = copyFrames(from, block, wanted);
        // Frames the ring dropped before this reader came for them: the span stays silence,
        // and the pairing holds.
        if (silenced > 0 && m_Written > m_BufferSize && from < static_cast<int64_t>(m_Written - m_BufferSize) &&
            from >= static_cast<int64_t>(m_ValidFrom))
            ++reader.m_OverrunCount;
    } else {
        // Realigning: the span until the new pairing is set is silence, never a short block.
        memset(block, 0, static_cast<size_t>(wanted) * m_FrameBytes);
    }
    reader.m_SilencedFrames += silenced;
    params->samples = reinterpret_cast<int16_t*>(block);
    params->sampleCount = static_cast<int32_t>(wanted);
    return pairing;
}

void EchoBuffer::reset()
{
    // What was stored before the interruption was partly never heard, and what was heard
    // cannot be placed on the new timing.
    m_ValidFrom = m_Written;
    for (auto& reader : m_Captures)
        unsettle(reader.second, alsa_text::kCausePlaybackRecovery, true, timedOffset(reader.second));
    m_PlaybackClock.restart();
}

void EchoBuffer::resyncCapture(const std::string& captureId, const char* cause)
{
    auto info = m_Captures.find(captureId);
    if (info == m_Captures.end())
        info = m_Captures.emplace(captureId, CaptureReadInfo(m_SampleRate)).first;
    CaptureReadInfo& reader = info->second;
    // Another association had the capture stream meanwhile: nothing carries over.
    const bool associationChanged = cause == alsa_text::kCauseAssociationChanged;
    unsettle(reader, cause, true, associationChanged ? kUnknownOffset : timedOffset(reader));
    if (associationChanged) {
        reader.m_LocatePending = false;
        reader.m_Watch.forget();
    }
    // Also a reader not paired yet: its first pairing then names this cause.
    reader.m_Aligned = false;
    reader.m_Cause = cause;
    // A new association pairs as at a start; an overrun only lost a span of the same stream.
    reader.m_CaptureClock.restart(associationChanged ? EchoClock::kFirstWarmStamps
                                                                              : EchoClock::kWarmStamps);
}

int32_t EchoBuffer::overrunCount(const std::string& captureId) const
{
    auto info = m_Captures.find(captureId);
    return info == m_Captures.end() ? -1 : info->second.m_OverrunCount;
}

const EchoBuffer::CaptureReadInfo* EchoBuffer::reader(const std::string& captureId) const
{
    auto info = m_Captures.find(captureId);
    return info == m_Captures.end() ? nullptr : &info->second;
}

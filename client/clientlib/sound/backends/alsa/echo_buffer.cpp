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
// What the clocks ask for is a straight line fitted over about kTrendSeconds. Some PCMs'
// delay reports wander by several milliseconds over seconds (pulse PCMs, on either server,
// under load: steps of a few ms a second or two into the stream, slow ramps) while the
// audio keeps time; a canceller loses far more to a pairing that chases them than to a
// lead a few ms off. So the pairing follows the line closely (kSlipThresholdSeconds) only
// while the line is a drift: its slope spans kSlopeSeconds, lies between kMinDrift (below,
// equal clocks and wander are alike, and an error that small takes minutes to matter) and
// the drift real clocks have (kMaxDrift, a few hundred ppm at worst), and the reports lie
// on it within kLineSeconds (a step or a sawtooth of wander does not). Otherwise it moves
// only once it is kWanderSeconds off the average (beyond what the wander leaves in it, and
// well inside the lead).
constexpr double kTrendSeconds = 20.0;
constexpr double kSlopeSeconds = 5.0;
constexpr double kMinDrift = 20e-6;
constexpr double kMaxDrift = 300e-6;
constexpr double kLineSeconds = 0.0003;
constexpr double kSlipThresholdSeconds = 0.0005;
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
      m_PlaybackClock(sampleRate)
{
    m_Buffer = static_cast<uint8_t*>(malloc(static_cast<size_t>(m_BufferSize) * m_FrameBytes));
    KIV_ASSERT(m_Buffer);
}

EchoBuffer::~EchoBuffer()
{
    free(m_Buffer);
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

void EchoBuffer::storeNewSamples(const kivsoundbackend_playbackParams* params, double playTime)
{
    if (params->sampleCount <= 0)
        return;
    // The render thread never writes more than its PCM buffer holds; the ring is sized for
    // that.
    KIV_ASSERT(static_cast<unsigned int>(params->sampleCount) <= m_PlaybackBufferSize);
    const unsigned frames = static_cast<unsigned>(params->sampleCount);

    if (playTime >= 0 && m_PlaybackClock.add(m_Written, playTime, frames) == EchoClock::kJumped) {
        // The device plays later (or earlier) than its stream had promised, without an xrun
        // that would have told.
        for (auto& reader : m_Captures)
            unsettle(reader.second, alsa_text::kCausePlaybackStall, false);
    }
    m_PlaybackWritePos = copyIn(m_PlaybackWritePos, reinterpret_cast<const uint8_t*>(params->samples), frames);
    KIV_ASSERT(m_PlaybackWritePos <=m_BufferSize);
    m_Written += frames;
}

double EchoBuffer::wantedOffset(const CaptureReadInfo& reader) const
{
    return (reader.m_CaptureClock.offset() - m_PlaybackClock.offset() + kLeadSeconds) * m_SampleRate;
}

void EchoBuffer::unsettle(CaptureReadInfo& reader, const char* cause, bool lost)
{
    // Before the first pairing there is nothing to keep or drop: the start aligns as soon as
    // both clocks are warm.
    if (!reader.m_WasAligned)
        return;
    if (lost)
        reader.m_Kept = false;
    // A jump without a lost frame is most often a server stall that stopped both streams
    // alike (PipeWire's pulse server: the audio moved by 0-11 ms while the stamps were off by
    // 80-170 ms), after which the old pairing is as good as any the stamps could give.
    reader.m_Aligned = reader.m_Kept;
    reader.m_Cause = cause;
    reader.m_Settling = true;
    reader.m_SettleAnchored = false;
    reader.m_SettleHeld = 0;
    reader.m_SettleWaited = 0;
}

bool EchoBuffer::settled(CaptureReadInfo& reader, unsigned frames)
{
    reader.m_SettleWaited += frames;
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
           static_cast<double>(reader.m_SettleWaited) >= kSettleMaxSeconds * m_SampleRate;
}

void EchoBuffer::align(CaptureReadInfo& reader, Pairing* pairing)
{
    const double wanted = wantedOffset(reader);
    const bool keep = reader.m_Settling && reader.m_Kept &&
                      fabs(static_cast<double>(reader.m_Offset) - wanted) <= kWanderSeconds * m_SampleRate;
    reader.m_Settling = false;
    reader.m_Kept = true;
    if (keep) {
        // The pairing from before the discontinuity is still where the stamps want it: a
        // move within what the reports wander anyway would cost the canceller more than it
        // gains. Only the drift trend starts again, the stamps having moved under it.
        reader.m_Aligned = true;
        reader.m_Drift = static_cast<double>(reader.m_Offset) - wanted;
        reader.m_Trend = Trend();
        return;
    }
    reader.m_Offset = llround(wanted);
    reader.m_Aligned = true;
    reader.m_WasAligned = true;
    reader.m_SinceSlip = 0;
    reader.m_Drift = static_cast<double>(reader.m_Offset) - wanted;
    reader.m_Trend = Trend();
    ++reader.m_Realignments;
    pairing->realigned = true;
    pairing->cause = reader.m_Cause;
    pairing->leadMs = (kLeadSeconds + (static_cast<double>(reader.m_Offset) - wanted) / m_SampleRate) * 1000.0;
}

void EchoBuffer::followDrift(CaptureReadInfo& reader, unsigned frames)
{
    reader.m_SinceSlip += frames;
    // Least squares over the capture's own frame count (steady, unlike the stamps), with
    // older blocks fading out over kTrendSeconds.
    Trend& trend = reader.m_Trend;
    const double x = static_cast<double>(reader.m_CaptureFrames) / m_SampleRate;
    const double y = wantedOffset(reader);
    const double weight = static_cast<double>(frames) / m_SampleRate;
    const double fade = exp(-weight / kTrendSeconds);
    trend.sum *= fade;
    trend.sumX *= fade;
    trend.sumXX *= fade;
    trend.sumY *= fade;
    trend.sumXY *= fade;
    trend.sumYY *= fade;
    trend.sum += weight;
    trend.sumX += weight * x;
    trend.sumXX += weight * x * x;
    trend.sumY += weight * y;
    trend.sumXY += weight * x * y;
    trend.sumYY += weight * y * y;
    const double meanX = trend.sumX / trend.sum;
    const double meanY = trend.sumY / trend.sum;
    double expected = meanY;
    double threshold = kWanderSeconds * m_SampleRate;
    const double variance = trend.sumXX / trend.sum - meanX * meanX;
    if (trend.sum >= kSlopeSeconds && variance > 0) {
        // Frames of offset per second of capture: the drift in frames a second.
        const double covariance = trend.sumXY / trend.sum - meanX * meanY;
        const double slope = covariance / variance;
        const double residual = trend.sumYY / trend.sum - meanY * meanY - slope * covariance;
        const double line = kLineSeconds * m_SampleRate;
        if (fabs(slope) >= kMinDrift * m_SampleRate && fabs(slope) <= kMaxDrift * m_SampleRate &&
            residual <= line * line) {
            expected += slope * (x - meanX);
            threshold = kSlipThresholdSeconds * m_SampleRate;
        }
    }
    // No realignment however far this gets: only a discontinuity that a stream reports or
    // shows (an xrun, an overrun, a jump in its timing) moves the pairing by more than a
    // frame, and bad delay reports cost at most the slow pace of the slips.
    reader.m_Drift = static_cast<double>(reader.m_Offset) - expected;
    if (fabs(reader.m_Drift) < threshold ||
        static_cast<double>(reader.m_SinceSlip) < kSlipSpacingSeconds * m_SampleRate)
        return;
    // Ahead of the trend: the next block repeats one frame; behind: it skips one.
    reader.m_Offset += reader.m_Drift > 0 ? -1 : 1;
    reader.m_SinceSlip = 0;
    ++reader.m_Slips;
}

EchoBuffer::Pairing EchoBuffer::getSamples(const std::string& captureId, kivsoundbackend_captureParams* params,
                                           unsigned wanted, double captureTime)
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
    if (captureTime >= 0 && wanted > 0 &&
        reader.m_CaptureClock.add(first, captureTime, wanted) == EchoClock::kJumped) {
        unsettle(reader, alsa_text::kCauseCaptureStall, false);
    }
    if (created)
        return pairing;  // a new reader learns the capture timing first
    const bool clocksReady = reader.m_CaptureClock.ready() && m_PlaybackClock.ready();
    if (clocksReady && reader.m_Settling) {
        if (settled(reader, wanted))
            align(reader, &pairing);
    } else if (clocksReady && !reader.m_Aligned) {
        align(reader, &pairing);
    } else if (clocksReady) {
        followDrift(reader, wanted);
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
    m_PlaybackClock.restart();
    for (auto& reader : m_Captures)
        unsettle(reader.second, alsa_text::kCausePlaybackRecovery, true);
}

void EchoBuffer::resyncCapture(const std::string& captureId, const char* cause)
{
    auto info = m_Captures.find(captureId);
    if (info == m_Captures.end())
        info = m_Captures.emplace(captureId, CaptureReadInfo(m_SampleRate)).first;
    CaptureReadInfo& reader = info->second;
    unsettle(reader, cause, true);
    // Also a reader not paired yet: its first pairing then names this cause.
    reader.m_Aligned = false;
    reader.m_Cause = cause;
    reader.m_CaptureClock.restart();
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

#include "echo_clock.h"

#include <math.h>
#include <time.h>

#include <algorithm>

#include "line_fit.h"

double EchoClock::now()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

EchoClock::EchoClock(double rate)
    : m_Rate(rate), m_Offset(0), m_Stamps(0), m_WarmStamps(kFirstWarmStamps), m_Outliers(0), m_OffsetBeforeJump(0),
      m_PaceOffset(0), m_PaceStamps(0), m_NextSpan(0), m_SpanOpen(false)
{
}

void EchoClock::restart(unsigned warmStamps)
{
    m_WarmStamps = warmStamps;
    m_Offset = 0;
    m_Stamps = 0;
    m_Outliers = 0;
    m_PaceOffset = 0;
    m_PaceStamps = 0;
    // The hand-overs after a restart belong to the stream's new timing.
    m_SpanOpen = false;
}

double EchoClock::averaged(double average, unsigned stamps, double sample, unsigned frames) const
{
    // A plain mean while warming, so that the first offset is as good as its few stamps
    // allow; then an average over about kSmoothingSeconds of audio.
    double weight = 1.0 / static_cast<double>(stamps + 1);
    if (stamps >= m_WarmStamps) {
        weight = static_cast<double>(frames) / (kSmoothingSeconds * m_Rate);
        if (weight > 1.0)
            weight = 1.0;
    }
    return average + (sample - average) * weight;
}

void EchoClock::addPace(uint64_t frame, double paceSeconds, unsigned frames)
{
    if (paceSeconds < 0)
        return;
    const double sample = paceSeconds - static_cast<double>(frame) / m_Rate;
    addFloor(paceSeconds, sample);
    m_PaceOffset = m_PaceStamps == 0 ? sample : averaged(m_PaceOffset, m_PaceStamps, sample, frames);
    if (m_PaceStamps < m_WarmStamps)
        ++m_PaceStamps;
}

void EchoClock::addFloor(double paceSeconds, double sample)
{
    FloorSpan* span = m_SpanOpen ? &m_Spans[(m_NextSpan - 1) % kFloorSpans] : nullptr;
    if (!span || paceSeconds - span->start >= kFloorSpanSeconds) {
        span = &m_Spans[m_NextSpan++ % kFloorSpans];
        *span = FloorSpan();
        span->start = paceSeconds;
        span->low = sample;
        m_SpanOpen = true;
    }
    span->end = paceSeconds;
    span->low = std::min(span->low, sample);
    ++span->stamps;
}

unsigned EchoClock::floorMark()
{
    m_SpanOpen = false;
    return m_NextSpan;
}

bool EchoClock::hasFloorBefore(unsigned since, unsigned before) const
{
    for (unsigned serial = std::min(before, m_NextSpan); serial-- > std::max(since, oldestSpan());)
        if (m_Spans[serial % kFloorSpans].stamps >= kFloorSpanStamps)
            return true;
    return false;
}

bool EchoClock::floorBefore(unsigned since, unsigned before, double at, double* floor) const
{
    // The stretch without a jump that the timing in use began with, oldest first: the other
    // stream's floor may have moved seconds before this one's reports showed the
    // discontinuity (a PipeWire playback reports nothing for 2-3 s after a stall), so the
    // spans just before the mark may be the discontinuity's already.
    const FloorSpan* spans[kFloorLineSpans];  // the stretch's newest, in a ring
    unsigned stretch = 0;
    const FloorSpan* last = nullptr;
    for (unsigned serial = std::max(since, oldestSpan()); serial < std::min(before, m_NextSpan); ++serial) {
        const FloorSpan& span = m_Spans[serial % kFloorSpans];
        if (span.stamps < kFloorSpanStamps)
            continue;
        if (last && fabs(span.low - last->low) > kFloorJumpSeconds)
            break;
        spans[stretch++ % kFloorLineSpans] = &span;
        last = &span;
    }
    if (!last)
        return false;
    LineFit fit;
    const unsigned count = stretch < kFloorLineSpans ? stretch : kFloorLineSpans;
    for (unsigned i = 0; i < count; ++i)
        fit.add((spans[i]->start + spans[i]->end) / 2 - at, spans[i]->low, 1.0);
    *floor = last->low;
    double slope, slopeError, rms;
    if (count >= kFloorLineSpans / 2 && fit.line(0, &slope, &slopeError, &rms))
        *floor = fit.at(0, std::max(-kMaxFloorSlope, std::min(kMaxFloorSlope, slope)));  // at x = 0: at `at`
    return true;
}

bool EchoClock::floorMove(unsigned since, unsigned before, unsigned after, double* move) const
{
    // After: the first two complete spans in a row that agree (a span still open may not
    // have met its floor yet).
    const unsigned complete = m_SpanOpen ? m_NextSpan - 1 : m_NextSpan;
    const FloorSpan* previous = nullptr;
    const FloorSpan* found = nullptr;
    for (unsigned serial = std::max(after, oldestSpan()); serial < complete && !found; ++serial) {
        const FloorSpan& span = m_Spans[serial % kFloorSpans];
        if (span.stamps < kFloorSpanStamps)
            continue;
        if (previous && fabs(span.low - previous->low) <= kFloorAgreeSeconds)
            found = span.low < previous->low ? &span : previous;
        previous = &span;
    }
    double floor;
    if (!found || !floorBefore(since, before, (found->start + found->end) / 2, &floor))
        return false;
    *move = found->low - floor;
    return true;
}

bool EchoClock::floorMoved(unsigned since, unsigned before, unsigned after) const
{
    const FloorSpan* lowest = nullptr;
    for (unsigned serial = std::max(after, oldestSpan()); serial < m_NextSpan; ++serial) {
        const FloorSpan& span = m_Spans[serial % kFloorSpans];
        if (span.stamps > 0 && (!lowest || span.low < lowest->low))
            lowest = &span;
    }
    double floor;
    if (!lowest || !floorBefore(since, before, lowest->end, &floor))
        return true;
    return fabs(lowest->low - floor) > kFloorJumpSeconds;
}

EchoClock::Sample EchoClock::add(uint64_t frame, double seconds, unsigned frames, double paceSeconds)
{
    const double sample = seconds - static_cast<double>(frame) / m_Rate;
    if (m_Stamps == 0) {
        m_Offset = sample;
        m_Stamps = 1;
        addPace(frame, paceSeconds, frames);
        return ready() ? kSteady : kWarming;
    }
    if (ready() && fabs(sample - m_Offset) > kJumpSeconds) {
        if (++m_Outliers < kJumpStamps)
            return kSteady;  // held out of the average until it is seen to last
        m_OffsetBeforeJump = m_Offset;
        restart();
        m_Offset = sample;
        m_Stamps = 1;
        addPace(frame, paceSeconds, frames);
        return kJumped;
    }
    m_Outliers = 0;
    m_Offset = averaged(m_Offset, m_Stamps, sample, frames);
    addPace(frame, paceSeconds, frames);
    if (m_Stamps < m_WarmStamps)
        ++m_Stamps;
    return ready() ? kSteady : kWarming;
}

bool pcmRunningDelay(snd_pcm_t* pcm, snd_pcm_sframes_t* delay)
{
    snd_pcm_status_t* status;
    snd_pcm_status_alloca(&status);
    if (snd_pcm_status(pcm, status) < 0 || snd_pcm_status_get_state(status) != SND_PCM_STATE_RUNNING)
        return false;
    // The status report's own delay comes from the last pointer update, which some plug-in
    // PCMs (pulse) make only now and then; snd_pcm_delay asks the PCM itself.
    return snd_pcm_delay(pcm, delay) == 0 && *delay >= 0;
}

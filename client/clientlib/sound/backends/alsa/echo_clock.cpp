/*
 * Turns the time stamps of a stream's blocks into a smoothed offset between its frame count and
 * the monotonic clock, and notices when that offset jumps. Each stamp enters through
 * EchoClock::add, which first records the hand-over time for the pace floors and then updates the
 * averages and the fitted line. Jumps restart the averages and the line, while the floor spans
 * carry on across them so that the floors before and after can be compared. pcmRunningDelay reads
 * a PCM's delay only while it runs.
 */
#include "echo_clock.h"

#include <math.h>
#include <time.h>

#include <algorithm>

// Scaling all six sums alike leaves the means, slope and residual as they were, but points added
// later weigh more and the total may fall below the `least` that line() asks for.
void LineFit::fade(double factor)
{
    sum *= factor;
    sumX *= factor;
    sumXX *= factor;
    sumY *= factor;
    sumXY *= factor;
    sumYY *= factor;
}

void LineFit::add(double x, double y, double weight)
{
    sum += weight;
    sumX += weight * x;
    sumXX += weight * x * x;
    sumY += weight * y;
    sumXY += weight * x * y;
    sumYY += weight * y * y;
}

// Fails, leaving the outputs untouched, when there is too little weight or no spread in x. The
// points (0,0), (1,2), (2,4) give variance 2/3 and covariance 4/3, so slope 2 and residual 0.
bool LineFit::line(double least, double* slope, double* slopeError, double* rms) const
{
    if (sum < least)
        return false;
    const double meanX = sumX / sum;
    const double meanY = sumY / sum;
    const double variance = sumXX / sum - meanX * meanX;
    if (variance <= 0)
        return false;
    const double covariance = sumXY / sum - meanX * meanY;
    *slope = covariance / variance;
    // Rounding can take the residual of an exact line slightly below zero, which sqrt would turn
    // into NaN.
    const double residual = std::max(0.0, sumYY / sum - meanY * meanY - *slope * covariance);
    *rms = sqrt(residual);
    *slopeError = sqrt(residual / (sum * variance));
    return true;
}

double EchoClock::now()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

EchoClock::EchoClock(double rate)
    : m_Rate(rate), m_Offset(0), m_Stamps(0), m_WarmStamps(kFirstWarmStamps), m_Outliers(0), m_OffsetBeforeJump(0),
      m_PaceOffset(0), m_PaceStamps(0), m_FloorSpanCount(0), m_NewestFloorSpan(0), m_LastPaceSeconds(-1.0),
      m_LastGapEnd(-1.0)
{
}

// Leaves the floor spans, the grain and m_OffsetBeforeJump alone, as they must outlive a jump.
void EchoClock::restart(unsigned warmStamps)
{
    m_WarmStamps = warmStamps;
    m_Offset = 0;
    m_Stamps = 0;
    m_Outliers = 0;
    m_PaceOffset = 0;
    m_PaceStamps = 0;
    m_Line = Line();
}

void EchoClock::Line::add(double seconds, double offset)
{
    // Counting from the first point keeps the squared sums small, so the subtractions in line()
    // lose less precision; the slope is unaffected.
    if (fit.sum == 0) {
        fromSeconds = seconds;
        fromOffset = offset;
    }
    span = seconds - fromSeconds;
    fit.add(span, offset - fromOffset, 1.0);
}

// Each stamp weighs 1, so the fit needs three of them. The slope may be written even when the
// scatter then makes this false.
bool EchoClock::exactRate(double seconds, double scatter, double* slope) const
{
    double slopeError, rms;
    return m_Line.span >= seconds && m_Line.fit.line(3, slope, &slopeError, &rms) && rms <= scatter;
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
    m_PaceOffset = m_PaceStamps == 0 ? sample : averaged(m_PaceOffset, m_PaceStamps, sample, frames);
    // The count stops at m_WarmStamps, which is what switches averaged() from the plain mean to
    // the moving average.
    if (m_PaceStamps < m_WarmStamps)
        ++m_PaceStamps;
}

void EchoClock::addHandOver(uint64_t frame, double paceSeconds)
{
    if (paceSeconds < 0)
        return;
    const double sample = paceSeconds - static_cast<double>(frame) / m_Rate;
    FloorSpan& newest = m_FloorSpans[m_NewestFloorSpan];
    // A span ends at its full length or at a gap in the hand-overs, so no span bridges a stall;
    // once the ring is full, a new one replaces the oldest.
    if (m_FloorSpanCount > 0 && paceSeconds - newest.from < kFloorSpanSeconds &&
        paceSeconds - newest.to < kFloorGapSeconds) {
        newest.to = paceSeconds;
        newest.low = std::min(newest.low, sample);
    } else {
        m_NewestFloorSpan = m_FloorSpanCount == 0 ? 0 : (m_NewestFloorSpan + 1) % kFloorSpans;
        m_FloorSpanCount = std::min(m_FloorSpanCount + 1, kFloorSpans);
        FloorSpan& span = m_FloorSpans[m_NewestFloorSpan];
        span.from = span.to = paceSeconds;
        span.low = sample;
    }
    if (m_LastPaceSeconds >= 0) {
        m_Grain.noteInterval(llround((paceSeconds - m_LastPaceSeconds) * m_Rate));
        if (paceSeconds - m_LastPaceSeconds >= kFloorGapSeconds)
            m_LastGapEnd = paceSeconds;
    }
    m_LastPaceSeconds = paceSeconds;
}

// Uses only spans lying wholly within the window. Spans 10.0-10.4 and 10.5-11.0 cover 1.0 s, the
// pause between them included. *low may be written even when the result is false.
bool EchoClock::paceFloor(double from, double until, double least, double* low) const
{
    double first = 0, last = 0;
    bool found = false;
    for (int i = 0; i < m_FloorSpanCount; ++i) {
        const FloorSpan& span = m_FloorSpans[i];
        if (span.from < from || span.to > until)
            continue;
        first = found ? std::min(first, span.from) : span.from;
        last = found ? std::max(last, span.to) : span.to;
        *low = found ? std::min(*low, span.low) : span.low;
        found = true;
    }
    return found && last - first >= least;
}

EchoClock::Sample EchoClock::add(uint64_t frame, double seconds, unsigned frames, double paceSeconds)
{
    // Kept out of addStamp, which calls itself on a jump and would record the same hand-over
    // twice.
    addHandOver(frame, paceSeconds);
    return addStamp(frame, seconds, frames, paceSeconds);
}

EchoClock::Sample EchoClock::addStamp(uint64_t frame, double seconds, unsigned frames, double paceSeconds)
{
    // The time frame 0 would have had: at 48000 Hz, frame 48000 stamped 101.0 s gives 100.0.
    const double sample = seconds - static_cast<double>(frame) / m_Rate;
    if (m_Stamps == 0) {
        m_Offset = sample;
        m_Stamps = 1;
        m_Line.add(seconds, sample);
        addPace(frame, paceSeconds, frames);
        return ready() ? kSteady : kWarming;
    }
    if (ready() && fabs(sample - m_Offset) > kJumpSeconds) {
        if (++m_Outliers < kJumpStamps)
            return kSteady;  // held out of the average until it is seen to last
        // Saved before restart() clears it.
        m_OffsetBeforeJump = m_Offset;
        restart();
        addStamp(frame, seconds, frames, paceSeconds);  // the first stamp of the new offset
        return kJumped;
    }
    // One stamp back within the tolerance ends the run, so only consecutive outliers make a jump.
    m_Outliers = 0;
    m_Line.add(seconds, sample);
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

/*
 * Makes a test signal of evenly spaced chirps, finds them again in recorded samples and turns the
 * findings into figures. ProbeSource plays the chirp from makeChirp once per period, and
 * findChirps must get the same chirp and period to locate it. countGlitches compares the distances
 * between detections with the period to estimate lost and repeated frames. frameTime maps a frame
 * number to a clock time, and spread condenses a series of values into percentiles and a drift.
 */
#include "signal_analysis.h"

#include <math.h>

#include <algorithm>

namespace kivhost {

std::vector<float> makeChirp(int samplesPerSecond)
{
    // 10 ms of signal: 480 samples at 48000 per second.
    const int length = samplesPerSecond / 100;
    const double f0 = 1000, f1 = 8000, seconds = length / static_cast<double>(samplesPerSecond);
    std::vector<float> chirp(static_cast<size_t>(length));
    for (int i = 0; i < length; ++i) {
        const double t = i / static_cast<double>(samplesPerSecond);
        // The phase is the integral of a frequency rising linearly from f0 to f1, hence the half
        // of t squared. Halfway, at 5 ms, the frequency is 4500 Hz.
        const double phase = 2 * M_PI * (f0 * t + (f1 - f0) * t * t / (2 * seconds));
        // Fades both ends to zero so that the chirp starts and stops without a click.
        const double window = 0.5 - 0.5 * cos(2 * M_PI * i / (length - 1));
        chirp[static_cast<size_t>(i)] = static_cast<float>(window * sin(phase));
    }
    return chirp;
}

// The first period is silent, so the end lies one period later than count alone suggests. With
// period 48000 and count 5 the chirps start at frames 48000 to 240000 and m_End is 288000.
ProbeSource::ProbeSource(std::vector<float> chirp, int64_t period, int count)
    : m_Chirp(std::move(chirp)), m_Period(period), m_End(period * (count + 1))
{
}

void ProbeSource::render(int16_t* out, int frames, int channels)
{
    for (int frame = 0; frame < frames; ++frame, ++m_NextFrame) {
        // The position carries over between calls, so a chirp cut by the end of one buffer
        // continues in the next.
        const int64_t offset = m_NextFrame % m_Period;
        float value = 0;
        if (m_NextFrame >= m_Period && m_NextFrame < m_End && offset < static_cast<int64_t>(m_Chirp.size()))
            value = m_Chirp[static_cast<size_t>(offset)];
        // Full chirp amplitude is 16384, half of the 16-bit range.
        const int16_t sample = static_cast<int16_t>(lrintf(value * 16384));
        for (int channel = 0; channel < channels; ++channel)
            *out++ = sample;
    }
}

std::vector<Detection> findChirps(const std::vector<int16_t>& samples, int channels, int channel,
                                  const std::vector<float>& chirp, int64_t period)
{
    const double threshold = 0.5;
    const size_t length = chirp.size();
    const size_t frames = channels > 0 ? samples.size() / channels : 0;
    std::vector<Detection> found;
    if (frames < length)
        return found;

    std::vector<double> x(frames);
    // With these running sums the energy of a window takes one subtraction instead of a loop.
    std::vector<double> energy(frames + 1, 0);  // energy[n]: sum of squares before frame n
    for (size_t n = 0; n < frames; ++n) {
        x[n] = samples[n * channels + channel] / 32768.0;
        energy[n + 1] = energy[n] + x[n] * x[n];
    }
    double chirpEnergy = 0;
    for (float c : chirp)
        chirpEnergy += c * c;
    const double chirpNorm = sqrt(chirpEnergy);
    // Below about -60 dBFS in the window there is nothing to find, only noise to divide by.
    const double quiet = 1e-6 * length;

    // Correlation divided by both norms, so loudness cancels out: an exact copy scores 1 at full
    // or half volume. Needs n + length <= frames.
    auto score = [&](size_t n) {
        const double e = energy[n + length] - energy[n];
        if (e < quiet)
            return 0.0;
        double dot = 0;
        for (size_t i = 0; i < length; ++i)
            dot += x[n + i] * chirp[i];
        return dot / (chirpNorm * sqrt(e));
    };

    for (size_t n = 0; n + length <= frames;) {
        if (score(n) < threshold) {
            ++n;
            continue;
        }
        // The first crossing is on the rising edge of the peak: take the best nearby.
        size_t best = n;
        double bestScore = score(n);
        for (size_t m = n + 1; m < n + length && m + length <= frames; ++m) {
            const double s = score(m);
            if (s > bestScore) {
                best = m;
                bestScore = s;
            }
        }
        found.push_back({static_cast<int64_t>(best), bestScore});
        // Half a period on, the same chirp can't be found twice and the next one is still ahead.
        // The period must be at least 2 for the search to advance.
        n = best + static_cast<size_t>(period / 2);
    }
    return found;
}

Glitches countGlitches(const std::vector<Detection>& detections, int64_t period)
{
    Glitches glitches;
    for (size_t i = 1; i < detections.size(); ++i) {
        const int64_t gap = detections[i].frame - detections[i - 1].frame;
        // Rounding to whole periods keeps an undetected chirp from counting as loss. With period
        // 48000, a gap of 47900 adds 100 lost frames, and 96010 is two periods plus 10 repeated.
        const int64_t periods = std::max<int64_t>(1, llround(static_cast<double>(gap) / period));
        const int64_t error = gap - periods * period;
        if (error < 0)
            glitches.lost += -error;
        else
            glitches.repeated += error;
    }
    return glitches;
}

Spread spread(const std::vector<double>& times, const std::vector<double>& values)
{
    Spread result;
    result.count = values.size();
    if (values.empty())
        return result;
    std::vector<double> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    // Interpolates between neighbours: for 10, 20, 30, 40 the median position is 1.5, which gives
    // 25.
    auto percentile = [&](double p) {
        const double position = p * (sorted.size() - 1);
        const size_t below = static_cast<size_t>(floor(position));
        const size_t above = std::min(below + 1, sorted.size() - 1);
        return sorted[below] + (sorted[above] - sorted[below]) * (position - below);
    };
    result.median = percentile(0.5);
    result.p1 = percentile(0.01);
    result.p99 = percentile(0.99);

    const size_t n = values.size();
    double meanT = 0, meanV = 0;
    for (size_t i = 0; i < n; ++i) {
        meanT += times[i] / n;
        meanV += values[i] / n;
    }
    double covariance = 0, variance = 0;
    for (size_t i = 0; i < n; ++i) {
        covariance += (times[i] - meanT) * (values[i] - meanV);
        variance += (times[i] - meanT) * (times[i] - meanT);
    }
    // Least-squares slope per second, times 60. A single value or equal times have no slope and
    // give 0.
    result.driftPerMinute = variance > 0 ? covariance / variance * 60 : 0;
    return result;
}

double frameTime(const std::vector<BlockTime>& blocks, int64_t frame, int samplesPerSecond, bool capture)
{
    if (blocks.empty())
        return 0;
    // The last block that starts at or before the frame.
    auto after = std::upper_bound(blocks.begin(), blocks.end(), frame,
                                  [](int64_t f, const BlockTime& block) { return f < block.firstFrame; });
    // A frame before the first block is extrapolated backwards from that block.
    const BlockTime& block = after == blocks.begin() ? blocks.front() : *(after - 1);
    const double offset = static_cast<double>(frame - block.firstFrame) / samplesPerSecond;
    const double blockLength = static_cast<double>(block.frames) / samplesPerSecond;
    // A playback time marks the block's first frame, a capture time its end. For 480 frames at
    // 48000 per second stamped 1.000, frame 120 gives 1.0025 for playback and 0.9925 for capture.
    return capture ? block.seconds - (blockLength - offset) : block.seconds + offset;
}

}  // namespace kivhost

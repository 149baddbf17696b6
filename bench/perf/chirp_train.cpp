/*
 * Computes a train of identical chirps from the absolute frame index alone and finds their onsets
 * again in a stream. One chirp is built on first use and then looked up, so blocks of different
 * sizes join without a seam as long as the caller keeps `first` running. The detector carries its
 * position from one feed to the next, so its indices count the frames fed to it.
 */
#include "chirp_train.h"

#include <math.h>
#include <stdlib.h>

namespace kivbench {

namespace {

constexpr int kThreshold = 3000;
constexpr int kQuietFrames = 2400;

const std::vector<int16_t>& chirpShape()
{
    static const std::vector<int16_t> shape = [] {
        std::vector<int16_t> s(kChirpLength);
        const double f0 = 1000, f1 = 8000, length = kChirpLength / double(kRate);
        for (int n = 0; n < kChirpLength; ++n) {
            const double t = n / double(kRate);
            // Integral of a linear sweep: the frequency is f0 + (f1 - f0) * t / length, so 1000 Hz
            // at t = 0, 4500 Hz halfway and 8000 Hz at the end.
            const double phase = 2 * M_PI * (f0 * t + (f1 - f0) * t * t / (2 * length));
            const double window = 0.5 * (1 - cos(2 * M_PI * n / (kChirpLength - 1)));
            s[n] = static_cast<int16_t>(lrint(20000 * window * sin(phase)));
        }
        return s;
    }();
    return shape;
}

}  // namespace

int16_t chirpSample(int64_t frame)
{
    const int64_t inPeriod = frame % kChirpPeriod;
    return inPeriod < kChirpLength ? chirpShape()[inPeriod] : 0;
}

void fillChirps(int16_t* samples, int channels, int64_t frames, int64_t first)
{
    for (int64_t f = 0; f < frames; ++f) {
        const int16_t v = chirpSample(first + f);
        for (int c = 0; c < channels; ++c)
            samples[f * channels + c] = v;
    }
}

void OnsetDetector::feed(const int16_t* samples, int channels, int64_t frames, std::vector<int64_t>* onsets)
{
    for (int64_t f = 0; f < frames; ++f, ++m_Position) {
        if (abs(samples[f * channels]) <= kThreshold)
            continue;
        // Measured from the last loud sample, not the last onset, so zero crossings inside a chirp
        // start no new one.
        if (m_Position - m_LastLoud > kQuietFrames)
            onsets->push_back(m_Position);
        m_LastLoud = m_Position;
    }
}

}  // namespace kivbench

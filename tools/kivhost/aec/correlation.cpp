/*
 * Finds the lag at which a window of one signal best matches another, by normalised
 * cross-correlation. The sums for all lags come from one product of spectra, zero-padded so that
 * nothing wraps round. Each is divided by the energies of its two windows, and a parabola through
 * the best score and its neighbours refines the lag to a fraction of a sample.
 */
#include "correlation.h"

#include <math.h>

#include <algorithm>
#include <complex>

namespace kivaec {

namespace {

using Complex = std::complex<double>;

// In-place iterative radix-2 FFT; size a power of two. inverse leaves the 1/n scale to the caller.
void fft(std::vector<Complex>& data, bool inverse)
{
    const size_t n = data.size();
    // Bit-reversal order: j counts with its carry running from the top bit down, so for n = 8 it
    // goes 4, 2, 6. Testing i < j swaps each pair once.
    for (size_t i = 1, j = 0; i < n; ++i) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j)
            std::swap(data[i], data[j]);
    }
    for (size_t len = 2; len <= n; len <<= 1) {
        const double angle = 2 * M_PI / static_cast<double>(len) * (inverse ? 1 : -1);
        const Complex step(cos(angle), sin(angle));
        for (size_t start = 0; start < n; start += len) {
            Complex w(1);
            for (size_t k = 0; k < len / 2; ++k) {
                const Complex u = data[start + k];
                const Complex v = data[start + k + len / 2] * w;
                data[start + k] = u + v;
                data[start + k + len / 2] = u - v;
                w *= step;
            }
        }
    }
}

// Samples outside the signal read as silence, so a window may overhang either end.
float at(const std::vector<float>& x, int64_t i)
{
    return i >= 0 && i < static_cast<int64_t>(x.size()) ? x[static_cast<size_t>(i)] : 0.0f;
}

}  // namespace

// A positive lag L means a trails b: a[i] is matched with b[i - L].
LagPeak bestLag(const std::vector<float>& a, const std::vector<float>& b, int64_t from, int64_t length,
                int64_t minLag, int64_t maxLag)
{
    LagPeak peak;
    if (length <= 0 || maxLag < minLag)
        return peak;
    const int64_t span = maxLag - minLag;
    // c[k] = sum_t a[from + t] * b[from - maxLag + t + k]: lag L = maxLag - k.
    const int64_t bLength = length + span;
    // For length 480 and lags 0 to 100, bLength is 580 and n becomes 2048.
    size_t n = 1;
    while (n < static_cast<size_t>(length + bLength))
        n <<= 1;
    std::vector<Complex> fa(n), fb(n);
    double energyA = 0;
    for (int64_t t = 0; t < length; ++t) {
        const float v = at(a, from + t);
        fa[static_cast<size_t>(t)] = v;
        energyA += static_cast<double>(v) * v;
    }
    // Prefix sums of b^2 give each lag's window energy for the normalisation.
    std::vector<double> prefix(static_cast<size_t>(bLength) + 1, 0.0);
    for (int64_t t = 0; t < bLength; ++t) {
        const float v = at(b, from - maxLag + t);
        fb[static_cast<size_t>(t)] = v;
        prefix[static_cast<size_t>(t) + 1] = prefix[static_cast<size_t>(t)] + static_cast<double>(v) * v;
    }
    if (energyA <= 0)
        return peak;
    fft(fa, false);
    fft(fb, false);
    for (size_t i = 0; i < n; ++i)
        fb[i] *= std::conj(fa[i]);
    fft(fb, true);
    std::vector<double> score(static_cast<size_t>(span) + 1, 0.0);
    size_t best = 0;
    for (size_t k = 0; k <= static_cast<size_t>(span); ++k) {
        const double energyB = prefix[k + static_cast<size_t>(length)] - prefix[k];
        score[k] = energyB > 0 ? fb[k].real() / static_cast<double>(n) / sqrt(energyA * energyB) : 0.0;
        // The strict comparison keeps the smallest k on a tie, which is the largest lag.
        if (score[k] > score[best])
            best = k;
    }
    double offset = 0;
    // A peak at either end of the range lacks a neighbour and stays a whole number.
    if (best > 0 && best < static_cast<size_t>(span)) {
        const double l = score[best - 1], c = score[best], r = score[best + 1];
        const double denominator = l - 2 * c + r;
        // Scores 0.8, 1.0, 0.9 give -0.05 / -0.3, about 0.17 towards the higher neighbour.
        if (denominator < 0)
            offset = 0.5 * (l - r) / denominator;
    }
    peak.found = true;
    peak.score = score[best];
    // Index k grows as the lag shrinks, so the refinement changes sign.
    peak.lag = static_cast<double>(maxLag - static_cast<int64_t>(best)) - offset;
    return peak;
}

}  // namespace kivaec

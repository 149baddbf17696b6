// Cross-correlation by FFT, for the lag searches of the echo scoring: a direct sum over a 1 s
// window and a 500 ms lag range costs 10^9 multiplications, the FFT a few million.
#ifndef KIVAEC_CORRELATION_H
#define KIVAEC_CORRELATION_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace kivaec {

struct LagPeak {
    bool found = false;
    double lag = 0;    // frames, with a parabolic sub-frame refinement
    double score = 0;  // normalised correlation at the peak, -1..1
};

// The lag L in [minLag, maxLag] that best explains a[t] ~ g * b[t - L] for t in
// [from, from + length) (b is zero outside its range). A positive lag: b comes first.
// The score is normalised by the energy of a's window and of b's window at that lag.
LagPeak bestLag(const std::vector<float>& a, const std::vector<float>& b, int64_t from, int64_t length,
                int64_t minLag, int64_t maxLag);

}  // namespace kivaec

#endif

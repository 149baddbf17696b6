/*
 * Finds an echo by sliding a stretch of captured frames along a longer stretch of the reference
 * and taking the start with the highest normalized correlation. Each MonoHistory is a ring
 * addressed by frame count; locateEcho asks both whether they hold the spans before it copies them
 * out as floats. A wide range is narrowed on block means, then searched frame by frame; a narrow
 * one goes straight to the frames.
 */
#include "echo_locator.h"

#include <math.h>

#include <algorithm>

#include "../kiv_assert.h"

namespace {

// A wide search first compares means of kCoarseStep frames (3 kHz at 48 kHz: the body of
// speech), then the frames themselves within kFineFrames of the best of those.
const int64_t kCoarseStep = 16;
const int64_t kFineFrames = 2 * kCoarseStep;
// Below this rms (about -66 dBFS) there is no echo to tell anything by.
constexpr double kQuietRms = 16.0;

void mixDown(const MonoHistory& history, int64_t from, int64_t count, std::vector<float>* out)
{
    out->resize(static_cast<size_t>(count));
    for (int64_t i = 0; i < count; ++i)
        (*out)[static_cast<size_t>(i)] = history.at(from + i);
}

double energy(const float* frames, size_t count)
{
    double sum = 0;
    for (size_t i = 0; i < count; ++i)
        sum += static_cast<double>(frames[i]) * frames[i];
    return sum;
}

// The normalized correlations of `capture` against `reference` from each start in [0, starts),
// best kept: its start and score. captureEnergy: the energy of capture.
void bestMatch(const std::vector<float>& capture, double captureEnergy, const std::vector<float>& reference,
               int64_t starts, int64_t* bestStart, double* bestScore)
{
    const size_t count = capture.size();
    // The last start reads up to frame count + starts - 1: 64 captured frames and 65 starts need
    // 128.
    KIV_ASSERT(reference.size() >= count + static_cast<size_t>(starts) - 1);
    double referenceEnergy = energy(reference.data(), count);
    *bestScore = -2;
    for (int64_t start = 0; start < starts; ++start) {
        const float* r = reference.data() + start;
        // The window's energy is carried along by adding the frame that enters and taking off the
        // one that left, r[-1], which exists only from the second start on.
        if (start > 0)
            referenceEnergy += static_cast<double>(r[count - 1]) * r[count - 1] -
                               static_cast<double>(r[-1]) * r[-1];
        double dot = 0;
        for (size_t i = 0; i < count; ++i)
            dot += static_cast<double>(capture[i]) * r[i];
        // Rounding in the running energy can leave it slightly negative after a loud passage,
        // which sqrt must not see. A silent window scores 0.
        const double norm = sqrt(std::max(referenceEnergy, 0.0) * captureEnergy);
        const double score = norm > 0 ? dot / norm : 0;
        if (score > *bestScore) {
            *bestScore = score;
            *bestStart = start;
        }
    }
}

// Means of `step` frames.
std::vector<float> decimate(const std::vector<float>& frames, int64_t step)
{
    // A tail shorter than step is dropped: 100 frames at step 16 give 6 means.
    std::vector<float> out(frames.size() / static_cast<size_t>(step));
    for (size_t i = 0; i < out.size(); ++i) {
        float sum = 0;
        for (int64_t k = 0; k < step; ++k)
            sum += frames[i * static_cast<size_t>(step) + static_cast<size_t>(k)];
        out[i] = sum / static_cast<float>(step);
    }
    return out;
}

} // namespace

MonoHistory::MonoHistory(unsigned frames) : m_Frames(frames), m_Mask(frames - 1)
{
    KIV_ASSERT(frames > 0 && (frames & (frames - 1)) == 0);
}

void MonoHistory::store(uint64_t first, const int16_t* samples, unsigned count, unsigned channels)
{
    // After a gap the old frames stay in the ring, but holds() refuses them because m_Start has
    // moved past or away from them.
    if (first != m_End)
        m_Start = first;
    for (unsigned f = 0; f < count; ++f) {
        int32_t sum = 0;
        for (unsigned c = 0; c < channels; ++c)
            sum += samples[f * channels + c];
        m_Frames[(first + f) & m_Mask] = static_cast<int16_t>(sum / static_cast<int32_t>(channels));
    }
    m_End = first + count;
}

bool MonoHistory::holds(int64_t from, int64_t to) const
{
    // The ring's reach and the last fresh start both limit the oldest frame: with 8 slots, m_End
    // 20 and m_Start 5 it is 12. The min keeps the subtraction from wrapping before the ring has
    // filled.
    const uint64_t oldest = std::max(m_Start, m_End - std::min<uint64_t>(m_End, m_Frames.size()));
    return from >= 0 && from <= to && static_cast<uint64_t>(from) >= oldest && static_cast<uint64_t>(to) <= m_End;
}

bool locateEcho(const MonoHistory& capture, const MonoHistory& reference, int64_t from, int64_t to, int64_t low,
                int64_t high, EchoMatch* match)
{
    // With high - low below 2 every offset is an edge, which the end of this function refuses.
    if (to - from < 4 * kCoarseStep || high - low < 2 || !capture.holds(from, to) ||
        !reference.holds(from + low, to + high))
        return false;
    std::vector<float> captured, played;
    mixDown(capture, from, to - from, &captured);
    const double capturedEnergy = energy(captured.data(), captured.size());
    const double quiet = kQuietRms * kQuietRms * static_cast<double>(captured.size());
    if (capturedEnergy < quiet)
        return false;

    int64_t fineLow = low, fineHigh = high;
    if (high - low > 2 * kFineFrames) {
        mixDown(reference, from + low, to - from + high - low, &played);
        // The threshold is for the captured length, so a whole span below it has no window above
        // it.
        if (energy(played.data(), played.size()) < quiet)
            return false;  // a far end silent all through: nothing to search for
        const std::vector<float> coarseCaptured = decimate(captured, kCoarseStep);
        const std::vector<float> coarsePlayed = decimate(played, kCoarseStep);
        const int64_t starts =
            static_cast<int64_t>(coarsePlayed.size()) - static_cast<int64_t>(coarseCaptured.size()) + 1;
        int64_t best = 0;
        double score;
        bestMatch(coarseCaptured, energy(coarseCaptured.data(), coarseCaptured.size()), coarsePlayed, starts, &best,
                  &score);
        // With low -100 and best 5 the coarse offset is -20, and the fine range -52 to 12.
        const int64_t coarse = low + best * kCoarseStep;
        fineLow = std::max(low, coarse - kFineFrames);
        fineHigh = std::min(high, coarse + kFineFrames);
    }
    mixDown(reference, from + fineLow, to - from + fineHigh - fineLow, &played);
    if (energy(played.data(), played.size()) < quiet)
        return false;
    int64_t best = 0;
    double score = 0;
    bestMatch(captured, capturedEnergy, played, fineHigh - fineLow + 1, &best, &score);
    // A best match on the edge of the range is a slope towards one outside it.
    const int64_t offset = fineLow + best;
    // After a coarse pass these are the narrowed range's edges, not only low and high.
    if (offset == fineLow || offset == fineHigh)
        return false;
    // Written only on success; a poor score still returns true, so the caller must judge it.
    match->offset = offset;
    match->score = score;
    return true;
}

#include "echo_locator.h"

#include <math.h>
#include <stdlib.h>

#include <algorithm>

#include "kiv_assert.h"

namespace {

// A wide search first compares means of kCoarseStep frames (3 kHz at 48 kHz: the body of
// speech), then the frames themselves within kFineFrames of the best of those.
const int64_t kCoarseStep = 16;
const int64_t kFineFrames = 2 * kCoarseStep;
// Below this rms (about -66 dBFS) there is no echo to tell anything by.
constexpr double kQuietRms = 16.0;
// An echo stands out of the scores around it. Where the scores at both ends of the range
// searched come within kFlatShare of the best, the audio is alike at every offset (a hum, a
// constant, a slow ramp); where another peak comes within kEchoDistinctShare of it, the audio
// repeats (a tone, a ring signal) and the echo could be at either. Neither tells anything.
constexpr double kFlatShare = 0.9;
// The best score's own slopes: starts this close to it are not other peaks.
const size_t kPeakWidth = 2;

bool standsOut(const std::vector<double>& scores, size_t best, bool wholeRange)
{
    const double top = scores[best];
    if (wholeRange && std::min(scores.front(), scores.back()) >= kFlatShare * top)
        return false;
    for (size_t k = 1; k + 1 < scores.size(); ++k) {
        const bool own = k + kPeakWidth >= best && k <= best + kPeakWidth;
        if (!own && scores[k] >= scores[k - 1] && scores[k] >= scores[k + 1] &&
            scores[k] >= kEchoDistinctShare * top)
            return false;
    }
    return true;
}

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
// best kept: its start and score; all of them in scores, if given. captureEnergy: the energy of
// capture.
void bestMatch(const std::vector<float>& capture, double captureEnergy, const std::vector<float>& reference,
               int64_t starts, int64_t* bestStart, double* bestScore, std::vector<double>* scores = nullptr)
{
    const size_t count = capture.size();
    KIV_ASSERT(reference.size() >= count + static_cast<size_t>(starts) - 1);
    double referenceEnergy = energy(reference.data(), count);
    *bestScore = -2;
    for (int64_t start = 0; start < starts; ++start) {
        const float* r = reference.data() + start;
        if (start > 0)
            referenceEnergy += static_cast<double>(r[count - 1]) * r[count - 1] -
                               static_cast<double>(r[-1]) * r[-1];
        double dot = 0;
        for (size_t i = 0; i < count; ++i)
            dot += static_cast<double>(capture[i]) * r[i];
        const double norm = sqrt(std::max(referenceEnergy, 0.0) * captureEnergy);
        const double score = norm > 0 ? dot / norm : 0;
        if (scores)
            scores->push_back(score);
        if (score > *bestScore) {
            *bestScore = score;
            *bestStart = start;
        }
    }
}

// Means of `step` frames.
void decimate(const std::vector<float>& frames, int64_t step, std::vector<float>* out)
{
    out->resize(frames.size() / static_cast<size_t>(step));
    for (size_t i = 0; i < out->size(); ++i) {
        float sum = 0;
        for (int64_t k = 0; k < step; ++k)
            sum += frames[i * static_cast<size_t>(step) + static_cast<size_t>(k)];
        (*out)[i] = sum / static_cast<float>(step);
    }
}

// A voice repeats at its pitch period (2.5-12 ms): means of kCoarseStep frames score alike
// there, the frames themselves do not. So every coarse peak within kEchoDistinctShare of the
// best is searched frame by frame, up to kMostPeaks of them; more, and the audio just repeats
// (a tone).
const size_t kMostPeaks = 4;

// The coarse peaks within kEchoDistinctShare of the best, the best first; false where the scores
// are flat across the range or there are more than kMostPeaks.
bool coarsePeaks(const std::vector<double>& scores, size_t best, size_t* peaks, size_t* count)
{
    const double top = scores[best];
    if (std::min(scores.front(), scores.back()) >= kFlatShare * top)
        return false;
    peaks[0] = best;
    *count = 1;
    for (size_t k = 1; k + 1 < scores.size(); ++k) {
        const bool own = k + kPeakWidth >= best && k <= best + kPeakWidth;
        if (own || scores[k] < scores[k - 1] || scores[k] < scores[k + 1] ||
            scores[k] < kEchoDistinctShare * top)
            continue;
        if (*count == kMostPeaks)
            return false;
        peaks[(*count)++] = k;
    }
    return true;
}

struct FineMatch {
    int64_t offset = 0;
    double score = -2;
    // Whether it stands out of the scores around it and is not on the edge of the range
    // searched (a slope towards a match outside it).
    bool clear = false;
};

// The best offset in [low, high] frame by frame; false where the reference there is quiet.
// wholeRange: [low, high] is all the caller searches (its ends tell whether the audio is flat).
bool fineSearch(const std::vector<float>& captured, double capturedEnergy, const MonoHistory& reference, int64_t from,
                int64_t low, int64_t high, bool wholeRange, EchoScratch& scratch, FineMatch* fine)
{
    std::vector<float>& played = scratch.played;
    const int64_t count = static_cast<int64_t>(captured.size());
    mixDown(reference, from + low, count + high - low, &played);
    if (energy(played.data(), played.size()) < kQuietRms * kQuietRms * static_cast<double>(count))
        return false;
    int64_t best = 0;
    scratch.scores.clear();
    bestMatch(captured, capturedEnergy, played, high - low + 1, &best, &fine->score, &scratch.scores);
    fine->offset = low + best;
    fine->clear = standsOut(scratch.scores, static_cast<size_t>(best), wholeRange) && fine->offset != low &&
                  fine->offset != high;
    return true;
}

// The watch's looks: every kLookSeconds (a canceller learns a moved path within a few seconds,
// and then has to unlearn it; PipeWire moves a stream by a quantum under load, and every half
// second waited costs speex the path), the first kRestSeconds after a pairing was set anew: a
// look's window then lies wholly past the discontinuity, whose audio belongs to neither side. A
// longer rest (2 s once) left a floors' pairing a quantum off for seconds after a stall, and
// PipeWire, which stalls itself under load a second or two apart, or moves a stream again soon
// after a move, kept the watch resting through its moves. Looks over a window of capture that ended
// kLookGuardSeconds before (the newest frames' echo may still be on its way), within
// kWatchSpanSeconds of the lead kept (a few of a graph's 5.33 ms quanta: the floors of a stall on
// PipeWire were seen three quanta off). A look counts where it scores kWatchShare of the best look
// before it at least, and where it puts the echo elsewhere (kSteadyFrames or more away, a little
// drift and rounding aside), the echo must also have left the place it had (score there below
// kLeftShare of the new one: a room's reflections score alike at several leads) and the next
// look, kRelookSeconds later or any look after it that tells, must agree within kSteadyFrames (a
// voice's pitch repeats do not stay put from one stretch of speech to the next). A first lead,
// too, is taken from two looks that agree.
constexpr double kLookSeconds = 0.5;
constexpr double kRestSeconds = 0.5;
constexpr double kLookGuardSeconds = 0.05;
constexpr double kWatchSpanSeconds = 0.02;
constexpr double kEarliestLeadSeconds = -0.005;
constexpr double kLongestLeadSeconds = 0.3;
// Where the reference frames held allow, a lead is looked for down to kFarthestBehindSeconds: a
// capture that loses frames without a word puts the echo behind its reference (pulse PCMs on
// PipeWire, on a loaded machine: 43 ms lost at once, the echo 33 ms behind it, and further
// behind by a quantum at a time while the watch, which found nothing below -5 ms, looked on).
constexpr double kFarthestBehindSeconds = 0.06;
constexpr double kLeastScore = 0.4;
constexpr double kWatchShare = 0.6;
constexpr double kLeftShare = 0.5;
constexpr double kRelookSeconds = 0.3;
// A look's match need stand out less than one that sets a pairing on its own: a move is only
// taken once the next look agrees to within kSteadyFrames, which a voice's pitch repeat does
// not (its period changes from one stretch of speech to the next). The bench's voiced far end
// repeats at 0.95-0.98 of an exact echo's score, which failed half the looks at 0.95 and held
// a move of the echo back for seconds.
constexpr double kLookDistinctShare = 0.98;
// A pairing set anew after a discontinuity: a match outside the span leaves only look-alikes
// inside it, which score well below the echo itself.
constexpr double kPlaceShare = 0.8;
const int64_t kSteadyFrames = 3;

} // namespace

EchoScratch::EchoScratch()
{
    // A look at 48 kHz: its window, and the reference across the widest range searched.
    const size_t window = static_cast<size_t>(EchoWatch::kWindowSeconds * 48000);
    const size_t widest = window + static_cast<size_t>((kLongestLeadSeconds + kFarthestBehindSeconds) * 48000) + 1;
    captured.reserve(window);
    played.reserve(widest);
    coarseCaptured.reserve(window / kCoarseStep);
    coarsePlayed.reserve(widest / kCoarseStep);
    scores.reserve(widest / kCoarseStep + 1);
}

MonoHistory::MonoHistory(unsigned frames) : m_Frames(frames), m_Mask(frames - 1)
{
    KIV_ASSERT(frames > 0 && (frames & (frames - 1)) == 0);
}

void MonoHistory::store(uint64_t first, const int16_t* samples, unsigned count, unsigned channels)
{
    if (first != m_End)
        m_Start = first;
    for (unsigned f = 0; f < count; ++f) {
        int32_t sum = 0;
        for (unsigned c = 0; samples && c < channels; ++c)
            sum += samples[f * channels + c];
        m_Frames[(first + f) & m_Mask] = static_cast<int16_t>(sum / static_cast<int32_t>(std::max(channels, 1u)));
    }
    m_End = first + count;
}

bool MonoHistory::holds(int64_t from, int64_t to) const
{
    const uint64_t oldest = std::max(m_Start, m_End - std::min<uint64_t>(m_End, m_Frames.size()));
    return from >= 0 && from <= to && static_cast<uint64_t>(from) >= oldest && static_cast<uint64_t>(to) <= m_End;
}

bool locateEcho(const MonoHistory& capture, const MonoHistory& reference, int64_t from, int64_t to, int64_t low,
                int64_t high, EchoScratch& scratch, EchoMatch* match, double distinctShare)
{
    if (to - from < 4 * kCoarseStep || high - low < 2 || !capture.holds(from, to) ||
        !reference.holds(from + low, to + high))
        return false;
    std::vector<float>& captured = scratch.captured;
    mixDown(capture, from, to - from, &captured);
    const double capturedEnergy = energy(captured.data(), captured.size());
    const double quiet = kQuietRms * kQuietRms * static_cast<double>(captured.size());
    if (capturedEnergy < quiet)
        return false;
    if (high - low <= 2 * kFineFrames) {
        FineMatch fine;
        if (!fineSearch(captured, capturedEnergy, reference, from, low, high, true, scratch, &fine) || !fine.clear)
            return false;
        match->offset = fine.offset;
        match->score = fine.score;
        return true;
    }

    std::vector<float>& played = scratch.played;
    mixDown(reference, from + low, to - from + high - low, &played);
    if (energy(played.data(), played.size()) < quiet)
        return false;  // a far end silent all through: nothing to search for
    std::vector<float>& coarseCaptured = scratch.coarseCaptured;
    std::vector<float>& coarsePlayed = scratch.coarsePlayed;
    decimate(captured, kCoarseStep, &coarseCaptured);
    decimate(played, kCoarseStep, &coarsePlayed);
    const int64_t starts = static_cast<int64_t>(coarsePlayed.size()) - static_cast<int64_t>(coarseCaptured.size()) + 1;
    int64_t coarseBest = 0;
    double coarseScore;
    scratch.scores.clear();
    bestMatch(coarseCaptured, energy(coarseCaptured.data(), coarseCaptured.size()), coarsePlayed, starts,
              &coarseBest, &coarseScore, &scratch.scores);
    size_t peaks[kMostPeaks];
    size_t peakCount = 0;
    if (!coarsePeaks(scratch.scores, static_cast<size_t>(coarseBest), peaks, &peakCount))
        return false;

    // Each peak searched frame by frame: the best must stand out of the other peaks there too.
    // A search whose best is on its edge is a slope of a peak that is a candidate itself.
    FineMatch best, runnerUp;
    for (size_t i = 0; i < peakCount; ++i) {
        const int64_t coarse = low + static_cast<int64_t>(peaks[i]) * kCoarseStep;
        FineMatch fine;
        if (!fineSearch(captured, capturedEnergy, reference, from, std::max(low, coarse - kFineFrames),
                        std::min(high, coarse + kFineFrames), false, scratch, &fine))
            continue;
        const bool samePeak = std::llabs(fine.offset - best.offset) <= static_cast<int64_t>(kPeakWidth);
        if (fine.score > best.score) {
            if (!samePeak && best.clear)
                runnerUp = best;
            best = fine;
        } else if (!samePeak && fine.clear && fine.score > runnerUp.score) {
            runnerUp = fine;
        }
    }
    if (!best.clear || runnerUp.score >= distinctShare * best.score)
        return false;
    match->offset = best.offset;
    match->score = best.score;
    return true;
}

double echoScore(const MonoHistory& capture, const MonoHistory& reference, int64_t from, int64_t to, int64_t offset,
                 EchoScratch& scratch)
{
    if (to <= from || !capture.holds(from, to) || !reference.holds(from + offset, to + offset))
        return 0;
    std::vector<float>& captured = scratch.captured;
    std::vector<float>& played = scratch.played;
    mixDown(capture, from, to - from, &captured);
    mixDown(reference, from + offset, to - from, &played);
    int64_t start = 0;
    double score = 0;
    bestMatch(captured, energy(captured.data(), captured.size()), played, 1, &start, &score);
    return score;
}

bool EchoWatch::watch(const MonoHistory& capture, const MonoHistory& reference, int64_t captureEnd, int64_t offset,
                      double rate, int64_t* move)
{
    if (captureEnd < m_NextLookAt)
        return false;
    m_NextLookAt = captureEnd + llround(kLookSeconds * rate);
    int64_t from, to;
    lookWindow(reference, captureEnd, offset, rate, &from, &to);
    EchoMatch match;
    if (!m_Known) {
        int64_t lead;
        double score;
        if (!measureLead(capture, reference, from, to, offset, rate, &lead, &score, kLookDistinctShare))
            return false;  // a look that tells nothing leaves the one waiting for company
        if (m_Moved && std::llabs(lead - m_MovedLead) < kSteadyFrames) {
            m_Known = true;
            m_Lead = lead;
            m_Score = std::min(score, m_MovedScore);
            m_Moved = false;
            return false;
        }
        m_Moved = true;
        m_MovedLead = lead;
        m_MovedScore = score;
        m_NextLookAt = captureEnd + llround(kRelookSeconds * rate);
        return false;
    }
    const int64_t kept = offset - m_Lead;
    const bool near = locateNearKept(capture, reference, from, to, offset, llround(kWatchSpanSeconds * rate),
                                     kWatchShare, kLookDistinctShare, &match);
    if (!near || std::llabs(offset - match.offset - m_Lead) >= kSteadyFrames) {
        // Not where it was: it may lie beyond the span watched. A graph server that stalls
        // under load moves its streams by tens of ms, and arrival floors that misread such a
        // stall set the pairing 48 ms off its echo (the lead below 0), where the span watched
        // held only look-alikes a step of 20 ms nearer at a time, for 15 s.
        int64_t wideLead;
        double wideScore;
        if (measureLead(capture, reference, from, to, offset, rate, &wideLead, &wideScore, kLookDistinctShare) &&
            wideScore >= kWatchShare * m_Score && (!near || wideScore > match.score)) {
            match.offset = offset - wideLead;
            match.score = wideScore;
        } else if (!near) {
            return false;  // silence, or someone speaking over the echo: no word either way
        }
    }
    const int64_t lead = offset - match.offset;
    if (std::llabs(lead - m_Lead) < kSteadyFrames) {
        m_Moved = false;
        m_Score = std::max(m_Score, match.score);
        return false;
    }
    if (echoScore(capture, reference, from, to, kept, m_Scratch) >= kLeftShare * match.score)
        return false;  // a room's reflection, or the echo back and forth within the window
    if (!m_Moved || std::llabs(lead - m_MovedLead) >= kSteadyFrames) {
        m_Moved = true;
        m_MovedLead = lead;
        m_NextLookAt = captureEnd + llround(kRelookSeconds * rate);
        return false;
    }
    m_Moved = false;
    *move = m_Lead - lead;
    return true;
}

bool EchoWatch::measureLead(const MonoHistory& capture, const MonoHistory& reference, int64_t from, int64_t to,
                            int64_t offset, double rate, int64_t* lead, double* score, double distinctShare) const
{
    EchoMatch match;
    const int64_t earliest = offset - llround(kEarliestLeadSeconds * rate);
    const int64_t heldBehind = std::min<int64_t>(offset + llround(kFarthestBehindSeconds * rate),
                                                 static_cast<int64_t>(reference.end()) - to);
    if (!locateEcho(capture, reference, from, to, offset - llround(kLongestLeadSeconds * rate),
                    std::max(earliest, heldBehind), m_Scratch, &match, distinctShare) ||
        match.score < kLeastScore)
        return false;
    *lead = offset - match.offset;
    *score = match.score;
    return true;
}

bool EchoWatch::lead(int64_t* lead, double* score) const
{
    if (!m_Known)
        return false;
    *lead = m_Lead;
    *score = m_Score;
    return true;
}

void EchoWatch::lookWindow(const MonoHistory& reference, int64_t captureEnd, int64_t offset, double rate,
                           int64_t* from, int64_t* to) const
{
    // The highest offset a look searches: the earliest lead a room may have, or the span
    // watched around the lead kept.
    int64_t highest = offset - llround(kEarliestLeadSeconds * rate);
    if (m_Known)
        highest = std::max<int64_t>(highest, offset - m_Lead + llround(kWatchSpanSeconds * rate));
    // A monitor stream hands its frames over a fragment after they were played: with PipeWire's
    // 20 ms of lead the reference of a window's last frames had often not come yet, and then
    // every look told nothing (no lead learnt for 26 s in one run of four, a move of the echo
    // never followed in two 5-minute runs).
    const int64_t referenceEnd = static_cast<int64_t>(reference.end());
    *to = std::min<int64_t>(captureEnd - llround(kLookGuardSeconds * rate), referenceEnd - highest);
    *from = *to - llround(kWindowSeconds * rate);
}

bool EchoWatch::locateNearKept(const MonoHistory& capture, const MonoHistory& reference, int64_t from, int64_t to,
                               int64_t offset, int64_t span, double share, double distinctShare,
                               EchoMatch* match) const
{
    const int64_t kept = offset - m_Lead;
    return m_Known &&
           locateEcho(capture, reference, from, to, kept - span, kept + span, m_Scratch, match, distinctShare) &&
           match->score >= std::max(kLeastScore, share * m_Score);
}

bool EchoWatch::place(const MonoHistory& capture, const MonoHistory& reference, int64_t from, int64_t to,
                      int64_t offset, int64_t span, int64_t* placed) const
{
    EchoMatch match;
    if (!locateNearKept(capture, reference, from, to, offset, span, kPlaceShare, kEchoDistinctShare, &match))
        return false;
    *placed = match.offset + m_Lead;
    return true;
}

bool EchoWatch::drifted(const MonoHistory& capture, const MonoHistory& reference, int64_t captureEnd,
                        int64_t offset, double rate, int64_t* frames) const
{
    int64_t from, to;
    lookWindow(reference, captureEnd, offset, rate, &from, &to);
    EchoMatch match;
    if (!locateNearKept(capture, reference, from, to, offset, kSteadyFrames, kWatchShare, kEchoDistinctShare, &match))
        return false;
    *frames = offset - match.offset - m_Lead;
    return true;
}

void EchoWatch::keep(int64_t lead, double score)
{
    m_Known = true;
    m_Lead = lead;
    m_Score = score;
    m_Moved = false;
}

void EchoWatch::rest(int64_t captureEnd, double rate)
{
    m_Moved = false;
    m_NextLookAt = captureEnd + llround(kRestSeconds * rate);
}

void EchoWatch::forget()
{
    m_Known = false;
    m_Moved = false;
}

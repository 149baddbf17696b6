#include "echo_score.h"

#include <ctype.h>
#include <math.h>
#include <stdint.h>
#include <stdlib.h>

#include <algorithm>

#include "cancellers.h"
#include "correlation.h"

namespace kivaec {

namespace {

// How far apart the starts of the capture and of a stream recorded beside it (oracle, near-end
// talker) may be: they are started by the same script within a few seconds.
constexpr int64_t kSearchSeconds = 15;

double dbfsToLinear(double dbfs)
{
    return 32768.0 * pow(10.0, dbfs / 20);
}

std::vector<float> toFloat(const std::vector<int16_t>& samples)
{
    return std::vector<float>(samples.begin(), samples.end());
}

double energy(const std::vector<int16_t>& x, size_t from, size_t count)
{
    double sum = 0;
    for (size_t i = from; i < from + count && i < x.size(); ++i)
        sum += static_cast<double>(x[i]) * x[i];
    return sum;
}

// x at a fractional position (zero outside it): a Hann-windowed sinc over 32 samples, so that
// an oracle resampled for a clock drift carries no interpolation noise of its own (linear
// interpolation leaves a residual near -30 dB in speech's upper band, which would cap a
// canceller's ERLE there and make the ceiling lower than the plug-in it is compared with).
double sampleAt(const std::vector<int16_t>& x, double position)
{
    const int64_t whole = static_cast<int64_t>(floor(position));
    const double fraction = position - static_cast<double>(whole);
    if (fraction < 1e-9)
        return whole >= 0 && whole < static_cast<int64_t>(x.size()) ? x[static_cast<size_t>(whole)] : 0.0;
    constexpr int kHalf = 16;
    double sum = 0;
    for (int k = -kHalf + 1; k <= kHalf; ++k) {
        const int64_t i = whole + k;
        if (i < 0 || i >= static_cast<int64_t>(x.size()))
            continue;
        const double d = static_cast<double>(k) - fraction;
        const double sinc = sin(M_PI * d) / (M_PI * d);
        const double hann = 0.5 + 0.5 * cos(M_PI * d / kHalf);
        sum += x[static_cast<size_t>(i)] * sinc * hann;
    }
    return sum;
}

// Least squares y = a + b x over the points, once more without those more than 2 frames off
// (a window whose peak a quiet stretch misplaced).
void fitLine(const std::vector<std::pair<double, double>>& points, double& a, double& b)
{
    std::vector<std::pair<double, double>> used = points;
    for (int round = 0; round < 2 && used.size() >= 2; ++round) {
        double sx = 0, sy = 0, sxx = 0, sxy = 0;
        for (const auto& p : used) {
            sx += p.first;
            sy += p.second;
            sxx += p.first * p.first;
            sxy += p.first * p.second;
        }
        const double n = static_cast<double>(used.size());
        const double det = n * sxx - sx * sx;
        if (det <= 0)
            return;
        b = (n * sxy - sx * sy) / det;
        a = (sy - b * sx) / n;
        std::vector<std::pair<double, double>> kept;
        for (const auto& p : used)
            if (fabs(p.second - (a + b * p.first)) <= 2)
                kept.push_back(p);
        used.swap(kept);
    }
}

// A chunk of delivered reference matches the played stream at start: allowing a small
// difference per sample (a server's float path may round differently) and a few outliers.
bool matchesAt(const int16_t* chunk, size_t length, const std::vector<int16_t>& played, int64_t start)
{
    if (start < 0 || static_cast<size_t>(start) + length > played.size())
        return false;
    const size_t allowed = length / 16;
    size_t misses = 0;
    for (size_t i = 0; i < length; ++i) {
        const int p = played[static_cast<size_t>(start) + i];
        if (abs(chunk[i] - p) > 4 + abs(p) / 32 && ++misses > allowed)
            return false;
    }
    return true;
}

// The nearest place to centre, within radius, where the chunk matches; -1 if none.
int64_t search(const int16_t* chunk, size_t length, const std::vector<int16_t>& played, int64_t centre, int64_t radius)
{
    for (int64_t distance = 0; distance <= radius; ++distance) {
        if (matchesAt(chunk, length, played, centre + distance))
            return centre + distance;
        if (distance > 0 && matchesAt(chunk, length, played, centre - distance))
            return centre - distance;
    }
    return -1;
}

constexpr size_t kMinSearchFrames = 48;

// The played stream's samples are never all zero while it plays (its noise bed), so a zero
// chunk in the reference is a hole the backend filled.
bool allZero(const int16_t* chunk, size_t length)
{
    return std::all_of(chunk, chunk + length, [](int16_t v) { return v == 0; });
}

// The microphone as the canceller gets it: with a fixed faint noise floor, the same every run.
std::vector<int16_t> withNoiseFloor(const std::vector<int16_t>& mic, double dbfs)
{
    std::vector<int16_t> out(mic.size());
    uint32_t state = 0x9e3779b9u;
    const double amplitude = dbfsToLinear(dbfs) * sqrt(3.0);  // uniform noise of that RMS
    for (size_t i = 0; i < mic.size(); ++i) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        const double noise = amplitude * ((state >> 8) * (2.0 / 16777216.0) - 1.0);
        out[i] = static_cast<int16_t>(std::max(-32768.0, std::min(32767.0, std::round(mic[i] + noise))));
    }
    return out;
}

ErleResult erle(const std::vector<int16_t>& mic, const std::vector<int16_t>& out, const std::vector<bool>& scored,
                size_t window)
{
    ErleResult result;
    std::vector<double> values;
    for (size_t w = 0; w < scored.size(); ++w) {
        if (!scored[w])
            continue;
        const double in = energy(mic, w * window, window);
        const double left = std::max(energy(out, w * window, window), 1e-3);
        const double db = 10 * log10(in / left);
        values.push_back(db);
        result.windows.emplace_back(static_cast<double>(w), db);
    }
    result.erle = statsOf(values);
    return result;
}

// How far a path may move between two windows and still be followed: one server stall moved the
// whole path, host to microphone, by 370 ms on this machine (the room's loopback re-buffering by
// 183 ms on top of the sink's own 187).
constexpr int64_t kPathSearchMs = 1000;

// The stretch the oracle's constant delay is found on, and the pairing errors count from.
constexpr int64_t kConstantFromSeconds = 2;
constexpr int64_t kConstantSeconds = 10;

// Where the oracle's delay stands from which microphone frame on.
struct DelaySegment {
    int64_t from;
    int64_t delay;  // mic[t] ~ oracle[t - delay]
};

// A 10 ms frame: fine enough to place a move of the room's path, coarse enough to be cheap.
constexpr int64_t kSplitFrames = 480;

// The frame in [from, to) where the echo went from before to after: the split that leaves the
// most of the microphone explained by the oracle at the one delay before it and the other after.
int64_t splitPoint(const std::vector<int16_t>& mic, const std::vector<int16_t>& oracle, int64_t from, int64_t to,
                   int64_t before, int64_t after)
{
    const auto product = [&](int64_t t, int64_t delay) {
        const int64_t o = t - delay;
        if (t < 0 || t >= static_cast<int64_t>(mic.size()) || o < 0 || o >= static_cast<int64_t>(oracle.size()))
            return 0.0;
        return static_cast<double>(mic[static_cast<size_t>(t)]) * oracle[static_cast<size_t>(o)];
    };
    std::vector<double> gain;  // per frame: how much better the later delay explains it
    for (int64_t f = from; f < to; f += kSplitFrames) {
        double g = 0;
        for (int64_t t = f; t < std::min(f + kSplitFrames, to); ++t)
            g += product(t, after) - product(t, before);
        gain.push_back(g);
    }
    // The split at frame k takes the later delay for frames k..end: maximise the suffix sum.
    double suffix = 0, best = 0;
    size_t bestFrame = gain.size();
    for (size_t k = gain.size(); k-- > 0;) {
        suffix += gain[k];
        if (suffix > best) {
            best = suffix;
            bestFrame = k;
        }
    }
    return from + static_cast<int64_t>(bestFrame) * kSplitFrames;
}

// The oracle's delay over the run, from the room's path per window: a move is placed at the frame
// it happened (split), or, as before, at the start of the window that first saw it.
std::vector<DelaySegment> delaySegments(const std::vector<int16_t>& mic, const std::vector<int16_t>& oracle,
                                        const RoomPath& room, int rate, bool split)
{
    std::vector<DelaySegment> segments;
    const int64_t window = rate;
    double previousSeconds = 0;
    for (const RoomWindow& w : room.windows) {
        const int64_t delay = llround(w.roomMs * rate / 1000);
        const int64_t start = static_cast<int64_t>(llround(w.seconds * rate));
        if (segments.empty()) {
            segments.push_back({0, delay});
        } else if (llabs(delay - segments.back().delay) > 1) {
            // The move happened after the previous window with echo began and before this one ended.
            const int64_t from = static_cast<int64_t>(llround(previousSeconds * rate));
            const int64_t at = split ? splitPoint(mic, oracle, from, start + window, segments.back().delay, delay) : start;
            segments.push_back({at, delay});
        }
        previousSeconds = w.seconds;
    }
    return segments;
}

// The oracle placed lead frames ahead of its echo: the reference at t is what reaches the
// microphone at t + lead, so the delay in force at t + lead places it.
std::vector<int16_t> alignOracle(const std::vector<int16_t>& oracle, size_t length,
                                 const std::vector<DelaySegment>& segments, int64_t lead)
{
    std::vector<int16_t> aligned(length, 0);
    size_t segment = 0;
    for (size_t t = 0; t < length && !segments.empty(); ++t) {
        const int64_t echoAt = static_cast<int64_t>(t) + lead;
        while (segment + 1 < segments.size() && segments[segment + 1].from <= echoAt)
            ++segment;
        const int64_t o = echoAt - segments[segment].delay;
        if (o >= 0 && o < static_cast<int64_t>(oracle.size()))
            aligned[t] = oracle[static_cast<size_t>(o)];
    }
    return aligned;
}

// Where in the captured stream the plug-in's first echo block begins (0 if none came).
size_t firstEchoFrame(const Recording& recording)
{
    for (const CallbackRow& row : recording.callbacks)
        if (row.echoFrames > 0)
            return static_cast<size_t>(std::max<int64_t>(0, row.firstFrame));
    return 0;
}

std::vector<int16_t> silentBefore(std::vector<int16_t> reference, size_t frame)
{
    std::fill(reference.begin(), reference.begin() + static_cast<std::ptrdiff_t>(std::min(frame, reference.size())), 0);
    return reference;
}

}  // namespace

Stats statsOf(std::vector<double> values)
{
    Stats stats;
    stats.count = values.size();
    if (values.empty())
        return stats;
    std::sort(values.begin(), values.end());
    auto quantile = [&](double q) {
        const double at = q * static_cast<double>(values.size() - 1);
        const size_t below = static_cast<size_t>(floor(at));
        const size_t above = std::min(values.size() - 1, below + 1);
        return values[below] + (values[above] - values[below]) * (at - static_cast<double>(below));
    };
    stats.median = quantile(0.5);
    stats.p1 = quantile(0.01);
    stats.p10 = quantile(0.10);
    stats.p99 = quantile(0.99);
    stats.min = values.front();
    stats.max = values.back();
    return stats;
}

PairingCounts countPairing(const Recording& recording)
{
    PairingCounts counts;
    const size_t chunkFrames = static_cast<size_t>(recording.rate / 300);  // 3.3 ms: finer than any block
    const int64_t near = recording.rate;  // a jump further than 1 s is searched for in the whole stream
    int64_t expected = -1;  // where in the played stream the next reference frame should come from
    int64_t located = 0, unlocated = 0, failedInARow = 0;
    bool tracking = !recording.played.empty();
    size_t position = 0;
    for (const CallbackRow& row : recording.callbacks) {
        ++counts.blocks;
        const int32_t delivered = std::max(0, std::min(row.echoFrames, row.frames));
        if (row.echoFrames < 0) {
            ++counts.nullBlocks;
        } else if (row.echoFrames < row.frames) {
            ++counts.shortBlocks;
        }
        counts.silenceFilledFrames += row.frames - delivered;
        for (size_t offset = 0; tracking && offset < static_cast<size_t>(delivered); offset += chunkFrames) {
            const size_t at = position + offset;
            const size_t length = std::min(chunkFrames, static_cast<size_t>(delivered) - offset);
            if (at + length > recording.echo.size())
                break;
            const int16_t* chunk = &recording.echo[at];
            if (allZero(chunk, length)) {
                // Zeros stand in for those frames: the pairing goes on past them.
                counts.silenceFilledFrames += static_cast<int64_t>(length);
                if (expected >= 0)
                    expected += static_cast<int64_t>(length);
                continue;
            }
            if (expected >= 0 && matchesAt(chunk, length, recording.played, expected)) {
                expected += static_cast<int64_t>(length);
                ++located;
                failedInARow = 0;
                continue;
            }
            // A few frames match somewhere by chance: only a chunk long enough is searched for.
            int64_t found = -1;
            if (length >= kMinSearchFrames) {
                const int64_t centre = std::max<int64_t>(expected, 0);
                found = search(chunk, length, recording.played, centre, near);
                if (found < 0)
                    found = search(chunk, length, recording.played, centre, static_cast<int64_t>(recording.played.size()));
            }
            if (found < 0) {
                ++unlocated;
                if (expected >= 0)
                    expected += static_cast<int64_t>(length);
                // A reference that never matches (scaled or processed by the server) cannot be
                // tracked at all: stop before the searches cost minutes.
                if (++failedInARow >= 40)
                    tracking = false;
                continue;
            }
            failedInARow = 0;
            ++located;
            if (expected >= 0 && found != expected) {
                ++counts.jumps;
                if (found > expected)
                    counts.lostFrames += found - expected;
                else
                    counts.repeatedFrames += expected - found;
            }
            expected = found + static_cast<int64_t>(length);
        }
        position += static_cast<size_t>(std::max(0, row.frames));
    }
    counts.tracked = tracking && located > 0;
    counts.locatedFraction = located + unlocated > 0 ? static_cast<double>(located) / (located + unlocated) : 0;
    return counts;
}

namespace {

bool mostlyZero(const std::vector<int16_t>& x, size_t from, size_t count)
{
    size_t zeros = count;  // what lies past the end counts as missing
    for (size_t i = from; i < from + count && i < x.size(); ++i)
        zeros -= x[i] != 0;
    return zeros * 10 > count * 9;
}

}  // namespace

std::vector<LeadWindow> leadWindows(const std::vector<int16_t>& mic, const std::vector<int16_t>& reference, int rate,
                                    const ScoreOptions& options)
{
    std::vector<LeadWindow> windows;
    // Where the reference is silence in place of frames (null blocks, a realignment's or a
    // stall's silence: a run of exact zeros), no reference frame came, so there is no lead to
    // measure: the microphone there is left out. What it hears meanwhile can match the
    // reference at any lag (a loopback replaying a stall's backlog matched it 200 ms "late").
    // Speech-like far-end audio has no run of zeros this long.
    std::vector<float> a = toFloat(mic);
    const size_t silenceRun = static_cast<size_t>(rate / 100);
    for (size_t i = 0; i < reference.size() && i < a.size();) {
        size_t end = i;
        while (end < reference.size() && reference[end] == 0)
            ++end;
        if (end - i >= silenceRun)
            std::fill(a.begin() + static_cast<std::ptrdiff_t>(i),
                      a.begin() + static_cast<std::ptrdiff_t>(std::min(end, a.size())), 0.0f);
        i = end > i ? end : i + 1;
    }
    const std::vector<float> b = toFloat(reference);
    const size_t window = static_cast<size_t>(rate);
    const int64_t maxLag = static_cast<int64_t>(options.maxLeadMs * rate / 1000);
    const double floor = dbfsToLinear(options.echoFloorDbfs);
    for (size_t start = 0; start + window <= mic.size(); start += window) {
        if (energy(mic, start, window) / window < floor * floor)
            continue;
        // A window whose reference is missing (null echo blocks before the first pairing, a
        // realignment's silence: exact zeros) for most of one of its halves has no one lead: its
        // peak is half a match at best, and often a wrong one.
        const size_t half = window / 2;
        if (mostlyZero(reference, start, half) || mostlyZero(reference, start + half, half))
            continue;
        const LagPeak peak = bestLag(a, b, static_cast<int64_t>(start), static_cast<int64_t>(window), -maxLag, maxLag);
        // Below this the peak is noise: no usable reference in that window at all.
        if (!peak.found || peak.score < 0.3)
            continue;
        windows.push_back({static_cast<double>(start) / rate, peak.lag * 1000.0 / rate, peak.score});
    }
    return windows;
}

std::vector<bool> oneWindowExcursions(const std::vector<double>& pathMs, double stepMs)
{
    std::vector<bool> excursion(pathMs.size(), false);
    for (size_t i = 1; i + 1 < pathMs.size(); ++i)
        excursion[i] = fabs(pathMs[i] - pathMs[i - 1]) > stepMs && fabs(pathMs[i + 1] - pathMs[i - 1]) <= stepMs;
    return excursion;
}

int countSteps(const std::vector<LeadWindow>& lead, double stepMs)
{
    int steps = 0;
    for (size_t i = 1; i < lead.size(); ++i)
        if (fabs(lead[i].leadMs - lead[i - 1].leadMs) > stepMs)
            ++steps;
    return steps;
}

RoomPath roomPath(const std::vector<int16_t>& mic, const std::vector<int16_t>& oracle,
                  const std::vector<int16_t>* played, const std::vector<LeadWindow>& lead, int rate,
                  double startDelay, double delaySlope, double referenceFrom, double referenceTo,
                  const ScoreOptions& options)
{
    RoomPath path;
    const std::vector<float> micFloat = toFloat(mic);
    const std::vector<float> oracleFloat = toFloat(oracle);
    std::vector<float> playedFloat;
    const int64_t window = rate;
    const int64_t search = kPathSearchMs * rate / 1000;
    const double floor = dbfsToLinear(options.echoFloorDbfs);
    // The whole path, host to microphone, needs a start of its own: the capture and the playback
    // start apart by whatever the host and the server took.
    double total = 0;
    bool haveTotal = false;
    if (played && !played->empty()) {
        playedFloat = toFloat(*played);
        const int64_t from = std::min<int64_t>(kConstantFromSeconds * rate, static_cast<int64_t>(mic.size()));
        const int64_t length = std::min<int64_t>(5 * rate, static_cast<int64_t>(mic.size()) - from);
        const LagPeak peak = bestLag(micFloat, playedFloat, from, length, -2 * rate, 5 * rate);
        haveTotal = peak.found && peak.score > 0.5;
        total = peak.lag;
        path.heardMeasured = haveTotal;
    }
    double delay = startDelay;
    for (int64_t start = 0; start + window <= static_cast<int64_t>(mic.size()); start += window) {
        if (energy(mic, static_cast<size_t>(start), static_cast<size_t>(window)) / window < floor * floor)
            continue;
        const int64_t centre = llround(delay);
        const LagPeak room = bestLag(micFloat, oracleFloat, start, window, centre - search, centre + search);
        if (!room.found || room.score < 0.5)
            continue;
        delay = room.lag;
        RoomWindow w;
        w.seconds = static_cast<double>(start) / rate;
        w.roomMs = (room.lag - delaySlope * static_cast<double>(start + window / 2)) * 1000.0 / rate;
        if (haveTotal) {
            const int64_t at = llround(total);
            const LagPeak whole = bestLag(micFloat, playedFloat, start, window, at - search, at + search);
            if (whole.found && whole.score > 0.5) {
                total = whole.lag;
                w.haveHeard = true;
                w.heardMs = (whole.lag - room.lag) * 1000.0 / rate;
            }
        }
        path.windows.push_back(w);
    }
    std::vector<double> roomMs;
    for (const RoomWindow& w : path.windows)
        roomMs.push_back(w.roomMs);
    const std::vector<bool> roomExcursion = oneWindowExcursions(roomMs, options.stepMs);
    const RoomWindow* lastRoom = nullptr;
    for (size_t i = 0; i < path.windows.size(); ++i) {
        if (roomExcursion[i])
            continue;
        if (lastRoom && fabs(path.windows[i].roomMs - lastRoom->roomMs) > options.stepMs)
            ++path.roomMoves;
        lastRoom = &path.windows[i];
    }
    const RoomWindow* lastHeard = nullptr;
    for (const RoomWindow& w : path.windows) {
        if (!w.haveHeard)
            continue;
        if (lastHeard && fabs(w.heardMs - lastHeard->heardMs) > options.stepMs)
            ++path.heardMoves;
        lastHeard = &w;
    }

    // The lead and the room's path in the same windows: their difference stays put as long as the
    // pairing follows what was played.
    std::vector<std::pair<RoomWindow*, double>> both;  // (window, plug-in's lead)
    size_t next = 0;
    for (RoomWindow& w : path.windows) {
        while (next < lead.size() && lead[next].seconds < w.seconds - 0.5)
            ++next;
        if (next < lead.size() && fabs(lead[next].seconds - w.seconds) < 0.5)
            both.emplace_back(&w, lead[next].leadMs);
    }
    // The oracle's own recording can lose or gain audio (parec at a stall), which moves the room's
    // path against it by as much as it moves the server's path the other way. Two signs of that:
    // the room's path moved while the plug-in's lead held (else the pairing moved by exactly the
    // room's move, which it cannot see; the room's loopback and the plug-in's reference, the two
    // other readers of the loudspeaker's audio, still agree), or the server's path moved back by
    // some of it (then that part is the slip, the rest the room's own move).
    // A one-window excursion of the room's path is compared with nothing: its neighbours are.
    // Nor is a one-window excursion of the lead (the window of a stall, whose reference is
    // partly silence and whose peak is partly the stall's own audio): the window after it tells
    // where the pairing went.
    double slipped = 0;
    int slipMoves = 0;  // room moves that were all slip
    std::vector<double> effective;  // the room's path less the oracle's own slips
    std::vector<double> bothRoomMs, bothLeadMs;
    for (const auto& b : both) {
        bothRoomMs.push_back(b.first->roomMs);
        bothLeadMs.push_back(b.second);
    }
    const std::vector<bool> excursion = oneWindowExcursions(bothRoomMs, options.stepMs);
    const std::vector<bool> leadExcursion = oneWindowExcursions(bothLeadMs, options.stepMs);
    const auto pairingLead = [&](size_t i) { return leadExcursion[i] ? bothLeadMs[i + 1] : bothLeadMs[i]; };
    size_t last = SIZE_MAX;  // the last window compared
    for (size_t i = 0; i < both.size(); ++i) {
        if (last != SIZE_MAX && !excursion[i]) {
            const RoomWindow& before = *both[last].first;
            const RoomWindow& now = *both[i].first;
            const double roomMove = now.roomMs - before.roomMs;
            const double leadMove = pairingLead(i) - pairingLead(last);
            double slip = 0;
            if (fabs(roomMove) > options.stepMs) {
                if (fabs(leadMove) <= options.stepMs)
                    slip = roomMove;
                else if (before.haveHeard && now.haveHeard && (now.heardMs - before.heardMs) * roomMove < 0)
                    slip = copysign(std::min(fabs(roomMove), fabs(now.heardMs - before.heardMs)), roomMove);
            }
            if (fabs(slip) > options.stepMs) {
                both[i].first->oracleSlipped = true;
                ++path.oracleSlips;
                if (fabs(roomMove - slip) <= options.stepMs)
                    ++slipMoves;
                slipped += slip;
            }
        }
        if (!excursion[i])
            last = i;
        effective.push_back(both[i].first->roomMs - slipped);
    }
    path.roomMoves = std::max(0, path.roomMoves - slipMoves);
    std::vector<double> reference, all;
    for (size_t i = 0; i < both.size(); ++i) {
        all.push_back(both[i].second - effective[i]);
        if (both[i].first->seconds >= referenceFrom && both[i].first->seconds < referenceTo)
            reference.push_back(all.back());
    }
    if (all.empty())
        return path;
    const double offset = statsOf(reference.empty() ? all : reference).median;
    std::vector<double> leads;
    for (const auto& b : both)
        if (reference.empty() || (b.first->seconds >= referenceFrom && b.first->seconds < referenceTo))
            leads.push_back(b.second);
    path.referenceLeadMs = statsOf(leads).median;
    // Where the room's path or the lead is an excursion the pairing error is not known (the
    // plug-in's own lead in that window still counts among the leads).
    std::vector<double> errors;
    for (size_t i = 0; i < both.size(); ++i) {
        if (excursion[i] || leadExcursion[i])
            continue;
        RoomWindow& w = *both[i].first;
        w.haveError = true;
        w.errorMs = all[i] - offset;
        errors.push_back(w.errorMs);
        path.maxAbsErrorMs = std::max(path.maxAbsErrorMs, fabs(w.errorMs));
    }
    path.error = statsOf(errors);
    return path;
}

Score score(const Recording& recording, const std::vector<int16_t>* oracle, const std::vector<int16_t>* nearEnd,
            const ScoreOptions& options)
{
    Score result;
    const int rate = recording.rate;
    const size_t window = static_cast<size_t>(rate);
    result.pairing = countPairing(recording);
    result.realignments = recording.realignments;
    result.lead = leadWindows(recording.mic, recording.echo, rate, options);
    std::vector<double> leads;
    for (const LeadWindow& w : result.lead)
        leads.push_back(w.leadMs);
    result.leadStats = statsOf(leads);
    result.leadSteps = countSteps(result.lead, options.stepMs);

    // Which windows the ERLE is taken over: from fromSeconds on, with echo, without near-end talk.
    const size_t windows = recording.mic.size() / window;
    std::vector<bool> scored(windows, false);
    const double echoFloor = dbfsToLinear(options.echoFloorDbfs);
    for (size_t w = static_cast<size_t>(options.fromSeconds); w < windows; ++w)
        scored[w] = energy(recording.mic, w * window, window) / window >= echoFloor * echoFloor;
    const std::vector<float> micFloat = toFloat(recording.mic);
    if (nearEnd && !nearEnd->empty()) {
        // The talker's file started before or after the capture: find where it stands.
        const std::vector<float> nearFloat = toFloat(*nearEnd);
        const int64_t length = std::min<int64_t>(static_cast<int64_t>(recording.mic.size()), 20 * rate);
        const LagPeak peak = bestLag(micFloat, nearFloat, 0, length, -kSearchSeconds * rate, kSearchSeconds * rate);
        const double loud = dbfsToLinear(options.nearActiveDbfs);
        const size_t frame = static_cast<size_t>(rate / 100);
        for (size_t w = 0; w < windows; ++w) {
            bool talk = false;
            for (size_t f = w * window; f < (w + 1) * window && !talk; f += frame) {
                const int64_t from = static_cast<int64_t>(f) - static_cast<int64_t>(lrint(peak.lag));
                if (from < 0 || static_cast<size_t>(from) + frame > nearEnd->size())
                    continue;
                talk = energy(*nearEnd, static_cast<size_t>(from), frame) / frame > loud * loud;
            }
            if (talk && scored[w]) {
                scored[w] = false;
                ++result.doubleTalkWindows;
            }
        }
    }

    const std::vector<int16_t> mic = withNoiseFloor(recording.mic, options.noiseFloorDbfs);
    result.speex = erle(mic, cancel(Canceller::Speex, mic, recording.echo, rate), scored, window);
    result.webrtc = erle(mic, cancel(Canceller::Webrtc, mic, recording.echo, rate), scored, window);

    const size_t firstEcho = firstEchoFrame(recording);
    result.referenceFromSeconds = static_cast<double>(firstEcho) / rate;
    if (oracle && !oracle->empty()) {
        // One constant delay for the whole run, found over the first 10 s of echo after the start.
        const std::vector<float> oracleFloat = toFloat(*oracle);
        const int64_t from = std::min<int64_t>(2 * rate, static_cast<int64_t>(recording.mic.size()));
        const int64_t length = std::min<int64_t>(10 * rate, static_cast<int64_t>(recording.mic.size()) - from);
        const LagPeak peak =
            bestLag(micFloat, oracleFloat, from, length, -kSearchSeconds * rate, 2 * rate);
        if (peak.found && length > 0) {
            result.haveOracle = true;
            result.oracleScore = peak.score;
            result.oracleDelayMs = peak.lag * 1000.0 / rate;
            const int64_t lag = static_cast<int64_t>(lrint(peak.lag));
            const int64_t search = static_cast<int64_t>(options.maxLeadMs * rate / 1000);
            // The oracle's delay at microphone frame t: constant, or on another clock a line.
            double delayAt0 = static_cast<double>(lag), delaySlope = 0;
            if (options.oracleDrifts) {
                std::vector<std::pair<double, double>> points;  // (frame, delay)
                for (size_t w = 0; (w + 1) * window <= recording.mic.size(); ++w) {
                    const int64_t start = static_cast<int64_t>(w * window);
                    if (energy(recording.mic, w * window, window) / window < echoFloor * echoFloor)
                        continue;
                    const LagPeak local = bestLag(micFloat, oracleFloat, start, static_cast<int64_t>(window),
                                                  lag - search, lag + search);
                    if (local.found && local.score > 0.5)
                        points.emplace_back(start + window / 2.0, local.lag);
                }
                fitLine(points, delayAt0, delaySlope);
                result.oracleDriftPpm = -delaySlope * 1e6;
            }
            const auto delayAt = [&](int64_t t) { return delayAt0 + delaySlope * static_cast<double>(t); };
            // The room itself, over the stretch the delay was found on: the least-squares gain
            // of mic against the oracle at that delay, and what that gain leaves unexplained.
            double cross = 0, oracleEnergy = 0, micEnergy = 0;
            for (int64_t t = from; t < from + length; ++t) {
                const double m = recording.mic[static_cast<size_t>(t)];
                const double r = options.oracleDrifts
                                     ? sampleAt(*oracle, static_cast<double>(t) - delayAt(t))
                                     : sampleAt(*oracle, static_cast<double>(t - lag));
                cross += m * r;
                oracleEnergy += r * r;
                micEnergy += m * m;
            }
            if (oracleEnergy > 0 && micEnergy > 0) {
                const double gain = cross / oracleEnergy;
                const double residual = std::max(micEnergy - gain * cross, 1e-9);
                result.pathGainDb = 20 * log10(std::max(fabs(gain), 1e-9));
                result.pathResidualDb = 10 * log10(residual / micEnergy);
            }
            result.room = roomPath(recording.mic, *oracle, options.oracleDrifts ? nullptr : &recording.played,
                                   result.lead, rate, static_cast<double>(lag), delaySlope,
                                   static_cast<double>(kConstantFromSeconds),
                                   static_cast<double>(kConstantFromSeconds + kConstantSeconds), options);
            // The oracle leads its echo by as much as the plug-in's reference did where the room
            // was first measured (a linear canceller scores a few dB lower with a longer lead, so
            // a different lead would show up as a fault of the pairing), and by at least the
            // margin. Not the run's median lead: after the room moved, that may lie past a
            // canceller's tail, and the ceiling would fall with it.
            const double runLeadMs = result.leadStats.count ? result.leadStats.median : 0.0;
            result.oracleLeadMs =
                std::max(options.oracleMarginMs, result.room.error.count ? result.room.referenceLeadMs : runLeadMs);
            const int64_t lead = static_cast<int64_t>(lrint(result.oracleLeadMs * rate / 1000));
            std::vector<int16_t> aligned(recording.mic.size(), 0);
            if (options.oracleDrifts) {
                std::vector<int16_t> slipped(recording.mic.size(), 0);
                for (size_t t = 0; t < aligned.size(); ++t) {
                    const double position = static_cast<double>(t) - delayAt(static_cast<int64_t>(t)) + lead;
                    const double v = sampleAt(*oracle, position);
                    aligned[t] = static_cast<int16_t>(lrint(std::max(-32768.0, std::min(32767.0, v))));
                    slipped[t] = static_cast<int16_t>(sampleAt(*oracle, static_cast<double>(llround(position))));
                }
                slipped = silentBefore(std::move(slipped), firstEcho);
                result.slipOracleSpeex = erle(mic, cancel(Canceller::Speex, mic, slipped, rate), scored, window);
                result.slipOracleWebrtc = erle(mic, cancel(Canceller::Webrtc, mic, slipped, rate), scored, window);
            } else {
                // The oracle's delay found again wherever the room's path moved (parec losing
                // audio on a loaded machine moves it too), from the frame it moved on, so that the
                // oracle stays a ceiling and not a victim.
                const std::vector<DelaySegment> segments = delaySegments(recording.mic, *oracle, result.room, rate, true);
                result.oracleRealignments = static_cast<int>(segments.size()) - (segments.empty() ? 0 : 1);
                aligned = alignOracle(*oracle, recording.mic.size(), segments, lead);
                // The earlier figure beside it: found again from the next window on, at the
                // run's median lead.
                result.constantOracleLeadMs = std::max(options.oracleMarginMs, runLeadMs);
                const std::vector<int16_t> constant = silentBefore(
                    alignOracle(*oracle, recording.mic.size(), delaySegments(recording.mic, *oracle, result.room, rate, false),
                                static_cast<int64_t>(lrint(result.constantOracleLeadMs * rate / 1000))),
                    firstEcho);
                result.constantOracleSpeex = erle(mic, cancel(Canceller::Speex, mic, constant, rate), scored, window);
                result.constantOracleWebrtc = erle(mic, cancel(Canceller::Webrtc, mic, constant, rate), scored, window);
            }
            result.fullOracleSpeex = erle(mic, cancel(Canceller::Speex, mic, aligned, rate), scored, window);
            result.fullOracleWebrtc = erle(mic, cancel(Canceller::Webrtc, mic, aligned, rate), scored, window);
            aligned = silentBefore(std::move(aligned), firstEcho);
            result.oracleSpeex = erle(mic, cancel(Canceller::Speex, mic, aligned, rate), scored, window);
            result.oracleWebrtc = erle(mic, cancel(Canceller::Webrtc, mic, aligned, rate), scored, window);
        }
    }
    return result;
}

bool isRealignment(const std::string& logLine)
{
    std::string lower(logLine);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return static_cast<char>(tolower(c)); });
    if (lower.find("realign") != std::string::npos)
        return true;
    if (lower.find("echo reference") == std::string::npos)
        return false;
    // A drift correction moves the pairing too, if by single frames.
    if (lower.find("slipping") != std::string::npos)
        return true;
    // "aligned (cause)": the pairing set again; the first one of a run, at the start of the
    // streams, is no realignment.
    if (lower.find(" aligned") == std::string::npos)
        return false;
    for (const char* start : {"(start)", "(echo stream started)", "(capture started)"})
        if (lower.find(start) != std::string::npos)
            return false;
    return true;
}

}  // namespace kivaec

// Whether a stream's data is handed over on the cycles of a server's graph, and moves measured
// on such a stream taken to whole cycles.
//
// PipeWire runs its graph in cycles of a quantum, 256 frames at 48 kHz or a multiple of it: its
// pulse server hands a stream's data over at the end of a cycle, so the time between two
// hand-overs is whole quanta, and what a stream skips or drops is whole quanta too. A move
// measured from hand-over times is right only to their jitter (0.1-0.3 ms), and a canceller is
// set back for tens of seconds by a reference even a frame off where its echo is (speex lost
// 4-10 dB for 20 s after one frame). Where both streams keep to that grain, a measured move is
// taken to the whole quanta it lies within kSnapFrames of. A server that does not deliver in
// such cycles (PulseAudio), or runs a smaller quantum, shows hand-overs off the grain and keeps
// the move as measured.
//
// Not thread-safe: each instance belongs to one stream's timing, used under its owner's lock.
#ifndef KIV_GRAPH_GRAIN_H
#define KIV_GRAPH_GRAIN_H

#include <stdint.h>
#include <stdlib.h>

#include <algorithm>

class GraphGrain {
public:
    static constexpr int64_t kQuantumFrames = 256;
    static constexpr int64_t kSnapFrames = 32;
    // An interval within 24 frames of whole quanta is on the grain (the jitter of an idle
    // machine stays within 12). A stream keeps to the grain once 48 of 64 intervals in a row of
    // half a quantum or more were on it (those below are a backlog handed over at once, which
    // says nothing of the cycle), and is taken to for good: the server stays what it is, while
    // a loaded machine's late hand-overs can leave the grain for a while (a stall's move in a
    // full bench went unrounded that way). PulseAudio's hand-overs were never more than 34 of
    // 64 on it.
    static constexpr int64_t kJitterFrames = 24;
    static constexpr int32_t kIntervals = 64;
    static constexpr int32_t kOnAtLeast = 48;

    // The frames between two hand-overs of the stream.
    void noteInterval(int64_t interval)
    {
        if (interval < kQuantumFrames / 2)
            return;
        const int64_t residual = interval % kQuantumFrames;
        const bool onIt = std::min(residual, kQuantumFrames - residual) <= kJitterFrames;
        m_Bits = (m_Bits << 1) | (onIt ? 1u : 0u);
        if (m_Intervals < kIntervals)
            ++m_Intervals;
        m_Kept = m_Kept || (m_Intervals == kIntervals && __builtin_popcountll(m_Bits) >= kOnAtLeast);
    }
    bool kept() const { return m_Kept; }

    // A move between two streams (frames), taken to whole quanta where both keep the grain.
    static int64_t snapped(int64_t move, const GraphGrain& one, const GraphGrain& other)
    {
        if (!one.kept() || !other.kept())
            return move;
        const int64_t half = kQuantumFrames / 2;
        const int64_t grained = (move >= 0 ? (move + half) : (move - half)) / kQuantumFrames * kQuantumFrames;
        return llabs(move - grained) <= kSnapFrames ? grained : move;
    }

private:
    // The last kIntervals intervals, newest in bit 0: set where on the grain.
    uint64_t m_Bits = 0;
    int32_t m_Intervals = 0;
    bool m_Kept = false;
};

#endif

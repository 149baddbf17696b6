#ifndef ALSA_ECHO_LOCATOR_H
#define ALSA_ECHO_LOCATOR_H

#include <stdint.h>

#include <vector>

// Where the echo of the played stream lies in the captured one, found in the audio itself.
//
// After a discontinuity the streams' delay reports place a new pairing within a millisecond
// or so of where it was; a canceller that had converged needs it to the frame (a pairing 5
// frames off cost speex 2 dB, 26 frames 4-7 dB, for the 20 s it took to learn the path again).
// The room did not change across an xrun or a stall: its echo lies as far behind the reference
// frames as it did before, and the audio shows where.

// The newest frames of one stream, mixed to one channel, by their frame count.
class MonoHistory {
public:
    // frames: a power of two.
    explicit MonoHistory(unsigned frames);

    // Appends count frames of `channels` interleaved samples, the first of them frame `first`;
    // a first that does not follow on from the newest stored starts the history afresh.
    void store(uint64_t first, const int16_t* samples, unsigned count, unsigned channels);
    // Whether the frames [from, to) are all held.
    bool holds(int64_t from, int64_t to) const;
    int16_t at(int64_t frame) const { return m_Frames[static_cast<uint64_t>(frame) & m_Mask]; }
    uint64_t end() const { return m_End; }

private:
    std::vector<int16_t> m_Frames;
    uint64_t m_Mask;
    uint64_t m_Start = 0;  // the oldest frame stored since the history last started
    uint64_t m_End = 0;    // one past the newest
};

// A match of the captured frames [from, to) with reference frames: capture frame c holds the
// echo of reference frame c + offset, with score the normalized correlation (1: an exact copy).
struct EchoMatch {
    int64_t offset = 0;
    double score = 0;
};

// The offset in [low, high] whose reference frames match the captured frames [from, to) best,
// where both streams hold them and are loud enough to tell; false otherwise. A wide range is
// searched coarsely first: the cost stays a few million multiply-adds.
bool locateEcho(const MonoHistory& capture, const MonoHistory& reference, int64_t from, int64_t to, int64_t low,
                int64_t high, EchoMatch* match);

#endif

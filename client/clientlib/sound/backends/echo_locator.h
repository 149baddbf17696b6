#ifndef KIV_ECHO_LOCATOR_H
#define KIV_ECHO_LOCATOR_H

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

    // Appends count frames of `channels` interleaved samples (silence for null samples), the
    // first of them frame `first`; a first that does not follow on from the newest stored
    // starts the history afresh.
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

// The buffers a search works in, kept from one search to the next. A search runs on the audio
// path (in alsa_backend under the host's DSP lock): once they have grown to a search's size
// (sized up front for a look at 48 kHz), it allocates nothing. The reference span of a look is
// over 128 KB, which the allocator would map and unmap at every search.
struct EchoScratch {
    EchoScratch();
    std::vector<float> captured, played, coarseCaptured, coarsePlayed;
    std::vector<double> scores;
};

// A match stands out of the other peaks of the range searched where none comes within this
// share of its score: otherwise the audio repeats (a tone, a voice's pitch) and the echo could
// be at either.
constexpr double kEchoDistinctShare = 0.95;

// The offset in [low, high] whose reference frames match the captured frames [from, to) best,
// where both streams hold them and are loud enough to tell and it stands out by distinctShare;
// false otherwise. A wide range is searched coarsely first: the cost stays a few million
// multiply-adds.
bool locateEcho(const MonoHistory& capture, const MonoHistory& reference, int64_t from, int64_t to, int64_t low,
                int64_t high, EchoScratch& scratch, EchoMatch* match, double distinctShare = kEchoDistinctShare);

// The normalized correlation of the captured frames [from, to) with the reference frames at one
// offset; 0 where either does not hold them.
double echoScore(const MonoHistory& capture, const MonoHistory& reference, int64_t from, int64_t to, int64_t offset,
                 EchoScratch& scratch);

// Watches where the captured echo lies behind a running pairing, with a look at the audio every
// half second. The lead is how many frames after the pairing gave a reference frame to a capture
// frame its echo is captured. A stream that skips frames without a word (a graph server moving a
// stream by a quantum) moves the echo against the pairing, and a canceller that had converged
// loses its path for seconds: put back, it keeps it.
//
// Not thread-safe: used under the lock of the pairing it watches.
class EchoWatch {
public:
    // The capture a look takes (and a realignment, where it can).
    static constexpr double kWindowSeconds = 0.4;

    // The lead of the echo in the captured frames [from, to) behind the pairing `offset`, among
    // all a room may have (up to 300 ms; below 0 from a pairing gone wrong, a few ms or, where the
    // reference frames are held, tens of ms), and how well it matched; false where the echo does
    // not tell (see locateEcho).
    bool measureLead(const MonoHistory& capture, const MonoHistory& reference, int64_t from, int64_t to,
                     int64_t offset, double rate, int64_t* lead, double* score,
                     double distinctShare = kEchoDistinctShare) const;
    // At each captured block: captureEnd, the frames captured so far; offset, the pairing
    // (capture frame c goes with reference frame c + offset). True, with *move, where the echo
    // has moved for good: moved by *move, the pairing puts it back where it was.
    bool watch(const MonoHistory& capture, const MonoHistory& reference, int64_t captureEnd, int64_t offset,
               double rate, int64_t* move);
    // The lead to keep and how well the echo matched then, where known.
    bool lead(int64_t* lead, double* score) const;
    bool knowsLead() const { return m_Known; }
    // Where a pairing set anew near `offset` (within span) keeps the lead, by the captured frames
    // [from, to): false where the lead is not known or the echo there does not match about as
    // well as it did (kPlaceShare), so that only the clocks can tell.
    bool place(const MonoHistory& capture, const MonoHistory& reference, int64_t from, int64_t to, int64_t offset,
               int64_t span, int64_t* placed) const;
    // How many frames the echo in the newest captured audio (a look's window before captureEnd)
    // lies off the lead kept behind the pairing `offset`, to the frame and within a few; false
    // where it does not tell. A drift slip is due when the echo has moved a frame.
    bool drifted(const MonoHistory& capture, const MonoHistory& reference, int64_t captureEnd, int64_t offset,
                 double rate, int64_t* frames) const;
    // The pairing keeps this lead (measured across a discontinuity).
    void keep(int64_t lead, double score);
    // The pairing was set anew at captureEnd: the next look comes once a window of the audio
    // since has come. The lead kept stays the one to keep: the room did not change, and the
    // canceller still has the path it learnt (a pairing the echo could not place is put back by
    // the looks, where they find it).
    void rest(int64_t captureEnd, double rate);
    // A new pairing of other streams (a start, another association): nothing is known.
    void forget();

private:
    // The captured frames a look takes at captureEnd behind the pairing `offset`: kWindowSeconds
    // ending a guard before it (the newest frames' echo may still be on its way to the room), and
    // no later than the reference frames the look compares them with have come.
    void lookWindow(const MonoHistory& reference, int64_t captureEnd, int64_t offset, double rate, int64_t* from,
                    int64_t* to) const;
    // The echo within span of where the lead kept puts it behind the pairing `offset`, matching
    // at least `share` of the best score seen (and kLeastScore).
    bool locateNearKept(const MonoHistory& capture, const MonoHistory& reference, int64_t from, int64_t to,
                        int64_t offset, int64_t span, double share, double distinctShare, EchoMatch* match) const;

    bool m_Known = false;
    int64_t m_Lead = 0;
    double m_Score = 0;
    // A look that found the echo elsewhere than the lead kept (or, while none is, a first
    // lead), waiting for the next to agree.
    bool m_Moved = false;
    int64_t m_MovedLead = 0;
    double m_MovedScore = 0;
    int64_t m_NextLookAt = 0;
    // Searching changes nothing the watch knows (place and measureLead are const).
    mutable EchoScratch m_Scratch;
};

#endif

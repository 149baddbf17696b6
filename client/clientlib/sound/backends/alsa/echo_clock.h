#ifndef ALSA_ECHO_CLOCK_H
#define ALSA_ECHO_CLOCK_H

#include <alsa/asoundlib.h>
#include <stdint.h>

#include "../graph_grain.h"

// Weighted sums of a least-squares line of y against x.
struct LineFit {
    double sum = 0, sumX = 0, sumXX = 0, sumY = 0, sumXY = 0, sumYY = 0;
    void fade(double factor);
    void add(double x, double y, double weight);
    // The line, once the weights sum to `least`: its slope, the slope's standard error (the
    // weights taken for the number of points) and the points' rms distance from it.
    bool line(double least, double* slope, double* slopeError, double* rms) const;
};

// Where one stream's frames lie on the monotonic clock, learnt from time stamps of single
// frames (a played frame's expected play-out time, a captured frame's capture time): the
// offset is the time of frame 0, time - frame / rate. A stream that keeps time keeps the
// offset constant; the delay reports scatter it (period-sized steps on some PCMs), which the
// smoothing takes out, and the card's clock drifting against the monotonic one moves it
// slowly, which the smoothing follows.
//
// Beside the delay reports the clock keeps the stream's pace: when its thread handed each
// block over, against the block's frame count. A thread is paced by its PCM, so the pace keeps
// the stream's time on average without any report, only with more scatter; some PCMs' delay
// reports (pulse PCMs, for seconds after a start) move by several milliseconds while the audio
// and the pace keep time, and the pace tells such a move from the stream's clock drifting.
//
// Not thread-safe: owned by an EchoBuffer, used under its device's echo lock.
class EchoClock {
public:
    enum Sample {
        kWarming,  // not enough stamps yet for a trustworthy offset
        kSteady,
        kJumped,   // the stream's timing moved for good (a stall, a lost span): restarted
    };

    // Stamps before the offset is trusted after a discontinuity: ten blocks (about 100 ms)
    // average out the delay reports' scatter well enough to place the pairing again, and more
    // would lengthen the silence in the reference that a canceller meets in mid-call.
    static const unsigned kWarmStamps = 10;
    // A stream's first offset, the one every later pairing of a calm call keeps: a pulse PCM's
    // delay report steps by up to a period, and the mean of ten such reports left the lead
    // differing by 2-3 ms between starts; forty take that below 1.5 ms for the price of a
    // few tenths of a second more without echo at the start, when a call has hardly begun.
    static const unsigned kFirstWarmStamps = 40;
    // A stamp this far from the offset is either a wild report or a stream that moved; three
    // in a row are a move. 15 ms lies above the scatter of the PCMs seen (a pulse PCM's delay
    // report steps by up to about 10 ms) and well below the smallest stall worth a realignment.
    static constexpr double kJumpSeconds = 0.015;
    static const unsigned kJumpStamps = 3;
    // Time over which the smoothing averages: long enough to flatten the scatter, short
    // enough that a 100 ppm drift is followed within 0.1 ms.
    static constexpr double kSmoothingSeconds = 1.0;

    explicit EchoClock(double rate);

    // The clock all stamps are taken on: CLOCK_MONOTONIC in seconds.
    static double now();

    // Starts the offset over from the next stamp, trusted after warmStamps stamps.
    void restart(unsigned warmStamps = kWarmStamps);
    // A stamp: `frame` (counted from the stream's first) is due at `seconds`; `frames` is the
    // block it starts, which weighs the stamp. `paceSeconds` is when the thread handed that
    // frame over (negative if not known).
    Sample add(uint64_t frame, double seconds, unsigned frames, double paceSeconds = -1.0);
    // A hand-over without a stamp (a running PCM whose delay report says nothing): only the
    // pace's floor and the grain learn from it (add() does that for a stamp's). Negative
    // paceSeconds: none.
    void addHandOver(uint64_t frame, double paceSeconds);
    bool ready() const { return m_Stamps >= m_WarmStamps; }
    double offset() const { return m_Offset; }
    // After add() said kJumped: the offset the stamps had kept until the jump.
    double offsetBeforeJump() const { return m_OffsetBeforeJump; }
    // The pace's offset (time of frame 0 by the hand-overs), averaged like the reports'; only
    // its changes mean something, not its value.
    bool paceKnown() const { return m_PaceStamps > 0; }
    double paceOffset() const { return m_PaceOffset; }
    double rate() const { return m_Rate; }
    // The lowest pace sample (hand-over time less frame count, seconds) of the spans of the
    // floor that began at `from` or later and ended by `until`, where they cover at least
    // `least` seconds between them. A stream's hand-overs are only ever late, never early, so
    // that floor stays put while the stream keeps its frames and moves by what it skipped or
    // dropped; a server stall moves both streams' floors, and the difference of their moves is
    // how far the pairing moved, where the delay reports are tens of ms off for seconds.
    bool paceFloor(double from, double until, double least, double* low) const;
    // The newest hand-over time, negative before the first.
    double lastPaceSeconds() const { return m_LastPaceSeconds; }
    // The first hand-over after the newest gap in them of kFloorGapSeconds or more (the
    // stream stood still: a stall), negative before any.
    double lastGapEnd() const { return m_LastGapEnd; }
    // The newest stamp ended such a gap on a server graph's cycles: the server stalled, whether
    // or not the delay reports show it (after one of three stalls of PipeWire's pulse server
    // they did not, while the audio had moved by three quanta).
    bool graphStallEnded() const { return m_Grain.kept() && m_LastGapEnd >= 0 && m_LastGapEnd == m_LastPaceSeconds; }
    // Whether the hand-overs come on a server graph's cycles.
    const GraphGrain& grain() const { return m_Grain; }
    // The stamps since the last restart as a least-squares line of the offset against the
    // stamps' time: its slope (the stream's clock against the monotonic one, seconds per
    // second), where the stamps span at least `seconds` and lie within `scatter` (seconds rms)
    // of the line. A card read off its hardware pointer stays within the rounding of its
    // delay to whole frames (6 us rms), a pulse PCM scatters by a millisecond and more.
    bool exactRate(double seconds, double scatter, double* slope) const;

private:
    // Spans of the pace's floor (see paceFloor): a tenth of a second each, so that a stall's
    // own span can be left out and a floor after it is known soon; a gap in the hand-overs (a
    // stall) ends a span too. The newest kFloorSpans (6.4 s, longer than any settling) are
    // kept.
    static constexpr double kFloorSpanSeconds = 0.1;
    static constexpr double kFloorGapSeconds = 0.1;
    static constexpr int kFloorSpans = 64;

    double averaged(double average, unsigned stamps, double sample, unsigned frames) const;
    void addPace(uint64_t frame, double paceSeconds, unsigned frames);
    // What add() does with the delay report: the offset, its line and the pace's average.
    Sample addStamp(uint64_t frame, double seconds, unsigned frames, double paceSeconds);

    double m_Rate;
    double m_Offset;   // valid once m_Stamps > 0
    unsigned m_Stamps; // stamps averaged since the last restart, up to m_WarmStamps
    // Stamps this warm-up takes as a plain mean before the offset is trusted: kFirstWarmStamps
    // for a new clock, what restart() was given after that.
    unsigned m_WarmStamps;
    unsigned m_Outliers;  // consecutive stamps beyond kJumpSeconds
    double m_OffsetBeforeJump;  // valid once add() has returned kJumped
    double m_PaceOffset;    // valid once m_PaceStamps > 0
    unsigned m_PaceStamps;  // pace stamps averaged since the last restart, up to m_WarmStamps
    // The floor's spans and the grain of the hand-overs since the clock was made: a restart
    // leaves them, so that they measure a jump across it.
    struct FloorSpan {
        double from = 0, to = 0, low = 0;
    };
    FloorSpan m_FloorSpans[kFloorSpans];
    int m_FloorSpanCount;
    int m_NewestFloorSpan;
    double m_LastPaceSeconds;
    double m_LastGapEnd;
    GraphGrain m_Grain;
    // Sums of the line through the stamps since the last restart (not the outliers held out),
    // taken from the first one's time and offset so that they stay small.
    struct Line {
        double fromSeconds = 0, fromOffset = 0, span = 0;
        LineFit fit;  // one point a stamp
        void add(double seconds, double offset);
    } m_Line;
};

// A PCM's delay in frames (queued ahead of the playback, or captured and not read yet): the
// time stamp of a block. False while the PCM is not running (its delay then says nothing
// about time) or when the report fails. The state comes from a status report, which leaves
// snd_pcm_state to the streaming loop.
bool pcmRunningDelay(snd_pcm_t* pcm, snd_pcm_sframes_t* delay);

#endif

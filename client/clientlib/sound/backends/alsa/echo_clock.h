#ifndef ALSA_ECHO_CLOCK_H
#define ALSA_ECHO_CLOCK_H

#include <alsa/asoundlib.h>
#include <stdint.h>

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

    // The floor of the stream's pace: the lowest of hand-over time less frame / rate over
    // spans of kFloorSpanSeconds. A thread hands a frame over only once its PCM has room for
    // it (or has captured it), never earlier, and late only by how long it was kept from
    // running; so the floor keeps the stream's place in time within a few frames through a
    // restart or a server stall, where pulse PCMs' delay reports are a fraction of a ms off
    // after a PulseAudio restart and several ms, for seconds, after a PipeWire stall or
    // underflow (3-30 ms seen). A quarter of a second holds all the phases of a thread's
    // blocks against the server's (768 against 1024 frames: four, in 64 ms) a few times over;
    // its floor scatters by about 0.1 ms.
    static constexpr double kFloorSpanSeconds = 0.25;
    // A span with fewer hand-overs says little about the floor (a stream that was not running).
    static const unsigned kFloorSpanStamps = 8;
    // Spans kept: a few seconds before a discontinuity, and the longest wait after it.
    static const unsigned kFloorSpans = 64;
    // The floor before a discontinuity: the stretch of spans the stream's timing in use began
    // with, up to the first that moved by over kFloorJumpSeconds from the one before it (the
    // discontinuity's; the other stream's reports may show it seconds later), and a line
    // through its last kFloorLineSpans (four seconds), as a stream's clock may run off the
    // monotonic one (PulseAudio's null sinks: -110 ppm, the floor moving 0.1 ms a second),
    // taken where the floor after it was measured.
    static const unsigned kFloorLineSpans = 16;
    static constexpr double kFloorJumpSeconds = 0.001;
    // No stream's clock runs off by more than a few hundred ppm: a steeper line is the scatter
    // of a few spans.
    static constexpr double kMaxFloorSlope = 300e-6;
    // The floor after a discontinuity: two spans in a row within kFloorAgreeSeconds (a
    // restarted pulse PCM may take a burst early, 6 ms below its floor, in its first spans).
    static constexpr double kFloorAgreeSeconds = 0.0005;

    explicit EchoClock(double rate);

    // The clock all stamps are taken on: CLOCK_MONOTONIC in seconds.
    static double now();

    // Starts the offset over from the next stamp, trusted after warmStamps stamps.
    void restart(unsigned warmStamps = kWarmStamps);
    // A stamp: `frame` (counted from the stream's first) is due at `seconds`; `frames` is the
    // block it starts, which weighs the stamp. `paceSeconds` is when the thread handed that
    // frame over (negative if not known).
    Sample add(uint64_t frame, double seconds, unsigned frames, double paceSeconds = -1.0);
    bool ready() const { return m_Stamps >= m_WarmStamps; }
    double offset() const { return m_Offset; }
    // After add() said kJumped: the offset the stamps had kept until the jump.
    double offsetBeforeJump() const { return m_OffsetBeforeJump; }
    // The pace's offset (time of frame 0 by the hand-overs), averaged like the reports'; only
    // its changes mean something, not its value.
    bool paceKnown() const { return m_PaceStamps > 0; }
    double paceOffset() const { return m_PaceOffset; }
    double rate() const { return m_Rate; }
    // Ends the floor's current span: the spans from the mark returned begin after this call.
    unsigned floorMark();
    // How far the floor moved (seconds; later is positive) from the spans between marks
    // `since` (the stream's timing before began there) and `before` to the first two complete
    // spans in a row that agree from mark `after` on; false while either side has none.
    bool floorMove(unsigned since, unsigned before, unsigned after, double* move) const;
    // Whether a span between marks `since` and `before` can tell where the floor was.
    bool hasFloorBefore(unsigned since, unsigned before) const;
    // Whether the hand-overs from mark `after` on lie off the floor from before by more than
    // a jump, or none came yet: the stream itself moved (a stall), not just its reports.
    bool floorMoved(unsigned since, unsigned before, unsigned after) const;

private:
    struct FloorSpan {
        double start = 0, end = 0;  // the first and the last hand-over in it
        double low = 0;
        unsigned stamps = 0;
    };
    double averaged(double average, unsigned stamps, double sample, unsigned frames) const;
    // The floor from the spans between marks since and before, where it would be at `at`.
    bool floorBefore(unsigned since, unsigned before, double at, double* floor) const;
    unsigned oldestSpan() const { return m_NextSpan > kFloorSpans ? m_NextSpan - kFloorSpans : 0; }
    void addFloor(double paceSeconds, double sample);
    void addPace(uint64_t frame, double paceSeconds, unsigned frames);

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
    // The floor's spans by serial number, modulo kFloorSpans; restart() leaves them, as they
    // must tell where the stream was before it.
    FloorSpan m_Spans[kFloorSpans];
    unsigned m_NextSpan;  // serial of the next span to begin
    bool m_SpanOpen;      // span m_NextSpan - 1 takes hand-overs
};

// A PCM's delay in frames (queued ahead of the playback, or captured and not read yet): the
// time stamp of a block. False while the PCM is not running (its delay then says nothing
// about time) or when the report fails. The state comes from a status report, which leaves
// snd_pcm_state to the streaming loop.
bool pcmRunningDelay(snd_pcm_t* pcm, snd_pcm_sframes_t* delay);

#endif

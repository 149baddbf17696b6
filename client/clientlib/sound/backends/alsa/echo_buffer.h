#ifndef ALSA_ECHO_BUFFER_H
#define ALSA_ECHO_BUFFER_H

#include <stdint.h>

#include <map>
#include <string>

#include "../kivsoundbackend.h"
#include "alsa_messages.h"
#include "echo_clock.h"
#include "../echo_locator.h"

// A copy of what one playback device wrote, for the capture devices that use it as their
// echo reference, and the pairing of each capture device's frames with it.
//
// Frames are counted from the device's first stored frame (the ring keeps the newest
// m_BufferSize of them). A reader pairs its captured frames in lockstep: the capture frame c
// (counted in playback frames) gets the reference frame c + m_Offset, every captured frame
// exactly one, whatever the blocks on either side look like. The offset is set from the two
// streams' time stamps so that each captured frame gets the reference frame that plays
// kLeadSeconds after it was captured: the canceller sees every reference frame a little
// before its echo, however short the acoustic path. Only a realignment (a discontinuity
// either side reports or shows) or a one-frame drift slip moves it.
//
// Not thread-safe: every call is made under the owning device's echo lock.
class EchoBuffer {
public:
    // The lead of the reference over a path of length 0. It must cover the error of the
    // delay reports, which on pulse PCMs can be several milliseconds for seconds after a
    // start or a recovery (7 ms seen), and stay below what the two PCMs hold between them
    // (the playback's queue plus the capture's, 40 ms or more), or the newest reference
    // frames would not be stored yet when the capture asks for them. A canceller's filter
    // (100 ms and more) hardly notices the extra lead.
    static constexpr double kLeadSeconds = 0.010;
    // A time stamp that is not known (a PCM that is not running, a failed delay report).
    static constexpr double kNoTime = -1.0;
    // An offset the clocks could not give.
    static constexpr double kUnknownOffset = -1e300;
    // The played and captured audio kept to find the echo in, in frames at `rate`: the second
    // before a discontinuity and the longest path searched, until the next capture block, and
    // the half second after it (2.7 s at 48 kHz).
    static unsigned historyFrames(double rate);

    // A least-squares line through one second's means of what the clocks ask for (the offset
    // they want, against the capture's frame count in seconds), each weighing its seconds: the
    // weights sum to the number of points.
    using Trend = LineFit;

    // What the drift follower knows since the last alignment: where it keeps the pairing, one
    // second of blocks being averaged, and the lines through the seconds before.
    struct DriftFit {
        double alignedAt = 0;  // x of the alignment (capture seconds)
        // Where the pairing should be (frames): the offset the clocks asked for at the
        // alignment, moved since by the drift followed; and the x it was last moved to.
        double target = 0;
        double lastX = 0;
        double binWeight = 0, binX = 0, binReports = 0, binPace = 0;
        bool binPaced = true;      // every block of the bin had both streams' pace
        Trend reports;             // by the delay reports
        Trend recentReports;       // the same over the last few seconds
        Trend pace;                // by the streams' pace
        double slope = 0;          // the drift being followed, frames per second of capture
        bool settled = false;      // past the start's settling: lines need not be exact
        bool rateTaken = false;    // the slope was set from the clocks' exact rates
        // The reports' last one-second means, oldest first, since the lines last started:
        // what a line that is not exact must have moved through steadily before it is drift.
        static const int kPersistBins = 36;
        static const int kPersistSegments = 6;
        static_assert(kPersistBins % kPersistSegments == 0, "segments of whole seconds");
        double bins[kPersistBins] = {};
        int binCount = 0;
        void addBin(double y);
        // No lines yet, from capture second x on, with the pairing kept at target.
        static DriftFit startingAt(double x, double target)
        {
            DriftFit fit;
            fit.alignedAt = fit.lastX = x;
            fit.target = target;
            return fit;
        }
    };

    struct CaptureReadInfo {
        explicit CaptureReadInfo(double rate) : m_CaptureClock(rate), m_Captured(historyFrames(rate)) {}

        // Capture frames seen, counted in playback frames: c of the next block.
        uint64_t m_CaptureFrames = 0;
        // The pairing, valid while m_Aligned: capture frame c gets reference frame c + m_Offset.
        int64_t m_Offset = 0;
        bool m_Aligned = false;
        // Once paired, a block is never short or null again: while a realignment waits for
        // fresh stamps it carries silence.
        bool m_WasAligned = false;
        // Why the next alignment happens (for its log line).
        const char* m_Cause = alsa_text::kCauseStart;
        // After a discontinuity the pairing is set again only once the stamps hold still: a
        // pulse PCM's delay reports are off by tens of milliseconds, and creep, for seconds
        // after a server stall or a restart. While settling with m_Aligned, the pairing from
        // before goes on.
        bool m_Settling = false;
        // No frame was dropped on either side since the last pairing (no xrun, no overrun)
        // and it still finds its frames: it goes on while the stamps settle.
        bool m_Kept = false;
        // What the clocks asked for just before the discontinuity being settled, beside the
        // pairing in use then (m_Offset, which no slip moves while settling); kUnknownOffset
        // where there was none, the clocks were not timed or the streams are not the same
        // after it. Pulse PCMs' delay reports build up an error of 3-7 ms over a stream's first
        // tens of seconds while the audio keeps time and the pairing rightly stays; the error
        // is the same on both sides of an xrun or a stall, so the pairing moves by what the
        // clocks moved across it, not to where they point.
        double m_WantedBefore = kUnknownOffset;
        // The capture's pace floor less the playback's (seconds) just before the jump being
        // settled, where both streams keep to a server graph's grain (PipeWire): the delay
        // reports are 80-170 ms off after its stalls and settle on values tens of ms wrong,
        // while the floors move by what the streams skipped, in whole quanta. kUnknownOffset
        // where the floors are not used (a lost frame, no grain, too few hand-overs).
        double m_FloorsBefore = kUnknownOffset;
        // The floors after it, from spans begun here on; after a move the floors measured, no
        // floor before the next jump is taken from spans before this, and one that comes too
        // soon for spans of its own takes what the floors said then (m_FloorsLast).
        double m_FloorsAfterFrom = 0;
        double m_FloorsLast = kUnknownOffset;
        bool m_SettleAnchored = false;
        double m_SettleAnchor = 0;      // the offset the clocks asked for when this stretch began
        uint64_t m_SettleHeld = 0;      // capture frames the stretch has held within the tolerance
        uint64_t m_SettleWaited = 0;    // capture frames since the discontinuity
        EchoClock m_CaptureClock;
        // What this reader captured, where its blocks came at the playback's rate, to find the
        // echo in: m_Watch keeps the lead of the echo behind a running pairing (where it has
        // none yet, the frames before m_DisturbedAt tell it just after a discontinuity, while
        // m_LocatePending), and the new pairing is set to the frame where that lead holds again.
        MonoHistory m_Captured;
        EchoWatch m_Watch;
        bool m_LocatePending = false;
        uint64_t m_DisturbedAt = 0;
        // While the audio after the discontinuity has shown no echo yet, the next capture frame
        // at which to look again.
        uint64_t m_NextLocateAt = 0;
        // Capture frames since the last drift slip: slips are kept apart.
        uint64_t m_SinceSlip = 0;
        // How far the pairing is off the drift line it keeps to (frames), and that line.
        double m_Drift = 0;
        DriftFit m_Fit;
        // Blocks that paired frames the ring no longer held (a reader far behind).
        int32_t m_OverrunCount = 0;
        // Counters for diagnostics and tests.
        uint64_t m_SilencedFrames = 0;  // paired with frames not stored (yet, or any more)
        uint32_t m_Realignments = 0;
        uint32_t m_Slips = 0;
    };

    // What a read did to the pairing, for the caller to log.
    struct Pairing {
        bool realigned = false;
        const char* cause = nullptr;
        double leadMs = 0;  // the lead the new pairing gives over a path of length 0
    };

    // playbackBufferSize in frames, frameBytes the size of one frame, sampleRate the playback
    // device's rate.
    EchoBuffer(unsigned playbackBufferSize, uint32_t frameBytes, unsigned sampleRate);
    ~EchoBuffer();

    // Stores sampleCount frames, at most the PCM buffer size; playTime is when the first of
    // them will be heard (monotonic seconds), or kNoTime; paceTime when the thread handed them
    // to the PCM, or kNoTime (also where playTime is known).
    void storeNewSamples(const kivsoundbackend_playbackParams* params, double playTime = kNoTime,
                         double paceTime = kNoTime);
    // The reference frames paired with one captured block of `wanted` playback frames whose
    // first frame was captured at captureTime (monotonic seconds, or kNoTime), in a new block
    // (malloc; the caller frees it), or a null block and 0 frames before the first pairing.
    // paceTime: when the capture thread took the block from the PCM, less the block's length
    // (or kNoTime). captured (or null): the block itself, of capturedChannels channels, whose
    // echo places realignments to the frame where it holds `wanted` frames. The record's owner
    // is left alone.
    Pairing getSamples(const std::string& captureId, kivsoundbackend_captureParams* params, unsigned wanted,
                       double captureTime = kNoTime, double paceTime = kNoTime,
                       const kivsoundbackend_captureParams* captured = nullptr, unsigned capturedChannels = 0);
    // The played stream was interrupted (a playback recovery): every reader realigns.
    void reset();
    // The captured stream was interrupted (an overrun) or its association changed: this
    // reader realigns, created if needed.
    void resyncCapture(const std::string& captureId, const char* cause = alsa_text::kCauseCaptureOverrun);

    // The reader's overrun count, -1 if there is no such reader (for diagnostics and tests).
    int32_t overrunCount(const std::string& captureId) const;
    // The reader, or null (for diagnostics and tests).
    const CaptureReadInfo* reader(const std::string& captureId) const;
    uint64_t framesWritten() const { return m_Written; }
    unsigned ringFrames() const { return m_BufferSize; }

private:
    EchoBuffer(const EchoBuffer&) = delete;
    EchoBuffer& operator=(const EchoBuffer&) = delete;

    // Copies frames between the ring and a block, splitting at the ring's end; returns the
    // position after them.
    unsigned copyIn(unsigned position, const uint8_t* source, unsigned frames);
    // Copies the frames from `first` (counted from the stream's first) into target, silence
    // where the ring holds no such frame; returns how many were silence.
    unsigned copyFrames(int64_t first, uint8_t* target, unsigned frames) const;
    // The offset the two clocks ask for now, in frames (both clocks ready), by the delay
    // reports and by the streams' pace (the latter up to a constant).
    double wantedOffset(const CaptureReadInfo& reader) const;
    // The same for the two clocks' offsets given, where timed; kUnknownOffset otherwise.
    double wantedOffset(bool timed, double captureOffset, double playbackOffset) const;
    // wantedOffset while both clocks are timed, kUnknownOffset otherwise.
    double timedOffset(const CaptureReadInfo& reader) const;
    double pacedOffset(const CaptureReadInfo& reader) const;
    // The drift to follow, from the lines of a second more.
    double driftSlope(const DriftFit& fit) const;
    // The least drift (frames per second) a line of the reports' means over `seconds` is
    // taken for.
    double leastDrift(double seconds) const;
    // The drift between two clocks whose stamps both lie on exact lines (cards), frames per
    // second of capture; false where either does not, or the drift is not one to follow.
    bool exactClocksDrift(const CaptureReadInfo& reader, double* slope) const;
    // Whether the bins of a fit moved the way of `slope` all through, segment by segment.
    static bool driftPersists(const DriftFit& fit, double slope);
    void align(CaptureReadInfo& reader, Pairing* pairing);
    // The drift's lines start again from the capture's frame count with the pairing kept at
    // target; the drift being followed goes on until they say otherwise.
    void restartDriftLines(CaptureReadInfo& reader, double target);
    // At a jump: the floors before it, for floorsMove; true where they were noted and a
    // stream's hand-overs stood still just before (a stall).
    bool noteFloorsBefore(CaptureReadInfo& reader) const;
    // How far the floors moved the pairing across the jump being settled (frames, to whole
    // quanta of the grain), once they have held a while after it; *floors (if given): their
    // difference then (seconds).
    bool floorsMove(const CaptureReadInfo& reader, int64_t* move, double* floors = nullptr) const;
    // A discontinuity: the reader settles before its pairing is set again. lost says that
    // frames were dropped on one side (an xrun, an overrun): the old pairing is gone for good;
    // otherwise (a jump in one side's timing) it goes on meanwhile, or, where the floors saw
    // both streams stall, the reference is silence until they measure the move. wantedBefore:
    // the offset the clocks asked for just before it, kUnknownOffset where they were not timed
    // or the streams are not the same after it.
    void unsettle(CaptureReadInfo& reader, const char* cause, bool lost, double wantedBefore);
    // Whether a settling reader's stamps have held still long enough (or it has waited its
    // longest) for the pairing to be set from them.
    bool settled(CaptureReadInfo& reader, unsigned frames);
    // Moves the pairing by a frame towards the clocks when drift has carried it off.
    void followDrift(CaptureReadInfo& reader, unsigned frames);
    // Just after a discontinuity: how far the echo lay behind the pairing before it.
    void locateEchoBefore(CaptureReadInfo& reader) const;
    // A new pairing near `offset` at which the echo lies behind it as it did before the
    // discontinuity, where the audio since shows one.
    bool locateEchoAfter(const CaptureReadInfo& reader, int64_t offset, int64_t* located) const;
    // The same within spanSeconds of `offset`.
    bool locateEchoWithin(const CaptureReadInfo& reader, int64_t offset, double spanSeconds, int64_t* located) const;
    // Whether a settling reader whose echo was not found after the discontinuity waits for it
    // a while longer (the far end may just be silent), looking again a little later.
    bool waitForEcho(CaptureReadInfo& reader) const;
    // The pairing was set anew: the watch waits for the audio since to settle.
    void watchAfterAlignment(CaptureReadInfo& reader) const;
    // The echo moved against a running pairing (see EchoWatch): the pairing follows it.
    void followEcho(CaptureReadInfo& reader, int64_t move, Pairing* pairing);

    uint8_t* m_Buffer;
    // The ring's capacity: several PCM buffers, so that bursts on either side (a pulse PCM
    // releases 1024 frames at once) and a capture thread that was held up for a buffer still
    // find their frames.
    unsigned m_BufferSize;
    uint32_t m_FrameBytes;
    unsigned m_PlaybackBufferSize;
    double m_SampleRate;
    // Frames stored since creation; the ring holds [m_Written - m_BufferSize, m_Written).
    uint64_t m_Written;
    // Frames before this one are from before a playback recovery: never paired again.
    uint64_t m_ValidFrom;
    // m_Written modulo m_BufferSize.
    unsigned m_PlaybackWritePos;
    // The playback stream's timing.
    EchoClock m_PlaybackClock;
    // What was played, mixed down, for the readers to find its echo in.
    MonoHistory m_Played;
    std::map<std::string, CaptureReadInfo> m_Captures;
};

#endif

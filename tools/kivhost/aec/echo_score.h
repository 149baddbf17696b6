// Scoring an echo reference the way a canceller experiences it: the pairing as delivered
// (holes, lost or repeated frames), the lead of the reference over the echo in the microphone
// per 1 s window, and the echo return loss enhancement (ERLE) of both cancellers, optionally
// beside an oracle reference recorded independently of the plug-in.
#ifndef KIVAEC_ECHO_SCORE_H
#define KIVAEC_ECHO_SCORE_H

#include <stdint.h>

#include <string>
#include <vector>

namespace kivaec {

// One capture callback as the host saw it.
struct CallbackRow {
    double seconds = 0;       // time of the callback since the host started
    int64_t firstFrame = 0;   // its first frame in the captured stream
    int32_t frames = 0;       // captured frames
    int32_t echoFrames = -1;  // echo frames delivered beside them; -1: no echo block
};

// What one run produced, all mono at one rate.
struct Recording {
    int rate = 48000;
    std::vector<int16_t> mic;     // the captured stream
    std::vector<int16_t> echo;    // the echo blocks as paired, silence where a block had none
    std::vector<int16_t> played;  // what the host played, from its first frame
    std::vector<CallbackRow> callbacks;
    int realignments = 0;  // backend log lines that said so
};

struct ScoreOptions {
    double fromSeconds = 10;      // ERLE from here on: both cancellers have converged
    double maxLeadMs = 250;       // the lead search range, both ways
    double stepMs = 2;            // a lead change larger than this between windows is a step
    double echoFloorDbfs = -45;   // windows quieter than this carry no echo worth scoring
    double noiseFloorDbfs = -70;  // added to the microphone, so no window is digital silence
    double nearActiveDbfs = -50;  // a 10 ms near-end frame louder than this makes its window double talk
    double oracleMarginMs = 5;    // the oracle leads its echo by at least this much
    // The oracle runs on another clock than the microphone (a far end played on one card and
    // heard through another): its delay is fitted as a straight line over the run and the
    // oracle resampled along it, instead of one constant delay.
    bool oracleDrifts = false;
};

struct Stats {
    size_t count = 0;
    double median = 0, p1 = 0, p10 = 0, p99 = 0, min = 0, max = 0;
};
Stats statsOf(std::vector<double> values);

struct PairingCounts {
    int64_t blocks = 0;
    int64_t nullBlocks = 0;            // no echo block at all
    int64_t shortBlocks = 0;           // fewer echo frames than captured frames
    int64_t silenceFilledFrames = 0;   // reference frames that were silence: missing or zeroed
    // Found by locating every delivered echo chunk in the played stream: frames of the played
    // stream skipped between consecutive chunks, or delivered twice.
    bool tracked = false;
    int64_t lostFrames = 0;
    int64_t repeatedFrames = 0;
    int64_t jumps = 0;                 // places where the reference skipped or repeated
    double locatedFraction = 0;        // of the non-silent chunks
};

struct LeadWindow {
    double seconds;  // start of the window in the captured stream
    double leadMs;   // positive: the reference comes before its echo
    double score;    // normalised correlation at the peak
};

// The room's own path in one 1 s window with echo, measured from the oracle (far.monitor recorded
// beside the run), so that a lead that moves can be told apart: the room moved, or the pairing.
struct RoomWindow {
    double seconds = 0;       // start of the window in the captured stream
    double roomMs = 0;        // lag of the microphone against the oracle; drifting clocks: less the fitted line
    bool haveHeard = false;
    double heardMs = 0;       // lag of the oracle against what the host played: the server's own path
    bool haveError = false;
    // The plug-in's lead less the lead a reference that followed the oracle would have had: 0 when
    // the pairing follows what was really played, whatever the room does.
    double errorMs = 0;
    // The oracle's own recording lost or gained audio here (parec, at a server stall): the room's
    // path moved while the plug-in's lead held, or the server's path moved back by some of it;
    // the errors and the room moves leave that part out.
    bool oracleSlipped = false;
};

struct RoomPath {
    std::vector<RoomWindow> windows;
    bool heardMeasured = false;  // the oracle was compared with what was played (not when it is that)
    double referenceLeadMs = 0;  // the plug-in's lead where the errors count from
    Stats error;
    double maxAbsErrorMs = 0;
    int roomMoves = 0;   // windows where the room's path changed by more than the step, not counting
    int oracleSlips = 0;  // moves of the oracle's own recording (see RoomWindow::oracleSlipped)
    int heardMoves = 0;  // the same for the oracle against what was played
};

struct ErleResult {
    Stats erle;
    std::vector<std::pair<double, double>> windows;  // (start seconds, dB)
};

struct Score {
    PairingCounts pairing;
    std::vector<LeadWindow> lead;
    Stats leadStats;
    int leadSteps = 0;
    int realignments = 0;
    ErleResult speex, webrtc;
    bool haveOracle = false;
    double oracleDelayMs = 0;  // where the oracle's stream stands against the microphone
    double oracleScore = 0;
    double oracleLeadMs = 0;  // how far the aligned oracle was placed ahead of its echo
    int oracleRealignments = 0;  // places where the oracle's delay was found again (the room moved)
    RoomPath room;
    double oracleDriftPpm = 0;   // oracleDrifts: how much faster the oracle's clock ran than the microphone's
    double pathGainDb = 0;      // the room's gain, loudspeaker to microphone
    double pathResidualDb = 0;  // of the microphone's energy, what a plain gain and delay leave
    // The oracle follows the room: its delay is found again wherever the room's path moved (at
    // the frame it moved), and it leads its echo by the plug-in's lead where the room was first
    // measured: the ceiling of any reference in that run. It begins where the plug-in's first
    // echo block begins (referenceFromSeconds): a pairing may hold the echo back until it is set,
    // and speex's first minute depends on the frame its reference begins on by several dB either
    // way, earlier or later, which would show up as a fault of the pairing.
    double referenceFromSeconds = 0;
    ErleResult oracleSpeex, oracleWebrtc;
    // The same oracle from the capture's first frame on, as no pairing that waits for its first
    // delay reports can be.
    ErleResult fullOracleSpeex, fullOracleWebrtc;
    // The earlier oracle, kept for comparison: its delay found again only from the window after a
    // move on, placed as far ahead as the plug-in's median lead (which may be far past a
    // canceller's tail when the room moved). Not for drifting clocks.
    double constantOracleLeadMs = 0;
    ErleResult constantOracleSpeex, constantOracleWebrtc;
    // oracleDrifts: the oracle again, paired as a perfect lockstep pairing with single-frame
    // slips would pair it (its fitted delay rounded to whole frames): the ceiling of that method,
    // below the resampled one because the echo still slides between slips.
    ErleResult slipOracleSpeex, slipOracleWebrtc;
    size_t doubleTalkWindows = 0;  // left out of the ERLE
};

PairingCounts countPairing(const Recording& recording);
std::vector<LeadWindow> leadWindows(const std::vector<int16_t>& mic, const std::vector<int16_t>& reference, int rate,
                                    const ScoreOptions& options);
int countSteps(const std::vector<LeadWindow>& lead, double stepMs);

// The room's path per window of echo: the microphone against the oracle, searched within
// options.maxLeadMs of where the previous window found it (startDelay frames at first), less
// delaySlope frames per frame (a drift fitted as a line). played, if given, is what the host
// played: the oracle's own lag against it is measured too. The pairing errors count from the
// median of lead minus room path over the windows between referenceFrom and referenceTo seconds
// (all windows if none there).
RoomPath roomPath(const std::vector<int16_t>& mic, const std::vector<int16_t>& oracle,
                  const std::vector<int16_t>* played, const std::vector<LeadWindow>& lead, int rate,
                  double startDelay, double delaySlope, double referenceFrom, double referenceTo,
                  const ScoreOptions& options);

// Which of a run of per-window path values (ms) are a one-window excursion: off by more than
// stepMs from the window before, with the window after back within stepMs of that one. A window
// that holds a server stall finds the path anywhere (the microphone's and the oracle's audio are
// cut at different frames); where the next window finds it back, nothing moved.
std::vector<bool> oneWindowExcursions(const std::vector<double>& pathMs, double stepMs);

// oracle and nearEnd may be null. nearEnd is what the near-end talker played; it is found in the
// microphone by correlation, to leave its windows out of the ERLE.
Score score(const Recording& recording, const std::vector<int16_t>* oracle, const std::vector<int16_t>* nearEnd,
            const ScoreOptions& options);

// Case-insensitively: does a backend log line report that the pairing moved after it was first
// set (a realignment, an alignment for any cause but the start, or a drift correction)?
bool isRealignment(const std::string& logLine);

}  // namespace kivaec

#endif

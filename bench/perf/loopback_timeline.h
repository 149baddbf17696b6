// What a loopback run saw: the chirp onsets in the played stream (with the time of the call
// that supplied them), in the captured stream (with the time of the call that delivered them)
// and in the echo reference, plus per-block echo bookkeeping; and the figures derived from it.
#ifndef KIVBENCH_LOOPBACK_TIMELINE_H
#define KIVBENCH_LOOPBACK_TIMELINE_H

#include <stdint.h>

#include <string>
#include <vector>

#include "chirp_train.h"

namespace kivbench {

class LoopbackTimeline {
public:
    // Each call hands one block; `now` is nowNs() at the call. Not thread-safe: the callers
    // make these calls from data callbacks that never run concurrently.
    void played(int64_t now, const int16_t* samples, int channels, int64_t frames);
    void captured(int64_t now, const int16_t* samples, int channels, int64_t frames);
    // The echo block that came with the last captured block (frames 0: none came).
    void echo(const int16_t* samples, int channels, int64_t frames, int64_t capturedFrames);

    // Round trip: delivery time of each captured chirp minus the time its block was supplied.
    // Reports figure `figure` for `subject` and writes the series NAME.csv (time s, latency ms).
    void reportRoundTrip(const std::string& figure, const std::string& subject, const std::string& series) const;
    // Echo-reference lag: captured position of each chirp minus its position in the echo stream.
    void reportEchoLag(const std::string& figure, const std::string& subject, const std::string& series) const;

    int64_t capturedFrames() const { return m_Captured.position(); }
    int64_t playedFrames() const { return m_Played.position(); }

private:
    struct Onset {
        int64_t frame;
        int64_t time;
    };
    void feed(OnsetDetector& detector, const int16_t* samples, int channels, int64_t frames, int64_t now,
              std::vector<Onset>* onsets);

    OnsetDetector m_Played, m_Captured, m_Echo;
    std::vector<Onset> m_PlayedOnsets, m_CapturedOnsets, m_EchoOnsets;
    int64_t m_Blocks = 0;
    int64_t m_FullEchoBlocks = 0;
    int64_t m_EchoBlocks = 0;
    std::vector<int64_t> m_Scratch;
};

}  // namespace kivbench

#endif

// The loopback probe and what is measured on it: a short chirp repeated at a fixed period,
// found again in a recorded stream by normalised cross-correlation.
#ifndef KIVHOST_SIGNAL_ANALYSIS_H
#define KIVHOST_SIGNAL_ANALYSIS_H

#include <stdint.h>

#include <vector>

#include "host_audio.h"

namespace kivhost {

// A 10 ms Hann-windowed sweep from 1 to 8 kHz: sharp in correlation, and unlike anything else
// a room or a test server produces.
std::vector<float> makeChirp(int samplesPerSecond);

// One period of silence, then one chirp at the start of each of count periods, then silence.
// The lead-in lets the capture side settle before the first probe passes.
class ProbeSource : public PlaybackSource {
public:
    ProbeSource(std::vector<float> chirp, int64_t period, int count);
    void render(int16_t* out, int frames, int channels) override;
    int64_t period() const { return m_Period; }
    // The first frame of probe k in the played stream.
    int64_t probeFrame(int k) const { return (k + 1) * m_Period; }

private:
    std::vector<float> m_Chirp;
    int64_t m_Period;
    int64_t m_End;
    int64_t m_NextFrame = 0;
};

struct Detection {
    int64_t frame;  // where the chirp starts in the stream
    double score;   // normalised correlation, up to 1
};

// Chirps in one channel of an interleaved stream, at most one per half period.
std::vector<Detection> findChirps(const std::vector<int16_t>& samples, int channels, int channel,
                                  const std::vector<float>& chirp, int64_t period);

// Frames that went missing (negative gaps) or came twice (positive) between consecutive
// detections, relative to a whole number of periods.
struct Glitches {
    int64_t lost = 0;
    int64_t repeated = 0;
};
Glitches countGlitches(const std::vector<Detection>& detections, int64_t period);

struct Spread {
    size_t count = 0;
    double median = 0;
    double p1 = 0;
    double p99 = 0;
    double driftPerMinute = 0;  // least-squares slope of value over time
};
// values[i] observed at times[i] (seconds).
Spread spread(const std::vector<double>& times, const std::vector<double>& values);

// Time of a frame of a stream, from the times its blocks crossed the boundary. For capture a
// frame was recorded before its block was delivered; for playback it plays after its block was
// handed over, so the frame's offset in the block moves the time the other way.
double frameTime(const std::vector<BlockTime>& blocks, int64_t frame, int samplesPerSecond, bool capture);

}  // namespace kivhost

#endif

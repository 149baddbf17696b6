// The test signal of the timing benchmarks: a 10 ms Hann-windowed chirp (1 to 8 kHz) every
// 250 ms, silence between, so that no chirp can be taken for its neighbour; and a detector
// that finds the chirps again in a stream of samples.
#ifndef KIVBENCH_CHIRP_TRAIN_H
#define KIVBENCH_CHIRP_TRAIN_H

#include <stdint.h>

#include <vector>

namespace kivbench {

constexpr int kRate = 48000;
constexpr int kChirpPeriod = 12000;  // frames between chirp starts (250 ms)
constexpr int kChirpLength = 480;    // frames (10 ms)

// Sample of the train at an absolute frame index.
int16_t chirpSample(int64_t frame);

// Fills frames of interleaved audio (every channel alike) starting at absolute frame `first`.
void fillChirps(int16_t* samples, int channels, int64_t frames, int64_t first);

// Finds chirp onsets: the first sample above the threshold after at least 50 ms of quiet.
// The same waveform gives the same onset offset wherever it is found, so onsets found in two
// streams carrying the same chirp are directly comparable.
class OnsetDetector {
public:
    // Feeds frames of interleaved audio (channel 0 is examined) and appends the absolute frame
    // indices of the onsets they contain.
    void feed(const int16_t* samples, int channels, int64_t frames, std::vector<int64_t>* onsets);
    int64_t position() const { return m_Position; }

private:
    int64_t m_Position = 0;
    int64_t m_LastLoud = -1000000;
};

}  // namespace kivbench

#endif

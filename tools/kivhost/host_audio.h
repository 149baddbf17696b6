// The host's side of the data callbacks: what it plays and what it keeps of the capture.
// Everything here is touched by the backend's threads inside the callbacks, which hold the DSP
// lock, and by the host's thread only while it holds the DSP lock too; so it needs no lock of its
// own, and the callbacks never wait for the host.
#ifndef KIVHOST_HOST_AUDIO_H
#define KIVHOST_HOST_AUDIO_H

#include <stdint.h>

#include <chrono>
#include <vector>

#include "backend.h"

namespace kivhost {

// A signal to play, in the device's format: interleaved frames, channels as opened.
class PlaybackSource {
public:
    virtual ~PlaybackSource() = default;
    // Writes the next frames; silence once the signal is over.
    virtual void render(int16_t* out, int frames, int channels) = 0;
};

// When a block passed the boundary: its first frame in the stream, its length, and the time of
// the callback in seconds since HostAudio was made.
struct BlockTime {
    int64_t firstFrame;
    int32_t frames;
    double seconds;
    int32_t echoFrames = -1;  // capture blocks: the echo frames delivered beside it, -1 for none
};

class HostAudio : public AudioHandler {
public:
    HostAudio();

    // Before the devices start. The source must outlive the streaming.
    void setPlayback(PlaybackSource* source, int channels);
    void setCapture(int channels, int echoChannels);
    // Keep the time of every block, for latency figures.
    void keepBlockTimes(bool keep) { m_KeepTimes = keep; }

    int32_t play(const char* deviceId, kivsoundbackend_playbackParams& params) override;
    void capture(const char* deviceId, const kivsoundbackend_captureParams& captured,
                 const kivsoundbackend_captureParams* echo) override;

    // The host's side: call these only while holding the DSP lock.
    int64_t framesPlayed() const { return m_FramesPlayed; }
    int64_t framesCaptured() const { return m_FramesCaptured; }
    int64_t blocksWithEcho() const { return m_BlocksWithEcho; }
    int64_t blocksWithoutEcho() const { return m_BlocksWithoutEcho; }
    // Moves out what was captured since the last call. The echo frames stand beside the captured
    // frames of the same block (silence where the backend gave none), so both streams line up.
    void takeCaptured(std::vector<int16_t>& captured, std::vector<int16_t>& echo);
    // The loudest captured sample since the last call, 0 to 32768.
    int takePeak();
    const std::vector<BlockTime>& playBlocks() const { return m_PlayBlocks; }
    const std::vector<BlockTime>& captureBlocks() const { return m_CaptureBlocks; }

private:
    double now() const;

    std::chrono::steady_clock::time_point m_Start;
    PlaybackSource* m_Source = nullptr;
    int m_PlayChannels = 0;
    int m_CaptureChannels = 0;
    int m_EchoChannels = 0;
    bool m_KeepTimes = false;

    int64_t m_FramesPlayed = 0;
    int64_t m_FramesCaptured = 0;
    int64_t m_BlocksWithEcho = 0;
    int64_t m_BlocksWithoutEcho = 0;
    int m_Peak = 0;
    std::vector<int16_t> m_Captured;
    std::vector<int16_t> m_Echo;
    std::vector<BlockTime> m_PlayBlocks;
    std::vector<BlockTime> m_CaptureBlocks;
};

// A sine tone at half of full scale on every channel.
class ToneSource : public PlaybackSource {
public:
    ToneSource(double hz, int samplesPerSecond);
    void render(int16_t* out, int frames, int channels) override;

private:
    double m_Step;
    double m_Phase = 0;
};

// Interleaved samples played once; channel c of the device plays channel c modulo the source's.
class SamplesSource : public PlaybackSource {
public:
    SamplesSource(std::vector<int16_t> samples, int channels);
    void render(int16_t* out, int frames, int channels) override;

private:
    std::vector<int16_t> m_Samples;
    int m_Channels;
    size_t m_NextFrame = 0;
};

}  // namespace kivhost

#endif

/*
 * Feeds the playback callback from a source and gathers what the capture callback delivers, with
 * running frame counts and optional block times. The callbacks append to the buffers, and the
 * host's thread drains them with takeCaptured() and takePeak(). Channel counts have to be set
 * before streaming, because they turn frames into sample counts. The two sources keep their
 * position between calls, so a signal continues across blocks of any length.
 */
#include "host_audio.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

namespace kivhost {

HostAudio::HostAudio() : m_Start(std::chrono::steady_clock::now())
{
    // Room for a few seconds, so that the callbacks rarely allocate.
    m_Captured.reserve(48000 * 2 * 2);
    m_Echo.reserve(48000 * 2 * 2);
}

double HostAudio::now() const
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - m_Start).count();
}

void HostAudio::setPlayback(PlaybackSource* source, int channels)
{
    m_Source = source;
    m_PlayChannels = channels;
}

void HostAudio::setCapture(int channels, int echoChannels)
{
    m_CaptureChannels = channels;
    m_EchoChannels = echoChannels;
}

int32_t HostAudio::play(const char*, kivsoundbackend_playbackParams& params)
{
    const int32_t frames = params.sampleCount;
    if (m_Source && m_PlayChannels > 0)
        m_Source->render(params.samples, frames, m_PlayChannels);
    else if (m_PlayChannels > 0)
        memset(params.samples, 0, sizeof(int16_t) * static_cast<size_t>(frames) * m_PlayChannels);
    // Recorded before the counter moves, so firstFrame is the block's own start: blocks of 480
    // frames get 0, 480, 960.
    if (m_KeepTimes)
        m_PlayBlocks.push_back({m_FramesPlayed, frames, now()});
    m_FramesPlayed += frames;
    return frames;
}

void HostAudio::capture(const char*, const kivsoundbackend_captureParams& captured,
                        const kivsoundbackend_captureParams* echo)
{
    const size_t frames = static_cast<size_t>(captured.sampleCount);
    if (m_KeepTimes)
        m_CaptureBlocks.push_back({m_FramesCaptured, captured.sampleCount, now(),
                                   echo && echo->samples ? echo->sampleCount : -1});
    m_FramesCaptured += captured.sampleCount;
    // The frame count and block time above are kept even when no channel count is set; only the
    // samples are dropped.
    if (m_CaptureChannels <= 0)
        return;

    const int16_t* in = captured.samples;
    const size_t count = frames * m_CaptureChannels;
    m_Captured.insert(m_Captured.end(), in, in + count);
    // The peak is an int because the sample -32768 has the magnitude 32768, which int16_t cannot
    // hold.
    for (size_t i = 0; i < count; ++i)
        m_Peak = std::max(m_Peak, abs(in[i]));

    if (m_EchoChannels <= 0)
        return;
    size_t echoFrames = 0;
    if (echo && echo->samples) {
        // Echo beyond the captured length is cut, and a shortfall is filled with zeros below. With
        // 480 captured frames, 400 echo frames and 2 channels, 800 samples are copied and 160
        // zeros added.
        echoFrames = std::min(frames, static_cast<size_t>(echo->sampleCount));
        m_Echo.insert(m_Echo.end(), echo->samples, echo->samples + echoFrames * m_EchoChannels);
        ++m_BlocksWithEcho;
    } else {
        ++m_BlocksWithoutEcho;
    }
    m_Echo.insert(m_Echo.end(), (frames - echoFrames) * m_EchoChannels, 0);
}

void HostAudio::takeCaptured(std::vector<int16_t>& captured, std::vector<int16_t>& echo)
{
    // The caller's vectors become the callbacks' buffers, so old samples left in them would count
    // as newly captured. Clearing keeps their capacity.
    captured.clear();
    echo.clear();
    // Swapping hands over the filled buffers and leaves reserved ones for the callbacks.
    captured.swap(m_Captured);
    echo.swap(m_Echo);
}

int HostAudio::takePeak()
{
    const int peak = m_Peak;
    m_Peak = 0;
    return peak;
}

ToneSource::ToneSource(double hz, int samplesPerSecond) : m_Step(2 * M_PI * hz / samplesPerSecond)
{
}

void ToneSource::render(int16_t* out, int frames, int channels)
{
    for (int frame = 0; frame < frames; ++frame) {
        const int16_t sample = static_cast<int16_t>(lrint(16384.0 * sin(m_Phase)));
        // Wrapping keeps the phase below one turn, so its precision does not fade during a long
        // tone.
        m_Phase = fmod(m_Phase + m_Step, 2 * M_PI);
        for (int channel = 0; channel < channels; ++channel)
            *out++ = sample;
    }
}

SamplesSource::SamplesSource(std::vector<int16_t> samples, int channels)
    : m_Samples(std::move(samples)), m_Channels(channels)
{
}

void SamplesSource::render(int16_t* out, int frames, int channels)
{
    // Counts whole frames only: 7 samples in 2 channels make 3 frames, and the last sample is
    // never played.
    const size_t total = m_Samples.size() / m_Channels;
    for (int frame = 0; frame < frames; ++frame, ++m_NextFrame) {
        for (int channel = 0; channel < channels; ++channel)
            *out++ = m_NextFrame < total ? m_Samples[m_NextFrame * m_Channels + channel % m_Channels] : 0;
    }
}

}  // namespace kivhost

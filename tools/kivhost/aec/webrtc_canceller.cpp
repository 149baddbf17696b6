/*
 * Runs a microphone stream and its echo reference through WebRTC's audio processing with echo
 * cancellation alone switched on, in 10 ms float frames. Each frame's reference goes in before its
 * capture, and the result is written back earlier by the library's own delay, so the output lines
 * up with the microphone sample by sample.
 */
#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <algorithm>
#include <memory>

#include "cancellers.h"

namespace kivaec {

namespace {

// The processed capture comes out this many samples after it went in (at 48 kHz: the band
// split's filter bank). Measured with an impulse through this library version.
constexpr size_t kWebrtcOutputLag48k = 382;

}  // namespace

std::vector<int16_t> cancelWebrtc(const std::vector<int16_t>& mic, const std::vector<int16_t>& reference, int rate)
{
    webrtc::Config config;
    // Both options go into the config before Create, which builds the canceller from it; the
    // config owns the objects passed to Set.
    config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
    config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
    std::unique_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create(config));
    apm->echo_cancellation()->enable_drift_compensation(false);
    apm->echo_cancellation()->set_suppression_level(webrtc::EchoCancellation::kModerateSuppression);
    apm->echo_cancellation()->Enable(true);
    apm->noise_suppression()->Enable(false);
    apm->gain_control()->Enable(false);
    apm->high_pass_filter()->Enable(false);

    const size_t frame = static_cast<size_t>(rate / 100);
    // Scaled by rate and rounded down: 382 samples at 48000 Hz become 127 at 16000 Hz.
    const size_t lag = kWebrtcOutputLag48k * static_cast<size_t>(rate) / 48000;
    std::vector<float> in(frame), ref(frame), result(frame);
    std::vector<int16_t> out(mic.size(), 0);
    for (size_t start = 0; start + frame <= mic.size(); start += frame) {
        for (size_t i = 0; i < frame; ++i) {
            in[i] = mic[start + i] / 32768.0f;
            ref[i] = start + i < reference.size() ? reference[start + i] / 32768.0f : 0.0f;
        }
        const float* refChannels[] = {ref.data()};
        apm->AnalyzeReverseStream(refChannels, frame, rate, webrtc::AudioProcessing::kMono);
        // The pairing already lines the two streams up; delay-agnostic mode finds the rest.
        apm->set_stream_delay_ms(0);
        const float* inChannels[] = {in.data()};
        float* outChannels[] = {result.data()};
        apm->ProcessStream(inChannels, frame, rate, webrtc::AudioProcessing::kMono, rate,
                           webrtc::AudioProcessing::kMono, outChannels);
        for (size_t i = 0; i < frame; ++i) {
            const size_t at = start + i;
            // The first lag samples precede the capture's start and are dropped. At 48000 Hz
            // output sample 480 lands at 98, and the last 382 samples of out stay zero.
            if (at >= lag) {
                const float v = std::max(-1.0f, std::min(1.0f, result[i])) * 32767.0f;
                out[at - lag] = static_cast<int16_t>(v);
            }
        }
    }
    return out;
}

}  // namespace kivaec

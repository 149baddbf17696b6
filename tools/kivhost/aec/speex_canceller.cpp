/*
 * Runs a microphone stream and its echo reference through the speex canceller in 10 ms frames, and
 * dispatches between this canceller and the WebRTC one by enum value. Each run creates its own
 * echo state, so nothing learned in one run carries over to the next.
 */
#include <speex/speex_echo.h>

#include <algorithm>
#include <memory>

#include "cancellers.h"

namespace kivaec {

std::vector<int16_t> cancelSpeex(const std::vector<int16_t>& mic, const std::vector<int16_t>& reference, int rate)
{
    const int frame = rate / 100;
    // The adaptive filter spans 200 ms: at 48000 Hz that is 9600 samples, fed in frames of 480.
    const int tail = rate / 5;
    std::unique_ptr<SpeexEchoState, void (*)(SpeexEchoState*)> state(speex_echo_state_init(frame, tail),
                                                                     speex_echo_state_destroy);
    speex_echo_ctl(state.get(), SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
    std::vector<int16_t> out(mic.size(), 0);
    std::vector<int16_t> in(static_cast<size_t>(frame)), ref(static_cast<size_t>(frame)), result(static_cast<size_t>(frame));
    // Only whole frames are processed: a remainder shorter than 10 ms stays zero in the output.
    for (size_t start = 0; start + static_cast<size_t>(frame) <= mic.size(); start += static_cast<size_t>(frame)) {
        for (size_t i = 0; i < static_cast<size_t>(frame); ++i) {
            in[i] = mic[start + i];
            ref[i] = start + i < reference.size() ? reference[start + i] : 0;
        }
        speex_echo_cancellation(state.get(), in.data(), ref.data(), result.data());
        std::copy(result.begin(), result.end(), out.begin() + static_cast<std::ptrdiff_t>(start));
    }
    return out;
}

const char* cancellerName(Canceller canceller)
{
    return canceller == Canceller::Speex ? "speex" : "webrtc";
}

std::vector<int16_t> cancel(Canceller canceller, const std::vector<int16_t>& mic,
                            const std::vector<int16_t>& reference, int rate)
{
    return canceller == Canceller::Speex ? cancelSpeex(mic, reference, rate) : cancelWebrtc(mic, reference, rate);
}

}  // namespace kivaec

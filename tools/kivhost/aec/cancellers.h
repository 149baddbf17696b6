// The two echo cancellers a host is likely to use, run offline over a whole recording: both take
// the microphone and the reference, mono, 48 kHz, in 10 ms frames, and return the microphone with
// the echo taken out, aligned sample for sample with the microphone.
#ifndef KIVAEC_CANCELLERS_H
#define KIVAEC_CANCELLERS_H

#include <stdint.h>

#include <vector>

namespace kivaec {

enum class Canceller { Speex, Webrtc };
const char* cancellerName(Canceller canceller);

// speexdsp's linear canceller: 480-sample frames, a 200 ms tail, no preprocessor. Being purely
// linear it shows every fault of the reference (holes, steps, a trailing reference).
std::vector<int16_t> cancelSpeex(const std::vector<int16_t>& mic, const std::vector<int16_t>& reference, int rate);

// webrtc-audio-processing 0.3: the canceller with moderate suppression, extended filter and
// delay-agnostic mode on; noise suppression, gain control and high-pass off.
std::vector<int16_t> cancelWebrtc(const std::vector<int16_t>& mic, const std::vector<int16_t>& reference, int rate);

std::vector<int16_t> cancel(Canceller canceller, const std::vector<int16_t>& mic,
                            const std::vector<int16_t>& reference, int rate);

}  // namespace kivaec

#endif

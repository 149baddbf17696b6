// A deterministic speech-like test signal: voiced syllables (a glottal pulse train through
// moving formant resonators) and hissing fricatives in phrases of 1-3 s with pauses between,
// like a talker. Speech, unlike noise or tones, has the pauses and the spectral movement that
// make an echo canceller adapt and hold, and a reference fault shows up as it would in a call.
#ifndef KIVAEC_SPEECH_LIKE_H
#define KIVAEC_SPEECH_LIKE_H

#include <stdint.h>

#include <vector>

namespace kivaec {

struct Talker {
    uint32_t seed = 1;
    double pitchHz = 120;  // mean pitch; each phrase glides around it
    double levelDbfs = -20;  // RMS while talking
};

// The talkers of the measurement: the far end that the loudspeaker plays, and a second voice
// for the near end of a double talk.
Talker farEndTalker();
Talker nearEndTalker();

// seconds of mono audio at rate. A faint noise bed (-66 dBFS) runs under the pauses, so no
// stretch of the signal is digitally silent and every position in it can be found again.
std::vector<int16_t> makeSpeechLike(double seconds, int rate, const Talker& talker);

}  // namespace kivaec

#endif

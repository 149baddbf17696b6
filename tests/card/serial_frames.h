// Frames that carry their serial number, so that what comes back through a card's loopback,
// and what an echo reference holds, can be matched frame for frame. Shared by the tests and
// the benchmarks on the test card.
//
// Serial s is sent as (s - 1) % 32767 + 1 in every channel of its frame (a mono capture hears
// it too); 0 is silence. A receiver that knows a serial near the one it got (at or above it,
// within 32767 frames, 0.68 s at 48 kHz) recovers it whole with unwrapSerial.
#ifndef RIGCARD_SERIAL_FRAMES_H
#define RIGCARD_SERIAL_FRAMES_H

#include <stdint.h>

namespace rigcard {

constexpr int32_t kSerialSpan = 32767;

inline void putSerial(int16_t* frame, int channels, int32_t serial)
{
    for (int c = 0; c < channels; ++c)
        frame[c] = static_cast<int16_t>((serial - 1) % kSerialSpan + 1);
}

// The serial at or below near, within kSerialSpan of it, that was sent as value; 0 for silence.
inline int32_t unwrapSerial(int16_t value, int32_t near)
{
    if (value <= 0)
        return 0;
    return near - ((near - value) % kSerialSpan + kSerialSpan) % kSerialSpan;
}

}  // namespace rigcard

#endif

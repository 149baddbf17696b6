// What a card's playback put on the air, by card frame time, so that its capture can hear it
// again after the loopback delay. Each slot carries the frame time it was written for: a slot
// left over from an earlier pass of the ring, or never played, reads as silence.
#ifndef RIGCARD_CARD_LOOPBACK_H
#define RIGCARD_CARD_LOOPBACK_H

#include <stdint.h>

#include <vector>

namespace rigcard {

class CardLoopback {
public:
    // 2^17 frames: 2.7 s at 48 kHz, room for any loopback delay plus a buffer.
    static constexpr int64_t kFrames = int64_t(1) << 17;

    // A playback stream (re)configures the ring: its rate and channel count.
    void configure(unsigned rate, unsigned channels);
    unsigned rate() const { return m_Rate; }

    void store(int64_t frameTime, const int16_t* frame);
    // Forgets frames at and after frameTime: written ahead, but the stream stopped before
    // they were played.
    void forgetFrom(int64_t frameTime);
    // The sample of the given channel played at frameTime (the played stream's channel
    // channel % its channel count), or 0.
    int16_t sample(int64_t frameTime, unsigned channel) const;

private:
    unsigned m_Rate = 0;
    unsigned m_Channels = 0;
    int64_t m_Newest = -1;          // latest frame time written
    std::vector<int16_t> m_Samples;  // kFrames x m_Channels
    std::vector<int64_t> m_Tags;     // frame time each slot holds, -1 for none
};

}  // namespace rigcard

#endif

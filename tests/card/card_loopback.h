// What a card's playback put on the air, by card frame time, so that its capture can hear it
// again after the loopback delay. Each slot carries the frame time it was written for: a slot
// left over from an earlier pass of the ring, or never played, reads as silence.
//
// A card's ring can live in a shared file, so that another process on the same card hears it
// too (aplay into the card, arecord from it). The file also holds the card's epoch: every
// process then counts the same card frames at the same instant.
#ifndef RIGCARD_CARD_LOOPBACK_H
#define RIGCARD_CARD_LOOPBACK_H

#include <stdint.h>

#include <string>
#include <vector>

namespace rigcard {

class CardLoopback {
public:
    // 2^17 frames: 2.7 s at 48 kHz, room for any loopback delay plus a buffer.
    static constexpr int64_t kFrames = int64_t(1) << 17;
    static constexpr unsigned kMaxChannels = 8;

    CardLoopback() = default;
    ~CardLoopback();
    CardLoopback(const CardLoopback&) = delete;
    CardLoopback& operator=(const CardLoopback&) = delete;

    // Moves the ring into the file at path (created if absent). Returns the epoch the card
    // must count from: the one in the file, or epochNs written there by its creator. Empty why
    // on success; on failure the ring stays private and epochNs is returned.
    int64_t share(const std::string& path, int64_t epochNs, std::string* why);

    // A playback stream (re)configures the ring: its rate and channel count.
    void configure(unsigned rate, unsigned channels);
    unsigned rate() const;

    void store(int64_t frameTime, const int16_t* frame);
    // Forgets frames at and after frameTime: written ahead, but the stream stopped before
    // they were played.
    void forgetFrom(int64_t frameTime);
    // The sample of the given channel played at frameTime (the played stream's channel
    // channel % its channel count), or 0.
    int16_t sample(int64_t frameTime, unsigned channel) const;

private:
    struct Header;  // the layout of a shared file's start
    void clearTags();

    // Private: the vectors; shared: the file's mapping. The pointers name one or the other.
    std::vector<int16_t> m_OwnSamples;
    std::vector<int64_t> m_OwnTags;
    unsigned m_OwnRate = 0;
    unsigned m_OwnChannels = 0;
    int64_t m_OwnNewest = -1;
    Header* m_Header = nullptr;
    size_t m_MappedBytes = 0;
    int16_t* m_Samples = nullptr;  // kFrames x kMaxChannels slots, the first channels used
    int64_t* m_Tags = nullptr;     // frame time each slot holds, -1 for none
    unsigned* m_Rate = &m_OwnRate;
    unsigned* m_Channels = &m_OwnChannels;
    int64_t* m_Newest = &m_OwnNewest;
};

}  // namespace rigcard

#endif

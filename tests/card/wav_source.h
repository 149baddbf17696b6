// A WAV file (16-bit PCM) that a card's capture plays in a loop, as a fixed signal a
// microphone hears.
#ifndef RIGCARD_WAV_SOURCE_H
#define RIGCARD_WAV_SOURCE_H

#include <stdint.h>

#include <string>
#include <vector>

namespace rigcard {

class WavSource {
public:
    // Empty string on success, else why the file cannot be used.
    std::string load(const std::string& path);
    bool empty() const { return m_Frames == 0; }
    unsigned rate() const { return m_Rate; }
    // Channel channel % the file's channels of frame frameIndex % its length.
    int16_t sample(int64_t frameIndex, unsigned channel) const;

private:
    unsigned m_Rate = 0;
    unsigned m_Channels = 0;
    int64_t m_Frames = 0;
    std::vector<int16_t> m_Samples;
};

}  // namespace rigcard

#endif

/*
 * Reads a whole WAV file into memory once and then answers for single samples at any position, so
 * the signal repeats endlessly. Loading walks the RIFF chunks until it meets the data chunk, which
 * needs a format chunk ahead of it to give the channel count. Lookups then wrap both frame and
 * channel into what was loaded.
 */
#include "wav_source.h"

#include <string.h>

#include <fstream>
#include <iterator>

namespace rigcard {

namespace {

// The top byte is widened to unsigned before the shift, as a value of 128 or more would not fit a
// signed int.
uint32_t le32(const unsigned char* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

}  // namespace

std::string WavSource::load(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return "cannot open " + path;
    const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() < 12 || memcmp(bytes.data(), "RIFF", 4) != 0 || memcmp(bytes.data() + 8, "WAVE", 4) != 0)
        return path + " is not a WAV file";
    size_t at = 12;
    bool haveFormat = false;
    while (at + 8 <= bytes.size()) {
        const unsigned char* chunk = bytes.data() + at;
        const uint32_t size = le32(chunk + 4);
        const size_t body = at + 8;
        // A chunk that claims more bytes than the file has ends the scan; only a data chunk may do
        // so, because its length is clamped below.
        if (body + size > bytes.size() && memcmp(chunk, "data", 4) != 0)
            break;
        if (memcmp(chunk, "fmt ", 4) == 0 && size >= 16) {
            const uint16_t format = le16(bytes.data() + body);
            m_Channels = le16(bytes.data() + body + 2);
            m_Rate = le32(bytes.data() + body + 4);
            const uint16_t bits = le16(bytes.data() + body + 14);
            // 1: PCM; 0xfffe: extensible, whose sub-format we take to be PCM as well.
            if ((format != 1 && format != 0xfffe) || bits != 16 || m_Channels == 0)
                return path + ": only 16-bit PCM WAV files can be played";
            haveFormat = true;
        } else if (memcmp(chunk, "data", 4) == 0) {
            if (!haveFormat)
                return path + ": data before the format chunk";
            // A writer that never completed its header leaves the size open: take what is there.
            const size_t available = bytes.size() - body;
            const size_t length = size <= available ? size : available;
            // Division drops an incomplete last frame: 10 bytes of stereo give 2 frames, and the
            // last 2 bytes are ignored.
            m_Frames = static_cast<int64_t>(length / (2 * m_Channels));
            m_Samples.resize(static_cast<size_t>(m_Frames) * m_Channels);
            for (size_t i = 0; i < m_Samples.size(); ++i)
                m_Samples[i] = static_cast<int16_t>(le16(bytes.data() + body + 2 * i));
            return m_Frames ? "" : path + " holds no frames";
        }
        // Chunks are padded to even length: a body of 5 bytes moves the scan on by 8 + 5 + 1 = 14.
        at = body + size + (size & 1);
    }
    return path + ": no data chunk";
}

int16_t WavSource::sample(int64_t frameIndex, unsigned channel) const
{
    if (m_Frames == 0)
        return 0;
    // The second modulo brings negative indices into range: with 100 frames, index -1 becomes 99,
    // the last frame.
    const int64_t frame = ((frameIndex % m_Frames) + m_Frames) % m_Frames;
    return m_Samples[static_cast<size_t>(frame) * m_Channels + channel % m_Channels];
}

}  // namespace rigcard

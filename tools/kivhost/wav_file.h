// WAV files of 16-bit samples through libsndfile.
#ifndef KIVHOST_WAV_FILE_H
#define KIVHOST_WAV_FILE_H

#include <stdint.h>

#include <string>
#include <vector>

typedef struct sf_private_tag SNDFILE;

namespace kivhost {

class WavWriter {
public:
    WavWriter() = default;
    ~WavWriter();  // finishes the file
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;

    // Creates or truncates path; false with error() set when it cannot be written.
    bool open(const std::string& path, int channels, int samplesPerSecond);
    void write(const int16_t* samples, size_t frames);
    // Writes the final header; the file is complete after this (or the destructor).
    void close();

    bool isOpen() const { return m_File != nullptr; }
    const std::string& error() const { return m_Error; }
    const std::string& path() const { return m_Path; }
    int channels() const { return m_Channels; }
    uint64_t framesWritten() const { return m_Frames; }

private:
    SNDFILE* m_File = nullptr;
    std::string m_Path;
    std::string m_Error;
    int m_Channels = 0;
    uint64_t m_Frames = 0;
};

struct WavData {
    int channels = 0;
    int samplesPerSecond = 0;
    std::vector<int16_t> samples;  // interleaved
    size_t frames() const { return channels ? samples.size() / channels : 0; }
};

// Reads a whole sound file as 16-bit samples; false with error set when it cannot.
bool readWav(const std::string& path, WavData& data, std::string& error);

// "out.wav" -> "out-echo.wav": a file name beside path with suffix before its extension.
std::string withSuffix(const std::string& path, const std::string& suffix);

}  // namespace kivhost

#endif

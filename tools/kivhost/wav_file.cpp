/*
 * Writes and reads 16-bit WAV files through libsndfile. The writer holds at most one open file:
 * open sets m_File, write appends to it and close clears it. While m_File is null, write and close
 * do nothing.
 */
#include "wav_file.h"

#include <sndfile.h>

namespace kivhost {

WavWriter::~WavWriter()
{
    close();
}

bool WavWriter::open(const std::string& path, int channels, int samplesPerSecond)
{
    close();
    SF_INFO info = {};
    info.samplerate = samplesPerSecond;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    m_File = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!m_File) {
        // With no handle to ask, libsndfile reports the error of the last failed open.
        m_Error = sf_strerror(nullptr);
        return false;
    }
    // Keep the header current, so that even a killed run leaves a readable file.
    sf_command(m_File, SFC_SET_UPDATE_HEADER_AUTO, nullptr, SF_TRUE);
    m_Path = path;
    m_Channels = channels;
    m_Frames = 0;
    return true;
}

void WavWriter::write(const int16_t* samples, size_t frames)
{
    if (!m_File || frames == 0)
        return;
    // Counts what was really written, so a short write leaves m_Frames below the frames requested.
    m_Frames += static_cast<uint64_t>(sf_writef_short(m_File, samples, static_cast<sf_count_t>(frames)));
}

void WavWriter::close()
{
    if (!m_File)
        return;
    sf_close(m_File);
    // Makes a second close harmless, such as the destructor's after an explicit one.
    m_File = nullptr;
}

bool readWav(const std::string& path, WavData& data, std::string& error)
{
    SF_INFO info = {};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file) {
        error = sf_strerror(nullptr);
        return false;
    }
    data.channels = info.channels;
    data.samplesPerSecond = info.samplerate;
    data.samples.resize(static_cast<size_t>(info.frames) * static_cast<size_t>(info.channels));
    const sf_count_t got = sf_readf_short(file, data.samples.data(), info.frames);
    // Drops the zeroed tail if fewer frames could be read than the header declares.
    data.samples.resize(static_cast<size_t>(got) * static_cast<size_t>(info.channels));
    sf_close(file);
    if (data.samples.empty()) {
        error = "no audio in the file";
        return false;
    }
    return true;
}

std::string withSuffix(const std::string& path, const std::string& suffix)
{
    const size_t slash = path.find_last_of('/');
    const size_t dot = path.find_last_of('.');
    // A dot before the last slash belongs to a folder: "a.b/rec" with "-echo" gives
    // "a.b/rec-echo", while "rec.wav" gives "rec-echo.wav".
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return path + suffix;
    return path.substr(0, dot) + suffix + path.substr(dot);
}

}  // namespace kivhost

#ifndef ALSA_DEVICE_BASE_H
#define ALSA_DEVICE_BASE_H

#include <alsa/asoundlib.h>
#include <stdint.h>

#include <string>

class ALSA;

// Where a full open records the access and geometry ALSA granted. Only streaming devices
// need them; the format probe passes none.
struct PcmGeometry {
    int32_t& readWriteAccess;
    snd_pcm_uframes_t& bufferSize;
    snd_pcm_uframes_t& periodSize;
};

// What every device object of this backend has: its identity and one PCM with its format.
class DeviceBase {
public:
    // How long an open may keep the host waiting (it holds its DSP lock meanwhile): a PCM of a
    // sound server connects to it in the open, which against a frozen server waits for the
    // client library's 30 s time-out. Longer than a start's wait: the connection is made anew.
    static constexpr int kOpenWaitMs = 2000;

    // Parses the id into PCM name and surround layout, and traces the result on stdout.
    DeviceBase(const std::string& deviceId, uint32_t owner, ALSA* alsa);
    // Closes the PCM if it is still open.
    virtual ~DeviceBase();

    // Opens and configures m_Pcm; stream is 0 for playback, 1 for capture. In probe mode the
    // PCM is closed again once the format is known, and geometry may be null; otherwise the
    // PCM stays open and prepared and geometry receives what was granted. 0 or KIVSB_ALSA.
    int openPcm(int* channels, int* bitsPerSample, int* samplesPerSecond, unsigned requestedChannels, int stream,
                bool probeOnly, PcmGeometry* geometry = nullptr);
    // The format this id would get as a playback device, without keeping the PCM.
    int probeFormat(int* channels, int* bitsPerSample, int* samplesPerSecond);
    // Logs "what: detail" through the backend.
    void logError(const char* what, const char* detail, int level);
    // Releases m_Pcm if it is open.
    void closePcm();

    std::string m_DeviceId;
    std::string m_PcmName;
    int32_t m_Layout;
    int32_t m_Owner;
    snd_pcm_t* m_Pcm;
    ALSA* m_Alsa;
    uint32_t m_SampleRate;
    uint32_t m_ChannelCount;
    uint32_t m_BitsPerSample;

private:
    // Every step after the open; frees its parameter blocks before it returns.
    int configurePcm(int* channels, int* bitsPerSample, int* samplesPerSecond, unsigned requestedChannels,
                     int stream, bool probeOnly, PcmGeometry* geometry);

    DeviceBase(const DeviceBase&) = delete;
    DeviceBase& operator=(const DeviceBase&) = delete;
};

#endif

#ifndef ALSA_DEVICE_BASE_H
#define ALSA_DEVICE_BASE_H

#include <alsa/asoundlib.h>
#include <stdint.h>

#include <string>

class ALSA;

// What every device object of this backend has: its identity and one PCM with its format.
class DeviceBase {
public:
    DeviceBase(const std::string& deviceId, uint32_t owner, ALSA* alsa);
    virtual ~DeviceBase();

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
    DeviceBase(const DeviceBase&) = delete;
    DeviceBase& operator=(const DeviceBase&) = delete;
};

#endif

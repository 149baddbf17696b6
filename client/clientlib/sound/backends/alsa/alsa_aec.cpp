// The echo association between a capture device and a playback device.
#include "alsa_impl.h"

int ALSA::associateAECDevice(const char* captureDeviceId, const char* playbackDeviceId, uint32_t owner,
                             int32_t* channels, int32_t* bitsPerSample, int32_t* samplesPerSecond,
                             uint32_t* echoOwner)
{
    (void)playbackDeviceId;
    (void)owner;
    (void)channels;
    (void)bitsPerSample;
    (void)samplesPerSecond;
    (void)echoOwner;
    if (!captureDeviceId || !m_OpenDevices[DEVICE_TYPE_CAPTURE - 1].count(captureDeviceId))
        return KIVSB_DEVICE_NOT_OPEN;
    return KIVSB_NOT_IMPLEMENTED;
}

EchoBuffer* ALSA::getEchoBuffer(const std::string& playbackDeviceId)
{
    (void)playbackDeviceId;
    return nullptr;
}

void ALSA::echoCapOverrun(const std::string& playbackDeviceId)
{
    (void)playbackDeviceId;
}

// Open, start, stop and close of devices in m_OpenDevices.
#include "alsa_impl.h"
#include "device_base.h"

namespace {

bool validDeviceType(char deviceType)
{
    return deviceType == DEVICE_TYPE_PLAYBACK || deviceType == DEVICE_TYPE_CAPTURE;
}

} // namespace

int ALSA::openDevice(char deviceType, const char* deviceId, uint32_t owner, int32_t* channels,
                     int32_t* bitsPerSample, int32_t* samplesPerSecond, uint32_t* channelMask)
{
    (void)owner;
    if (!validDeviceType(deviceType))
        return KIVSB_UNKNOWN_DEVICETYPE;
    if (!channels || !bitsPerSample || !samplesPerSecond || !channelMask || !deviceId)
        return KIVSB_INVALID_PARAM;
    if (m_OpenDevices[deviceType - 1].count(deviceId))
        return KIVSB_DEVICE_ALREADY_OPEN;
    return KIVSB_NOT_IMPLEMENTED;
}

int ALSA::startDevice(char deviceType, const char* deviceId, uint32_t owner)
{
    (void)owner;
    if (!validDeviceType(deviceType))
        return KIVSB_UNKNOWN_DEVICETYPE;
    if (!deviceId || !m_OpenDevices[deviceType - 1].count(deviceId))
        return KIVSB_DEVICE_NOT_OPEN;
    return KIVSB_NOT_IMPLEMENTED;
}

int ALSA::stopDevice(char deviceType, const char* deviceId, uint32_t owner)
{
    (void)owner;
    if (!validDeviceType(deviceType))
        return KIVSB_UNKNOWN_DEVICETYPE;
    if (!deviceId || !m_OpenDevices[deviceType - 1].count(deviceId))
        return KIVSB_DEVICE_NOT_OPEN;
    return KIVSB_NOT_IMPLEMENTED;
}

int ALSA::closeDevice(char deviceType, const char* deviceId, uint32_t owner)
{
    (void)owner;
    if (!validDeviceType(deviceType))
        return KIVSB_UNKNOWN_DEVICETYPE;
    if (!deviceId || !m_OpenDevices[deviceType - 1].count(deviceId))
        return KIVSB_DEVICE_NOT_OPEN;
    return KIVSB_NOT_IMPLEMENTED;
}

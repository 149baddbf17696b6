// Open, start, stop and close of devices in m_OpenDevices. The host calls all four with the
// DSP lock held, which is what guards the tables.
#include "../device_type.h"
#include "alsa_impl.h"
#include "capture_device.h"
#include "render_device.h"

int ALSA::openDevice(char deviceType, const char* deviceId, uint32_t owner, int32_t* channels,
                     int32_t* bitsPerSample, int32_t* samplesPerSecond, uint32_t* channelMask)
{
    if (!validDeviceType(deviceType))
        return KIVSB_UNKNOWN_DEVICETYPE;
    if (!channels || !bitsPerSample || !samplesPerSecond || !channelMask || !deviceId)
        return KIVSB_INVALID_PARAM;
    std::map<std::string, DeviceBase*>& table = m_OpenDevices[deviceType - 1];
    if (table.count(deviceId))
        return KIVSB_DEVICE_ALREADY_OPEN;
    releaseStrays(false);

    DeviceContext* device = nullptr;
    if (deviceType == DEVICE_TYPE_PLAYBACK)
        device = new RenderDeviceContext(deviceId, owner, this);
    else
        device = new CaptureDeviceContext(deviceId, owner, this);
    // A failed or interrupted (by an exception) set-up leaves the id closed.
    int result;
    try {
        table[deviceId] = device;
        result = device->initialize(channels, bitsPerSample, samplesPerSecond, channelMask);
    } catch (...) {
        table.erase(deviceId);
        delete device;
        throw;
    }
    if (result != 0) {
        table.erase(deviceId);
        delete device;
    }
    return result;
}

// The checks shared by start, stop and close: the device, or null with the code in *result.
static DeviceContext* findDevice(std::map<std::string, DeviceBase*>* tables, char deviceType, const char* deviceId,
                                 uint32_t owner, int* result)
{
    if (!validDeviceType(deviceType)) {
        *result = KIVSB_UNKNOWN_DEVICETYPE;
        return nullptr;
    }
    std::map<std::string, DeviceBase*>& table = tables[deviceType - 1];
    auto entry = deviceId ? table.find(deviceId) : table.end();
    if (entry == table.end()) {
        *result = KIVSB_DEVICE_NOT_OPEN;
        return nullptr;
    }
    if (static_cast<uint32_t>(entry->second->m_Owner) != owner) {
        *result = OWNER_MISMATCH;
        return nullptr;
    }
    *result = 0;
    return static_cast<DeviceContext*>(entry->second);
}

int ALSA::startDevice(char deviceType, const char* deviceId, uint32_t owner)
{
    int result;
    DeviceContext* device = findDevice(m_OpenDevices, deviceType, deviceId, owner, &result);
    return device ? device->start() : result;
}

int ALSA::stopDevice(char deviceType, const char* deviceId, uint32_t owner)
{
    int result;
    DeviceContext* device = findDevice(m_OpenDevices, deviceType, deviceId, owner, &result);
    return device ? device->stop() : result;
}

int ALSA::closeDevice(char deviceType, const char* deviceId, uint32_t owner)
{
    int result;
    DeviceContext* device = findDevice(m_OpenDevices, deviceType, deviceId, owner, &result);
    if (!device)
        return result;
    // The host should have stopped it; a thread left running would use the freed object,
    // so close stops it first. If the thread cannot be joined, the device stays open.
    result = device->stop();
    if (result != 0)
        return result;
    // A device that was never started still holds its PCM; its destruction releases it. One
    // whose thread the stop had to leave running waits for that thread among the strays: listed
    // before it leaves the table, so that an allocation that fails leaves it open, not lost.
    const bool stray = !device->finishLeftThread(false);
    if (stray)
        m_StrayDevices.push_back(device);
    m_OpenDevices[deviceType - 1].erase(deviceId);
    if (!stray)
        delete device;
    releaseStrays(false);
    return 0;
}

void ALSA::releaseStrays(bool waitForThreads)
{
    for (auto it = m_StrayDevices.begin(); it != m_StrayDevices.end();) {
        if ((*it)->finishLeftThread(waitForThreads)) {
            delete *it;
            it = m_StrayDevices.erase(it);
        } else {
            ++it;
        }
    }
}

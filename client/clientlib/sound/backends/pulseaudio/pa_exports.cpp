// The fifteen exports of pulse_backend. Each forwards to the backend object and nothing else.
#include "../error_names.h"
#include "../kivsoundbackend.h"
#include "pa_impl.h"

namespace {

const kivsoundbackend_info kInfo = {1, "PulseAudio", 100, 1, 0};

PA* backend(void* handle)
{
    return static_cast<PA*>(handle);
}

} // namespace

extern "C" {

int kivsoundbackend_isSupported(void)
{
    return 0;
}

const kivsoundbackend_info* kivsoundbackend_getInfo(void)
{
    return &kInfo;
}

int kivsoundbackend_waitForClosedDevices(void)
{
    return 0;
}

const char* kivsoundbackend_getErrorString(int error, const char** result)
{
    const char* name = kiv::errorName(error, kiv::Backend::Pulse);
    if (result)
        *result = name;
    return name;
}

int kivsoundbackend_initialize(void** handle, const kivsoundbackend_globalCallbacks* callbacks)
{
    if (!handle)
        return KIVSB_INVALID_PARAM;
    *handle = nullptr;
    if (!callbacks)
        return KIVSB_INVALID_PARAM;
    PA* pa = new PA(callbacks);
    if (!pa->m_Context) {
        delete pa;
        return KIVSB_INIT_PA_IMPL;
    }
    *handle = pa;
    return 0;
}

int kivsoundbackend_finalize(void* handle)
{
    delete backend(handle);
    return 0;
}

int kivsoundbackend_lockDSP(void* handle)
{
    backend(handle)->lock();
    return 0;
}

int kivsoundbackend_unlockDSP(void* handle)
{
    backend(handle)->unlock();
    return 0;
}

int kivsoundbackend_openDevice(void* handle, char deviceType, const char* deviceId, uint32_t owner,
                               int32_t* channels, int32_t* bitsPerSample, int32_t* samplesPerSecond,
                               uint32_t* channelMask)
{
    return backend(handle)->openDevice(deviceType, deviceId, owner, channels, bitsPerSample, samplesPerSecond,
                                       channelMask);
}

int kivsoundbackend_startDevice(void* handle, char deviceType, const char* deviceId, uint32_t owner)
{
    return backend(handle)->startDevice(deviceType, deviceId, owner);
}

int kivsoundbackend_stopDevice(void* handle, char deviceType, const char* deviceId, uint32_t owner)
{
    return backend(handle)->stopDevice(deviceType, deviceId, owner);
}

int kivsoundbackend_closeDevice(void* handle, char deviceType, const char* deviceId, uint32_t owner)
{
    return backend(handle)->closeDevice(deviceType, deviceId, owner);
}

int kivsoundbackend_associateAECDevice(void* handle, const char* captureDeviceId, const char* playbackDeviceId,
                                       uint32_t owner, int32_t* channels, int32_t* bitsPerSample,
                                       int32_t* samplesPerSecond, uint32_t* echoOwner)
{
    return backend(handle)->associateAECDevice(captureDeviceId, playbackDeviceId, owner, channels, bitsPerSample,
                                               samplesPerSecond, echoOwner);
}

int kivsoundbackend_getDefaultDevice(void* handle, char deviceType, kivsoundbackend_deviceIdAndName* result)
{
    (void)handle;
    return PA::getDefaultDevice(deviceType, result);
}

int kivsoundbackend_enumDevices(void* handle, char deviceType, kivsoundbackend_enumCallback callback,
                                void* userData)
{
    return backend(handle)->enumDevices(deviceType, callback, userData);
}

} // extern "C"

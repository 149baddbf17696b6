// The fifteen exports of pulse_backend (placeholder until the backend object lands).
#include "../error_names.h"
#include "../kivsoundbackend.h"

namespace {
const kivsoundbackend_info kInfo = {1, "PulseAudio", 100, 1, 0};
}

extern "C" {
int kivsoundbackend_isSupported(void) { return 0; }
const kivsoundbackend_info* kivsoundbackend_getInfo(void) { return &kInfo; }
int kivsoundbackend_waitForClosedDevices(void) { return 0; }
const char* kivsoundbackend_getErrorString(int error, const char** result)
{
    const char* name = kiv::errorName(error, kiv::Backend::Pulse);
    if (result)
        *result = name;
    return name;
}
int kivsoundbackend_initialize(void** handle, const kivsoundbackend_globalCallbacks*)
{
    if (handle)
        *handle = nullptr;
    return KIVSB_INIT_PA_IMPL;
}
int kivsoundbackend_finalize(void*) { return 0; }
int kivsoundbackend_lockDSP(void*) { return 0; }
int kivsoundbackend_unlockDSP(void*) { return 0; }
int kivsoundbackend_openDevice(void*, char, const char*, uint32_t, int32_t*, int32_t*, int32_t*, uint32_t*)
{
    return KIVSB_NOT_IMPLEMENTED;
}
int kivsoundbackend_startDevice(void*, char, const char*, uint32_t) { return KIVSB_NOT_IMPLEMENTED; }
int kivsoundbackend_stopDevice(void*, char, const char*, uint32_t) { return KIVSB_NOT_IMPLEMENTED; }
int kivsoundbackend_closeDevice(void*, char, const char*, uint32_t) { return KIVSB_NOT_IMPLEMENTED; }
int kivsoundbackend_associateAECDevice(void*, const char*, const char*, uint32_t, int32_t*, int32_t*, int32_t*,
                                       uint32_t*)
{
    return KIVSB_NOT_IMPLEMENTED;
}
int kivsoundbackend_getDefaultDevice(void*, char, kivsoundbackend_deviceIdAndName*) { return KIVSB_NOT_IMPLEMENTED; }
int kivsoundbackend_enumDevices(void*, char, kivsoundbackend_enumCallback, void*) { return KIVSB_NOT_IMPLEMENTED; }
}

#ifndef ALSA_ECHO_DEVICE_TEST_H
#define ALSA_ECHO_DEVICE_TEST_H

#include "device_base.h"

// A device object that never streams: built for a playback id that is not open, only to
// probe the format its echo audio will have (DeviceBase::probeFormat), then dropped.
class EchoDeviceTest : public DeviceBase {
public:
    EchoDeviceTest(const std::string& deviceId, uint32_t owner, ALSA* alsa) : DeviceBase(deviceId, owner, alsa) {}
    ~EchoDeviceTest() override = default;
};

#endif

#ifndef KIV_DEVICE_TYPE_H
#define KIV_DEVICE_TYPE_H

#include "kivsoundbackend.h"

// The deviceType argument every export checks first (-5 otherwise).
inline bool validDeviceType(char deviceType)
{
    return deviceType == DEVICE_TYPE_PLAYBACK || deviceType == DEVICE_TYPE_CAPTURE;
}

#endif

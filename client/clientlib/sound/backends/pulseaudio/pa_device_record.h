#ifndef PA_DEVICE_RECORD_H
#define PA_DEVICE_RECORD_H

#include <string.h>

#include <string>

#include "../kivsoundbackend.h"

// The display name of a sink or source: its description, or its name when the server has none
// for it (a missing property reads as null).
inline std::string deviceDisplayName(const char* description, const char* name)
{
    if (description && *description)
        return description;
    return name ? name : "";
}

// Fills one enumeration record. An id the record cannot hold is never cut (the host would open
// a different device with it): false, and the device is not listed. A long display name is
// only cosmetic and is cut to what the record holds.
inline bool fillDeviceRecord(kivsoundbackend_deviceIdAndName* record, const std::string& id,
                             const std::string& displayName)
{
    if (id.size() > KIVSOUNDBACKEND_MAX_TEXT)
        return false;
    memset(record->reserved, 0, sizeof record->reserved);
    record->idLength = static_cast<uint8_t>(id.size());
    memcpy(record->id, id.c_str(), id.size() + 1);
    const size_t nameLength = displayName.size() < KIVSOUNDBACKEND_MAX_TEXT ? displayName.size()
                                                                            : KIVSOUNDBACKEND_MAX_TEXT;
    record->nameLength = static_cast<uint8_t>(nameLength);
    memcpy(record->name, displayName.data(), nameLength);
    record->name[nameLength] = '\0';
    return true;
}

#endif

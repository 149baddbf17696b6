// kivhost devices: the playback and capture devices, the backend's default ids first.
#include <stdio.h>

#include "commands.h"
#include "session.h"

namespace kivhost {

namespace {

// The devices the session listed at its start.
int listDevices(Session& session, char type)
{
    DeviceName fallback;
    if (const int rc = session.backend->defaultDevice(type, fallback))
        return reportFailure(*session.plugin, std::string("default ") + deviceTypeName(type) + " device", rc);
    const std::vector<DeviceName>& devices =
        type == DEVICE_TYPE_PLAYBACK ? session.playbackDevices : session.captureDevices;

    size_t width = fallback.id.size();
    for (const DeviceName& device : devices)
        width = std::max(width, device.id.size());
    printf("%s devices (%zu, * default):\n", deviceTypeName(type), devices.size());
    printf("  * %-*s  %s\n", static_cast<int>(width), fallback.id.c_str(), fallback.name.c_str());
    for (const DeviceName& device : devices)
        printf("    %-*s  %s\n", static_cast<int>(width), device.id.c_str(), device.name.c_str());
    return kExitOk;
}

}  // namespace

int runDevices(const std::string& backendName, const DevicesOptions&)
{
    NoAudio noAudio;
    Session session;
    if (const int exit = startSession(backendName, noAudio, session))
        return exit;
    int exit = listDevices(session, DEVICE_TYPE_PLAYBACK);
    if (exit == kExitOk) {
        printf("\n");
        exit = listDevices(session, DEVICE_TYPE_CAPTURE);
    }
    printNotes(*session.backend);
    return exit;
}

}  // namespace kivhost

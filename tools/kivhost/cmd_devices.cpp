// kivhost devices: the playback and capture devices, the backend's default ids first.
#include <stdio.h>

#include "commands.h"
#include "json_output.h"
#include "session.h"

namespace kivhost {

namespace {

// The devices the session listed at its start.
int listDevices(Session& session, char type)
{
    // Asked of the backend now, while the list below was made at the session's start, so the
    // default need not be among the listed devices.
    DeviceName fallback;
    if (const int rc = session.backend->defaultDevice(type, fallback))
        return reportFailure(*session.plugin, std::string("default ") + deviceTypeName(type) + " device", rc);
    // Both operands are lists owned by the session, so this binds to one of them without a copy.
    const std::vector<DeviceName>& devices =
        type == DEVICE_TYPE_PLAYBACK ? session.playbackDevices : session.captureDevices;

    // Starts from the default's id, which may be longer than every listed one; otherwise its row
    // would push the names out of line.
    size_t width = fallback.id.size();
    for (const DeviceName& device : devices)
        width = std::max(width, device.id.size());
    // The count is that of the list alone. The default gets a row of its own on top: three devices
    // print as 3 but give four rows.
    printf("%s devices (%zu, * default):\n", deviceTypeName(type), devices.size());
    printf("  * %-*s  %s\n", static_cast<int>(width), fallback.id.c_str(), fallback.name.c_str());
    for (const DeviceName& device : devices)
        printf("    %-*s  %s\n", static_cast<int>(width), device.id.c_str(), device.name.c_str());
    return kExitOk;
}

// Used for the default and for the list entries, so both have the same shape in the output.
nlohmann::json deviceJson(const DeviceName& device)
{
    return {{"id", device.id}, {"name", device.name}};
}

// {"default": {...}, "devices": [...]} of one direction, or the exit code in exit.
nlohmann::json directionJson(Session& session, char type, int& exit)
{
    // exit is written only on failure, so the caller must set it to kExitOk beforehand. The null
    // returned with an error is a placeholder that printJson does not print.
    DeviceName fallback;
    if (const int rc = session.backend->defaultDevice(type, fallback)) {
        exit = reportFailure(*session.plugin, std::string("default ") + deviceTypeName(type) + " device", rc);
        return nullptr;
    }
    nlohmann::json list = nlohmann::json::array();
    for (const DeviceName& device : type == DEVICE_TYPE_PLAYBACK ? session.playbackDevices : session.captureDevices)
        list.push_back(deviceJson(device));
    return {{"default", deviceJson(fallback)}, {"devices", list}};
}

// Prints a complete document or none: a failure in either direction returns its exit code before
// anything goes to output, and a playback failure skips the capture query.
int printJson(Session& session, JsonOutput& output)
{
    const kivsoundbackend_info* info = session.plugin->getInfo();
    nlohmann::json out = {{"backend", {{"name", info->name}, {"rank", info->rank}, {"path", session.plugin->path()}}}};
    int exit = kExitOk;
    out["playback"] = directionJson(session, DEVICE_TYPE_PLAYBACK, exit);
    if (exit == kExitOk)
        out["capture"] = directionJson(session, DEVICE_TYPE_CAPTURE, exit);
    if (exit == kExitOk)
        output.print(out);
    return exit;
}

}  // namespace

int runDevices(const std::string& backendName, const DevicesOptions& options)
{
    JsonOutput output(options.json);
    // Listing starts no device, but a session needs a handler. It is declared before the session
    // so that it outlives the backend.
    NoAudio noAudio;
    Session session;
    if (const int exit = startSession(backendName, noAudio, session))
        return exit;
    if (output.enabled()) {
        const int exit = printJson(session, output);
        printNotes(*session.backend);
        return exit;
    }
    // Capture is listed only if playback succeeded, so the exit code is that of the first failure.
    int exit = listDevices(session, DEVICE_TYPE_PLAYBACK);
    if (exit == kExitOk) {
        printf("\n");
        exit = listDevices(session, DEVICE_TYPE_CAPTURE);
    }
    // Printed on failure as well, since the backend's log lines may explain the error.
    printNotes(*session.backend);
    return exit;
}

}  // namespace kivhost

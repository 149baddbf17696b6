/*
 * Brings a backend to the point where a subcommand can use it, and formats what the tool prints
 * about it. startSession loads either the named plug-in or the candidates by descending rank, and
 * for each one initializes a Backend and enumerates playback, then capture devices into the
 * Session. A failed attempt prints its reason and drops the Backend before the next plug-in
 * replaces the old one. Errors pass through reportError, which hands back the exit code to return,
 * and queued notes become single lines through formatNote.
 */
#include "session.h"

#include <stdio.h>
#include <time.h>

#include <algorithm>

namespace kivhost {

const std::chrono::milliseconds kConnectPatience{5000};

int reportError(const std::string& message, ExitCode code)
{
    fprintf(stderr, "kivhost: %s\n", message.c_str());
    return code;
}

int reportFailure(const Plugin& plugin, const std::string& what, int code)
{
    return reportError(what + ": " + plugin.describe(code), kExitFailure);
}

// A name that resolves to no file is the user's mistake and gives kExitUsage; a file that exists
// but does not load gives kExitFailure. In that second case plugin still holds the object, whose
// error() supplies the reason.
int loadPlugin(const std::string& name, std::unique_ptr<Plugin>& plugin)
{
    const PluginChoice choice = resolvePluginName(name);
    if (choice.path.empty())
        return reportError(choice.error, kExitUsage);
    plugin.reset(new Plugin(choice.path));
    if (!plugin->loaded())
        return reportError("cannot load " + choice.path + ": " + plugin->error(), kExitFailure);
    return kExitOk;
}

namespace {

int enumerateOrReport(Session& session, char type, std::vector<DeviceName>& devices)
{
    const int rc = session.backend->enumDevicesOnceConnected(type, devices, kConnectPatience);
    if (rc == 0)
        return kExitOk;
    // The queued log lines come first, so that what the backend said stands above the error it led
    // to.
    printNotes(*session.backend);
    std::string message =
        std::string("enumerate ") + deviceTypeName(type) + " devices: " + session.plugin->describe(rc);
    // Only this code gets the hint about the server; the 5000 ms of patience print as 5 s.
    if (rc == KIVSB_NOT_CONNECTED)
        message += " (no connection to the sound server within " + std::to_string(kConnectPatience.count() / 1000) +
                   " s: is it running, and does it answer?)";
    return reportError(message, kExitFailure);
}

// Initialize, then enumerate both directions: until the backend has answered an enumeration it
// may not be connected to its server yet, and a device opened then fails.
int startBackendOrReport(Session& session, AudioHandler& audio)
{
    session.backend.reset(new Backend(*session.plugin, audio));
    int exit = kExitOk;
    if (const int rc = session.backend->initialize()) {
        printNotes(*session.backend);  // the backend may have logged why
        exit = reportFailure(*session.plugin, "initialize " + session.plugin->path(), rc);
    } else if ((exit = enumerateOrReport(session, DEVICE_TYPE_PLAYBACK, session.playbackDevices)) == kExitOk) {
        exit = enumerateOrReport(session, DEVICE_TYPE_CAPTURE, session.captureDevices);
    }
    if (exit != kExitOk)
        session.backend.reset();  // finalizes: nothing is open yet
    return exit;
}

}  // namespace

int startSession(const std::string& backendName, AudioHandler& audio, Session& session)
{
    // A named plug-in gets no fallback and is accepted even if it lists no devices.
    if (!backendName.empty()) {
        if (const int exit = loadPlugin(backendName, session.plugin))
            return exit;
        return startBackendOrReport(session, audio);
    }

    std::vector<std::unique_ptr<Plugin>> candidates;
    for (const std::string& path : findInstalledPlugins()) {
        std::unique_ptr<Plugin> plugin(new Plugin(path));
        if (plugin->loaded())
            candidates.push_back(std::move(plugin));
        else
            reportError("skipping " + path + ": " + plugin->error(), kExitFailure);
    }
    // getInfo may be called here because plug-ins with missing exports were left out above. The
    // stable sort keeps search-path order among equal ranks: 10, 20, 10 becomes 20, then the first
    // 10, then the second.
    std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
        return a->getInfo()->rank > b->getInfo()->rank;
    });
    // A plug-in that starts but lists no device (ALSA on a machine without cards) cannot serve
    // a subcommand: the next one by rank gets its turn.
    int started = 0;
    for (std::unique_ptr<Plugin>& plugin : candidates) {
        // From the second pass on, this unloads the plug-in tried before. Its Backend is already
        // gone by then, reset either by startBackendOrReport or by the branch for no devices, so
        // finalize never runs in an unloaded library.
        session.plugin = std::move(plugin);
        if (startBackendOrReport(session, audio) != kExitOk)
            continue;
        // Counts plug-ins that started, with or without devices, to choose between the two
        // messages at the end.
        ++started;
        const kivsoundbackend_info* info = session.plugin->getInfo();
        if (session.playbackDevices.empty() && session.captureDevices.empty()) {
            fprintf(stderr, "kivhost: skipping %s from %s: it lists no devices\n", info->name,
                    session.plugin->path().c_str());
            session.backend.reset();  // finalizes: nothing is open
            continue;
        }
        fprintf(stderr, "kivhost: using %s (rank %d) from %s\n", info->name, info->rank,
                session.plugin->path().c_str());
        return kExitOk;
    }
    session.plugin.reset();
    // Moving the pointers out did not shrink the vector, so empty still means that no plug-in
    // loaded.
    if (candidates.empty())
        return reportError("no plug-in found (build the project, set KIVSOUND_BACKEND_PATH, or use --backend PATH)",
                           kExitFailure);
    return reportError(started > 0 ? "no plug-in lists any device (name one with --backend to use it anyway)"
                                   : "no plug-in could be started",
                       kExitFailure);
}

namespace {

const char* eventName(int event)
{
    switch (event) {
    case DEVICE_EVENT_ADDED: return "added";
    case DEVICE_EVENT_REMOVED: return "removed";
    case DEVICE_EVENT_STATE: return "state";
    default: return "event?";
    }
}

const char* stateName(int state)
{
    switch (state) {
    case DEVICE_STATE_ACTIVE: return "active";
    case DEVICE_STATE_NOT_PRESENT: return "not present";
    default: return "state?";
    }
}

const char* levelName(int level)
{
    static const char* const names[] = {"critical", "error", "warning", "info"};
    return level >= 0 && level < 4 ? names[level] : "level?";
}

}  // namespace

std::string formatNote(const Note& note)
{
    const time_t seconds = std::chrono::system_clock::to_time_t(note.time);
    // The part below a full second: 1234567 ms since the epoch gives 567.
    const long millis = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(note.time.time_since_epoch()).count() % 1000);
    struct tm local;
    // The _r form writes into our own struct; localtime shares one buffer between all threads.
    localtime_r(&seconds, &local);
    char stamp[32];
    snprintf(stamp, sizeof stamp, "%02d:%02d:%02d.%03ld", local.tm_hour, local.tm_min, local.tm_sec, millis);

    std::string line = stamp;
    if (note.kind == Note::Kind::Event) {
        line += std::string(" event ") + eventName(note.event) + " " + note.deviceId + " ";
        // The meaning of value depends on the event: a device state for a state event, a device
        // type otherwise.
        if (note.event == DEVICE_EVENT_STATE)
            line += std::string("(") + stateName(note.value) + ")";
        else
            line += std::string("(") + deviceTypeName(static_cast<char>(note.value)) + ")";
        // The raw numbers stay readable even where the names above fall back to "event?" or
        // "state?".
        line += " [" + std::to_string(note.event) + "," + std::to_string(note.value) + "]";
    } else {
        std::string message = note.message;
        // Trailing newlines go, so that a message ending in one does not leave a blank line.
        while (!message.empty() && message.back() == '\n')
            message.pop_back();
        line += std::string(" log ") + levelName(note.level) + ": " + message;
        if (note.hasDeviceId)
            line += " (device " + note.deviceId + ")";
    }
    return line;
}

void printNotes(Backend& backend, FILE* out)
{
    printNotes(backend.takeNotes(), out);
}

void printNotes(const std::vector<Note>& notes, FILE* out)
{
    for (const Note& note : notes)
        fprintf(out, "%s\n", formatNote(note).c_str());
    // Output to a pipe or file is buffered in blocks; without the flush, lines would appear late.
    fflush(out);
}

// A given id is passed on unchecked. An empty result means that the backend could not name a
// default.
std::string deviceOrDefault(Backend& backend, char type, const std::string& given)
{
    if (!given.empty())
        return given;
    DeviceName device;
    if (backend.defaultDevice(type, device) != 0)
        return "";
    return device.id;
}

}  // namespace kivhost

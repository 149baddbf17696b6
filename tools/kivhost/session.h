// The start of every subcommand that drives a backend: load the plug-in that --backend names
// (or the best-ranked one that starts), initialize one backend object and enumerate both
// directions before any device operation; and the messages every subcommand prints the same way.
#ifndef KIVHOST_SESSION_H
#define KIVHOST_SESSION_H

#include <stdio.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "backend.h"
#include "options.h"

namespace kivhost {

struct Session {
    std::unique_ptr<Plugin> plugin;
    std::unique_ptr<Backend> backend;
    // What the backend listed at the start.
    std::vector<DeviceName> playbackDevices;
    std::vector<DeviceName> captureDevices;
};

// How long the first enumeration may wait for a backend's connection to its sound server.
extern const std::chrono::milliseconds kConnectPatience;

// Returns kExitOk with session filled, or the exit code after printing why not.
// Without a name, the plug-ins found are tried by descending rank and a line says which is used:
// the first that initializes and lists at least one device.
int startSession(const std::string& backendName, AudioHandler& audio, Session& session);

// Loads the plug-in that name (a short name or a path) stands for; kExitOk or the exit code.
int loadPlugin(const std::string& name, std::unique_ptr<Plugin>& plugin);

// "kivhost: WHAT: -121 DEVICE_NOT_OPEN" on stderr; returns kExitFailure.
int reportFailure(const Plugin& plugin, const std::string& what, int code);
// "kivhost: MESSAGE" on stderr; returns code.
int reportError(const std::string& message, ExitCode code);

// One line for a device event or log line, with its time of arrival.
std::string formatNote(const Note& note);
// Prints the queued notes of the backend, by default to stderr so that stdout keeps the results.
void printNotes(Backend& backend, FILE* out = stderr);
void printNotes(const std::vector<Note>& notes, FILE* out = stderr);

// The id to use: the one given, else the backend's default device of that type.
std::string deviceOrDefault(Backend& backend, char type, const std::string& given);

}  // namespace kivhost

#endif

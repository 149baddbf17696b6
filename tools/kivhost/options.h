// What the command line asks for, one record per subcommand.
#ifndef KIVHOST_OPTIONS_H
#define KIVHOST_OPTIONS_H

#include <string>

namespace kivhost {

// Exit codes of every subcommand.
// After a clean shutdown on SIGINT or SIGTERM the exit code is 128 + the signal (130, 143).
enum ExitCode { kExitOk = 0, kExitFailure = 1, kExitUsage = 2 };

struct DevicesOptions {
    bool json = false;  // one JSON object on stdout instead of the table
};

struct WatchOptions {
    double seconds = 0;  // 0: until interrupted
};

struct PlayOptions {
    std::string device;  // empty: the backend's default playback device
    double toneHz = 440;
    std::string file;    // a WAV file instead of the tone
    double seconds = 3;  // with a file: 0 plays it to its end
};

struct RecordOptions {
    std::string device;  // empty: the backend's default capture device
    std::string output = "record.wav";
    std::string echoFrom;  // playback device whose audio is the echo reference
    std::string echoOutput;  // empty: OUTPUT with "-echo" before the extension
    double seconds = 0;  // 0: until interrupted
};

struct LoopbackOptions {
    std::string playback;  // empty: the backend's default devices
    std::string capture;
    double seconds = 5;
    std::string prefix = "kivhost-loopback";  // PREFIX.csv, PREFIX.svg, PREFIX-capture.wav, PREFIX-echo.wav
    bool json = false;  // the figures as one JSON object on stdout
};

struct AecOptions {
    std::string playback;  // empty: the backend's default devices
    std::string capture;
    double seconds = 30;
    std::string prefix;  // empty: no files; else PREFIX-capture.wav, -echo.wav, -played.wav, .csv, -log.txt
    bool score = true;   // false: only record (a bench scores the files elsewhere)
    double holdLockAt = -1;  // seconds into the run to hold the DSP lock, forcing a playback underflow
    double holdLockMs = 100;
    double fromSeconds = 10;  // ERLE from here on
};

struct CheckOptions {
    std::string plugin;  // a path or short name; empty: --backend, or every plug-in found
    bool hotplug = true;  // cause a device change where the tool knows how
    bool json = false;  // the rows as JSON on stdout instead of the table
};

struct Command {
    enum class Which { None, Devices, Watch, Play, Record, Loopback, Check, Aec } which = Which::None;
    std::string backend;  // --backend: alsa, pulse or a path; empty: the best-ranked that works
    DevicesOptions devices;
    WatchOptions watch;
    PlayOptions play;
    RecordOptions record;
    LoopbackOptions loopback;
    CheckOptions check;
    AecOptions aec;
};

// Fills command from argv. Returns -1 to go on, or the exit code when parsing ended the run
// (--help: 0, bad arguments: kExitUsage, with the message already printed).
int parseArguments(int argc, char** argv, Command& command);

}  // namespace kivhost

#endif

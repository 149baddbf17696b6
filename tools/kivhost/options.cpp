/*
 * Turns the command line into a Command record by means of CLI11. parseArguments binds the options
 * of each subcommand to the fields of that subcommand's record, so the parse writes converted
 * values straight into the caller's object, and a callback that runs during the parse notes which
 * subcommand was chosen. Limits and dependencies between options are declared next to them for
 * CLI11 to enforce. Help, version and bad input arrive as exceptions and leave as an exit code; -1
 * tells the caller to go on.
 */
#include "options.h"

#include <stdio.h>

#include <CLI/CLI.hpp>

namespace kivhost {

namespace {

// Repeats in words the values of ExitCode and the order of pluginSearchPath(), so a change to
// either has to be made here too. The adjacent literals join into one string.
const char* const kExitCodesHelp =
    "Exit codes: 0 ok, 1 runtime failure (with the backend's code and name), 2 bad usage, "
    "130 after Ctrl-C (SIGINT), 143 after SIGTERM.\n"
    "Plug-ins: --backend, then KIVSOUND_BACKEND_PATH (colon-separated folders or files), then the "
    "installed folder beside this binary.";

// Seconds of audio: a positive number up to an hour; 0 only where it means "until interrupted".
CLI::Validator seconds(bool zeroAllowed)
{
    // The lower limit decides whether 0 passes: 0.01 shuts out zero as well as negative numbers.
    // The description replaces CLI11's own range text in the help.
    return CLI::Range(zeroAllowed ? 0.0 : 0.01, 3600.0).description(zeroAllowed ? "0 or up to 3600 s" : "up to 3600 s");
}

}  // namespace

// Use command only after -1: CLI11 stores values before it checks requirements between options, so
// a failed parse may leave the record partly filled.
int parseArguments(int argc, char** argv, Command& command)
{
    CLI::App app{"kivhost: the reference host of the kivsound backend plug-ins."};
    app.footer(kExitCodesHelp);
    // Exactly one subcommand must be given, so after a successful parse command.which is no longer
    // None.
    app.require_subcommand(1);
    // The two literals are joined by the compiler, so KIVHOST_VERSION must be defined as a quoted
    // string.
    app.set_version_flag("--version", "kivhost " KIVHOST_VERSION);
    // Takes the text unchecked, since a short name such as alsa is not a file; resolvePluginName
    // judges it later. When the option is absent the string stays empty, which starts the
    // automatic choice.
    app.add_option("-b,--backend", command.backend,
                   "alsa, pulse or the path of a plug-in .so; default: the plug-in of highest rank that starts")
        ->type_name("NAME|PATH");

    auto subcommand = [&](const char* name, const char* help, Command::Which which) {
        CLI::App* sub = app.add_subcommand(name, help);
        sub->fallthrough();  // --backend also after the subcommand
        sub->footer(kExitCodesHelp);
        // The callback runs inside app.parse, after this lambda has returned, so it copies which
        // and refers to command, which belongs to the caller and is still alive then.
        sub->callback([&command, which] { command.which = which; });
        return sub;
    };

    CLI::App* devices =
        subcommand("devices", "List the playback and capture devices; * marks the default ids", Command::Which::Devices);
    devices->add_flag("--json", command.devices.json, "print one JSON object instead of the table");

    CLI::App* watch = subcommand("watch", "Print device events and backend log lines until Ctrl-C", Command::Which::Watch);
    watch->add_option("-d,--duration", command.watch.seconds, "stop after this many seconds (0: until Ctrl-C)")
        ->check(seconds(true));

    CLI::App* play = subcommand("play", "Play a tone or a WAV file on a playback device", Command::Which::Play);
    play->add_option("--device", command.play.device, "playback device id (default: the backend's default)");
    // The pointer is kept so that --file can exclude this option. The default shown in the help is
    // read from the bound field, here 440, so defaults are changed in options.h alone.
    CLI::Option* tone = play->add_option("--tone", command.play.toneHz, "sine tone frequency in Hz")
                            ->check(CLI::Range(20.0, 20000.0))->capture_default_str();
    // The exclusion looks at whether --tone was given, not at its value: --file alone is fine
    // although toneHz still holds 440, while --tone 440 with --file is a usage error.
    play->add_option("--file", command.play.file, "a WAV file to play instead of a tone")
        ->check(CLI::ExistingFile)->excludes(tone);
    play->add_option("-d,--duration", command.play.seconds, "seconds to play (with --file, 0: the whole file)")
        ->check(seconds(true))->capture_default_str();

    CLI::App* record = subcommand("record", "Record a capture device to a WAV file until Ctrl-C or --duration",
                                  Command::Which::Record);
    record->add_option("--device", command.record.device, "capture device id (default: the backend's default)");
    record->add_option("-o,--output", command.record.output, "the WAV file to write")->capture_default_str();
    record->add_option("--echo-from", command.record.echoFrom,
                       "playback device id whose audio the backend passes as echo reference (opened, not played on)")
        ->type_name("PLAYBACK_ID");
    record->add_option("--echo-output", command.record.echoOutput,
                       "the WAV file of the echo reference (default: OUTPUT with -echo)");
    record->add_option("-d,--duration", command.record.seconds, "seconds to record (0: until Ctrl-C)")
        ->check(seconds(true));

    CLI::App* loopback = subcommand("loopback",
                                    "Play a probe signal and capture it back with the echo reference: latency, "
                                    "echo lag, lost samples, CPU; CSV, SVG plot and WAV files",
                                    Command::Which::Loopback);
    loopback->add_option("--playback", command.loopback.playback, "playback device id (default: the default)");
    loopback->add_option("--capture", command.loopback.capture, "capture device id (default: the default)");
    // Unlike watch and record, this run has no open-ended form: 0 is out of range.
    loopback->add_option("-d,--duration", command.loopback.seconds, "seconds of probe signal")
        ->check(CLI::Range(1.0, 3600.0))->capture_default_str();
    loopback->add_option("--prefix", command.loopback.prefix,
                         "output files PREFIX.csv, PREFIX.svg, PREFIX-capture.wav, PREFIX-echo.wav")
        ->capture_default_str();
    loopback->add_flag("--json", command.loopback.json, "print the figures as one JSON object (the files are written too)");

    CLI::App* aec = subcommand("aec",
                               "Play far-end speech, record the capture device with that playback device as echo "
                               "reference, cancel with speexdsp and webrtc: ERLE and the lead of the reference",
                               Command::Which::Aec);
    aec->add_option("--playback", command.aec.playback, "playback device id, the loudspeaker (default: the default)");
    aec->add_option("--capture", command.aec.capture, "capture device id, the microphone (default: the default)");
    aec->add_option("-d,--duration", command.aec.seconds, "seconds of far-end speech")
        ->check(CLI::Range(2.0, 3600.0))->capture_default_str();
    CLI::Option* aecPrefix = aec->add_option("--prefix", command.aec.prefix,
                    "also write PREFIX-capture.wav, PREFIX-echo.wav, PREFIX-played.wav, PREFIX.csv (one row per "
                    "capture callback) and PREFIX-log.txt");
    // The leading ! makes the flag store false, so score turns from its default true to false. It
    // needs --prefix because a run with neither score nor files would leave no result.
    aec->add_flag("!--no-score", command.aec.score, "only record (with --prefix): score the files elsewhere")
        ->needs(aecPrefix);
    // The unset value -1 lies outside the accepted range, so it can't be confused with a given
    // time; 0 means the very start. The check applies to typed values only, so the default passes.
    aec->add_option("--hold-lock-at", command.aec.holdLockAt,
                    "hold the DSP lock once at this second of the run, to force a playback underflow")
        ->check(CLI::Range(0.0, 3600.0));
    aec->add_option("--hold-lock-ms", command.aec.holdLockMs, "how long --hold-lock-at holds the lock")
        ->check(CLI::Range(1.0, 5000.0))->capture_default_str();
    aec->add_option("--erle-from", command.aec.fromSeconds, "seconds the cancellers get to converge before ERLE counts")
        ->check(CLI::Range(0.0, 3600.0))->capture_default_str();

    CLI::App* check = subcommand("check", "Run the plug-in contract against a plug-in and print a pass/fail table",
                                 Command::Which::Check);
    // A name without dashes makes this a positional argument, as in "check alsa". It is optional
    // and stays empty when left out.
    check->add_option("plugin", command.check.plugin,
                      "alsa, pulse or a .so path (default: --backend, else every plug-in found)");
    check->add_flag("!--no-hotplug", command.check.hotplug, "do not cause a device change to check event pairs");
    check->add_flag("--json", command.check.json, "print the rows as JSON instead of the table");

    // All the exceptions caught here derive from ParseError, so the specific handlers must stand
    // before the general one or they would never run.
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        // For help and version requests exit() prints the text and returns 0.
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::RequiredError& e) {
        // CLI11 reads a misspelt subcommand as a stray argument and only misses the subcommand.
        const std::vector<std::string> strays = app.remaining();
        // With "kivhost plya" the stray word is named in the message; with no words at all the
        // list is empty and CLI11's own message is printed below.
        if (!strays.empty()) {
            fprintf(stderr, "kivhost: unknown subcommand '%s' (see kivhost --help)\n", strays.front().c_str());
            return kExitUsage;
        }
        // Called for its message only: CLI11's own exit number is dropped so that bad usage gives
        // 2 whatever the error.
        app.exit(e);
        return kExitUsage;
    } catch (const CLI::ParseError& e) {
        app.exit(e);  // prints the message and a hint to --help
        return kExitUsage;
    }
    // Can't be mistaken for an exit code, as those are 0 or more.
    return -1;
}

}  // namespace kivhost

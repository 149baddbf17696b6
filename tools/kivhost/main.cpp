// kivhost: loads a sound-backend plug-in and drives it from the command line.
#include "commands.h"
#include "interrupt.h"

namespace {

int runCommand(const kivhost::Command& command)
{
    using namespace kivhost;
    switch (command.which) {
    case Command::Which::Devices: return runDevices(command.backend, command.devices);
    case Command::Which::Watch: return runWatch(command.backend, command.watch);
    case Command::Which::Play: return runPlay(command.backend, command.play);
    case Command::Which::Record: return runRecord(command.backend, command.record);
    case Command::Which::Loopback: return runLoopback(command.backend, command.loopback);
    case Command::Which::Check: return runCheck(command.backend, command.check);
    case Command::Which::Aec: return runAec(command.backend, command.aec);
    case Command::Which::None: break;
    }
    return kExitUsage;
}

}  // namespace

int main(int argc, char** argv)
{
    using namespace kivhost;
    Command command;
    const int parsed = parseArguments(argc, argv, command);
    if (parsed >= 0)
        return parsed;
    installInterruptHandler();
    const int exit = runCommand(command);
    // A run that a signal ended cleanly says so the way a shell does (128 + the signal), so
    // that a script can tell it from a run that finished; a failure keeps its own code.
    if (exit == kExitOk && interruptSignal() != 0)
        return 128 + interruptSignal();
    return exit;
}

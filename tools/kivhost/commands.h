// The subcommands; each returns its exit code.
#ifndef KIVHOST_COMMANDS_H
#define KIVHOST_COMMANDS_H

#include "options.h"

namespace kivhost {

// Entry points of the subcommands, all of one shape: the name of the backend and the options
// struct of that subcommand go in, and the int that comes back is the exit code.
int runDevices(const std::string& backend, const DevicesOptions& options);
int runWatch(const std::string& backend, const WatchOptions& options);
int runPlay(const std::string& backend, const PlayOptions& options);
int runRecord(const std::string& backend, const RecordOptions& options);
int runLoopback(const std::string& backend, const LoopbackOptions& options);
int runCheck(const std::string& backend, const CheckOptions& options);
int runAec(const std::string& backend, const AecOptions& options);

}  // namespace kivhost

#endif

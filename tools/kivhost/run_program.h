// Runs a helper program (nm, pactl) with a fixed argument list: no shell, so no file name or
// device name can turn into a command.
#ifndef KIVHOST_RUN_PROGRAM_H
#define KIVHOST_RUN_PROGRAM_H

#include <string>
#include <vector>

namespace kivhost {

struct ProgramResult {
    bool started = false;  // false: not found on PATH
    int exitCode = -1;
    std::string output;    // standard output
};

// arguments[0] is looked up on PATH; standard error is discarded.
ProgramResult runProgram(const std::vector<std::string>& arguments);

}  // namespace kivhost

#endif

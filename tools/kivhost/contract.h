// The plug-in contract as a host sees it from outside: every check runs through the loaded
// plug-in's exports, under the same calling rules as the rest of this tool.
#ifndef KIVHOST_CONTRACT_H
#define KIVHOST_CONTRACT_H

#include <string>
#include <vector>

#include "plugin.h"

namespace kivhost {

struct CheckResult {
    enum class Status { Pass, Fail, Skip };
    std::string name;
    Status status;
    std::string detail;
};

// Runs every check that the plug-in allows (a plug-in that fails to load or to initialize
// gets only the checks that need no backend object). hotplug: cause a device change where
// the tool knows how, to see the event pairs.
std::vector<CheckResult> runContract(Plugin& plugin, bool hotplug);

}  // namespace kivhost

#endif

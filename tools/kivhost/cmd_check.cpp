// kivhost check: the plug-in contract against one plug-in, or against every plug-in found.
#include <stdio.h>

#include <memory>

#include "commands.h"
#include "json_output.h"
#include "contract.h"
#include "session.h"

namespace kivhost {

namespace {

// The switch names each status without a default; the question mark covers a value outside the
// enumeration.
const char* statusName(CheckResult::Status status)
{
    switch (status) {
    case CheckResult::Status::Pass: return "PASS";
    case CheckResult::Status::Fail: return "FAIL";
    case CheckResult::Status::Skip: return "SKIP";
    }
    return "?";
}

// Adds the plug-in's rows to out; true when nothing failed.
bool checkOneJson(Plugin& plugin, bool hotplug, nlohmann::json& out)
{
    const std::vector<CheckResult> results = runContract(plugin, hotplug);
    nlohmann::json rows = nlohmann::json::array();
    // Indexed by the numeric value of the status and read back as passed, failed and skipped. The
    // enumerators must therefore keep the values 0 for Pass, 1 for Fail and 2 for Skip; checkOne
    // relies on the same order.
    int counts[3] = {0, 0, 0};
    for (const CheckResult& result : results) {
        rows.push_back({{"name", result.name}, {"status", statusName(result.status)}, {"detail", result.detail}});
        ++counts[static_cast<int>(result.status)];
    }
    out.push_back({{"plugin", plugin.path()}, {"results", rows}, {"passed", counts[0]}, {"failed", counts[1]},
                   {"skipped", counts[2]}});
    // Skipped checks do not count against the plug-in: 10 passed, 0 failed and 3 skipped is a
    // success.
    return counts[1] == 0;
}

// Prints the table; true when nothing failed.
bool checkOne(Plugin& plugin, bool hotplug)
{
    printf("check of %s\n", plugin.path().c_str());
    // Flushed before the checks run, so that the heading is visible if the plug-in hangs or brings
    // the process down.
    fflush(stdout);
    const std::vector<CheckResult> results = runContract(plugin, hotplug);
    // The longest name sets the column width, so the results are gathered first and the table is
    // printed after the last check, not row by row.
    size_t width = 0;
    for (const CheckResult& result : results)
        width = std::max(width, result.name.size());
    int counts[3] = {0, 0, 0};
    for (const CheckResult& result : results) {
        printf("  %s  %-*s  %s\n", statusName(result.status), static_cast<int>(width), result.name.c_str(),
               result.detail.c_str());
        ++counts[static_cast<int>(result.status)];
    }
    printf("%d passed, %d failed, %d skipped\n", counts[0], counts[1], counts[2]);
    fflush(stdout);
    return counts[1] == 0;
}

}  // namespace

int runCheck(const std::string& backendName, const CheckOptions& options)
{
    // The command's own plug-in option wins over the general backend name. With both empty, every
    // installed plug-in is checked.
    const std::string name = !options.plugin.empty() ? options.plugin : backendName;
    std::vector<std::string> paths;
    if (!name.empty()) {
        const PluginChoice choice = resolvePluginName(name);
        if (choice.path.empty())
            return reportError(choice.error, kExitUsage);
        paths.push_back(choice.path);
    } else {
        paths = findInstalledPlugins();
        if (paths.empty())
            return reportError("no plug-in found (build the project, or name one)", kExitFailure);
    }

    JsonOutput output(options.json);
    bool allPassed = true;
    nlohmann::json plugins = nlohmann::json::array();
    for (size_t i = 0; i < paths.size(); ++i) {
        if (i > 0 && !options.json)
            printf("\n");
        // A plug-in that does not load still gets its table: that is the first thing to check.
        Plugin plugin(paths[i]);
        const bool passed =
            options.json ? checkOneJson(plugin, options.hotplug, plugins) : checkOne(plugin, options.hotplug);
        // The check has already run when the results are combined, so one failing plug-in does not
        // keep the later ones from being checked, and a later pass cannot undo the failure.
        allPassed = passed && allPassed;
    }
    // One document covers all plug-ins, so it can be printed only after the loop.
    if (options.json)
        output.print({{"plugins", plugins}, {"passed", allPassed}});
    return allPassed ? kExitOk : kExitFailure;
}

}  // namespace kivhost

// pactl on the rig's private server (the environment comes from with-rig.sh): loading and
// unloading modules, and the server's own lists.
#ifndef DEVICE_LIST_PACTL_H
#define DEVICE_LIST_PACTL_H

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace devlist {

// pactl on the rig's server (the environment comes from with-rig.sh).
struct CommandResult {
    int status;
    std::string output;
};
inline CommandResult run(const std::string& command)
{
    CommandResult result{-1, ""};
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe)
        return result;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        result.output.append(buffer, n);
    const int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// Loads a module; returns its index, or -1 (with the output in *why when given).
inline int loadModule(const std::string& arguments, std::string* why = nullptr)
{
    const CommandResult r = run("pactl load-module " + arguments);
    if (r.status != 0) {
        if (why)
            *why = r.output;
        return -1;
    }
    return atoi(r.output.c_str());
}
inline bool unloadModule(int module) { return run("pactl unload-module " + std::to_string(module)).status == 0; }
inline int loadNullSink(const std::string& name, const std::string& extra = "")
{
    return loadModule("module-null-sink sink_name=" + name + " rate=48000" + (extra.empty() ? "" : " " + extra));
}
// A source that monitors no sink. Not module-null-source: not every server has it, while a remap
// of the rig's silent source loads the same way everywhere.
constexpr const char* kPlainSourceModule = "module-remap-source master=rig_silence";
inline int loadPlainSource(const std::string& name, const std::string& extra = "")
{
    return loadModule(std::string(kPlainSourceModule) + " source_name=" + name + (extra.empty() ? "" : " " + extra));
}

// Unloads what a test loaded, also when an assertion ends the test early.
class Modules {
public:
    Modules() = default;
    Modules(const Modules&) = delete;
    Modules& operator=(const Modules&) = delete;
    ~Modules() { unloadAll(); }
    int add(int module)
    {
        if (module >= 0)
            m_Loaded.push_back(module);
        return module;
    }
    bool unload(int module)
    {
        const auto found = std::find(m_Loaded.begin(), m_Loaded.end(), module);
        if (found == m_Loaded.end())
            return false;
        *found = m_Loaded.back();
        m_Loaded.pop_back();
        return unloadModule(module);
    }
    void unloadAll()
    {
        for (int module : m_Loaded)
            unloadModule(module);
        m_Loaded.clear();
    }

private:
    std::vector<int> m_Loaded;
};

// `pactl list short sinks|sources`: (server index, name), in the server's order.
inline std::vector<std::pair<int, std::string>> shortList(const std::string& what)
{
    std::vector<std::pair<int, std::string>> entries;
    std::istringstream lines(run("pactl list short " + what).output);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        int index;
        std::string name;
        if (fields >> index >> name)
            entries.push_back({index, name});
    }
    return entries;
}

}  // namespace devlist

#endif

// Loading a sound-backend plug-in: dlopen, the fifteen exports resolved by name, and the choice
// of a plug-in by short name, by path, or automatically by the rank in its info record.
#ifndef KIVHOST_PLUGIN_H
#define KIVHOST_PLUGIN_H

#include <memory>
#include <string>
#include <vector>

#include "kivsoundbackend.h"

namespace kivhost {

// The names of the fifteen exports, in the order a host meets them.
extern const char* const kExportNames[15];

class Plugin {
public:
    // Loads the library at path; check loaded() and error() afterwards.
    explicit Plugin(const std::string& path);
    ~Plugin();
    Plugin(const Plugin&) = delete;
    Plugin& operator=(const Plugin&) = delete;

    bool loaded() const { return m_Error.empty(); }
    // Why loading failed: dlopen's message or the list of missing exports.
    const std::string& error() const { return m_Error; }
    const std::string& path() const { return m_Path; }
    // The exports that dlsym could not find (empty when the library did not load at all).
    const std::vector<std::string>& missingExports() const { return m_Missing; }

    // The name getErrorString delivers through its out-parameter, e.g. "DEVICE_NOT_OPEN".
    std::string errorName(int code) const;
    // "-121 DEVICE_NOT_OPEN": how every message of this tool shows a code.
    std::string describe(int code) const;

    kivsoundbackend_isSupported_fn isSupported = nullptr;
    kivsoundbackend_getInfo_fn getInfo = nullptr;
    kivsoundbackend_waitForClosedDevices_fn waitForClosedDevices = nullptr;
    kivsoundbackend_getErrorString_fn getErrorString = nullptr;
    kivsoundbackend_initialize_fn initialize = nullptr;
    kivsoundbackend_finalize_fn finalize = nullptr;
    kivsoundbackend_lockDSP_fn lockDSP = nullptr;
    kivsoundbackend_unlockDSP_fn unlockDSP = nullptr;
    kivsoundbackend_openDevice_fn openDevice = nullptr;
    kivsoundbackend_startDevice_fn startDevice = nullptr;
    kivsoundbackend_stopDevice_fn stopDevice = nullptr;
    kivsoundbackend_closeDevice_fn closeDevice = nullptr;
    kivsoundbackend_associateAECDevice_fn associateAECDevice = nullptr;
    kivsoundbackend_getDefaultDevice_fn getDefaultDevice = nullptr;
    kivsoundbackend_enumDevices_fn enumDevices = nullptr;

private:
    template <typename Fn>
    void resolve(const char* name, Fn& slot);

    std::string m_Path;
    std::string m_Error;
    std::vector<std::string> m_Missing;
    void* m_Library = nullptr;
};

// What --backend names: "alsa", "pulse", or a path to a plug-in .so.
struct PluginChoice {
    std::string path;   // empty: unknown short name or no such file
    std::string error;  // why path is empty
};
PluginChoice resolvePluginName(const std::string& nameOrPath);

// Where plug-ins are looked for, in order: the entries of KIVSOUND_BACKEND_PATH (folders or
// plug-in files, colon-separated), the installed plug-in folder relative to this executable, and
// the plug-in folders of the build tree when this executable is the one built there.
std::vector<std::string> pluginSearchPath();

// The plug-ins this tool can find without --backend, along pluginSearchPath().
std::vector<std::string> findInstalledPlugins();

// The short name and file name of the plug-ins this project ships.
struct KnownPlugin {
    const char* shortName;
    const char* fileName;
};
extern const KnownPlugin kKnownPlugins[2];

}  // namespace kivhost

#endif

#include "plugin.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <set>

namespace kivhost {

#define KIVHOST_EXPORT_NAME(name) "kivsoundbackend_" #name,
const char* const kExportNames[15] = {KIVSOUNDBACKEND_FOR_EACH_EXPORT(KIVHOST_EXPORT_NAME)};
#undef KIVHOST_EXPORT_NAME

const KnownPlugin kKnownPlugins[2] = {{"alsa", "alsa_backend.so"}, {"pulse", "pulse_backend.so"}};

template <typename Fn>
void Plugin::resolve(const char* name, Fn& slot)
{
    slot = reinterpret_cast<Fn>(dlsym(m_Library, name));
    if (!slot)
        m_Missing.push_back(name);
}

Plugin::Plugin(const std::string& path) : m_Path(path)
{
    // RTLD_LOCAL: two plug-ins loaded side by side must not see each other's symbols.
    m_Library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!m_Library) {
        const char* why = dlerror();
        m_Error = why ? why : "dlopen failed";
        return;
    }
    // Each member is named as the export without its prefix.
#define KIVHOST_RESOLVE(name) resolve("kivsoundbackend_" #name, name);
    KIVSOUNDBACKEND_FOR_EACH_EXPORT(KIVHOST_RESOLVE)
#undef KIVHOST_RESOLVE
    for (const std::string& name : m_Missing)
        m_Error += (m_Error.empty() ? "missing export " : ", ") + name;
}

Plugin::~Plugin()
{
    if (m_Library)
        dlclose(m_Library);
}

std::string Plugin::errorName(int code) const
{
    if (!getErrorString)
        return "?";
    const char* name = nullptr;
    getErrorString(code, &name);
    return name ? name : "(null)";
}

std::string Plugin::describe(int code) const
{
    return std::to_string(code) + " " + errorName(code);
}

namespace {

bool isFile(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string executableDir()
{
    char buffer[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (length <= 0)
        return ".";
    std::string path(buffer, static_cast<size_t>(length));
    return path.substr(0, path.find_last_of('/'));
}

std::vector<std::string> splitList(const std::string& text, char separator)
{
    std::vector<std::string> items;
    for (size_t start = 0; start <= text.size();) {
        const size_t end = std::min(text.find(separator, start), text.size());
        if (end > start)
            items.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return items;
}

std::string baseName(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::vector<std::string> pluginSearchPath()
{
    std::vector<std::string> entries;
    if (const char* fromEnvironment = getenv("KIVSOUND_BACKEND_PATH"))
        entries = splitList(fromEnvironment, ':');
    const std::string here = executableDir();
    // Relative to the binary, so that an installed or packaged kivhost finds its own prefix.
    entries.push_back(here + "/" KIVHOST_INSTALLED_PLUGIN_DIR);
    // Only the kivhost of a build tree has this file beside it (installing does not copy it):
    // it names the folders of that build's plug-ins.
    std::ifstream buildTree(here + "/kivhost-build-tree-plugins");
    for (std::string line; std::getline(buildTree, line);)
        if (!line.empty())
            entries.push_back(line);
    return entries;
}

namespace {

std::string findByFileName(const char* fileName)
{
    for (const std::string& entry : pluginSearchPath()) {
        if (isFile(entry)) {
            if (baseName(entry) == fileName)
                return entry;
            continue;
        }
        const std::string candidate = entry + "/" + fileName;
        if (isFile(candidate))
            return candidate;
    }
    return "";
}

}  // namespace

PluginChoice resolvePluginName(const std::string& nameOrPath)
{
    for (const KnownPlugin& known : kKnownPlugins) {
        if (nameOrPath == known.shortName) {
            const std::string path = findByFileName(known.fileName);
            if (path.empty())
                return {"", std::string("plug-in '") + known.shortName + "' not found (" + known.fileName +
                                " is not built or installed)"};
            return {path, ""};
        }
    }
    if (nameOrPath.find('/') == std::string::npos && nameOrPath.find(".so") == std::string::npos)
        return {"", "unknown backend '" + nameOrPath + "' (use alsa, pulse or the path of a plug-in .so)"};
    if (!isFile(nameOrPath))
        return {"", "no plug-in file '" + nameOrPath + "'"};
    // A bare file name would make dlopen search the system's library path instead of this folder.
    if (nameOrPath.find('/') == std::string::npos)
        return {"./" + nameOrPath, ""};
    return {nameOrPath, ""};
}

std::vector<std::string> findInstalledPlugins()
{
    // Per file name the first entry that has it wins; a plug-in file named in the path comes in
    // whatever its name.
    std::vector<std::string> found;
    std::set<std::string> names;
    auto add = [&](const std::string& path) {
        if (names.insert(baseName(path)).second)
            found.push_back(path);
    };
    for (const std::string& entry : pluginSearchPath()) {
        if (isFile(entry)) {
            add(entry);
            continue;
        }
        for (const KnownPlugin& known : kKnownPlugins) {
            const std::string candidate = entry + "/" + known.fileName;
            if (isFile(candidate))
                add(candidate);
        }
    }
    return found;
}

}  // namespace kivhost

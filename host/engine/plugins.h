// The plug-ins: where the host looks for them and how it loads them.
#pragma once

#include <string>
#include <vector>

#include "host/engine/path_report.h"

namespace ddl {

// Colon-separated folders whose plug-ins are loaded besides the program's
// own (unless --plugin names the set).
inline constexpr const char kPluginPathEnv[] = "DDL_DISCOVER_PLUGIN_PATH";

// The program's own plug-in folder, found from its real location:
// ../lib/ddl-discover/plugins beside it when that exists (installed), else
// ../lib when it runs from its build tree.  Made absolute when it exists.
std::string default_plugin_dir();

// A place plug-ins come from: a file (--plugin) or a folder (--plugin-dir),
// which stands for its *.so files in name order, hidden files left out.
struct PluginSource {
    std::string path;
    bool folder = false;
};

struct PluginFiles {
    std::vector<std::string> files;  // in the order disks are offered to them
    std::vector<std::string> errors; // a folder that cannot be read; no plug-ins
};

// The plug-in files to load.  Unless a file is among the sources, the
// default folder and the folders of env_path (kPluginPathEnv's value, may be
// null) come first; then the sources in the order given.  A folder named
// twice, a file named twice and a file that an earlier folder gave (the
// same file however reached) count once.  A relative
// folder of env_path, and a folder that is untrusted(), is an error and
// gives no files.
PluginFiles find_plugins(const std::vector<PluginSource> &sources, const std::string &default_dir,
                         const char *env_path);

// Why a plug-in folder or file (path, links followed) may not be trusted,
// empty when it may: it must be owned by root or the effective user, and
// no one else may write to it (not every user; its group only when that
// is the owner's private group, as a umask of 002 makes).  A path that
// cannot be looked at gives empty: reading or loading it says why.
std::string untrusted(const std::string &path);

// Loads each path with dlopen and asks it what it serves.  A plug-in that
// cannot be used is kept with its error so that it can be reported.
std::vector<Plugin> load_plugins(const std::vector<std::string> &paths);

} // namespace ddl

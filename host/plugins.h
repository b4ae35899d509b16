// The plug-ins: where the host looks for them and how it loads them.
#pragma once

#include <string>
#include <vector>

#include "records.h"

namespace ddl {

// libortolan and libwigeon in ../lib relative to the running program.
std::vector<std::string> default_plugin_paths();

// Loads each path with dlopen and asks it what it serves.  A plug-in that
// cannot be used is kept with its error so that it can be reported.
std::vector<Plugin> load_plugins(const std::vector<std::string> &paths);

} // namespace ddl

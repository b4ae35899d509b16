// The tables a scan prints: paths, logical units, plug-ins.
#pragma once

#include <string>
#include <vector>

#include "records.h"
#include "units.h"

namespace ddl {

std::string format_table(const std::vector<PathReport> &reports,
                         const std::vector<LogicalUnit> &units, const std::vector<Plugin> &plugins);
std::string format_plugins(const std::vector<Plugin> &plugins);
// "plug-in NAME (PATH): why" for each plug-in that could not be used, the
// first lines of the tables and of the units view.
std::string plugin_failures(const std::vector<Plugin> &plugins);

} // namespace ddl

// Claimed paths grouped into logical units, and the exit status of a scan.
#pragma once

#include <string>
#include <vector>

#include "records.h"

namespace ddl {

struct LogicalUnit {
    std::string cabinet_serial, lun_serial, array_type, plugin;
    std::vector<std::string> owner_paths, other_paths;
};

// Claimed paths grouped by (CAB_SERIAL_NO, LUN_SERIAL_NO), in order of
// first appearance.
std::vector<LogicalUnit> group_units(const std::vector<PathReport> &reports,
                                     const std::vector<Plugin> &plugins);

// 0 when every path was examined and every plug-in loaded, else 1.
int scan_status(const std::vector<PathReport> &reports, const std::vector<Plugin> &plugins);

} // namespace ddl

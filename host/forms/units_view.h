// The logical units alone, each with its paths in a tree, owners first:
// the view an administrator knows from multipath's listing of maps.
#pragma once

#include <string>
#include <vector>

#include "host/engine/path_report.h"
#include "host/engine/units.h"

namespace ddl {

// For each unit:
//   LUN_SERIAL cabinet CAB_SERIAL VENDOR,PRODUCT
//   type=ATYPE plugin=NAME paths=N owners=M
//   map NAME dm-N                                  (when a map holds its paths)
//   |-+- owner
//   | `- H:C:T:L sdX sgN [active group, active]
//   `-+- other
//     `- H:C:T:L sdX sgN [enabled group, active]
//   warning: ...                                   (one line each)
// with "-" for a node the device lacks, and a device profile shown by its
// path.  A path's place in the map is "[GROUP_STATE group, PATH_STATE]"
// when the kernel's groups are known, else "[in map]"; "[not in map]"
// when the map lacks it.  A group with no path is left out.  Plug-ins that could not be used are
// named first, and all text is in the tables' escaped form (escape.h).
std::string format_units_view(const std::vector<PathReport> &reports,
                              const std::vector<LogicalUnit> &units,
                              const std::vector<Plugin> &plugins);

} // namespace ddl

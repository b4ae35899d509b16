// The dm-multipath maps that hold the logical units' paths, and what is
// wrong with them.  sysfs tells which map holds a block device (its
// holders/), the map's name, uuid and components (its dm/ and slaves/);
// the path groups and their states come from the kernel's own table and
// status of the map, read through libdevmapper, so only on the live
// machine: a replayed tree has no kernel behind it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "host/engine/sysfs.h"
#include "host/engine/units.h"

namespace ddl {

// The path groups of a multipath target, as its table or status line gives
// them; a path's device is the kernel's "MAJOR:MINOR".
struct MultipathParams {
    std::vector<MapGroup> groups;
    // The group the kernel takes the next I/O from, counted from 1 (the
    // status's "next" group: the current one unless a switch is pending);
    // 0 when the map has no groups.
    unsigned next_group = 0;
};

// The params of a "multipath" target's status line (STATUSTYPE_INFO):
// features, hardware handler, group count, next group, then per group its
// state (A, E, D), path selector arguments and paths, each "MAJOR:MINOR
// A|F FAIL_COUNT" and the selector's arguments.  Group states become
// "active", "enabled", "disabled", path states "active", "failed".  False,
// with err set, for anything that is not of that form.
bool parse_multipath_status(std::string_view params, MultipathParams &out, std::string &err);

// The params of a "multipath" target's table line: the same counts, per
// group the selector's name and arguments and the paths with their
// arguments.  States are left empty.
bool parse_multipath_table(std::string_view params, MultipathParams &out, std::string &err);

// The group I/O runs through: the active one, else the one the kernel
// takes next; null when neither is known.
const MapGroup *group_in_use(const MultipathMap &map);

// For each claimed unit with a block device, the multipath map that holds
// its paths (the one holding most of them when they are spread over
// several, which is a warning of its own), read from roots.sysfs; the path
// groups only when roots.sysfs is the live /sys and the kernel answers.
// Then each unit's warnings (unit_warnings).
void attach_maps(std::vector<LogicalUnit> &units, const SystemRoots &roots);

// The warnings of each unit, added to those it has: its map lacks one of its
// paths or holds a path that is not its own, a path of the map failed,
// I/O runs through a group without an owner path, its paths disagree on
// the WWID or it differs from its map's.  A unit without a map has none
// of the map's warnings (multipath need not be in use).
void unit_warnings(std::vector<LogicalUnit> &units);

// "mpatha (dm-3)": a map as warnings name it.
std::string map_label(const MultipathMap &map);

} // namespace ddl

// udev properties of a dm-multipath map: the logical unit's, taken from
// the udev properties of the paths it holds, so that the map's event loads
// no plug-in and sends no command.  The reading here is the least a rule
// needs (the map's name and its component paths); the scan reads the
// map's table and status elsewhere.
#pragma once

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "host/engine/path_report.h"
#include "host/engine/sysfs.h"

namespace ddl {

// A multipath map as its sysfs entry gives it.
struct MapDevice {
    std::string name;                     // dm/name
    std::vector<dev_t> slaves;            // the block devices it holds (slaves/*/dev)
    std::vector<std::string> slave_names; // their kernel names, in the same order
};

// Whether n is the node of a dm-multipath map (SYSFS/dev/block/M:m with a
// dm/uuid that begins "mpath-"); out filled when it is.
bool find_map(const NodeNumber &n, const SystemRoots &roots, MapDevice &out);

// The udev properties a block device has in udev's database (KEY, value).
using PropertyLookup = std::function<KeyValues(dev_t)>;

// The real look-up, through libudev; nothing for a device udev does not
// know.
KeyValues udev_properties(dev_t block);

// The map's export: DDL_PLUGIN, DDL_ARRAY_TYPE, DDL_CAB_SERIAL_NO,
// DDL_LUN_SERIAL_NO and DDL_WWID as its paths have them (not their
// DDL_LUN_OWNER: the map is no path), then DDL_MAP with its name, each
// with its _ENC as export gives them.  The paths without
// DDL_LUN_SERIAL_NO are passed over; false with err set when
// none has it or two name different units.
bool format_map_export(const MapDevice &map, const PropertyLookup &lookup, std::string &out,
                       std::string &err);

} // namespace ddl

// Claimed paths grouped into logical units, and the exit status of a scan.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "records.h"

namespace ddl {

struct LogicalUnit {
    std::string cabinet_serial, lun_serial, array_type, plugin;
    std::vector<std::string> owner_paths, other_paths;
};

// The value of a claimed path's attribute KEY; empty when it has none.
std::string attribute(const PathReport &r, const std::string &key);

// A claimed path's array type: its own ATYPE attribute, else the claiming
// plug-in's ATYPE descriptor; empty when neither says.
std::string array_type(const PathReport &r, const std::vector<Plugin> &plugins);

// Claimed paths grouped by (CAB_SERIAL_NO, LUN_SERIAL_NO), in order of
// first appearance, one report at a time: of each path it keeps only what
// the grouping shows (its name in its unit).  Also notes whether any path
// failed.
class UnitGrouper {
  public:
    explicit UnitGrouper(const std::vector<Plugin> &plugins) : plugins_(plugins) {}
    void add(const PathReport &report);
    const std::vector<LogicalUnit> &units() const { return units_; }
    bool any_failed() const { return failed_; }

  private:
    const std::vector<Plugin> &plugins_;
    std::vector<LogicalUnit> units_;
    std::map<std::pair<std::string, std::string>, std::size_t> index_;
    bool failed_ = false;
};

std::vector<LogicalUnit> group_units(const std::vector<PathReport> &reports,
                                     const std::vector<Plugin> &plugins);

// 0 when every path was examined and every plug-in loaded, else 1.
int scan_status(bool any_path_failed, const std::vector<Plugin> &plugins);
int scan_status(const std::vector<PathReport> &reports, const std::vector<Plugin> &plugins);

} // namespace ddl

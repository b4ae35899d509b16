// Records of the engine made by hand for the forms' tests: entries kept
// for them to point at, reports, logical units.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "host/engine/path_report.h"
#include "host/engine/units.h"

namespace ddl {
// An address as gtest shows it: its text.
inline void PrintTo(const Hctl &h, std::ostream *os) {
    *os << hctl_text(h);
}
} // namespace ddl

namespace ddlt {

// An entry of the path list for records made by hand, which show their
// entry's names: kept, at a fixed place, until the test program ends.  With
// kernel names, the entry is a SCSI device's the kernel lists.
const ddl::PathEntry &entry(const std::string &path);
const ddl::PathEntry &entry(const std::string &path, ddl::DeviceNames kernel);

// A report of entry(path) (or of the entry given): nothing claimed, no
// INQUIRY data read.
ddl::PathReport report(const std::string &path);
ddl::PathReport report(const ddl::PathEntry &entry);

// A report of a path that plugin claimed with attrs, INQUIRY read.
ddl::PathReport claimed(const std::string &path, const std::string &plugin, ddl::KeyValues attrs);

// r made a report of a SCSI device the kernel lists by these names: its
// entry is made anew, of the same path.
void name_device(ddl::PathReport &r, ddl::DeviceNames kernel);

// "H:C:T:L" as numbers.
ddl::Hctl hctl(const std::string &text);

// A path of a logical unit made by hand: its entry, whether it owns the
// unit, the WWID it gives.
struct GivenPath {
    const ddl::PathEntry *entry;
    bool owner;
    std::string wwid;
};

// The paths added to u as the grouping adds claimed ones, in order: each
// named among the owner or the other paths, its WWID kept in the unit.
void add_paths(ddl::LogicalUnit &u, const std::vector<GivenPath> &paths);

} // namespace ddlt

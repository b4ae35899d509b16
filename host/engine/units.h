// Claimed paths grouped into logical units, and the exit status of a scan.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/engine/path_report.h"

namespace ddl {

// One claimed path of a unit as the kernel names it: what the map checks
// and the multipath configuration need.  Its names are its entry's (see
// PathReport), its WWID one of its unit's (LogicalUnit::wwid_of).
struct UnitPath {
    const PathEntry *entry = nullptr;
    int wwid_at = -1; // its WWID: -1 none, 0 the unit's wwid, k its other_wwids[k - 1]
    bool owner = false;

    const std::string &path() const;         // its entry's path; empty without one
    const std::optional<Hctl> &hctl() const; // none for a path that is no kernel device
    std::string block() const; // kernel name of its block device ("sdh"), empty when none
};

// One path of a multipath map's path group, as the kernel reports it.
struct MapPath {
    std::string device; // kernel name of the block device ("sdh")
    std::string state;  // "active" or "failed"
};

struct MapGroup {
    std::string state; // "active", "enabled" or "disabled"
    std::vector<MapPath> paths;
};

// The dm-multipath map that holds a unit's paths.
struct MultipathMap {
    std::string name;                    // dm/name
    std::string device;                  // "/dev/dm-N"
    std::string wwid;                    // dm/uuid without its "mpath-" prefix
    std::vector<std::string> components; // kernel names of the block devices it holds
    // The path groups in the map's own order (the first is the one
    // multipath prefers); known only from the live kernel.
    bool groups_known = false;
    std::vector<MapGroup> groups;
    // The group the kernel takes the next I/O from, counted from 1 (the
    // status's "next" group); 0 when not known.  Tells which group I/O
    // will run through before any group is active.
    unsigned next_group = 0;
};

// A unit's map, held apart: a map takes some 200 bytes even when there is
// none, and a large host has tens of thousands of units, most of them in
// no map.  Used as an optional: unset, set from a map, * and ->.
class MapRef {
  public:
    MapRef() = default;
    MapRef(const MapRef &o) : p_(o.p_ ? std::make_unique<MultipathMap>(*o.p_) : nullptr) {}
    MapRef &operator=(const MapRef &o) {
        p_ = o.p_ ? std::make_unique<MultipathMap>(*o.p_) : nullptr;
        return *this;
    }
    MapRef(MapRef &&) noexcept = default;
    MapRef &operator=(MapRef &&) noexcept = default;
    MapRef &operator=(MultipathMap m) {
        p_ = std::make_unique<MultipathMap>(std::move(m));
        return *this;
    }

    explicit operator bool() const { return p_ != nullptr; }
    const MultipathMap &operator*() const { return *p_; }
    MultipathMap &operator*() { return *p_; }
    const MultipathMap *operator->() const { return p_.get(); }
    MultipathMap *operator->() { return p_.get(); }

  private:
    std::unique_ptr<MultipathMap> p_;
};

struct LogicalUnit {
    std::string cabinet_serial, lun_serial, array_type, plugin;
    std::string wwid; // the first path's that has one
    // The other WWIDs its paths give (they disagree), each once: most
    // units have none, and their paths' WWID is held once, here.
    std::vector<std::string> other_wwids;
    std::vector<UnitPath> paths; // every path, in scan order
    MapRef map;
    std::vector<std::string> warnings; // states that lose redundancy or bypass the owner

    // The WWID path p gives; empty when it gives none.
    const std::string &wwid_of(const UnitPath &p) const;
    // p's WWID as wwid_of gives it, kept in the unit.
    void set_wwid(UnitPath &p, const std::string &wwid);

    // The names of its paths that own it (owner true: LUN_OWNER=Y), or of
    // the others, in scan order: its paths' own, not copies.
    std::vector<const std::string *> paths_named(bool owner) const;
    std::size_t owner_count() const;
};

// The value of a claimed path's attribute KEY; empty when it has none.
std::string attribute(const PathReport &r, const std::string &key);

// A claimed path's array type: its own ATYPE attribute, else the claiming
// plug-in's ATYPE descriptor; empty when neither says.
std::string array_type(const PathReport &r, const std::vector<Plugin> &plugins);

// Claimed paths grouped by (CAB_SERIAL_NO, LUN_SERIAL_NO), in order of
// first appearance, one report at a time: of each path it keeps only what
// the grouping shows (its entry for its names, whether it owns the unit).
// Also notes whether any path failed.  Given how many reports will come,
// it takes room for as many units at once (there are no more units than
// paths): the units are never moved to a larger room, which would hold
// them twice for a moment; the room no unit takes is never touched.
class UnitGrouper {
  public:
    explicit UnitGrouper(const std::vector<Plugin> &plugins, std::size_t reports = 0);
    UnitGrouper(std::vector<Plugin> &&, std::size_t = 0) = delete; // it keeps the plug-ins
    void add(const PathReport &report);
    const std::vector<LogicalUnit> &units() const { return units_; }
    std::vector<LogicalUnit> take_units() { return std::move(units_); }
    bool any_failed() const { return failed_; }

  private:
    const std::vector<Plugin> &plugins_;
    std::vector<LogicalUnit> units_;
    // A unit by its (cabinet, LUN) serials, looked up by views of them.
    using UnitKey = std::pair<std::string_view, std::string_view>;
    struct UnitKeyLess {
        using is_transparent = void;
        template <typename A, typename B> bool operator()(const A &a, const B &b) const {
            return UnitKey(a.first, a.second) < UnitKey(b.first, b.second);
        }
    };
    std::map<std::pair<std::string, std::string>, std::size_t, UnitKeyLess> index_;
    bool failed_ = false;
};

std::vector<LogicalUnit> group_units(const std::vector<PathReport> &reports,
                                     const std::vector<Plugin> &plugins);

// 0 when every path was examined and every plug-in loaded, else 1.
int scan_status(bool any_path_failed, const std::vector<Plugin> &plugins);
int scan_status(const std::vector<PathReport> &reports, const std::vector<Plugin> &plugins);

} // namespace ddl

/*
 * Gathers claimed path reports into logical units, keyed by the pair of cabinet and LUN serials.
 * Each report goes through UnitGrouper::add, which finds or creates the unit and appends a path;
 * group_units then takes the units out in the order their first paths came. A path holds a pointer
 * to its entry and an index to its WWID, so the accessors look names up rather than store them.
 * The same pass notes failures, from which scan_status makes the exit value.
 */
#include "host/engine/units.h"

#include <algorithm>

namespace ddl {

namespace {

// The attribute KEY of a report where it stands, or null.
const std::string *find_attribute(const PathReport &r, std::string_view key) {
    for (const auto &kv : r.attributes)
        if (kv.first == key)
            return &kv.second;
    return nullptr;
}

const Plugin *find_plugin(const std::vector<Plugin> &plugins, const std::string &name) {
    for (const auto &p : plugins)
        if (p.name == name)
            return &p;
    return nullptr;
}

// Accessors that return references need an object that outlives the call when there is nothing to
// return.
const std::optional<Hctl> kNoHctl;
const std::string kNoName;

} // namespace

std::string attribute(const PathReport &r, const std::string &key) {
    const std::string *value = find_attribute(r, key);
    return value ? *value : std::string();
}

std::string array_type(const PathReport &r, const std::vector<Plugin> &plugins) {
    // An attribute that is present wins even when its value is empty; the plugin's descriptor is
    // used only when the report has none.
    if (const std::string *value = find_attribute(r, DDL_ATTR_ATYPE))
        return *value;
    if (const Plugin *p = find_plugin(plugins, r.plugin))
        return p->descriptor(DDL_DESC_ATYPE);
    return {};
}

const std::string &UnitPath::path() const {
    return entry ? entry->path : kNoName;
}

const std::optional<Hctl> &UnitPath::hctl() const {
    return entry ? entry->device().hctl : kNoHctl;
}

std::string UnitPath::block() const {
    if (!entry)
        return {};
    const std::string &node = entry->device().block;
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole name is kept;
    // "/dev/sda" gives "sda".
    return node.substr(node.rfind('/') + 1);
}

const std::string &LogicalUnit::wwid_of(const UnitPath &p) const {
    if (p.wwid_at < 0)
        return kNoName;
    // Index 0 is the unit's own wwid and n is other_wwids[n - 1], so other_wwids must not be
    // reordered once paths refer to it.
    return p.wwid_at == 0 ? wwid : other_wwids[static_cast<std::size_t>(p.wwid_at - 1)];
}

std::vector<const std::string *> LogicalUnit::paths_named(bool owner) const {
    std::vector<const std::string *> names;
    for (const auto &p : paths)
        if (p.owner == owner)
            names.push_back(&p.path());
    return names;
}

std::size_t LogicalUnit::owner_count() const {
    return static_cast<std::size_t>(
        std::count_if(paths.begin(), paths.end(), [](const UnitPath &p) { return p.owner; }));
}

void LogicalUnit::set_wwid(UnitPath &p, const std::string &w) {
    p.wwid_at = -1;
    if (w.empty())
        return;
    // The first path with a WWID sets the unit's. Paths with A, B, A, C get 0, 1, 0, 2.
    if (wwid.empty())
        wwid = w;
    if (w == wwid) {
        p.wwid_at = 0;
        return;
    }
    auto it = std::find(other_wwids.begin(), other_wwids.end(), w);
    if (it == other_wwids.end())
        it = other_wwids.insert(it, w);
    p.wwid_at = static_cast<int>(it - other_wwids.begin()) + 1;
}

UnitGrouper::UnitGrouper(const std::vector<Plugin> &plugins, std::size_t reports)
    : plugins_(plugins) {
    units_.reserve(reports);
}

void UnitGrouper::add(const PathReport &r) {
    // A claimed report that carries an error counts as failed and is still grouped below.
    if (r.result == Result::error || !r.error.empty())
        failed_ = true;
    if (r.result != Result::claimed)
        return;
    // Looked up where the serials stand in the report: a path of a unit
    // already found copies neither.
    const std::string *cabinet = find_attribute(r, DDL_ATTR_CAB_SERIAL_NO);
    const std::string *lun = find_attribute(r, DDL_ATTR_LUN_SERIAL_NO);
    // A missing serial counts as an empty one, so claimed reports lacking both share one unit.
    const UnitKey key{cabinet ? *cabinet : kNoName, lun ? *lun : kNoName};
    auto it = index_.find(key);
    if (it == index_.end()) {
        LogicalUnit u;
        u.cabinet_serial = key.first;
        u.lun_serial = key.second;
        u.plugin = r.plugin;
        u.array_type = array_type(r, plugins_);
        // The index keeps a position, not a pointer, as units_ may move; size() is taken before
        // push_back and so is the new unit's place.
        it = index_.emplace(std::make_pair(u.cabinet_serial, u.lun_serial), units_.size()).first;
        units_.push_back(std::move(u));
    }
    LogicalUnit &u = units_[it->second];
    UnitPath p;
    p.entry = r.entry;
    const std::string *owner = find_attribute(r, DDL_ATTR_LUN_OWNER);
    p.owner = owner && *owner == "Y";
    u.set_wwid(p, r.wwid);
    u.paths.push_back(p);
}

std::vector<LogicalUnit> group_units(const std::vector<PathReport> &reports,
                                     const std::vector<Plugin> &plugins) {
    UnitGrouper g(plugins, reports.size());
    for (const auto &r : reports)
        g.add(r);
    return g.take_units();
}

int scan_status(bool any_path_failed, const std::vector<Plugin> &plugins) {
    // A plugin that did not load fails the scan even when no path did.
    for (const auto &p : plugins)
        if (!p.loaded)
            return 1;
    return any_path_failed ? 1 : 0;
}

int scan_status(const std::vector<PathReport> &reports, const std::vector<Plugin> &plugins) {
    UnitGrouper g(plugins);
    for (const auto &r : reports)
        g.add(r);
    return scan_status(g.any_failed(), plugins);
}

} // namespace ddl

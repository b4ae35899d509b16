/*
 * Folds per-path scan reports into logical units keyed by a pair of serial attributes, and reduces
 * a scan to an exit status. Attributes are found by linear search, the first match winning.
 * Nothing is kept between calls.
 */
#include "units.h"

#include <map>

namespace ddl {

namespace {

// Tells an attribute that is present but empty from a missing one; attribute() returns an empty
// string for both.
bool has_attribute(const PathReport &r, const std::string &key) {
    for (const auto &kv : r.attributes)
        if (kv.first == key)
            return true;
    return false;
}

const Plugin *find_plugin(const std::vector<Plugin> &plugins, const std::string &name) {
    for (const auto &p : plugins)
        if (p.name == name)
            return &p;
    return nullptr;
}

} // namespace

std::string attribute(const PathReport &r, const std::string &key) {
    for (const auto &kv : r.attributes)
        if (kv.first == key)
            return kv.second;
    return {};
}

std::string array_type(const PathReport &r, const std::vector<Plugin> &plugins) {
    // An ATYPE that is present but empty still wins over the plug-in's descriptor.
    if (has_attribute(r, DDL_ATTR_ATYPE))
        return attribute(r, DDL_ATTR_ATYPE);
    if (const Plugin *p = find_plugin(plugins, r.plugin))
        return p->descriptor(DDL_DESC_ATYPE);
    return {};
}

std::vector<LogicalUnit> group_units(const std::vector<PathReport> &reports,
                                     const std::vector<Plugin> &plugins) {
    std::vector<LogicalUnit> units;
    // Holds positions in units, not pointers, because push_back can move the elements.
    std::map<std::pair<std::string, std::string>, std::size_t> index;
    for (const auto &r : reports) {
        if (r.result != Result::claimed)
            continue;
        // A missing serial counts as empty, so claimed paths lacking both share one unit.
        auto key = std::make_pair(attribute(r, DDL_ATTR_CAB_SERIAL_NO),
                                  attribute(r, DDL_ATTR_LUN_SERIAL_NO));
        auto it = index.find(key);
        if (it == index.end()) {
            LogicalUnit u;
            u.cabinet_serial = key.first;
            u.lun_serial = key.second;
            // Plug-in and array type come from the unit's first path; later paths do not change
            // them.
            u.plugin = r.plugin;
            u.array_type = array_type(r, plugins);
            // The size before push_back is the new unit's position: 0 for the first.
            it = index.emplace(key, units.size()).first;
            units.push_back(std::move(u));
        }
        LogicalUnit &u = units[it->second];
        // Anything but exactly "Y", a missing attribute included, counts as not the owner.
        if (attribute(r, DDL_ATTR_LUN_OWNER) == "Y")
            u.owner_paths.push_back(r.path);
        else
            u.other_paths.push_back(r.path);
    }
    return units;
}

int scan_status(const std::vector<PathReport> &reports, const std::vector<Plugin> &plugins) {
    for (const auto &p : plugins)
        if (!p.loaded)
            return 1;
    // Error text alone gives 1, even on a claimed path.
    for (const auto &r : reports)
        if (r.result == Result::error || !r.error.empty())
            return 1;
    return 0;
}

} // namespace ddl

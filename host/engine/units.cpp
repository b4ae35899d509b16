#include "host/engine/units.h"

namespace ddl {

namespace {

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
    if (has_attribute(r, DDL_ATTR_ATYPE))
        return attribute(r, DDL_ATTR_ATYPE);
    if (const Plugin *p = find_plugin(plugins, r.plugin))
        return p->descriptor(DDL_DESC_ATYPE);
    return {};
}

void UnitGrouper::add(const PathReport &r) {
    if (r.result == Result::error || !r.error.empty())
        failed_ = true;
    if (r.result != Result::claimed)
        return;
    auto key =
        std::make_pair(attribute(r, DDL_ATTR_CAB_SERIAL_NO), attribute(r, DDL_ATTR_LUN_SERIAL_NO));
    auto it = index_.find(key);
    if (it == index_.end()) {
        LogicalUnit u;
        u.cabinet_serial = key.first;
        u.lun_serial = key.second;
        u.plugin = r.plugin;
        u.array_type = array_type(r, plugins_);
        it = index_.emplace(std::move(key), units_.size()).first;
        units_.push_back(std::move(u));
    }
    LogicalUnit &u = units_[it->second];
    bool owner = attribute(r, DDL_ATTR_LUN_OWNER) == "Y";
    if (owner)
        u.owner_paths.push_back(r.path);
    else
        u.other_paths.push_back(r.path);
    if (u.wwid.empty())
        u.wwid = r.wwid;
    const std::string &block = r.device.block;
    u.paths.push_back({r.path, r.device.hctl, block.substr(block.rfind('/') + 1), r.wwid, owner});
}

std::vector<LogicalUnit> group_units(const std::vector<PathReport> &reports,
                                     const std::vector<Plugin> &plugins) {
    UnitGrouper g(plugins);
    for (const auto &r : reports)
        g.add(r);
    return g.units();
}

int scan_status(bool any_path_failed, const std::vector<Plugin> &plugins) {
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

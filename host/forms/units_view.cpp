#include "host/forms/units_view.h"

#include <map>

#include "host/engine/escape.h"
#include "host/forms/table.h"

namespace ddl {

namespace {

// Device and plug-in text in the tables' escaped form, "-" when empty.
std::string or_dash(const std::string &s) {
    return s.empty() ? "-" : escaped(s);
}

// A node's name without its folder, "-" when there is none.
std::string node_name(const std::string &node) {
    return node.empty() ? "-" : escaped(node.substr(node.rfind('/') + 1));
}

// How one path is shown in its group: a SCSI device of the kernel's as
// "H:C:T:L sdX sgN", anything else (a device profile) by its path.
std::string path_line(const PathReport &r) {
    const DeviceNames &device = r.device();
    if (!device.hctl)
        return escaped(r.path());
    return hctl_text(device.hctl) + " " + node_name(device.block) + " " + node_name(device.sg);
}

// Where the map has a path: "[active group, active]" with the kernel's
// states, "[in map]" when only sysfs is known, "[not in map]" when the map
// lacks it.  Empty for a unit without a map and a path that is no block
// device.
std::string map_state(const LogicalUnit &u, const std::string &path) {
    if (!u.map)
        return {};
    const UnitPath *p = nullptr;
    for (const auto &up : u.paths)
        if (up.path() == path)
            p = &up;
    const std::string block = p ? p->block() : std::string();
    if (block.empty())
        return {};
    const MultipathMap &m = *u.map;
    if (m.groups_known) {
        for (const auto &g : m.groups)
            for (const auto &mp : g.paths)
                if (mp.device == block)
                    return " [" + g.state + " group, " + mp.state + "]";
        return " [not in map]";
    }
    for (const auto &c : m.components)
        if (c == block)
            return " [in map]";
    return " [not in map]";
}

} // namespace

std::string format_units_view(const std::vector<PathReport> &reports,
                              const std::vector<LogicalUnit> &units,
                              const std::vector<Plugin> &plugins) {
    std::string out = plugin_failures(plugins);

    std::map<std::string, const PathReport *> by_path;
    for (const auto &r : reports)
        by_path.emplace(r.path(), &r);
    auto line_of = [&](const std::string &path) {
        auto it = by_path.find(path);
        return it == by_path.end() ? escaped(path) : path_line(*it->second);
    };

    for (const auto &u : units) {
        const std::vector<const std::string *> owners = u.paths_named(true),
                                               others = u.paths_named(false);
        auto it = by_path.find(owners.empty() ? *others.front() : *owners.front());
        std::string model = "-";
        if (it != by_path.end() && it->second->inquiry_read)
            model = or_dash(it->second->vendor) + "," + or_dash(it->second->product);
        // The WWID first, as multipath's listing begins a map with its.
        out += or_dash(u.wwid) + " lun " + or_dash(u.lun_serial) + " cabinet " +
               or_dash(u.cabinet_serial) + " " + model + "\n";
        out += "type=" + or_dash(u.array_type) + " plugin=" + or_dash(u.plugin) +
               " paths=" + std::to_string(u.paths.size()) +
               " owners=" + std::to_string(owners.size()) + "\n";
        if (u.map)
            out += "map " + escaped(u.map->name) + " " + node_name(u.map->device) + "\n";
        struct Group {
            const char *name;
            const std::vector<const std::string *> *paths;
        };
        std::vector<Group> groups;
        if (!owners.empty())
            groups.push_back({"owner", &owners});
        if (!others.empty())
            groups.push_back({"other", &others});
        for (std::size_t g = 0; g < groups.size(); ++g) {
            bool last_group = g + 1 == groups.size();
            out += std::string(last_group ? "`-+- " : "|-+- ") + groups[g].name + "\n";
            const auto &paths = *groups[g].paths;
            for (std::size_t i = 0; i < paths.size(); ++i)
                out += std::string(last_group ? "  " : "| ") +
                       (i + 1 == paths.size() ? "`- " : "|- ") + line_of(*paths[i]) +
                       map_state(u, *paths[i]) + "\n";
        }
        for (const auto &w : u.warnings)
            out += "warning: " + escaped(w) + "\n";
    }
    return out;
}

} // namespace ddl

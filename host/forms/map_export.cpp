/*
 * Turns a multipath map's block device into the property lines of the logical unit behind it.
 * find_map reads the map's name and slaves from sysfs; format_map_export then asks its lookup for
 * the properties of each slave, which udev_properties can supply. Serials are compared in their
 * raw form and encoded again only when printed. Nothing is kept between calls, and find_map and
 * format_map_export touch out only once they are sure to succeed.
 */
#include "host/forms/map_export.h"

#include <cstdio>
#include <fcntl.h>
#include <libudev.h>
#include <memory>
#include <sys/sysmacros.h>

#include "host/engine/owners.h"
#include "host/forms/export.h"

namespace ddl {

namespace {

// A sysfs attribute without its trailing blanks; false when it cannot be
// read or is not the kernel's (read_attribute).
bool read_text(const std::string &path, std::string &out) {
    std::string why;
    if (!read_attribute(AT_FDCWD, path, out, why))
        return false;
    // "8:16\n" becomes "8:16", so no newline gets into a parsed number or a printed name.
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return true;
}

// The unit's properties a map takes from its paths, in the order printed.
const char *const kUnitKeys[] = {"DDL_PLUGIN", "DDL_ARRAY_TYPE", "DDL_CAB_SERIAL_NO",
                                 "DDL_LUN_SERIAL_NO", "DDL_WWID"};

std::string value_of(const KeyValues &kv, const std::string &key) {
    // The first match wins. A missing key and an empty value both come back as an empty string, so
    // callers cannot tell them apart.
    for (const auto &p : kv)
        if (p.first == key)
            return p.second;
    return {};
}

// A property's value as export had it: from its escaped form, which
// reads back whole, else (a path exported before there was one) from the
// plain form; both are printed anew from it.
std::string raw_value(const KeyValues &kv, const std::string &key) {
    std::string enc = value_of(kv, key + "_ENC");
    return enc.empty() ? value_of(kv, key) : udev_decoded(enc);
}

void property(std::string &out, const std::string &name, const std::string &raw) {
    std::string plain = udev_plain(raw);
    // The plain form decides for both: the two lines are written together or not at all.
    if (!plain.empty())
        out += name + "=" + plain + "\n" + name + "_ENC=" + udev_encoded(raw) + "\n";
}

struct UdevDeleter {
    void operator()(udev *u) const { udev_unref(u); }
};
struct UdevDeviceDeleter {
    void operator()(udev_device *d) const { udev_device_unref(d); }
};

} // namespace

bool find_map(const NodeNumber &n, const SystemRoots &roots, MapDevice &out) {
    // Block and character devices are numbered separately, so a character device 8:0 must not be
    // looked up as block 8:0.
    if (n.kind != 'b')
        return false;
    const std::string entry = roots.sysfs + "/dev/block/" + std::to_string(major(n.number)) + ":" +
                              std::to_string(minor(n.number));
    std::string uuid;
    if (!read_text(entry + "/dm/uuid", uuid) || uuid.rfind("mpath-", 0) != 0)
        return false;
    MapDevice m;
    // The result is not checked: the uuid alone decides whether this is a map.
    read_text(entry + "/dm/name", m.name);
    DirStream d(opendir((entry + "/slaves").c_str()));
    if (d) {
        while (dirent *e = readdir(d.get())) {
            if (e->d_name[0] == '.')
                continue;
            std::string text;
            dev_t number = 0;
            if (read_text(entry + "/slaves/" + e->d_name + "/dev", text) &&
                parse_device_number(text, number)) {
                // The two vectors grow together, and only for a slave whose number could be
                // parsed, since format_map_export uses one index for both. The order is readdir's,
                // which is not sorted.
                m.slaves.push_back(number);
                m.slave_names.emplace_back(e->d_name);
            }
        }
    }
    out = std::move(m);
    return true;
}

KeyValues udev_properties(dev_t block) {
    KeyValues out;
    std::unique_ptr<udev, UdevDeleter> u(udev_new());
    if (!u)
        return out;
    std::unique_ptr<udev_device, UdevDeviceDeleter> dev(
        udev_device_new_from_devnum(u.get(), 'b', block));
    if (!dev)
        return out;
    udev_list_entry *e = nullptr;
    // The list and its strings belong to dev, which is released on return.
    udev_list_entry_foreach(e, udev_device_get_properties_list_entry(dev.get())) {
        const char *name = udev_list_entry_get_name(e);
        const char *value = udev_list_entry_get_value(e);
        if (name && value && std::string_view(name).starts_with("DDL_"))
            out.emplace_back(name, value);
    }
    return out;
}

bool format_map_export(const MapDevice &map, const PropertyLookup &lookup, std::string &out,
                       std::string &err) {
    KeyValues unit;
    std::string from;
    for (std::size_t i = 0; i < map.slaves.size(); ++i) {
        KeyValues kv = lookup(map.slaves[i]);
        // Compared as they were: two plain forms can be one (A/1, A_1).
        std::string lun = raw_value(kv, "DDL_LUN_SERIAL_NO");
        if (lun.empty())
            continue;
        // The first path with a LUN serial stands for the unit, and its values are the ones
        // printed. Its list cannot be empty, as it gave a serial, so an empty unit means that none
        // has been found yet.
        if (unit.empty()) {
            unit = std::move(kv);
            from = map.slave_names[i];
            continue;
        }
        // Both serials must agree: LUN 12 of one cabinet and LUN 12 of another are two units.
        if (lun != raw_value(unit, "DDL_LUN_SERIAL_NO") ||
            raw_value(kv, "DDL_CAB_SERIAL_NO") != raw_value(unit, "DDL_CAB_SERIAL_NO")) {
            err = "the map holds paths of two units (" + from + ", " + map.slave_names[i] + ")";
            return false;
        }
    }
    if (unit.empty()) {
        err = map.slaves.empty() ? "the map holds no paths"
                                 : "no path of the map has ddl-discover's properties";
        return false;
    }
    out.clear();
    for (const char *key : kUnitKeys)
        property(out, key, raw_value(unit, key));
    property(out, "DDL_MAP", map.name);
    return true;
}

} // namespace ddl

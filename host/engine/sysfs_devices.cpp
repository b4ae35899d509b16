// The kernel's SCSI devices as sysfs lists them: bus/scsi/devices for the
// devices, the scsi_generic, block and bsg classes for their nodes.
#include "host/engine/sysfs.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <iterator>
#include <string_view>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "base/dir.h"
#include "host/engine/owners.h"
#include "host/engine/parallel.h"
#include "host/engine/sysfs_internal.h"
#include "host/engine/wwid.h"

namespace ddl {

namespace {

// "H:C:T:L", each a decimal number of at most 20 digits that fits in 64
// bits, the whole text.  Read a character at a time: a bus folder of tens
// of thousands of entries is parsed whole before the scan starts.
bool parse_hctl(std::string_view s, Hctl &out) {
    std::uint64_t *const parts[] = {&out.host, &out.channel, &out.target, &out.lun};
    std::size_t at = 0;
    for (std::size_t i = 0; i < std::size(parts); ++i) {
        const std::size_t from = at;
        std::uint64_t v = 0;
        for (; at < s.size() && s[at] >= '0' && s[at] <= '9'; ++at) {
            const unsigned d = static_cast<unsigned>(s[at] - '0');
            if (at - from == 20 || v > (~std::uint64_t{0} - d) / 10)
                return false;
            v = v * 10 + d;
        }
        const bool last = i + 1 == std::size(parts);
        if (at == from || (last ? at != s.size() : at == s.size() || s[at++] != ':'))
            return false;
        *parts[i] = v;
    }
    return true;
}

// The entries of a folder, hidden ones left out; none when it is absent
// and absent_ok.
bool entries(const std::string &dir, std::vector<std::string> &names, int &err,
             bool absent_ok = true) {
    err = zq::for_each_entry(dir.c_str(), [&names](const dirent &e) {
        if (e.d_name[0] != '.')
            names.emplace_back(e.d_name);
        return true;
    });
    return err == 0 || (absent_ok && names.empty() && (err == ENOENT || err == ENOTDIR));
}

std::string last_component(const std::string &link) {
    std::size_t slash = link.find_last_of('/');
    return slash == std::string::npos ? link : link.substr(slash + 1);
}

std::string read_link_at(int dir, const std::string &path) {
    std::array<char, PATH_MAX> buf;
    ssize_t n = readlinkat(dir, path.c_str(), buf.data(), buf.size() - 1);
    return n > 0 ? std::string(buf.data(), static_cast<std::size_t>(n)) : std::string();
}

// Whether a DEVNAME is a kernel name: a name under the device folder, not
// absolute and without a ".." component, so that a replayed tree's cannot
// lead the scan to open a file outside the device folder (this machine's
// own disks, sent the commands meant for a replay).
bool kernel_name(const std::string &name) {
    if (name.empty() || name[0] == '/')
        return false;
    for (std::size_t at = 0; at <= name.size();) {
        std::size_t end = std::min(name.find('/', at), name.size());
        if (name.compare(at, end - at, "..") == 0)
            return false;
        at = end + 1;
    }
    return true;
}

// What a class entry's uevent says of its node: DEVNAME, and the number
// when it gives MAJOR and MINOR both (the kernel's does).
struct Uevent {
    std::string devname;
    bool numbered = false;
    dev_t number = 0;
};

Uevent parse_uevent(std::string_view text) {
    Uevent u;
    std::string major, minor;
    bool has_major = false, has_minor = false;
    while (!text.empty()) {
        std::size_t end = std::min(text.find('\n'), text.size());
        std::string_view line = text.substr(0, end);
        text.remove_prefix(std::min(end + 1, text.size()));
        if (line.rfind("DEVNAME=", 0) == 0 && line.size() > 8 && u.devname.empty())
            u.devname = line.substr(8);
        else if (line.rfind("MAJOR=", 0) == 0 && !has_major)
            major = line.substr(6), has_major = true;
        else if (line.rfind("MINOR=", 0) == 0 && !has_minor)
            minor = line.substr(6), has_minor = true;
    }
    u.numbered = has_major && has_minor && parse_device_number(major + ":" + minor, u.number);
    return u;
}

// The node's name under the device folder: the uevent's DEVNAME (bsg nodes
// lie in a folder of their own), else the entry's name.  False, with why,
// when the DEVNAME is no kernel name.
bool node_name(const Uevent &u, const std::string &entry, const char *fallback_dir,
               std::string &name, std::string &why) {
    if (!u.devname.empty()) {
        name = u.devname;
        if (kernel_name(name))
            return true;
        why = "DEVNAME " + name + " is no kernel name (absolute or with a \"..\" component)";
        return false;
    }
    name = fallback_dir ? std::string(fallback_dir) + "/" + entry : entry;
    return true;
}

// Devices read a thread: each is a few small files.
constexpr std::size_t kReadGrain = 256;
// Class entries whose device link is read a thread: one call each.
constexpr std::size_t kLinkGrain = 1024;

struct NodeClass {
    const char *name;     // folder under class/
    char kind;            // 'c' or 'b'
    const char *fallback; // folder of its nodes when uevent says none
    DeviceNode ScsiDevice::*node;
};

const NodeClass kClasses[] = {
    {"scsi_generic", 'c', nullptr, &ScsiDevice::sg},
    {"block", 'b', nullptr, &ScsiDevice::block},
    {"bsg", 'c', "bsg", &ScsiDevice::bsg},
};

// The first attribute of a device that is not the kernel's is its error:
// "PATH: why".
void note_fault(std::string &error, const std::string &path, const std::string &why) {
    if (!why.empty() && error.empty())
        error = path + ": " + why;
}

// The device folder's own attributes (bus/scsi/devices/HCTL): its type and
// whether the kernel keeps a copy of its INQUIRY data.
void read_device(int bus_dir, const std::string &bus, const std::string &hctl, ScsiDevice &d) {
    parse_hctl(hctl, d.hctl); // listed only when it parses
    const std::string at = bus + "/" + hctl + "/";
    std::string type, why;
    if (read_attribute(bus_dir, hctl + "/type", type, why)) {
        char *end = nullptr;
        long t = std::strtol(type.c_str(), &end, 10);
        if (end != type.c_str() && t >= 0 && t <= 0xff)
            d.type = static_cast<int>(t);
    } else if (struct stat st; why.empty() && fstatat(bus_dir, hctl.c_str(), &st, 0) != 0) {
        // An entry that cannot be followed (a link loop, a dangling link)
        // is that device's error, named, rather than a device without
        // nodes.  Its type, read first, shows the entry can be followed.
        d.error = bus + "/" + hctl + ": " + errno_text(errno);
    }
    note_fault(d.error, at + "type", why);
    // The copy is read when a path is examined (and not with --fresh):
    // here only looked at, so that one that is no attribute fails now.
    if (struct stat st; fstatat(bus_dir, (hctl + "/inquiry").c_str(), &st, 0) == 0) {
        note_fault(d.error, at + "inquiry", attribute_fault(st, true));
        if (faccessat(bus_dir, (hctl + "/inquiry").c_str(), R_OK, 0) == 0)
            d.inquiry_file = at + "inquiry";
    }
    // Absent on older kernels, and unreadable (ENXIO, EINVAL) for a device
    // without a page 0x83 designator the kernel takes.
    std::string wwid;
    if (read_attribute(bus_dir, hctl + "/wwid", wwid, why))
        d.wwid = multipath_wwid_of_kernel_text(wwid);
    note_fault(d.error, at + "wwid", why);
}

// The node of a class entry (entry in dir, which is named dir_name): its
// number and name from uevent, the number from "dev" when uevent does not
// give it (a replayed tree may have no uevent).  False when it has no
// number; error set too when an attribute is not the kernel's, dev's fault
// named before uevent's.
bool read_node(int dir, const std::string &dir_name, const std::string &entry, const NodeClass &c,
               const std::string &dev, DeviceNode &node, std::string &error) {
    const std::string at = dir_name + "/" + entry + "/";
    std::string text, uevent_why, why, name;
    Uevent u;
    if (read_attribute(dir, entry + "/uevent", text, uevent_why))
        u = parse_uevent(text);
    NodeNumber num{c.kind, u.number};
    if (!u.numbered && (!read_attribute(dir, entry + "/dev", text, why) ||
                        !parse_device_number(text, num.number))) {
        note_fault(error, at + "dev", why);
        return false;
    }
    if (!uevent_why.empty() || !node_name(u, entry, c.fallback, name, uevent_why)) {
        note_fault(error, at + "uevent", uevent_why);
        return false;
    }
    node = {dev + "/" + name, num};
    return true;
}

constexpr std::uint32_t kNoDevice = UINT32_MAX;

// Names one after another in one block, each found by where it starts:
// tens of thousands of short names held without a string's room each.
class Names {
  public:
    void add(std::string_view name) {
        at_.push_back(static_cast<std::uint32_t>(text_.size()));
        text_ += name;
    }
    std::size_t size() const { return at_.size(); }
    std::string_view operator[](std::size_t i) const {
        std::size_t end = i + 1 < at_.size() ? at_[i + 1] : text_.size();
        return std::string_view(text_).substr(at_[i], end - at_[i]);
    }
    void shrink() {
        text_.shrink_to_fit();
        at_.shrink_to_fit();
    }

  private:
    std::string text_;
    std::vector<std::uint32_t> at_;
};

// The devices' folders, in H:C:T:L order, with their numbers for the
// look-ups of the class entries' links (dropped once those are done).
struct BusFolders {
    Names names;
    std::vector<Hctl> numbers;
};

// One class's entries that lead to a listed device, grouped by device in
// device order, each group in the order the folder lists them: device i's
// are names[first[i]] up to names[first[i + 1]].
struct ClassMembers {
    std::string dir;
    zq::UniqueFd<> fd;
    Names names;
    std::vector<std::uint32_t> first; // empty when none leads to a device
};

// A class folder's entries and the folder each one's device link names,
// before they are matched to the devices.
struct ClassLinks {
    std::vector<std::string> entries, targets;
};

} // namespace

struct DeviceList::Listing {
    std::string bus; // SYSFS/bus/scsi/devices
    std::string dev; // the folder the nodes lie in
    zq::UniqueFd<> bus_dir;
    Names names; // the devices' folders, in H:C:T:L order
    std::array<ClassMembers, std::size(kClasses)> classes;
};

namespace {

// The folders of bus/scsi/devices that are devices (hosts and targets
// share it), from all its entries.
void sort_bus(const std::vector<std::string> &all, BusFolders &out) {
    std::vector<std::pair<Hctl, std::uint32_t>> found;
    for (std::size_t k = 0; k < all.size(); ++k) {
        Hctl h;
        if (parse_hctl(all[k], h))
            found.emplace_back(h, static_cast<std::uint32_t>(k));
    }
    std::sort(found.begin(), found.end(), [&](const auto &a, const auto &b) {
        if (a.first != b.first)
            return a.first < b.first;
        return all[a.second] < all[b.second];
    });
    out.numbers.reserve(found.size());
    for (const auto &[h, k] : found) {
        out.numbers.push_back(h);
        out.names.add(all[k]);
    }
    out.names.shrink();
}

// The entries of the class folder dir; false with err when it cannot be
// listed.
bool list_class(const std::string &dir, ClassMembers &m, ClassLinks &links, std::string &err) {
    int e = 0;
    if (!entries(dir, links.entries, e)) {
        err = "cannot list " + dir + ": " + errno_text(e);
        return false;
    }
    m.dir = dir;
    return true;
}

// The last component of each class entry's device link (empty for none),
// read from the folder held open.
void read_links(const ClassMembers &m, ClassLinks &links) {
    links.targets.resize(links.entries.size());
    for_each_index(links.entries.size(), kLinkGrain, [&](std::size_t k) {
        links.targets[k] = last_component(read_link_at(m.fd.get(), links.entries[k] + "/device"));
    });
}

// The device whose folder is named name, or kNoDevice.
std::uint32_t device_named(const std::string &name, const BusFolders &bus) {
    Hctl h;
    if (!parse_hctl(name, h))
        return kNoDevice;
    auto [lo, hi] = std::equal_range(bus.numbers.begin(), bus.numbers.end(), h);
    for (auto it = lo; it != hi; ++it)
        if (bus.names[static_cast<std::size_t>(it - bus.numbers.begin())] == name)
            return static_cast<std::uint32_t>(it - bus.numbers.begin());
    return kNoDevice;
}

// Each class entry belongs to the SCSI device its link leads to; a block
// entry without one is a partition or a device of another kind.
void group_members(const ClassLinks &links, const BusFolders &bus, ClassMembers &m) {
    const std::size_t n = links.entries.size();
    std::vector<std::uint32_t> device(n);
    for_each_index(n, kLinkGrain,
                   [&](std::size_t k) { device[k] = device_named(links.targets[k], bus); });
    std::vector<std::uint32_t> first(bus.names.size() + 1, 0);
    for (std::uint32_t d : device)
        if (d != kNoDevice)
            ++first[d + 1];
    for (std::size_t i = 0; i < bus.names.size(); ++i)
        first[i + 1] += first[i];
    if (first.back() == 0)
        return;
    // Each device's entries in the order the folder lists them.
    std::vector<std::uint32_t> order(first.back()), at(first.begin(), first.end() - 1);
    for (std::size_t k = 0; k < n; ++k)
        if (device[k] != kNoDevice)
            order[at[device[k]]++] = static_cast<std::uint32_t>(k);
    for (std::uint32_t k : order)
        m.names.add(links.entries[k]);
    m.names.shrink();
    m.first = std::move(first);
}

// Runs a on a thread of its own while b runs here, when apart; both on
// this thread when not, or when no thread can be started.
void side_by_side(bool apart, const std::function<void()> &a, const std::function<void()> &b) {
    std::thread t;
    try {
        if (apart)
            t = std::thread(a);
    } catch (const std::system_error &) {
    }
    if (!t.joinable())
        a();
    b();
    if (t.joinable())
        t.join();
}

} // namespace

DeviceList::DeviceList() = default;
DeviceList::~DeviceList() = default;
DeviceList::DeviceList(DeviceList &&) noexcept = default;
DeviceList &DeviceList::operator=(DeviceList &&) noexcept = default;

// A long bus folder is sorted while the class entries' links are read:
// the links name the devices' folders, matched once both are done.
DeviceList::DeviceList(const SystemRoots &roots, std::string &err)
    : listing_(std::make_unique<Listing>()) {
    Listing &l = *listing_;
    l.bus = roots.sysfs + "/bus/scsi/devices";
    l.dev = roots.dev;
    std::vector<std::string> all;
    int e = 0;
    // The live /sys has no bus folder until a SCSI driver loads; a
    // replayed tree without one is not a captured sysfs.
    if (!entries(l.bus, all, e, live_sysfs(roots.sysfs))) {
        err = "cannot list " + l.bus + ": " + errno_text(e);
        listing_.reset();
        return;
    }
    BusFolders bus;
    std::array<ClassLinks, std::size(kClasses)> links;
    side_by_side(
        all.size() > kLinkGrain, [&] { sort_bus(all, bus); },
        [&] {
            for (std::size_t c = 0; c < std::size(kClasses) && err.empty(); ++c)
                list_class(roots.sysfs + "/class/" + kClasses[c].name, l.classes[c], links[c], err);
        });
    if (!err.empty()) {
        listing_.reset();
        return;
    }
    // A class folder stays open only while it holds a device's entries,
    // so that a process short of descriptors lists as before.
    for (std::size_t c = 0; c < std::size(kClasses); ++c) {
        ClassMembers &m = l.classes[c];
        if (links[c].entries.empty())
            continue;
        m.fd.reset(open_dir(m.dir).release());
        read_links(m, links[c]);
        group_members(links[c], bus, m);
        if (m.first.empty())
            m.fd.reset();
    }
    l.bus_dir.reset(open_dir(l.bus).release());
    l.names = std::move(bus.names);
}

std::size_t DeviceList::size() const {
    return listing_ ? listing_->names.size() : 0;
}

std::uint64_t DeviceList::host(std::size_t i) const {
    Hctl h;
    parse_hctl(listing_->names[i], h); // listed only when it parses
    return h.host;
}

ScsiDevice DeviceList::read(std::size_t i) const {
    const Listing &l = *listing_;
    ScsiDevice d;
    read_device(l.bus_dir.get(), l.bus, std::string(l.names[i]), d);
    for (std::size_t c = 0; c < std::size(kClasses); ++c) {
        const ClassMembers &m = l.classes[c];
        if (m.first.empty())
            continue;
        // The last entry read wins the node; the first fault is the error.
        for (std::size_t k = m.first[i]; k < m.first[i + 1]; ++k) {
            DeviceNode node;
            if (read_node(m.fd.get(), m.dir, std::string(m.names[k]), kClasses[c], l.dev, node,
                          d.error))
                d.*(kClasses[c].node) = std::move(node);
        }
    }
    return d;
}

std::vector<ScsiDevice> scsi_devices(const SystemRoots &roots, std::string &err) {
    const DeviceList list(roots, err);
    // A large host has tens of thousands of devices, each a few files to
    // read: they are read on several threads, each into its own place.
    std::vector<ScsiDevice> devices(list.size());
    for_each_index(devices.size(), kReadGrain, [&](std::size_t i) { devices[i] = list.read(i); });
    return devices;
}

std::string device_type_name(int type) {
    static const char *const names[0x20] = {
        "disk",    "tape",  "printer", "processor", "worm",    "cd/dvd",    "scanner", "optical",
        "changer", "comms", nullptr,   nullptr,     "storage", "enclosure", "rbc",     "card",
        "bridge",  "osd",   "adc",     "security",  "zbc",     nullptr,     nullptr,   nullptr,
        nullptr,   nullptr, nullptr,   nullptr,     nullptr,   nullptr,     "wlun",    "no device"};
    if (type < 0)
        return {};
    if (type < 0x20 && names[type])
        return names[type];
    char buf[16];
    std::snprintf(buf, sizeof buf, "type 0x%02x", static_cast<unsigned>(type) & 0xffu);
    return buf;
}

std::optional<ScsiDevice> find_scsi_device(const NodeNumber &n, const SystemRoots &roots) {
    if (n.kind != 'b' && n.kind != 'c')
        return std::nullopt;
    // SYSFS/dev/block/8:0 is the node's class entry; its "device" link
    // leads to the SCSI device's folder, named H:C:T:L.  A partition's
    // entry has no such link, nor has a node of another kind of device.
    const std::string entry = roots.sysfs + (n.kind == 'b' ? "/dev/block/" : "/dev/char/") +
                              std::to_string(major(n.number)) + ":" +
                              std::to_string(minor(n.number));
    Hctl h;
    const std::string hctl = last_component(read_link_at(AT_FDCWD, entry + "/device"));
    if (!parse_hctl(hctl, h))
        return std::nullopt;
    const std::string bus = roots.sysfs + "/bus/scsi/devices";
    const zq::UniqueFd<> bus_dir = open_dir(bus);
    if (!bus_dir.valid())
        return std::nullopt;
    ScsiDevice d;
    read_device(bus_dir.get(), bus, hctl, d);
    // Its nodes: the one entry of each class folder inside the device's.
    for (const auto &c : kClasses) {
        const std::string dir = bus + "/" + hctl + "/" + c.name;
        std::vector<std::string> members;
        int e = 0;
        if (!entries(dir, members, e) || members.empty())
            continue;
        std::sort(members.begin(), members.end());
        const zq::UniqueFd<> class_dir = open_dir(dir);
        DeviceNode node;
        if (class_dir.valid() &&
            read_node(class_dir.get(), dir, members.front(), c, roots.dev, node, d.error))
            d.*(c.node) = std::move(node);
    }
    // The number looked up must be one of the device's own nodes: a
    // device link that leads elsewhere is no match.  A device whose
    // attributes are not the kernel's is its error whichever node it was
    // asked for by, as in the list.
    if (!d.error.empty())
        return d;
    for (const DeviceNode *node : {&d.sg, &d.block, &d.bsg})
        if (!node->path.empty() && node->number == n)
            return d;
    return std::nullopt;
}

} // namespace ddl

#include "host/engine/sysfs.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <unordered_map>

#include "base/file_kind.h"
#include "base/io.h"
#include "base/raii.h"
#include "host/engine/owners.h"
#include "host/engine/parallel.h"
#include "host/engine/path_report.h"
#include "host/engine/wwid.h"

namespace ddl {

namespace {

// "H:C:T:L", each a decimal number, the whole text.
bool parse_hctl(const std::string &s, Hctl &out) {
    std::uint64_t *const parts[] = {&out.host, &out.channel, &out.target, &out.lun};
    std::size_t pos = 0;
    for (std::size_t i = 0; i < std::size(parts); ++i) {
        std::size_t end = s.find(':', pos);
        if ((end == std::string::npos) != (i + 1 == std::size(parts)))
            return false;
        std::string part = s.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        if (part.empty() || part.size() > 20 ||
            !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return false;
        errno = 0;
        *parts[i] = std::strtoull(part.c_str(), nullptr, 10);
        if (errno)
            return false;
        pos = end + 1;
    }
    return true;
}

// The most the kernel writes into an attribute: one page.
std::size_t page_size() {
    static const std::size_t page = [] {
        long p = sysconf(_SC_PAGESIZE);
        return p > 4096 ? static_cast<std::size_t>(p) : std::size_t{4096};
    }();
    return page;
}

// Why a file of this mode cannot be a kernel attribute, or empty.  The
// live sysfs gives a text attribute's size as one page, a binary one's as
// its own (the INQUIRY data's is far less).
std::string attribute_fault(const struct stat &st, bool attribute) {
    if (!S_ISREG(st.st_mode))
        return std::string("is ") + zq::file_kind(st.st_mode) + ", not a regular file";
    if (attribute && static_cast<std::size_t>(st.st_size) > page_size())
        return "holds more than a page (" + std::to_string(page_size()) + " bytes)";
    return {};
}

// path (from the folder dir) opened for reading when it is a regular
// file.  Looked at first, so that a device node is never opened (a
// watchdog's open arms it, a tape's close rewinds it); opened without
// blocking, so that a named pipe put there since cannot hold the open;
// looked at again, so that only a regular file is read.  False with why
// set when it is no such file, with why empty when it cannot be opened.
bool open_regular(int dir, const std::string &path, bool attribute, zq::UniqueFd<> &fd,
                  std::string &why) {
    why.clear();
    struct stat st;
    if (fstatat(dir, path.c_str(), &st, 0) != 0)
        return false;
    why = attribute_fault(st, attribute);
    if (!why.empty())
        return false;
    fd.reset(openat(dir, path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.valid() && fstat(fd.get(), &st) == 0)
        why = attribute_fault(st, attribute);
    if (!why.empty())
        fd.reset();
    return fd.valid();
}

// A folder held open, so that the files in it are reached by a short walk
// from it: tens of thousands of devices, each several files, read on
// several threads, would otherwise walk the whole tree for each.
zq::UniqueFd<> open_dir(const std::string &dir) {
    return zq::UniqueFd<>(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

} // namespace

// Digits only, as the command line's numbers are: scanf's %u would take a
// sign or blanks and wrap "-4294967295" to 1.
bool parse_device_number(const std::string &text, dev_t &out) {
    std::size_t end = text.size() - (!text.empty() && text.back() == '\n' ? 1 : 0);
    unsigned long long part[2] = {0, 0};
    std::size_t at = 0;
    for (int i = 0; i < 2; ++i) {
        std::size_t from = at;
        for (; at < end && text[at] >= '0' && text[at] <= '9'; ++at) {
            part[i] = part[i] * 10 + static_cast<unsigned>(text[at] - '0');
            if (part[i] > 0xffffffffULL)
                return false;
        }
        if (at == from || at != (i == 0 ? text.find(':') : end))
            return false;
        ++at;
    }
    out = makedev(static_cast<unsigned>(part[0]), static_cast<unsigned>(part[1]));
    return true;
}

bool read_attribute(int dir, const std::string &path, std::string &out, std::string &why) {
    out.clear();
    zq::UniqueFd<> fd;
    if (!open_regular(dir, path, true, fd, why))
        return false;
    // One byte more than a page tells an attribute from a file that grew
    // past one since it was looked at.
    out.resize(page_size() + 1);
    ssize_t n = zq::read_full(fd.get(), out.data(), out.size());
    if (n < 0 || static_cast<std::size_t>(n) > page_size()) {
        if (n > 0)
            why = "holds more than a page (" + std::to_string(page_size()) + " bytes)";
        out.clear();
        return false;
    }
    out.resize(static_cast<std::size_t>(n));
    return true;
}

bool live_sysfs(const std::string &dir) {
    struct stat a, b;
    return dir == "/sys" || (stat(dir.c_str(), &a) == 0 && stat("/sys", &b) == 0 &&
                             a.st_dev == b.st_dev && a.st_ino == b.st_ino);
}

namespace {

// The entries of a folder, hidden ones left out; none when it is absent
// and absent_ok.
bool entries(const std::string &dir, std::vector<std::string> &names, int &err,
             bool absent_ok = true) {
    DirStream d(opendir(dir.c_str()));
    if (!d) {
        err = errno;
        return absent_ok && (errno == ENOENT || errno == ENOTDIR);
    }
    for (;;) {
        errno = 0;
        dirent *e = readdir(d.get());
        if (!e)
            break;
        if (e->d_name[0] != '.')
            names.emplace_back(e->d_name);
    }
    err = errno;
    return err == 0;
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

// The node's name under the device folder: DEVNAME of the uevent file of
// entry in dir (bsg nodes lie in a folder of their own), else the entry's
// name.  False, with why, when uevent is not the kernel's or its DEVNAME
// is no kernel name.
bool node_name(int dir, const std::string &entry, const char *fallback_dir, std::string &name,
               std::string &why) {
    std::string uevent;
    if (read_attribute(dir, entry + "/uevent", uevent, why)) {
        std::istringstream lines(uevent);
        std::string line;
        while (std::getline(lines, line))
            if (line.rfind("DEVNAME=", 0) == 0 && line.size() > 8) {
                name = line.substr(8);
                if (kernel_name(name))
                    return true;
                why =
                    "DEVNAME " + name + " is no kernel name (absolute or with a \"..\" component)";
                return false;
            }
    }
    if (!why.empty())
        return false;
    name = fallback_dir ? std::string(fallback_dir) + "/" + entry : entry;
    return true;
}

// Devices read a thread: each is a few small files.
constexpr std::size_t kReadGrain = 256;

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

// The device folder's own attributes (bus/scsi/devices/HCTL, its address
// h): its type and whether the kernel keeps a copy of its INQUIRY data.
void read_device(int bus_dir, const std::string &bus, const std::string &hctl, const Hctl &h,
                 ScsiDevice &d) {
    d.hctl = h;
    // An entry that cannot be followed (a link loop, a dangling link) is
    // that device's error, named, rather than a device without nodes.
    if (struct stat st; fstatat(bus_dir, hctl.c_str(), &st, 0) != 0)
        d.error = bus + "/" + hctl + ": " + errno_text(errno);
    const std::string at = bus + "/" + hctl + "/";
    std::string type, why;
    if (read_attribute(bus_dir, hctl + "/type", type, why)) {
        char *end = nullptr;
        long t = std::strtol(type.c_str(), &end, 10);
        if (end != type.c_str() && t >= 0 && t <= 0xff)
            d.type = static_cast<int>(t);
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
// number from "dev", its name under the device folder.  False when it
// has no number; error set too when an attribute is not the kernel's.
bool read_node(int dir, const std::string &dir_name, const std::string &entry, const NodeClass &c,
               const SystemRoots &roots, DeviceNode &node, std::string &error) {
    const std::string at = dir_name + "/" + entry + "/";
    std::string text, why, name;
    NodeNumber num{c.kind, 0};
    if (!read_attribute(dir, entry + "/dev", text, why) || !parse_device_number(text, num.number)) {
        note_fault(error, at + "dev", why);
        return false;
    }
    if (!node_name(dir, entry, c.fallback, name, why)) {
        note_fault(error, at + "uevent", why);
        return false;
    }
    node = {roots.dev + "/" + name, num};
    return true;
}

} // namespace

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

std::vector<ScsiDevice> scsi_devices(const SystemRoots &roots, std::string &err) {
    const std::string bus = roots.sysfs + "/bus/scsi/devices";
    std::vector<std::string> names;
    int e = 0;
    // The live /sys has no bus folder until a SCSI driver loads; a
    // replayed tree without one is not a captured sysfs.
    if (!entries(bus, names, e, live_sysfs(roots.sysfs))) {
        err = "cannot list " + bus + ": " + errno_text(e);
        return {};
    }
    std::vector<std::string> found; // hosts and targets share the folder
    std::vector<Hctl> order;
    for (auto &n : names) {
        Hctl h;
        if (parse_hctl(n, h)) {
            found.push_back(std::move(n));
            order.push_back(h);
        }
    }

    // A large host has tens of thousands of devices, each a few files to
    // read: they are read on several threads, each into its own place.
    std::vector<ScsiDevice> devices(found.size());
    const zq::UniqueFd<> bus_dir = open_dir(bus);
    for_each_index(devices.size(), kReadGrain, [&](std::size_t i) {
        read_device(bus_dir.get(), bus, found[i], order[i], devices[i]);
    });
    std::unordered_map<std::string, std::size_t> index;
    index.reserve(devices.size());
    for (std::size_t i = 0; i < devices.size(); ++i)
        index.emplace(found[i], i);

    // Each class entry links to the SCSI device it belongs to.  A block
    // entry without one is a partition or a device of another kind.
    struct Member {
        std::size_t device = 0;
        bool found = false;
        DeviceNode node;
        std::string error;
    };
    for (const auto &c : kClasses) {
        const std::string dir = roots.sysfs + "/class/" + c.name;
        std::vector<std::string> members;
        if (!entries(dir, members, e)) {
            err = "cannot list " + dir + ": " + errno_text(e);
            return {};
        }
        std::vector<Member> read(members.size());
        const zq::UniqueFd<> class_dir = open_dir(dir);
        for_each_index(members.size(), kReadGrain, [&](std::size_t k) {
            const std::string &entry = members[k];
            auto it = index.find(last_component(read_link_at(class_dir.get(), entry + "/device")));
            if (it == index.end())
                return;
            Member &m = read[k];
            m.device = it->second;
            m.found = read_node(class_dir.get(), dir, entry, c, roots, m.node, m.error);
        });
        for (auto &m : read) {
            if (m.found)
                devices[m.device].*(c.node) = std::move(m.node);
            if (!m.error.empty() && devices[m.device].error.empty())
                devices[m.device].error = std::move(m.error);
        }
    }

    std::vector<std::size_t> perm(devices.size());
    for (std::size_t i = 0; i < perm.size(); ++i)
        perm[i] = i;
    std::sort(perm.begin(), perm.end(),
              [&](std::size_t a, std::size_t b) { return order[a] < order[b]; });
    std::vector<ScsiDevice> sorted;
    sorted.reserve(devices.size());
    for (std::size_t i : perm)
        sorted.push_back(std::move(devices[i]));
    return sorted;
}

namespace {

// One line of the list, "KIND MAJOR:MINOR NAME"; false for anything else.
bool parse_stand_in(const std::string &line, StandIn &s) {
    std::istringstream words(line);
    std::string kind, number, extra;
    words >> kind >> number >> s.name;
    if (words.fail() || (words >> extra) || (kind != "c" && kind != "b") ||
        !parse_device_number(number, s.number.number))
        return false;
    s.number.kind = kind[0];
    return true;
}

// The file a listed name leads to, which its other names share.
void find_file(const SystemRoots &roots, StandIn &s) {
    struct stat st;
    s.found = stat((roots.dev + "/" + s.name).c_str(), &st) == 0;
    s.dev = s.found ? st.st_dev : 0;
    s.ino = s.found ? st.st_ino : 0;
}

// DEV/.device-numbers whole into text; false when there is none, with err
// set when it is there but cannot be read or is not a regular file (a
// named pipe would hold the scan).
bool read_list(const SystemRoots &roots, std::string &text, std::string &err) {
    const std::string list = roots.dev + "/.device-numbers";
    std::string why;
    zq::UniqueFd<> fd;
    if (!open_regular(AT_FDCWD, list, false, fd, why)) {
        if (!why.empty())
            err = list + ": " + why;
        return false;
    }
    if (!zq::read_to_end(fd.get(), [&](const char *p, std::size_t n) { text.append(p, n); })) {
        err = "cannot read " + list;
        return false;
    }
    return true;
}

// path's name under the device folder, symlinks resolved; empty when it
// lies elsewhere.
std::string name_under_dev(const std::string &path, const SystemRoots &roots) {
    zq::MallocPtr<char> real(realpath(path.c_str(), nullptr));
    zq::MallocPtr<char> dev(realpath(roots.dev.c_str(), nullptr));
    if (!real || !dev)
        return {};
    std::string r = real.get(), d = dev.get();
    if (r.size() <= d.size() + 1 || r.compare(0, d.size(), d) != 0 || r[d.size()] != '/')
        return {};
    return r.substr(d.size() + 1);
}

} // namespace

bool read_stand_ins(SystemRoots &roots, std::string &err) {
    std::string text;
    if (!read_list(roots, text, err))
        return err.empty();
    std::istringstream lines(text);
    std::string line;
    int lineno = 0;
    while (std::getline(lines, line)) {
        ++lineno;
        if (line.empty() || line[0] == '#')
            continue;
        StandIn s;
        if (!parse_stand_in(line, s)) {
            err = roots.dev + "/.device-numbers:" + std::to_string(lineno) +
                  ": not \"c|b MAJOR:MINOR NAME\"";
            return false;
        }
        find_file(roots, s);
        roots.stand_ins.push_back(std::move(s));
    }
    return true;
}

bool read_stand_in_of(SystemRoots &roots, const std::string &path, std::string &err) {
    std::string text;
    if (!read_list(roots, text, err))
        return err.empty();
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return true;
    if (text.empty() || text.back() != '\n')
        text += '\n';
    // Only the lines that end in " NAME" are parsed: a list of thousands
    // of nodes is passed over at the speed of a search.  Its line decides,
    // as node_number's rule does when the name is listed.
    const std::string name = name_under_dev(path, roots);
    const std::string tail = " " + name + "\n";
    for (std::size_t at = name.empty() ? std::string::npos : text.find(tail);
         at != std::string::npos; at = text.find(tail, at + 1)) {
        std::size_t begin = text.rfind('\n', at);
        begin = begin == std::string::npos ? 0 : begin + 1;
        StandIn s;
        if (parse_stand_in(text.substr(begin, at + tail.size() - 1 - begin), s) && s.name == name) {
            find_file(roots, s);
            roots.stand_ins.push_back(std::move(s));
            return true;
        }
    }
    // Another name of a listed file (a hard link, a link from elsewhere, a
    // listed link): the lines whose names lead to it.
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        StandIn s;
        if (line.empty() || line[0] == '#' || !parse_stand_in(line, s))
            continue;
        find_file(roots, s);
        if (s.found && s.dev == st.st_dev && s.ino == st.st_ino)
            roots.stand_ins.push_back(std::move(s));
    }
    return true;
}

NodeNumber node_number(const std::string &path, const SystemRoots &roots) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return {};
    return node_number(path, {true, st.st_mode, st.st_dev, st.st_rdev, st.st_ino}, roots);
}

NodeNumber node_number(const std::string &path, const FileIdentity &id, const SystemRoots &roots) {
    if (!id.known)
        return {};
    if (S_ISCHR(id.mode))
        return {'c', id.rdev};
    if (S_ISBLK(id.mode))
        return {'b', id.rdev};
    if (!S_ISREG(id.mode) || roots.stand_ins.empty())
        return {};
    // A stand-in is known by its file, whatever name it is given: a hard
    // link or a symlink stands for the same node, as a node's other names do.
    auto of_file = [&](const StandIn &s) { return s.found && s.dev == id.dev && s.ino == id.ino; };
    const StandIn *first = nullptr;
    bool several = false;
    for (const auto &s : roots.stand_ins)
        if (of_file(s)) {
            several |= first && !(s.number == first->number);
            first = first ? first : &s;
        }
    if (!several)
        return first ? first->number : NodeNumber{};
    // One file behind several nodes (one profile hard-linked for each)
    // stands for the one its own name is listed with; under a name not
    // listed, for none of them.
    const std::string rel = name_under_dev(path, roots);
    for (const auto &s : roots.stand_ins)
        if (of_file(s) && s.name == rel)
            return s.number;
    return {};
}

DeviceIndex::DeviceIndex(const std::vector<ScsiDevice> &devices) {
    for (const auto &d : devices)
        for (const DeviceNode *node : {&d.sg, &d.block, &d.bsg})
            if (!node->path.empty())
                by_number_.emplace(std::make_pair(node->number.kind, node->number.number), &d);
}

const ScsiDevice *DeviceIndex::find(const NodeNumber &n) const {
    if (n.kind == 0)
        return nullptr;
    auto it = by_number_.find({n.kind, n.number});
    return it == by_number_.end() ? nullptr : it->second;
}

} // namespace ddl

namespace ddl {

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
    read_device(bus_dir.get(), bus, hctl, h, d);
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
            read_node(class_dir.get(), dir, members.front(), c, roots, node, d.error))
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

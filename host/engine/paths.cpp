#include "host/engine/paths.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <sys/stat.h>
#include <unordered_map>
#include <utility>

#include "base/dir.h"
#include "base/file_kind.h"
#include "host/engine/owners.h"
#include "host/engine/parallel.h"
#include "host/engine/sysfs_internal.h"

namespace ddl {

bool natural_less(const std::string &a, const std::string &b) {
    std::size_t i = 0, j = 0;
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    while (i < a.size() && j < b.size()) {
        if (digit(a[i]) && digit(b[j])) {
            std::size_t ie = i, je = j;
            while (ie < a.size() && digit(a[ie]))
                ++ie;
            while (je < b.size() && digit(b[je]))
                ++je;
            std::size_t iz = i, jz = j;
            while (iz + 1 < ie && a[iz] == '0')
                ++iz;
            while (jz + 1 < je && b[jz] == '0')
                ++jz;
            if (ie - iz != je - jz)
                return ie - iz < je - jz;
            int c = a.compare(iz, ie - iz, b, jz, je - jz);
            if (c != 0)
                return c < 0;
            i = ie;
            j = je;
            continue;
        }
        if (a[i] != b[j])
            return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
        ++i;
        ++j;
    }
    if ((a.size() - i) != (b.size() - j))
        return a.size() - i < b.size() - j;
    return a < b; // same up to leading zeros: keep a total order
}

namespace {

// Entries of a directory, hidden ones left out, in natural order.
bool list_dir(const std::string &dir, std::vector<std::string> &names, int &err) {
    // A half-read folder must not pass for a whole one.
    err = zq::for_each_entry(dir.c_str(), [&names](const dirent &e) {
        if (e.d_name[0] != '.')
            names.emplace_back(e.d_name);
        return true;
    });
    if (err != 0)
        return false;
    std::sort(names.begin(), names.end(), natural_less);
    return true;
}

} // namespace

namespace {

// not_a_device's answer for a file already looked at.
std::string kind_error(const struct stat &st, const char *wanted, bool devices) {
    if (S_ISREG(st.st_mode) || (devices && (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))))
        return {};
    return std::string("is ") + zq::file_kind(st.st_mode) + ", not " + wanted;
}

// A few thousand stat calls a thread: below that a thread costs more than
// it saves.
constexpr std::size_t kLookGrain = 2048;

FileIdentity identity_of(const struct stat &st) {
    return {true, st.st_mode, st.st_dev, st.st_rdev, st.st_ino};
}

// One stat for each of entries[from..]: what it is, kept in its id, and
// for anything that is neither a regular file nor a device node its error.
// One that cannot be looked at gets none (opening it says why).
void stat_entries(std::vector<PathEntry> &entries, std::size_t from, const char *wanted) {
    for_each_index(entries.size() - from, kLookGrain, [&](std::size_t k) {
        PathEntry &e = entries[from + k];
        struct stat st;
        if (stat(e.path.c_str(), &st) != 0)
            return;
        e.id = identity_of(st);
        e.error = kind_error(st, wanted, true);
    });
}

bool is_folder(const PathEntry &e) {
    return e.id.known && S_ISDIR(e.id.mode);
}

} // namespace

std::vector<PathEntry> expand_paths(const std::vector<std::string> &args, const char *wanted) {
    std::vector<PathEntry> given(args.begin(), args.end());
    stat_entries(given, 0, wanted);
    if (std::none_of(given.begin(), given.end(), is_folder))
        return given;
    std::vector<PathEntry> out;
    out.reserve(given.size());
    for (auto &g : given) {
        if (!is_folder(g)) {
            out.push_back(std::move(g));
            continue;
        }
        std::vector<std::string> names;
        int err = 0;
        if (!list_dir(g.path, names, err)) {
            out.emplace_back(g.path, "cannot list the directory: " + errno_text(err));
            continue;
        }
        std::string prefix = g.path;
        if (prefix.empty() || prefix.back() != '/')
            prefix += '/';
        const std::size_t from = out.size();
        for (auto &n : names)
            out.emplace_back(prefix + n);
        stat_entries(out, from, wanted);
    }
    return out;
}

std::string not_a_device(const std::string &path, const char *wanted, bool devices) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return {};
    return kind_error(st, wanted, devices);
}

namespace {

// The device's names for an entry, moved out of d when d is handed over
// (an rvalue); open_path when the path given is not the node to send
// commands to.
template <typename Device>
std::shared_ptr<const KernelDevice> kernel_device_of(Device &&d, bool kernel_inquiry,
                                                     std::string open_path = {}) {
    auto k = std::make_shared<KernelDevice>();
    k->names = {d.hctl,
                device_type_name(d.type),
                std::forward<Device>(d).sg.path,
                std::forward<Device>(d).block.path,
                std::forward<Device>(d).bsg.path,
                std::forward<Device>(d).wwid};
    k->open_path = std::move(open_path);
    if (kernel_inquiry)
        k->inquiry_file = std::forward<Device>(d).inquiry_file;
    return k;
}

// What makes entries one: the SCSI device, the node, the file, or for a
// path that cannot be looked at the path as given.
struct MergeKey {
    char kind = 0; // 's' SCSI device, 'c' or 'b' node, 'f' file, 'p' path
    std::uint64_t a = 0, b = 0;
    std::string path;
    bool operator==(const MergeKey &) const = default;
};

struct MergeKeyHash {
    std::size_t operator()(const MergeKey &k) const {
        std::uint64_t h = std::hash<std::string>()(k.path);
        for (std::uint64_t v : {std::uint64_t(static_cast<unsigned char>(k.kind)), k.a, k.b})
            h = (h ^ v) * 0x100000001b3ULL; // FNV-1a's prime, a word at a time
        return static_cast<std::size_t>(h);
    }
};

// The node number of an entry, looked at first when it was not (its id
// kept for the next look-up).
NodeNumber node_number_of(PathEntry &e, const SystemRoots &roots) {
    if (!e.id.known) {
        struct stat st;
        if (stat(e.path.c_str(), &st) == 0)
            e.id = identity_of(st);
    }
    return node_number(e.path, e.id, roots);
}

const char kNoNode[] = "no SCSI generic or block node to send commands to"
                       " (a SCSI generic node appears once the sg module is loaded)";

// An entry given as the node n of device d takes the device's names, and
// its error: a device the list fails fails under any of its names.  A bsg
// node does not take the commands sent: its device's sg or block node
// does.
void name_device(PathEntry &e, const ScsiDevice &d, const NodeNumber &n, bool kernel_inquiry) {
    const bool bsg = n == d.bsg.number;
    e.kernel = kernel_device_of(d, kernel_inquiry, bsg ? d.open_path() : std::string());
    if (!d.error.empty())
        e.error = d.error;
    else if (bsg && d.open_path().empty())
        e.error = kNoNode;
}

} // namespace

PathEntry device_entry(ScsiDevice d, bool kernel_inquiry) {
    PathEntry e;
    e.path = d.open_path().empty() ? d.bsg.path : d.open_path();
    if (e.path.empty())
        e.path = hctl_text(d.hctl);
    if (!d.error.empty())
        e.error = std::move(d.error);
    else if (d.open_path().empty())
        e.error = kNoNode;
    e.kernel = kernel_device_of(std::move(d), kernel_inquiry);
    return e;
}

std::vector<PathEntry> device_entries(std::vector<ScsiDevice> devices, bool kernel_inquiry) {
    std::vector<PathEntry> out;
    out.reserve(devices.size());
    for (auto &d : devices)
        out.push_back(device_entry(std::move(d), kernel_inquiry));
    return out;
}

std::vector<PathEntry> merge_names(std::vector<PathEntry> entries,
                                   const std::vector<ScsiDevice> &devices, const SystemRoots &roots,
                                   bool kernel_inquiry) {
    // Merged in place: the entries kept move to the front, so that tens of
    // thousands of paths are not held twice.
    std::size_t kept_n = 0;
    std::unordered_map<MergeKey, std::size_t, MergeKeyHash> first;
    first.reserve(entries.size());
    const DeviceIndex index(devices);
    for (auto &given : entries) {
        if (!given.error.empty()) {
            if (&entries[kept_n] != &given)
                entries[kept_n] = std::move(given);
            ++kept_n;
            continue;
        }
        PathEntry e = std::move(given);
        MergeKey key;
        const NodeNumber n = node_number_of(e, roots);
        if (const ScsiDevice *d = index.find(n)) {
            key = {'s', static_cast<std::uint64_t>(d - devices.data()), 0, {}};
            name_device(e, *d, n, kernel_inquiry);
        } else if (n.kind) {
            key = {n.kind, n.number, 0, {}};
        } else if (e.id.known) {
            key = {'f', e.id.dev, e.id.ino, {}};
        } else {
            key = {'p', 0, 0, e.path};
        }
        auto it = first.emplace(std::move(key), kept_n);
        if (it.second) {
            entries[kept_n++] = std::move(e);
            continue;
        }
        PathEntry &kept = entries[it.first->second];
        if (kept.path != e.path &&
            std::find(kept.also.begin(), kept.also.end(), e.path) == kept.also.end())
            kept.also.push_back(e.path);
    }
    entries.resize(kept_n);
    return entries;
}

std::optional<std::vector<ScsiDevice>> devices_of_nodes(std::vector<PathEntry> &entries,
                                                        const SystemRoots &roots) {
    if (entries.empty() || !open_dir(roots.sysfs + "/bus/scsi/devices").valid())
        return std::nullopt;
    std::vector<ScsiDevice> devices;
    for (auto &e : entries) {
        if (!e.error.empty())
            continue;
        const NodeNumber n = node_number_of(e, roots);
        if (!n.kind)
            continue;
        std::optional<ScsiDevice> d = find_scsi_device(n, roots);
        if (!d)
            return std::nullopt;
        if (std::none_of(devices.begin(), devices.end(),
                         [&](const ScsiDevice &seen) { return seen.hctl == d->hctl; }))
            devices.push_back(std::move(*d));
    }
    return devices;
}

PathEntry entry_for(const std::string &path, const SystemRoots &roots, bool kernel_inquiry) {
    PathEntry e(path);
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return e;
    e.id = identity_of(st);
    e.error = kind_error(st, "a device", true);
    if (!e.error.empty())
        return e;
    NodeNumber n = node_number(path, e.id, roots);
    if (std::optional<ScsiDevice> d = find_scsi_device(n, roots))
        name_device(e, *d, n, kernel_inquiry);
    return e;
}

} // namespace ddl

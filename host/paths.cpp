/*
 * Builds the list of paths to examine, from command-line arguments or from devices already
 * discovered, and folds together the names that lead to the same thing. A path that cannot be used
 * stays in the list as an entry with its error text, so one bad path does not stop the rest.
 * merge_names takes such a list, looks each usable path up among the known devices, and keeps one
 * entry per device, node or file, with the other names attached to it. The natural order defined
 * here sorts the contents of a folder.
 */
#include "paths.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "base/file_kind.h"
#include "owners.h"

namespace ddl {

// Walks both strings together, taking a run of digits as one unit wherever both have one. Runs are
// compared as text, never converted, so a very long number cannot overflow. For sg2 and sg10 the
// runs have lengths 1 and 2, and the shorter is the smaller number.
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
            // Leading zeros are skipped but the last digit is kept, so 000 is compared as 0. With
            // equal lengths after this, comparing the digits as text gives the numeric order.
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
        // Compared as unsigned so that bytes above 127 sort after ASCII whether or not plain char
        // is signed.
        if (a[i] != b[j])
            return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
        ++i;
        ++j;
    }
    // At least one string is used up here, so the one with nothing left comes first: sg before
    // sg1.
    if ((a.size() - i) != (b.size() - j))
        return a.size() - i < b.size() - j;
    return a < b; // same up to leading zeros: keep a total order
}

namespace {

// Entries of a directory, hidden ones left out, in natural order.
bool list_dir(const std::string &dir, std::vector<std::string> &names, int &err) {
    DirStream d(opendir(dir.c_str()));
    if (!d) {
        err = errno;
        return false;
    }
    // readdir returns null both at the end and on an error; only errno
    // tells them apart, and a half-read folder must not pass for a whole one.
    for (;;) {
        errno = 0;
        dirent *e = readdir(d.get());
        if (!e)
            break;
        if (e->d_name[0] == '.')
            continue;
        names.emplace_back(e->d_name);
    }
    if (errno != 0) {
        err = errno;
        return false;
    }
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

} // namespace

std::vector<PathEntry> expand_paths(const std::vector<std::string> &args, const char *wanted) {
    std::vector<PathEntry> out;
    for (const auto &arg : args) {
        // One stat tells a folder from a path and, for a path, what it is.
        struct stat st;
        if (stat(arg.c_str(), &st) != 0) {
            out.emplace_back(arg); // opening it says why
            continue;
        }
        if (!S_ISDIR(st.st_mode)) {
            out.emplace_back(arg, kind_error(st, wanted, true));
            continue;
        }
        std::vector<std::string> names;
        int err = 0;
        if (!list_dir(arg, names, err)) {
            out.emplace_back(arg, "cannot list the directory: " + errno_text(err));
            continue;
        }
        std::string prefix = arg;
        if (prefix.empty() || prefix.back() != '/')
            prefix += '/';
        // Folders are expanded one level deep: a folder inside this one becomes an entry with an
        // error.
        for (auto &n : names)
            out.emplace_back(prefix + n, not_a_device(prefix + n, wanted));
    }
    return out;
}

// stat follows symbolic links, so a link is judged by what it points to.
std::string not_a_device(const std::string &path, const char *wanted, bool devices) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return {};
    return kind_error(st, wanted, devices);
}

namespace {

void take_names(PathEntry &e, const ScsiDevice &d, bool kernel_inquiry) {
    e.device.hctl = d.hctl;
    e.device.device_type = device_type_name(d.type);
    e.device.sg = d.sg.path;
    e.device.block = d.block.path;
    e.device.bsg = d.bsg.path;
    if (kernel_inquiry)
        e.inquiry_file = d.inquiry_file;
}

const char kNoNode[] = "no SCSI generic or block node to send commands to"
                       " (the sg module loads the first)";

} // namespace

std::vector<PathEntry> device_entries(const std::vector<ScsiDevice> &devices, bool kernel_inquiry) {
    std::vector<PathEntry> out;
    for (const auto &d : devices) {
        PathEntry e;
        // The path shown falls back from the node that can be opened to the bsg node and then to
        // the address, so a device without nodes can still be reported.
        e.path = d.open_path().empty() ? d.bsg.path : d.open_path();
        if (e.path.empty())
            e.path = d.hctl;
        take_names(e, d, kernel_inquiry);
        if (d.open_path().empty())
            e.error = kNoNode;
        out.push_back(std::move(e));
    }
    return out;
}

std::vector<PathEntry> merge_names(std::vector<PathEntry> entries,
                                   const std::vector<ScsiDevice> &devices, const SystemRoots &roots,
                                   bool kernel_inquiry) {
    // Merged in place: the entries kept move to the front, so that tens of
    // thousands of paths are not held twice.
    std::size_t kept_n = 0;
    // Maps the identity of a thing to the index of its kept entry. The prefix of the key keeps the
    // kinds of identity apart.
    std::map<std::string, std::size_t> first;
    const DeviceIndex index(devices);
    for (auto &given : entries) {
        if (!given.error.empty()) {
            // Moving an entry onto itself could empty it, so an entry already in place is left
            // alone. Entries with an error are kept without a key and are never merged.
            if (&entries[kept_n] != &given)
                entries[kept_n] = std::move(given);
            ++kept_n;
            continue;
        }
        PathEntry e = std::move(given);
        std::string key;
        NodeNumber n = node_number(e.path, roots);
        struct stat st;
        // All nodes the index resolves to one device share its key, so its sg and block names end
        // up in one entry.
        if (const ScsiDevice *d = index.find(n)) {
            key = "scsi " + d->hctl;
            take_names(e, *d, kernel_inquiry);
            // A bsg name keeps its own path for display, while the device is opened through its sg
            // or block node.
            if (n == d->bsg.number) {
                e.open_path = d->open_path();
                if (e.open_path.empty())
                    e.error = kNoNode;
            }
        } else if (n.kind) {
            // Two names for one node, such as a link and its target, have the same kind and
            // numbers and so meet here.
            key = std::string("node ") + n.kind + " " + std::to_string(major(n.number)) + ":" +
                  std::to_string(minor(n.number));
        } else if (stat(e.path.c_str(), &st) == 0) {
            key = "file " + std::to_string(st.st_dev) + " " + std::to_string(st.st_ino);
        } else {
            key = "path " + e.path;
        }
        // kept_n is the index this entry will take if the key is new; for a known key the map
        // keeps the first index.
        auto it = first.emplace(std::move(key), kept_n);
        if (it.second) {
            // kept_n never passes the entry being read, so this cannot overwrite one not yet
            // visited.
            entries[kept_n++] = std::move(e);
            continue;
        }
        // A later name is recorded once, and not at all if it repeats the kept path: given a, b,
        // a, b for one device, the entry is a with b in also.
        PathEntry &kept = entries[it.first->second];
        if (kept.path != e.path &&
            std::find(kept.also.begin(), kept.also.end(), e.path) == kept.also.end())
            kept.also.push_back(e.path);
    }
    entries.resize(kept_n);
    return entries;
}

} // namespace ddl

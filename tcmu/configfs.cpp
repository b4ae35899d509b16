// Attributes, names and removal by name of a serving process's configfs
// objects.
#include "tcmu/configfs.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/dir.h"
#include "base/errno_text.h"
#include "base/io.h"
#include "base/raii.h"

extern char **environ;

namespace zq::target {

namespace configfs {

namespace {

constexpr const char *kWwnPrefix = "naa.5dd1";
constexpr const char *kNexusPrefix = "naa.5dd2";
constexpr const char *kHbaPrefix = "user_";

} // namespace

bool exists(const std::string &p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

int list_dir(const std::string &p, std::vector<std::string> &names) {
    return zq::for_each_entry(p.c_str(), [&names](const dirent &e) {
        names.emplace_back(e.d_name);
        return true;
    });
}

int write_attr(const std::string &path, const std::string &value) {
    zq::UniqueFd<> fd(open(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd.valid())
        return errno;
    ssize_t n = write(fd.get(), value.data(), value.size());
    if (n < 0)
        return errno;
    return n == static_cast<ssize_t>(value.size()) ? 0 : EIO;
}

std::string read_attr(const std::string &path) {
    zq::UniqueFd<> fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid())
        return "";
    std::string s;
    if (!zq::read_to_end(fd.get(), [&s](const char *p, std::size_t n) { s.append(p, n); }))
        return "";
    while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
        s.pop_back();
    return s;
}

namespace {

bool is_link(const std::string &p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool process_alive(long pid) {
    return pid > 0 && (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

long parse_hex(const std::string &s) {
    if (s.empty() || s.size() > 8)
        return -1;
    long v = 0;
    for (char c : s) {
        int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
        if (d < 0)
            return -1;
        v = v * 16 + d;
    }
    return v;
}

std::string wwn_with(const char *prefix, long pid, unsigned path) {
    char b[64];
    std::snprintf(b, sizeof b, "%s%08lx%04x", prefix,
                  static_cast<unsigned long>(pid) & 0xFFFFFFFFul, path & 0xFFFFu);
    return b;
}

} // namespace

std::string modprobe(const std::string &name) {
    std::string prog = "modprobe";
    char *argv[] = {prog.data(), const_cast<char *>(name.c_str()), nullptr};
    pid_t pid;
    int rc = posix_spawnp(&pid, "modprobe", nullptr, nullptr, argv, environ);
    if (rc != 0)
        return std::string("cannot run modprobe: ") + zq::errno_text(rc).c_str();
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "modprobe " + name + " failed";
    return "";
}

std::string nexus_wwn(long pid, unsigned path) {
    return wwn_with(kNexusPrefix, pid, path);
}

namespace {

// How often a folder is read before its failure is taken as final: a
// configfs read can fail part-way (short of memory) and then not again.
constexpr int kListTries = 3;

// One removal pass: what it removed, and the last thing that went wrong.
struct Removal {
    const ServeOptions &opts;
    long owner;
    std::vector<std::string> &removed;
    std::string &err;
    ListDir list;
    bool ok = true;

    // No process has id 0 or below: a name that says so is another
    // program's.
    bool ours(long who) const {
        return who > 0 && (owner >= 0 ? who == owner : !process_alive(who) || who == getpid());
    }

    void fail(const std::string &why) {
        ok = false;
        err = why;
    }

    // The names in folder p, read again when a read fails part-way.  A
    // folder that is not there holds nothing.  whole is false, and the
    // failure reported, when even the last read failed: the names are then
    // only part of the folder.
    std::vector<std::string> names(const std::string &p, bool *whole = nullptr) {
        std::vector<std::string> out;
        int e = 0;
        for (int i = 0; i < kListTries; ++i) {
            out.clear();
            e = list(p, out);
            if (e == 0 || (e == ENOENT && out.empty())) {
                if (whole)
                    *whole = true;
                return out;
            }
        }
        fail("cannot list " + p + ": " + zq::errno_text(e).c_str());
        if (whole)
            *whole = false;
        return out;
    }

    // A configfs folder can be busy for a moment after what was in it
    // went; a few tries.
    void remove_dir(const std::string &p) {
        int e = 0;
        for (int i = 0; i < 50; ++i) {
            if (rmdir(p.c_str()) == 0 || errno == ENOENT) {
                removed.push_back(p);
                return;
            }
            e = errno;
            if (e != EBUSY)
                break;
            usleep(20000);
        }
        fail("cannot remove " + p + ": " + zq::errno_text(e).c_str());
    }

    // The loopback targets: each LUN's link to its device, the LUN, the
    // target portal group, the target.
    void remove_targets() {
        std::string loop = opts.configfs + "/target/loopback";
        for (const std::string &w : names(loop)) {
            if (!ours(owner_of_wwn(w)))
                continue;
            std::string wwn = loop + "/" + w;
            for (const std::string &t : names(wwn)) {
                if (t.rfind("tpgt_", 0) != 0)
                    continue;
                std::string luns = wwn + "/" + t + "/lun";
                for (const std::string &l : names(luns)) {
                    std::string lun = luns + "/" + l;
                    for (const std::string &e : names(lun))
                        if (is_link(lun + "/" + e) && unlink((lun + "/" + e).c_str()) == 0)
                            removed.push_back(lun + "/" + e);
                    remove_dir(lun);
                }
                // In configfs the lun folder goes with its target portal
                // group (and refuses rmdir); elsewhere it is an ordinary
                // folder.
                rmdir(luns.c_str());
                remove_dir(wwn + "/" + t);
            }
            remove_dir(wwn);
        }
    }

    // Our devices in HBA h, and h itself when it is named ours and holds
    // nothing else.  Another program's devices keep it, and so does a
    // listing not read whole: what was not seen may be another's.
    void remove_devices(const std::string &core, const std::string &h) {
        std::string hba = core + "/" + h;
        bool whole = true;
        bool any_ours = false, others = false;
        for (const std::string &d : names(hba, &whole)) {
            long who = owner_of_device(d);
            if (who < 0)
                continue; // an attribute file, or another program's device
            if (ours(who)) {
                any_ours = true;
                remove_dir(hba + "/" + d);
            } else {
                others = true;
            }
        }
        bool named_ours = h == hba_name(owner) || (owner < 0 && ours(owner_of_hba(h)));
        if (!whole || others || !(any_ours || named_ours))
            return;
        bool empty = true;
        for (const std::string &d : names(hba, &empty)) {
            struct stat st;
            if (stat((hba + "/" + d).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                empty = false;
        }
        if (empty && named_ours)
            remove_dir(hba);
    }
};

} // namespace

bool remove_owned(const ServeOptions &opts, long owner, std::vector<std::string> &removed,
                  std::string &err, ListDir list) {
    Removal r{opts, owner, removed, err, list};
    r.remove_targets();
    std::string core = opts.configfs + "/target/core";
    for (const std::string &h : r.names(core))
        if (h.rfind(kHbaPrefix, 0) == 0)
            r.remove_devices(core, h);
    return r.ok;
}

} // namespace configfs

using namespace configfs;

std::string hba_name(long pid) {
    return kHbaPrefix + std::to_string(pid);
}

std::string device_name(long pid, unsigned unit, unsigned path) {
    return kDevicePrefix + std::to_string(pid) + "-" + std::to_string(unit) + "-" +
           std::to_string(path);
}

std::string target_wwn(long pid, unsigned path) {
    return configfs::wwn_with(kWwnPrefix, pid, path);
}

long owner_of_wwn(const std::string &name) {
    std::size_t n = std::strlen(kWwnPrefix);
    if (name.size() != n + 12 || name.compare(0, n, kWwnPrefix) != 0)
        return -1;
    return parse_hex(name.substr(n, 8));
}

namespace {

// A process id written as hba_name writes it: decimal digits, no leading
// zero, greater than 0; -1 for anything else.
long pid_text(const std::string &s) {
    if (s.empty() || s.size() > 10 || s[0] == '0')
        return -1;
    long v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return -1;
        v = v * 10 + (c - '0');
    }
    return v;
}

} // namespace

long owner_of_hba(const std::string &name) {
    std::size_t n = std::strlen(kHbaPrefix);
    if (name.compare(0, n, kHbaPrefix) != 0)
        return -1;
    return pid_text(name.substr(n));
}

long owner_of_device(const std::string &name) {
    std::size_t n = std::strlen(kDevicePrefix);
    if (name.compare(0, n, kDevicePrefix) != 0)
        return -1;
    std::size_t dash = name.find('-', n);
    if (dash == std::string::npos)
        return -1;
    return pid_text(name.substr(n, dash - n));
}

bool cleanup(const ServeOptions &opts, std::vector<std::string> &removed, std::string &err) {
    return remove_owned(opts, -1, removed, err);
}

} // namespace zq::target

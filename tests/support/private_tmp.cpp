#include "private_tmp.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <string_view>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include "base/dir.h"
#include "trace_path.h"

namespace zqt {

namespace {

int machine_namespace = -1;

std::string failed(const std::string &what) {
    return what + ": " + std::strerror(errno);
}

bool write_text(const char *path, const std::string &text) {
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool whole = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    const int err = errno;
    close(fd);
    errno = err;
    return whole;
}

// A user namespace in which the process keeps its own user and group, so
// that it may mount without privilege on the machine.
std::string enter_user_namespace() {
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER) != 0)
        return failed("unshare(CLONE_NEWUSER)");
    if (!write_text("/proc/self/setgroups", "deny") && errno != ENOENT)
        return failed("/proc/self/setgroups");
    if (!write_text("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1"))
        return failed("/proc/self/uid_map");
    if (!write_text("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1"))
        return failed("/proc/self/gid_map");
    return "";
}

// Gives up the capabilities the user namespace granted: its own files
// would otherwise open whatever their modes say.  Giving all of them up
// is always allowed.
void drop_capabilities() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    syscall(SYS_capset, &header, data);
}

// What the machine's /tmp holds that is bound or linked back.
struct Entry {
    std::string name;
    bool folder;        // else a symbolic link
    std::string target; // of a link
};

// The folders and symbolic links in tmp, but for the names that begin
// with own.
std::string entries_of(const std::string &tmp, std::string_view own, std::vector<Entry> &out) {
    const int err = zq::for_each_entry(tmp.c_str(), [&](const dirent &e) {
        const std::string path = tmp + "/" + e.d_name;
        struct stat st;
        if (std::string_view(e.d_name).substr(0, own.size()) == own ||
            lstat(path.c_str(), &st) != 0)
            return true; // left out, or removed since it was listed
        if (S_ISDIR(st.st_mode)) {
            out.push_back({e.d_name, true, ""});
        } else if (S_ISLNK(st.st_mode)) {
            char target[4096];
            const ssize_t len = readlink(path.c_str(), target, sizeof target);
            if (len >= 0)
                out.push_back({e.d_name, false, std::string(target, static_cast<size_t>(len))});
        }
        return true;
    });
    errno = err;
    return err ? failed("cannot list " + tmp) : "";
}

// Binds each folder at its own path in the fresh tmp and makes each link
// anew.  The working folder is the covered tmp, the source of the binds.
std::string put_back(const std::string &tmp, const std::vector<Entry> &entries) {
    for (const Entry &e : entries) {
        const std::string at = tmp + "/" + e.name;
        if (!e.folder) {
            if (symlink(e.target.c_str(), at.c_str()) != 0)
                return failed("cannot link " + at);
        } else if (mkdir(at.c_str(), 0700) != 0) {
            return failed("cannot make " + at);
        } else if (mount(e.name.c_str(), at.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
            if (errno != ENOENT)
                return failed("cannot bind " + at);
            rmdir(at.c_str()); // removed since it was listed
        }
    }
    return "";
}

// Covers tmp with a tmpfs that holds its folders and links; on failure the
// machine's folder shows again.
std::string cover(const std::string &tmp, std::string_view own) {
    std::vector<Entry> entries;
    std::string why = entries_of(tmp, own, entries);
    if (!why.empty())
        return why;
    const int old = open(tmp.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int here = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (old < 0 || here < 0 || fchdir(old) != 0)
        why = failed("cannot enter " + tmp);
    else if (mount("tmpfs", tmp.c_str(), "tmpfs", 0, "mode=1777") != 0)
        why = failed("cannot mount a tmpfs on " + tmp);
    else if (!(why = put_back(tmp, entries)).empty())
        umount2(tmp.c_str(), MNT_DETACH);
    // Back to the working folder, and through its path to what was bound
    // back where it lies in /tmp.
    char cwd[4096];
    if (here >= 0 && fchdir(here) == 0 && getcwd(cwd, sizeof cwd) && chdir(cwd) != 0) {
        const int stayed = fchdir(here); // the folder it held stays the working one
        (void)stayed;
    }
    if (here >= 0)
        close(here);
    if (old >= 0)
        close(old);
    return why;
}

} // namespace

std::string make_tmp_private() {
    if (const char *shared = std::getenv("ZQ_TEST_SHARED_TMP"); shared && *shared)
        return "ZQ_TEST_SHARED_TMP is set";
    // Root needs no user namespace, and one would leave the users that the
    // tests give files to without a mapping.
    const bool as_user = geteuid() != 0;
    const int machine = open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
    std::string why = as_user ? enter_user_namespace() : "";
    if (why.empty() && unshare(CLONE_NEWNS) != 0)
        why = failed("unshare(CLONE_NEWNS)");
    // Mounts made here must not reach the machine's namespace.
    if (why.empty() && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        why = failed("cannot make the mounts private");
    const std::string_view path = kTracePath;
    const std::size_t slash = path.rfind('/');
    if (why.empty())
        why = cover(std::string(path.substr(0, slash)), path.substr(slash + 1));
    if (as_user)
        drop_capabilities();
    if (why.empty())
        machine_namespace = machine;
    else if (machine >= 0)
        close(machine);
    return why;
}

int machine_mount_namespace() {
    return machine_namespace;
}

} // namespace zqt

#include "host/forms/outfile.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "base/io.h"

namespace ddl {

namespace {

std::string folder_of(const std::string &path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_of(const std::string &path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool fail(std::string &err, const std::string &what, int e) {
    err = what + ": " + std::strerror(e);
    return false;
}

// A decimal number of digits only, as the kernel writes a process id or a
// descriptor; -1 for anything else.
long digits(const std::string &s) {
    if (s.empty() || s.size() > 9)
        return -1;
    long n = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return -1;
        n = n * 10 + (c - '0');
    }
    return n;
}

// The hidden name a temporary file is given: ".NAME.PID." and a counter.
std::string hidden_stem(const std::string &path) {
    return folder_of(path) + "/." + base_of(path) + "." + std::to_string(getpid()) + ".";
}

// Hidden files of path that a process no longer alive left (a SIGKILL, a
// crash, a power cut between naming and renaming): ".NAME.PID.N" with PID
// a process that does not exist.  A live process's own is its to finish.
void remove_stale(const std::string &path) {
    std::unique_ptr<DIR, int (*)(DIR *)> dir(opendir(folder_of(path).c_str()), closedir);
    if (!dir)
        return;
    const std::string prefix = "." + base_of(path) + ".";
    while (const dirent *e = readdir(dir.get())) {
        std::string name = e->d_name;
        if (name.rfind(prefix, 0) != 0)
            continue;
        std::string rest = name.substr(prefix.size());
        std::size_t dot = rest.find('.');
        if (dot == std::string::npos)
            continue;
        long pid = digits(rest.substr(0, dot));
        if (pid <= 0 || digits(rest.substr(dot + 1)) < 0 || pid == getpid())
            continue;
        if (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH)
            continue;
        struct stat st;
        if (fstatat(dirfd(dir.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(st.st_mode))
            unlinkat(dirfd(dir.get()), e->d_name, 0);
    }
}

// The one named temporary file that SIGTERM, SIGINT and SIGHUP remove
// before the process dies of them (systemd stops a unit with SIGTERM, a
// terminal sends the others).  Signals that were not at their default
// disposition are left alone: whoever set them decides.
constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};
// The flag is read and changed with the compiler's builtins, not
// std::atomic, whose out-of-line members a test's uninstrumented allocator
// could end up sharing with this instrumented file.
char g_named[PATH_MAX];
bool g_armed = false;
bool g_handled[std::size(kStopSignals)];

extern "C" void remove_named_and_die(int sig) {
    if (__atomic_exchange_n(&g_armed, false, __ATOMIC_SEQ_CST))
        unlink(g_named);
    // The signal is blocked in its handler: raised again, it ends the
    // process as it would have without us once the handler returns.
    signal(sig, SIG_DFL);
    raise(sig);
}

bool arm(const std::string &name) {
    if (name.size() >= sizeof g_named || __atomic_load_n(&g_armed, __ATOMIC_SEQ_CST))
        return false;
    std::memcpy(g_named, name.c_str(), name.size() + 1);
    __atomic_store_n(&g_armed, true, __ATOMIC_SEQ_CST);
    for (std::size_t i = 0; i < std::size(kStopSignals); ++i) {
        struct sigaction old {};
        g_handled[i] = sigaction(kStopSignals[i], nullptr, &old) == 0 && old.sa_handler == SIG_DFL;
        if (g_handled[i]) {
            struct sigaction sa {};
            sa.sa_handler = remove_named_and_die;
            sigemptyset(&sa.sa_mask);
            sigaction(kStopSignals[i], &sa, nullptr);
        }
    }
    return true;
}

void disarm() {
    __atomic_store_n(&g_armed, false, __ATOMIC_SEQ_CST);
    for (std::size_t i = 0; i < std::size(kStopSignals); ++i)
        if (g_handled[i])
            signal(kStopSignals[i], SIG_DFL);
}

// By its name too, for a root without /proc mounted (a chroot), where the
// links cannot be resolved but must not be replaced all the same.
bool is_fd_folder(const std::string &folder) {
    if (folder == "/dev/fd" || folder == "/proc/self/fd")
        return true;
    char real[PATH_MAX];
    if (!realpath(folder.c_str(), real))
        return false;
    std::string r = real;
    return r == "/proc/self/fd" || r == "/proc/" + std::to_string(getpid()) + "/fd";
}

// /dev/stdout, /dev/fd/N, /proc/self/fd/N: the descriptor N; else -1.
int descriptor_named(const std::string &path) {
    if (path == "/dev/stdin" || path == "/dev/stdout" || path == "/dev/stderr")
        return path == "/dev/stdin" ? 0 : path == "/dev/stdout" ? 1 : 2;
    return is_fd_folder(folder_of(path)) ? static_cast<int>(digits(base_of(path))) : -1;
}

} // namespace

AtomicFile::~AtomicFile() {
    abandon();
}

bool AtomicFile::begin(const std::string &path, std::string &err) {
    abandon();
    if (path.empty() || path.back() == '/')
        return fail(err, path, EISDIR);
    remove_stale(path);
    path_ = path;
    std::string folder = folder_of(path);
    // A file with no name yet; 0666 less the umask, as any new file.  The
    // link at commit goes through /proc, so without it the named form.
    int fd = access("/proc/self/fd", X_OK) == 0
                 ? open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666)
                 : (errno = EOPNOTSUPP, -1);
    if (fd >= 0) {
        fd_.reset(fd);
        return true;
    }
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
        return fail(err, "cannot make a file in " + folder, errno);
    return begin_named(hidden_stem(path), err);
}

// Made with O_EXCL under a name of our own, rather than by mkstemp, so that
// it gets 0666 less the umask as any new file would.
bool AtomicFile::begin_named(const std::string &stem, std::string &err) {
    int fd = -1;
    for (unsigned n = 0; fd < 0; ++n) {
        std::string name = stem + std::to_string(n);
        fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0)
            temp_ = name;
        else if (errno != EEXIST || n == 1000)
            return fail(err, "cannot make a file in " + folder_of(stem), errno);
    }
    fd_.reset(fd);
    armed_ = arm(temp_);
    return true;
}

// The file made by O_TMPFILE gets its hidden name only now, for the rename:
// only a process killed between the two leaves it (removed at the next run).
bool AtomicFile::name_anonymous(const std::string &stem, std::string &err) {
    std::string proc = "/proc/self/fd/" + std::to_string(fd_.get());
    for (unsigned n = 0;; ++n) {
        std::string name = stem + std::to_string(n);
        if (linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            temp_ = name;
            armed_ = arm(temp_);
            return true;
        }
        if (errno != EEXIST || n == 1000)
            return fail(err, path_, errno);
    }
}

bool AtomicFile::commit(std::string &err) {
    if (!fd_.valid())
        return fail(err, path_, EBADF);
    int e = 0;
    struct stat old, now;
    if (stat(path_.c_str(), &old) == 0 && S_ISREG(old.st_mode) && fstat(fd_.get(), &now) == 0) {
        // Owner and group first (a change of owner drops set-id bits).  A
        // user other than root may give the file only a group of its own;
        // failing that, it stays the running user's, as the manual says.
        if ((old.st_uid != now.st_uid || old.st_gid != now.st_gid) &&
            fchown(fd_.get(), old.st_uid, old.st_gid) != 0 && old.st_gid != now.st_gid &&
            fchown(fd_.get(), static_cast<uid_t>(-1), old.st_gid) != 0)
            errno = 0;
        if (fchmod(fd_.get(), old.st_mode & 07777) != 0)
            e = errno;
    }
    // The data reach the disk before the name does: after a crash the name
    // stands for the old file or the whole new one.
    if (e == 0 && fsync(fd_.get()) != 0)
        e = errno;
    if (e == 0 && temp_.empty() && !name_anonymous(hidden_stem(path_), err)) {
        abandon();
        return false;
    }
    if (e == 0 && close(fd_.release()) != 0)
        e = errno;
    if (e == 0 && rename(temp_.c_str(), path_.c_str()) != 0)
        e = errno;
    if (e != 0) {
        abandon();
        return fail(err, path_, e);
    }
    temp_.clear();
    if (armed_)
        disarm();
    armed_ = false;
    // The rename itself lasts once the folder is on the disk; a folder that
    // cannot be flushed (some file systems refuse) leaves it done anyway.
    zq::UniqueFd<> dir(open(folder_of(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.valid())
        fsync(dir.get());
    return true;
}

void AtomicFile::abandon() {
    fd_.reset();
    if (!temp_.empty())
        unlink(temp_.c_str());
    temp_.clear();
    // Disarmed after the unlink: a signal in between finds nothing to do.
    if (armed_)
        disarm();
    armed_ = false;
}

OutputTarget output_target(const std::string &path) {
    OutputTarget t;
    // The names of open descriptors (/dev/stdout is a link to
    // /proc/self/fd/1, /dev/fd a link to /proc/self/fd) mean that
    // descriptor, not a file in a folder: renaming over them would replace
    // the machine's /dev/stdout for every process.
    // The links are followed one at a time, since /proc/self/fd/N is itself
    // a link to what the descriptor has open.
    int fd = descriptor_named(path);
    struct stat st;
    std::string at = path;
    for (int hops = 0; fd < 0 && hops < 40 && lstat(at.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
         ++hops) {
        char target[PATH_MAX];
        ssize_t n = readlink(at.c_str(), target, sizeof target - 1);
        if (n <= 0)
            break;
        std::string to(target, static_cast<std::size_t>(n));
        at = to[0] == '/' ? to : folder_of(at) + "/" + to;
        fd = descriptor_named(at);
    }
    if (fd >= 0) {
        t.kind = OutputTarget::kDescriptor;
        t.fd = fd;
        if (fcntl(fd, F_GETFD) < 0) {
            t.kind = OutputTarget::kRefused;
            t.why = "descriptor " + std::to_string(fd) + " is not open";
        }
        return t;
    }
    // A missing name, or a link to nothing, is made; a link to a regular
    // file is replaced as a regular file is.
    if (stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode))
        return t;
    const char *what = S_ISDIR(st.st_mode)    ? "a folder"
                       : S_ISCHR(st.st_mode)  ? "a character device"
                       : S_ISBLK(st.st_mode)  ? "a block device"
                       : S_ISFIFO(st.st_mode) ? "a named pipe"
                       : S_ISSOCK(st.st_mode) ? "a socket"
                                              : "not a regular file";
    t.kind = OutputTarget::kRefused;
    t.why = std::string("is ") + what +
            ": -o replaces regular files only (send standard output there with > instead)";
    return t;
}

StdoutToFile::~StdoutToFile() {
    std::string err;
    end(false, err);
}

bool StdoutToFile::begin(const std::string &path, const OutputTarget &target, std::string &err) {
    in_place_ = target.kind == OutputTarget::kDescriptor;
    if (!in_place_ && !file_.begin(path, err))
        return false;
    int to = in_place_ ? target.fd : file_.fd();
    std::fflush(stdout);
    saved_.reset(fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3));
    if (!saved_.valid() || (to != STDOUT_FILENO && dup2(to, STDOUT_FILENO) < 0)) {
        int e = errno;
        saved_.reset();
        file_.abandon();
        return fail(err, path, e);
    }
    return true;
}

long long StdoutToFile::size() {
    std::fflush(stdout);
    struct stat st;
    return saved_.valid() && fstat(STDOUT_FILENO, &st) == 0 ? st.st_size : 0;
}

namespace {
bool output_failed = false;
int output_failed_errno = 0;
} // namespace

void note_output_failed() {
    output_failed = true;
    output_failed_errno = errno;
}

bool StdoutToFile::end(bool keep, std::string &err) {
    if (!saved_.valid())
        return true;
    bool written = std::fflush(stdout) == 0 && !std::ferror(stdout);
    int e = errno;
    if (written && output_failed) {
        written = false;
        e = output_failed_errno;
    }
    std::clearerr(stdout);
    dup2(saved_.get(), STDOUT_FILENO);
    saved_.reset();
    if (in_place_ || !keep || !written) {
        file_.abandon();
        return written || fail(err, "cannot write the output", e);
    }
    return file_.commit(err);
}

bool write_atomically(const std::string &path, const std::string &text, std::string &err) {
    AtomicFile f;
    if (!f.begin(path, err))
        return false;
    if (zq::write_full(f.fd(), text.data(), text.size()) != 0)
        return fail(err, path, errno);
    return f.commit(err);
}

} // namespace ddl

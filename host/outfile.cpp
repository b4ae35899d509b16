/*
 * Builds output in a hidden temporary file beside its target and puts it in place with one rename,
 * so the old content stays until the new is complete. A writer calls begin, writes to the
 * descriptor, then calls commit or abandon. A non-empty temporary name marks a file still to be
 * removed, and the destructor relies on that. The redirection of standard output and
 * write_atomically are both built on this sequence.
 */
#include "outfile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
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

// Returns false in every case, so a caller can set err and return in one statement. The error
// number is a parameter because cleanup between the failure and this call may change errno.
bool fail(std::string &err, const std::string &what, int e) {
    err = what + ": " + std::strerror(e);
    return false;
}

} // namespace

AtomicFile::~AtomicFile() {
    abandon();
}

bool AtomicFile::begin(const std::string &path, std::string &err) {
    abandon();
    if (path.empty() || path.back() == '/')
        return fail(err, path, EISDIR);
    std::string folder = folder_of(path);
    // Made with O_EXCL under a name of our own, rather than by mkstemp, so
    // that it gets 0666 less the umask as any new file would.
    std::string stem = folder + "/." + base_of(path) + "." + std::to_string(getpid()) + ".";
    int fd = -1;
    // EEXIST moves on to the next number; another error, or a clash at 1000, ends the search. For
    // /var/a.prom and process 42 the first try is /var/.a.prom.42.0.
    for (unsigned n = 0; fd < 0; ++n) {
        std::string name = stem + std::to_string(n);
        fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0)
            temp_ = name;
        else if (errno != EEXIST || n == 1000)
            return fail(err, "cannot make a file in " + folder, errno);
    }
    fd_.reset(fd);
    path_ = path;
    return true;
}

bool AtomicFile::commit(std::string &err) {
    if (!fd_.valid())
        return fail(err, path_, EBADF);
    struct stat old;
    bool keep_mode = stat(path_.c_str(), &old) == 0 && S_ISREG(old.st_mode);
    // Mode and data are settled before the rename, so path never names a file whose data is not
    // yet flushed.
    if ((keep_mode && fchmod(fd_.get(), old.st_mode & 07777) != 0) || fsync(fd_.get()) != 0) {
        int e = errno;
        abandon();
        return fail(err, path_, e);
    }
    // Ownership is released first, so that abandon cannot close the same descriptor number again.
    if (close(fd_.release()) != 0) {
        int e = errno;
        abandon();
        return fail(err, path_, e);
    }
    if (rename(temp_.c_str(), path_.c_str()) != 0) {
        int e = errno;
        abandon();
        return fail(err, path_, e);
    }
    // The temporary name no longer exists; clearing it leaves the destructor nothing to unlink.
    temp_.clear();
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
}

StdoutToFile::~StdoutToFile() {
    std::string err;
    end(false, err);
}

bool StdoutToFile::begin(const std::string &path, std::string &err) {
    if (!file_.begin(path, err))
        return false;
    // Text buffered before the switch belongs to the old output, so it is pushed out first.
    std::fflush(stdout);
    saved_.reset(fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3));
    if (!saved_.valid() || dup2(file_.fd(), STDOUT_FILENO) < 0) {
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

bool StdoutToFile::end(bool keep, std::string &err) {
    if (!saved_.valid())
        return true;
    // Flushed while descriptor 1 is still the temporary file, else the tail of the output would
    // land on the restored one. ferror also catches a write that failed earlier.
    bool written = std::fflush(stdout) == 0 && !std::ferror(stdout);
    int e = errno;
    std::clearerr(stdout);
    dup2(saved_.get(), STDOUT_FILENO);
    saved_.reset();
    if (!keep || !written) {
        file_.abandon();
        return written || fail(err, "cannot write the output", e);
    }
    return file_.commit(err);
}

bool write_atomically(const std::string &path, const std::string &text, std::string &err) {
    AtomicFile f;
    if (!f.begin(path, err))
        return false;
    // On a failed write the destructor of f removes the temporary file.
    if (zq::write_full(f.fd(), text.data(), text.size()) != 0)
        return fail(err, path, errno);
    return f.commit(err);
}

} // namespace ddl

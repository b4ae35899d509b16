// libortolan writes a trace while /tmp/.CLRASL00.log exists, and its tests
// create and remove that file under an exclusive lock on a file beside it.
// A benchmark holds the same lock shared while it measures, so that the
// file does not come and go under it, and tells whether the figures
// include tracing.
#pragma once

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zqb {

constexpr const char kTracePath[] = "/tmp/.CLRASL00.log";
constexpr const char kTraceLockPath[] = "/tmp/.CLRASL00.log.lock";

class TraceFileLock {
  public:
    TraceFileLock() {
        fd_ = open(kTraceLockPath, O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ < 0)
            return;
        while (flock(fd_, LOCK_SH) != 0 && errno == EINTR) {
        }
    }
    ~TraceFileLock() {
        if (fd_ >= 0)
            close(fd_); // releases the lock
    }
    TraceFileLock(const TraceFileLock &) = delete;
    TraceFileLock &operator=(const TraceFileLock &) = delete;

    // Whether libortolan traces now: the file exists as a regular file.
    static bool tracing() {
        struct stat st;
        return lstat(kTracePath, &st) == 0 && S_ISREG(st.st_mode);
    }

  private:
    int fd_ = -1;
};

} // namespace zqb

// libortolan writes a trace while /tmp/.CLRASL00.log exists, and its tests
// create and remove that file under an exclusive lock on a file beside it.
// A benchmark holds the same lock shared while it measures, so that the
// file does not come and go under it, and tells whether the figures
// include tracing.
//
// The wait is bounded: whoever runs the benchmark may hold the lock
// already (a flock(1) wrapper does, through another open file), and a
// benchmark must not hang on it.  Once the lock could not be had, the
// process stops asking and measures without it.
#pragma once

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace zqb {

constexpr const char kTracePath[] = "/tmp/.CLRASL00.log";
constexpr const char kTraceLockPath[] = "/tmp/.CLRASL00.log.lock";

class TraceFileLock {
  public:
    TraceFileLock() {
        if (given_up())
            return;
        fd_ = open(kTraceLockPath, O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ < 0)
            return;
        // Up to about 5 s: longer than a test holds it, short enough
        // not to matter when it cannot be had at all.
        for (int tries = 0; tries < 100; ++tries) {
            if (flock(fd_, LOCK_SH | LOCK_NB) == 0) {
                held_ = true;
                return;
            }
            if (errno != EWOULDBLOCK && errno != EINTR)
                break;
            timespec pause{0, 50'000'000};
            nanosleep(&pause, nullptr);
        }
        given_up() = true;
        close(fd_);
        fd_ = -1;
    }
    ~TraceFileLock() {
        if (fd_ >= 0)
            close(fd_); // releases the lock
    }
    TraceFileLock(const TraceFileLock &) = delete;
    TraceFileLock &operator=(const TraceFileLock &) = delete;

    bool held() const { return held_; }

    // Whether libortolan traces now: the file exists as a regular file.
    static bool tracing() {
        struct stat st;
        return lstat(kTracePath, &st) == 0 && S_ISREG(st.st_mode);
    }

  private:
    static bool &given_up() {
        static bool g = false;
        return g;
    }
    int fd_ = -1;
    bool held_ = false;
};

} // namespace zqb

// User SCSI pass-through: opening a path with the original platform's
// flags, and one call that sends a command block to whatever the
// descriptor is: a Linux SCSI device, or a device profile.
#include "uscsi.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "base/raii.h"
#include "scsi_profile.h"
#include "uscsi_sg.h"

namespace {

constexpr size_t kMagicLen = sizeof(SCSI_PROFILE_MAGIC) - 1;
// Profiles up to this size are read onto the stack; larger ones into a
// heap block.
constexpr size_t kStackText = 8192;

void sleep_us(unsigned long us) {
    struct timespec left;
    left.tv_sec = static_cast<time_t>(us / 1000000);
    left.tv_nsec = static_cast<long>(us % 1000000) * 1000;
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// Reads up to want bytes from offset 0; -1 with errno on failure.
ssize_t read_all(int fd, char *buf, size_t want) {
    size_t got = 0;
    while (got < want) {
        ssize_t n = pread(fd, buf + got, want - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

// A regular file: a device profile when it begins with the magic line.
//
// Nothing is kept between commands: the file is read and parsed for each.
// Which command on a descriptor is the first (the sizing command of a
// read) is told by the descriptor's own file offset, used as a counter:
// every command moves it on by one.  The offset belongs to the open file
// description, so every open starts again at 0 and separate opens, in this
// thread or others, do not disturb each other.
int profile_command(int fd, const struct stat &st, struct uscsi_cmd *cmd) {
    size_t size = st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
    char stack_text[kStackText];
    zq::MallocPtr<char> heap_text;
    char *text = stack_text;
    size_t want = size;
    bool too_large = size > SCSI_PROFILE_MAX_SIZE;
    if (too_large) {
        want = kMagicLen + 1; // enough to tell a profile from another file
    } else if (size > sizeof stack_text) {
        heap_text.reset(static_cast<char *>(malloc(size)));
        if (!heap_text) {
            errno = ENOMEM;
            return -1;
        }
        text = heap_text.get();
    }
    ssize_t got = read_all(fd, text, want);
    if (got < 0)
        return -1;
    size_t n = static_cast<size_t>(got);
    if (!scsi_profile_is_profile_buffer(text, n)) {
        errno = ENOTTY;
        return -1;
    }
    off_t after = lseek(fd, 1, SEEK_CUR);
    if (after < 0)
        return -1;
    if (too_large) {
        errno = EINVAL;
        return -1;
    }

    struct scsi_profile_reply reply;
    int err = scsi_profile_answer(text, n, after == 1,
                                  reinterpret_cast<const unsigned char *>(cmd->uscsi_cdb),
                                  cmd->uscsi_cdb ? cmd->uscsi_cdblen : 0,
                                  reinterpret_cast<unsigned char *>(cmd->uscsi_bufaddr),
                                  cmd->uscsi_bufaddr ? cmd->uscsi_buflen : 0, &reply);
    if (reply.latency_us)
        sleep_us(reply.latency_us);
    cmd->uscsi_status = reply.status;
    cmd->uscsi_resid = cmd->uscsi_buflen - reply.transferred;
    if (err) {
        errno = err;
        return -1;
    }
    return 0;
}

} // namespace

extern "C" {

int uscsi_open(const char *path, int flags) {
    if (flags & ~USCSI_O_NDELAY) {
        errno = EINVAL;
        return -1;
    }
    int oflags = O_RDONLY | O_CLOEXEC;
    if (flags & USCSI_O_NDELAY)
        oflags |= O_NONBLOCK;
    return open(path, oflags);
}

int uscsi_ioctl(int fd, int request, struct uscsi_cmd *cmd) {
    if (request != USCSICMD || !cmd) {
        errno = EINVAL;
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0)
        return -1;
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
        return uscsi_sg_command(fd, cmd, nullptr);
    if (S_ISREG(st.st_mode))
        return profile_command(fd, st, cmd);
    errno = ENOTTY;
    return -1;
}

int uscsi_close(int fd) {
    return close(fd);
}

} // extern "C"

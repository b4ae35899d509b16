// Whole reads and writes on a descriptor: the loop that resumes after an
// interruption or a short transfer, written once.  No C++ runtime.
#ifndef ZQ_BASE_IO_H
#define ZQ_BASE_IO_H

#include <errno.h>
#include <stddef.h>
#include <sys/types.h>
#include <unistd.h>

namespace zq {

// Reads until want bytes are in buf or the end of the file; the bytes
// read, or -1 with errno when a read fails.  From the file offset, or from
// offset when it is not negative (pread: the descriptor's offset stays).
inline ssize_t read_full(int fd, void *buf, size_t want, off_t offset = -1) {
    char *p = static_cast<char *>(buf);
    size_t got = 0;
    while (got < want) {
        ssize_t n = offset < 0 ? read(fd, p + got, want - got)
                               : pread(fd, p + got, want - got, offset + static_cast<off_t>(got));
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

// Reads from the file offset to the end, a page at a time, handing each
// piece to append(const char *, size_t); false, with errno, when a read
// fails.  For files whose size says nothing, as sysfs attributes and pipes.
template <class Append> bool read_to_end(int fd, Append append) {
    char chunk[4096];
    for (;;) {
        ssize_t n = read_full(fd, chunk, sizeof chunk);
        if (n < 0)
            return false;
        append(chunk, static_cast<size_t>(n));
        if (static_cast<size_t>(n) < sizeof chunk)
            return true;
    }
}

// Writes all len bytes; 0, or -1 with errno when a write fails (what was
// written before stays written).
inline int write_full(int fd, const void *buf, size_t len) {
    const char *p = static_cast<const char *>(buf);
    while (len > 0) {
        ssize_t n = write(fd, p, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0) {
            errno = EIO;
            return -1;
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
    return 0;
}

} // namespace zq

#endif // ZQ_BASE_IO_H

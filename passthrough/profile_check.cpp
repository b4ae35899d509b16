// A device profile as a whole: telling one from other text, reading one
// from a file, checking it, and what it says of every command.  Runs
// inside plug-ins: no C++ runtime, no heap except to hold a large file.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/errno_text.h"
#include "base/file_kind.h"
#include "base/io.h"
#include "base/raii.h"
#include "passthrough/profile_internal.h"
#include "passthrough/scsi_profile.h"

namespace zq::profile {

// Why text that does not begin with the magic line may still have been
// meant as a profile, or null.
const char *magic_hint(const char *data, size_t len) {
    static const char kBom[] = "\xEF\xBB\xBF";
    if (len >= 3 && memcmp(data, kBom, 3) == 0)
        return "it begins with a UTF-8 byte-order mark";
    if (len > kMagicLen && memcmp(data, SCSI_PROFILE_MAGIC, kMagicLen) == 0 &&
        data[kMagicLen] == '\r')
        return "its lines end in CR LF";
    return nullptr;
}

int read_text(int fd, off_t size, Text *t) {
    if (size > static_cast<off_t>(SCSI_PROFILE_MAX_SIZE))
        return EFBIG;
    size_t want = size > 0 ? static_cast<size_t>(size) : 0;
    char *buf = t->stack;
    if (want > sizeof t->stack) {
        t->heap.reset(static_cast<char *>(malloc(want)));
        if (!t->heap)
            return ENOMEM;
        buf = t->heap.get();
    }
    ssize_t got = zq::read_full(fd, buf, want, 0);
    if (got < 0)
        return errno ? errno : EIO;
    t->data = buf;
    t->len = static_cast<size_t>(got);
    return 0;
}

} // namespace zq::profile

using namespace zq::profile;

extern "C" {

int scsi_profile_is_profile_buffer(const char *data, size_t len) {
    return data && len >= kMagicLen && memcmp(data, SCSI_PROFILE_MAGIC, kMagicLen) == 0 &&
           (len == kMagicLen || data[kMagicLen] == '\n');
}

// O_NONBLOCK: a named pipe at the path must not stall the caller; on a
// regular file it changes nothing.
int scsi_profile_is_profile(const char *path) {
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char head[kMagicLen + 1];
    ssize_t n = pread(fd, head, sizeof head, 0);
    close(fd);
    return n > 0 && scsi_profile_is_profile_buffer(head, static_cast<size_t>(n));
}

int scsi_profile_check_buffer(const char *name, const char *data, size_t len, char *msg,
                              size_t size) {
    Scan s;
    scan_init(&s, Q_NONE, 0);
    if (scan_profile(data, len, &s)) {
        if (msg && size)
            msg[0] = '\0';
        return 0;
    }
    if (msg && size)
        snprintf(msg, size, "%s:%u: %s", name ? name : "", s.err_line, s.err);
    return -1;
}

int scsi_profile_check(const char *path, char *msg, size_t size) {
    Text text;
    char what[64] = "";
    int err = 0;
    {
        // O_NONBLOCK: a named pipe at the path must not stall the caller.
        zq::UniqueFd<> fd(open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
        struct stat st;
        if (!fd.valid() || fstat(fd.get(), &st) != 0)
            err = errno;
        else if (!S_ISREG(st.st_mode))
            snprintf(what, sizeof what, "is %s, not a device profile", zq::file_kind(st.st_mode));
        else
            err = read_text(fd.get(), st.st_size, &text);
    }
    if (what[0] || err) {
        if (msg && size) {
            if (what[0])
                snprintf(msg, size, "%s: %s", path, what);
            else if (err == EFBIG)
                snprintf(msg, size, "%s: %s", path, SCSI_PROFILE_TOO_LARGE);
            else
                snprintf(msg, size, "%s: cannot read: %s", path, zq::errno_text(err).c_str());
        }
        return -1;
    }
    return scsi_profile_check_buffer(path, text.data, text.len, msg, size);
}

int scsi_profile_info(const char *data, size_t len, struct scsi_profile_summary *info) {
    memset(info, 0, sizeof *info);
    Scan s;
    scan_init(&s, Q_NONE, 0);
    if (!scan_profile(data, len, &s))
        return -1;
    info->latency_us = s.latency_us;
    info->fail_records = s.fail_records;
    info->short_records = s.short_records;
    return 0;
}

} // extern "C"

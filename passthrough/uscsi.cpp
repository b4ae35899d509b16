// Opening and closing a path for the user SCSI pass-through, with the
// original platform's flags.
#include "passthrough/uscsi.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "passthrough/transport_internal.h"

extern "C" {

int uscsi_open(const char *path, int flags) {
    struct uscsi_result *res = uscsi_result_slot();
    memset(res, 0, sizeof *res);
    int fd = -1;
    if (flags & ~USCSI_O_NDELAY) {
        errno = EINVAL;
    } else {
        // O_NOCTTY: a terminal given as a path must not become the
        // caller's controlling terminal.
        int oflags = O_RDONLY | O_CLOEXEC | O_NOCTTY;
        if (flags & USCSI_O_NDELAY)
            oflags |= O_NONBLOCK;
        fd = open(path, oflags);
    }
    if (fd < 0) {
        res->outcome = USCSI_OPEN_FAILED;
        res->os_error = errno;
    }
    return fd;
}

int uscsi_close(int fd) {
    return close(fd);
}

} // extern "C"

// The front of uscsi_ioctl: which back end answers a descriptor, the
// result of each command kept for its thread, and the errno the contract
// reports, taken from that result in one place.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include "base/file_kind.h"
#include "passthrough/transport_internal.h"
#include "passthrough/uscsi.h"

namespace {

// What a descriptor is decides who answers it.
struct Route {
    mode_t kind;
    const struct uscsi_backend *backend;
};
const Route kRoutes[] = {
    {S_IFCHR, &uscsi_sg_backend},
    {S_IFBLK, &uscsi_sg_backend},
    {S_IFREG, &uscsi_profile_backend},
};

const struct uscsi_backend *g_override = nullptr;

// Initial-exec: the slot is reached without a call into the dynamic
// loader, so a plug-in that carries the pass-through still imports only C
// library names.
__thread struct uscsi_result t_last __attribute__((tls_model("initial-exec")));

unsigned default_timeout() {
    const char *v = getenv(USCSI_TIMEOUT_ENV);
    if (!v || !*v)
        return USCSI_DEFAULT_TIMEOUT;
    unsigned long n = 0;
    for (; *v; ++v) {
        if (*v < '0' || *v > '9')
            return USCSI_DEFAULT_TIMEOUT;
        n = n * 10 + static_cast<unsigned long>(*v - '0');
        if (n > USCSI_MAX_TIMEOUT)
            return USCSI_DEFAULT_TIMEOUT;
    }
    return n ? static_cast<unsigned>(n) : USCSI_DEFAULT_TIMEOUT;
}

} // namespace

extern "C" {

const struct uscsi_backend *uscsi_backend_override(const struct uscsi_backend *b) {
    return __atomic_exchange_n(&g_override, b, __ATOMIC_SEQ_CST);
}

struct uscsi_result *uscsi_result_slot(void) {
    return &t_last;
}

const struct uscsi_result *uscsi_last_result(void) {
    return &t_last;
}

int uscsi_result_errno(const struct uscsi_result *r) {
    switch (r->outcome) {
    case USCSI_OK:
        return 0;
    case USCSI_OPEN_FAILED:
    case USCSI_OS_ERROR:
        return r->os_error ? r->os_error : EIO;
    case USCSI_BAD_REQUEST:
    case USCSI_PROFILE_ERROR:
        return EINVAL;
    case USCSI_NOT_SERVED:
        return ENOTTY;
    case USCSI_TIMED_OUT:
        return ETIMEDOUT;
    default: // USCSI_TRANSPORT, USCSI_STATUS
        return EIO;
    }
}

int uscsi_ioctl(int fd, int request, struct uscsi_cmd *cmd) {
    // A command's time runs from here: finding its back end is part of
    // sending it, as the kernel's dispatch is for a device.
    struct timespec sent;
    clock_gettime(CLOCK_MONOTONIC, &sent);
    struct uscsi_result *res = &t_last;
    memset(res, 0, sizeof *res);
    if (request != USCSICMD || !cmd) {
        res->outcome = USCSI_BAD_REQUEST;
    } else {
        if (cmd->uscsi_cdb && cmd->uscsi_cdblen)
            res->opcode = static_cast<unsigned char>(cmd->uscsi_cdb[0]);
        res->timeout_s =
            cmd->uscsi_timeout > 0 ? static_cast<unsigned>(cmd->uscsi_timeout) : default_timeout();
        const struct uscsi_backend *b = __atomic_load_n(&g_override, __ATOMIC_SEQ_CST);
        struct stat st;
        memset(&st, 0, sizeof st);
        if (!b) {
            if (fstat(fd, &st) != 0) {
                res->outcome = USCSI_OS_ERROR;
                res->os_error = errno;
            } else {
                for (const Route &r : kRoutes)
                    if ((st.st_mode & S_IFMT) == r.kind)
                        b = r.backend;
                if (!b) {
                    res->outcome = USCSI_NOT_SERVED;
                    snprintf(res->message, sizeof res->message, "is %s, not a device",
                             zq::file_kind(st.st_mode));
                }
            }
        }
        if (b)
            b->execute(fd, &st, &sent, cmd, res);
    }
    int err = uscsi_result_errno(res);
    if (err) {
        errno = err;
        return -1;
    }
    return 0;
}

} // extern "C"

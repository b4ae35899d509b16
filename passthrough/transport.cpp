// The front of uscsi_ioctl: which back end answers a descriptor, the
// result of each command kept for its thread, and the errno the contract
// reports, taken from that result in one place.
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include "base/file_kind.h"
#include "base/scsi.h"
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

// This copy's observer, set by the program it is linked into.
uscsi_command_observer_fn *g_observer = nullptr;

// The loading program's exported observer variable, looked up once when
// the program asks for it (USCSI_TRACE_ENV set): a copy inside a plug-in is
// bound inside it and never sees the program's uscsi_set_command_observer.
// dlsym is the C library's (glibc 2.34 on); it may allocate, so a run that
// traces nothing never calls it.
uscsi_command_observer_fn *const *host_observer_slot() {
    static uscsi_command_observer_fn *const *slot = nullptr;
    static bool looked = false;
    if (__atomic_load_n(&looked, __ATOMIC_ACQUIRE))
        return __atomic_load_n(&slot, __ATOMIC_ACQUIRE);
    const char *want = getenv(USCSI_TRACE_ENV);
    if (!want || strcmp(want, "1") != 0)
        return nullptr;
    auto *found =
        static_cast<uscsi_command_observer_fn *const *>(dlsym(RTLD_DEFAULT, USCSI_OBSERVER_SYMBOL));
    __atomic_store_n(&slot, found, __ATOMIC_RELEASE);
    __atomic_store_n(&looked, true, __ATOMIC_RELEASE);
    return found;
}

uscsi_command_observer_fn *current_observer() {
    if (auto *o = __atomic_load_n(&g_observer, __ATOMIC_ACQUIRE))
        return o;
    auto *const *slot = host_observer_slot();
    return slot ? __atomic_load_n(slot, __ATOMIC_ACQUIRE) : nullptr;
}

// What the observer is shown: the block's own request-sense bytes when the
// caller gave a buffer, else fixed-format sense made from the result.
void observe(int fd, const struct uscsi_cmd *cmd, const struct uscsi_result *res,
             const struct timespec *sent, uscsi_command_observer_fn *observer) {
    struct timespec done;
    clock_gettime(CLOCK_MONOTONIC, &done);
    long long ns = (done.tv_sec - sent->tv_sec) * 1000000000LL + (done.tv_nsec - sent->tv_nsec);
    unsigned char made[zq::scsi::kFixedSenseLen];
    const unsigned char *sense = nullptr;
    size_t sense_len = 0;
    if (cmd && cmd->uscsi_rqbuf && cmd->uscsi_rqlen > cmd->uscsi_rqresid && res->has_sense) {
        sense = reinterpret_cast<const unsigned char *>(cmd->uscsi_rqbuf);
        sense_len = static_cast<size_t>(cmd->uscsi_rqlen - cmd->uscsi_rqresid);
    } else if (res->has_sense) {
        zq::scsi::fixed_sense(made, res->sense_key, res->asc, res->ascq);
        sense = made;
        sense_len = sizeof made;
    }
    const unsigned char *cdb =
        cmd && cmd->uscsi_cdb ? reinterpret_cast<const unsigned char *>(cmd->uscsi_cdb) : nullptr;
    observer(fd, cdb, cdb ? cmd->uscsi_cdblen : 0, res, sense, sense_len,
             ns > 0 ? static_cast<unsigned long long>(ns) : 0);
}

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

void uscsi_set_command_observer(uscsi_command_observer_fn *observer) {
    __atomic_store_n(&g_observer, observer, __ATOMIC_RELEASE);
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
    if (uscsi_command_observer_fn *observer = current_observer())
        observe(fd, cmd, res, &sent, observer);
    int err = uscsi_result_errno(res);
    if (err) {
        errno = err;
        return -1;
    }
    return 0;
}

} // extern "C"

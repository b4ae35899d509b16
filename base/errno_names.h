// Symbolic names of the error numbers a device command can end with: the
// one table both ways, for the profile parser (name to number) and for
// capture (number to name).  No C++ runtime.
#ifndef ZQ_BASE_ERRNO_NAMES_H
#define ZQ_BASE_ERRNO_NAMES_H

#include <errno.h>
#include <stddef.h>
#include <string.h>

namespace zq {

struct ErrnoName {
    const char *name;
    int value;
};

// Where two names share a number (ENOTSUP and EOPNOTSUPP on Linux), the
// first one listed is the name a number is written as.
inline constexpr ErrnoName kErrnoNames[] = {
    {"EPERM", EPERM},
    {"ENOENT", ENOENT},
    {"EINTR", EINTR},
    {"EIO", EIO},
    {"ENXIO", ENXIO},
    {"EBADF", EBADF},
    {"EAGAIN", EAGAIN},
    {"ENOMEM", ENOMEM},
    {"EACCES", EACCES},
    {"EFAULT", EFAULT},
    {"EBUSY", EBUSY},
    {"ENODEV", ENODEV},
    {"EINVAL", EINVAL},
    {"ENOTTY", ENOTTY},
    {"ENOSPC", ENOSPC},
    {"EROFS", EROFS},
    {"EPIPE", EPIPE},
    {"ENOSYS", ENOSYS},
    {"EOPNOTSUPP", EOPNOTSUPP},
    {"ENOTSUP", ENOTSUP},
    {"ETIMEDOUT", ETIMEDOUT},
    {"ECONNRESET", ECONNRESET},
    {"EHOSTDOWN", EHOSTDOWN},
    {"ENOLINK", ENOLINK},
    {"EREMOTEIO", EREMOTEIO},
    {"ENOMEDIUM", ENOMEDIUM},
    {"EMEDIUMTYPE", EMEDIUMTYPE},
    {"ECANCELED", ECANCELED},
    {"ESTALE", ESTALE},
    {"EOVERFLOW", EOVERFLOW},
};

// The name of err, or null when the table has none.
inline const char *errno_name(int err) {
    for (const ErrnoName &e : kErrnoNames)
        if (e.value == err)
            return e.name;
    return nullptr;
}

// The number named by the len bytes at name, or 0 when none is.
inline int errno_value(const char *name, size_t len) {
    for (const ErrnoName &e : kErrnoNames)
        if (strlen(e.name) == len && memcmp(e.name, name, len) == 0)
            return e.value;
    return 0;
}

} // namespace zq

#endif // ZQ_BASE_ERRNO_NAMES_H

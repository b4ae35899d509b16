// What kind of file a mode says, for messages such as "is a named pipe,
// not a device".  No C++ runtime.
#ifndef ZQ_BASE_FILE_KIND_H
#define ZQ_BASE_FILE_KIND_H

#include <sys/stat.h>

namespace zq {

inline const char *file_kind(mode_t mode) {
    if (S_ISDIR(mode))
        return "a directory";
    if (S_ISFIFO(mode))
        return "a named pipe";
    if (S_ISSOCK(mode))
        return "a socket";
    if (S_ISCHR(mode))
        return "a character device";
    if (S_ISBLK(mode))
        return "a block device";
    if (S_ISREG(mode))
        return "a regular file";
    return "not a regular file";
}

} // namespace zq

#endif // ZQ_BASE_FILE_KIND_H

// A folder's entries, "." and ".." left out, with the one rule that tells
// a folder read to its end from one whose read failed part-way: readdir
// returns null for both, and only errno, cleared before each call, says
// which.  No C++ runtime.
#ifndef ZQ_BASE_DIR_H
#define ZQ_BASE_DIR_H

#include <dirent.h>
#include <errno.h>
#include <string.h>

namespace zq {

// Calls each(const dirent &) for every entry of the folder at path, in the
// order the file system gives them; each returns false to stop early.
// 0 when the folder was read to its end (or each stopped), else the errno
// value of the opendir or readdir that failed: entries already handed to
// each were then only part of the folder.
template <class Each> int for_each_entry(const char *path, Each each) {
    DIR *d = opendir(path);
    if (d == nullptr)
        return errno;
    int err = 0;
    for (;;) {
        errno = 0;
        const dirent *e = readdir(d);
        if (e == nullptr) {
            err = errno;
            break;
        }
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        if (!each(*e))
            break;
    }
    closedir(d);
    return err;
}

} // namespace zq

#endif

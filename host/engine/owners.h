// Owners for what the host takes from C interfaces besides malloc'd
// blocks and descriptors (those are zq::MallocPtr and zq::UniqueFd from
// base/raii.h): a plug-in's attribute list and an open directory.
#pragma once

#include <dirent.h>
#include <memory>

#include "zqscsi/zqscsi.h"

namespace ddl {

struct NvListFree {
    void operator()(char **list) const { nv_free(list); }
};
// A name-value list from the support library, released with nv_free.
using NvList = std::unique_ptr<char *, NvListFree>;

struct DirClose {
    void operator()(DIR *d) const { closedir(d); }
};
// A directory stream from opendir.
using DirStream = std::unique_ptr<DIR, DirClose>;

} // namespace ddl

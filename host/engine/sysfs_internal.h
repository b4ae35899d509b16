// What the readers of sysfs share: the kernel attribute's rule and the
// folders held open for the reads below them.
#pragma once

#include <string>
#include <sys/stat.h>

#include "base/raii.h"

namespace ddl {

// Why a file of this mode cannot be a kernel attribute, or empty.  The
// live sysfs gives a text attribute's size as one page, a binary one's as
// its own (the INQUIRY data's is far less); with attribute false only
// "regular file" is asked for.
std::string attribute_fault(const struct stat &st, bool attribute);

// A folder held open, so that the files in it are reached by a short walk
// from it: tens of thousands of devices, each several files, read on
// several threads, would otherwise walk the whole tree for each.
zq::UniqueFd<> open_dir(const std::string &dir);

} // namespace ddl

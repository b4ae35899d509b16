// The paths to examine: command-line arguments expanded, the machine's
// SCSI generic devices, and the natural order both are listed in.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

#include "records.h"

namespace ddl {

// Empty when path is a regular file or (when devices) a device node, or
// does not exist (opening it says why); else "is a named pipe, not
// WANTED".  Opening anything else, a named pipe above all, can wait for
// ever; every path the program is given passes here first.
std::string not_a_device(const std::string &path, const char *wanted = "a device",
                         bool devices = true);

// Command-line arguments to paths: a directory stands for the entries in
// it (hidden ones left out), in natural order.  A path that is neither a
// device nor a regular file comes with its error ("is a named pipe, not
// WANTED"), so that nothing waits on opening it.
std::vector<PathEntry> expand_paths(const std::vector<std::string> &args,
                                    const char *wanted = "a device");

// The SCSI generic devices of this machine, in natural order.
std::vector<std::string> system_devices();

// "sg2" before "sg10": runs of digits compare by value.
bool natural_less(const std::string &a, const std::string &b);

} // namespace ddl

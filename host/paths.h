// The paths to examine: command-line arguments expanded, the machine's
// SCSI generic devices, and the natural order both are listed in.
#pragma once

#include <string>
#include <vector>

#include "records.h"

namespace ddl {

// Command-line arguments to paths: a directory stands for the entries in
// it (hidden ones left out), in natural order.
std::vector<PathEntry> expand_paths(const std::vector<std::string> &args);

// The SCSI generic devices of this machine, in natural order.
std::vector<std::string> system_devices();

// "sg2" before "sg10": runs of digits compare by value.
bool natural_less(const std::string &a, const std::string &b);

} // namespace ddl

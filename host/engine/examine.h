// One path examined: its standard INQUIRY data offered to the plug-ins in
// turn until one claims it.
#pragma once

#include <string>
#include <vector>

#include "host/engine/path_report.h"

namespace ddl {

// Reads the standard INQUIRY data of one entry (the kernel's copy when the
// entry names one, else from the device) and offers it to the plug-ins in
// turn until one claims it.  The plug-ins are handed the node the entry's
// commands go to.  The report shows the entry's names: the entry must
// outlive it.
PathReport examine_path(const PathEntry &entry, const std::vector<Plugin> &plugins);
PathReport examine_path(PathEntry &&entry, const std::vector<Plugin> &plugins) = delete;

// As above, with the kernel's copy of the INQUIRY data named apart
// (kernel_copy; empty for none): a scan of the listed devices reads it once
// and does not hold its name with the entry.
PathReport examine_path(const PathEntry &entry, const std::string &kernel_copy,
                        const std::vector<Plugin> &plugins);

} // namespace ddl

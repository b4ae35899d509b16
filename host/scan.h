// The scan: each path's INQUIRY data offered to the plug-ins in turn, and
// the pool of workers that examines many paths at once.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "records.h"

namespace ddl {

// Reads the standard INQUIRY data of one entry (the kernel's copy when the
// entry names one, else from the device) and offers it to the plug-ins in
// turn until one claims it.  The plug-ins are handed the node the entry's
// commands go to.
PathReport examine_path(const PathEntry &entry, const std::vector<Plugin> &plugins);
PathReport examine_path(const std::string &path, const std::vector<Plugin> &plugins);

// Examines every entry with `jobs` workers; reports in entry order.
// progress, when given, is called from the calling thread at the start and
// then every 200 ms with (done, total) while the workers run.
// finish, when given, runs in the worker on each report it made.
using ProgressFn = void (*)(std::size_t done, std::size_t total);
using FinishFn = void (*)(PathReport &report);
std::vector<PathReport> scan(const std::vector<PathEntry> &entries,
                             const std::vector<Plugin> &plugins, unsigned jobs,
                             ProgressFn progress = nullptr, FinishFn finish = nullptr);

unsigned default_jobs(std::size_t paths);

} // namespace ddl

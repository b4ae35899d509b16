// The scan: each path's INQUIRY data offered to the plug-ins in turn, and
// the pool of workers that examines many paths at once.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "records.h"

namespace ddl {

// Reads the standard INQUIRY data of one path and offers it to the
// plug-ins in turn until one claims it.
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

// Descriptors a worker may hold at once: the path (the host's open, then
// a plug-in's, one at a time), ZQ_DEBUG_FILE's file while a message goes
// out, a profile read again to say why it failed, and one to spare.
inline constexpr long kFdsPerWorker = 4;
// Kept for the process itself: libortolan's trace file, the output, the
// loader and the C library's own.
inline constexpr long kFdsReserved = 8;

// How many of `jobs` workers the descriptors allow: those below fd_limit
// not yet open, less kFdsReserved, kFdsPerWorker each; at least one.
// fd_limit < 0: no limit.
unsigned workers_within(unsigned jobs, long fd_limit, long fds_open);

} // namespace ddl

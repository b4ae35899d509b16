// The scan: each path's INQUIRY data offered to the plug-ins in turn, and
// the pool of workers that examines many paths at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/engine/examine.h"
#include "host/engine/path_report.h"
#include "host/engine/sysfs.h"

namespace ddl {

// Examines every entry with `jobs` workers; reports in entry order.
// progress, when given, is called from the calling thread at the start and
// then every 200 ms with (done, total) while the workers run.
// prepare, when given, runs in the worker on each report it made, before
// the sink has it (the output's text made there, on many threads at once).
using ProgressFn = void (*)(std::size_t done, std::size_t total);
using PrepareFn = void (*)(PathReport &report);
std::vector<PathReport> scan(const std::vector<PathEntry> &entries,
                             const std::vector<Plugin> &plugins, unsigned jobs,
                             ProgressFn progress = nullptr, PrepareFn prepare = nullptr);

// The SCSI host a path leads to: "H" of the kernel's H:C:T:L, or none
// when the path is no SCSI device the kernel lists (a device profile).
std::optional<std::uint64_t> scsi_host_of(const PathEntry &entry);

// How scan_ordered may use its workers; host_of names the SCSI host of
// an entry (none: it has none) for host_cap.
struct ScanLimits {
    unsigned jobs = 1;
    std::size_t window = 0; // 0: four times jobs
    unsigned host_cap = 0;
    std::optional<std::uint64_t> (*host_of)(const PathEntry &) = scsi_host_of;
};

// As scan, but each report goes to sink, in entry order, as soon as it and
// every one before it are done, and is dropped after: memory grows with
// the number of workers, not of paths.  No worker takes an entry `window`
// or more past the oldest one the sink has not had.  sink runs on the
// calling thread (Scheduler says when not).  While another host's paths
// wait, no more than host_cap workers at a time examine the paths of one
// SCSI host (0: no cap), so that a host whose every command waits cannot
// hold all of them; when only that host's paths are left, a worker takes
// one rather than idle (devices are listed host by host, so most of a
// scan is so).
using SinkFn = std::function<void(PathReport &report)>;
void scan_ordered(const std::vector<PathEntry> &entries, const std::vector<Plugin> &plugins,
                  ScanLimits limits, const SinkFn &sink, ProgressFn progress = nullptr,
                  PrepareFn prepare = nullptr);

// As scan_ordered over device_entries(the devices listed, kernel_inquiry),
// but each device's folder is read by the worker that examines it, while
// the others examine the devices before it: the first devices are
// examined while the rest of the tree is still to be read.  Device i's
// entry is made into entries[i] (entries holds one for each device, and
// outlives the reports, which show its names).  host_cap applies to the
// "H" of each device's H:C:T:L (limits.host_of is not used).
void scan_devices(const DeviceList &devices, std::vector<PathEntry> &entries,
                  const std::vector<Plugin> &plugins, ScanLimits limits, bool kernel_inquiry,
                  const SinkFn &sink, ProgressFn progress = nullptr, PrepareFn prepare = nullptr);

// How many paths to examine at a time when the user does not say: every
// path at once, at most 16 for each processor this process may use (cpus)
// and 1024.  The open-file limit lowers any number of workers in scan.
unsigned default_jobs(std::size_t paths, unsigned cpus);
unsigned default_jobs(std::size_t paths);

// At most this many workers on the paths of one SCSI host while another
// host's paths wait: three quarters of them, so that a host in error
// recovery leaves the rest to the others.
unsigned default_host_cap(unsigned jobs);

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

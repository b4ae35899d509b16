#include "host/engine/scan.h"
#include "host/engine/examine.h"

#include <algorithm>
#include <climits>
#include <dirent.h>
#include <fcntl.h>
#include <limits>
#include <sys/resource.h>

#include "base/io.h"
#include "base/raii.h"
#include "host/engine/diag.h"
#include "host/engine/messages.h"
#include "host/engine/owners.h"
#include "host/engine/parallel.h"
#include "host/engine/paths.h"
#include "host/engine/scheduler.h"

namespace ddl {

unsigned workers_within(unsigned jobs, long fd_limit, long fds_open) {
    if (fd_limit < 0)
        return jobs;
    long spare = fd_limit - fds_open - kFdsReserved;
    long fit = spare > 0 ? spare / kFdsPerWorker : 0;
    return static_cast<unsigned>(std::clamp<long>(fit, 1, std::max(jobs, 1u)));
}

namespace {

// Descriptors open in this process now: /proc's list, else a probe of
// each number below the limit.
long open_descriptors(long limit) {
    if (DirStream d{opendir("/proc/self/fd")}) {
        long n = 0;
        while (const dirent *e = readdir(d.get()))
            if (e->d_name[0] != '.')
                ++n;
        return n - 1; // the listing's own
    }
    long n = 0;
    for (long fd = 0; fd < std::min(limit, 65536L); ++fd)
        if (fcntl(static_cast<int>(fd), F_GETFD) != -1)
            ++n;
    return n;
}

// The kernel grows a process's table of descriptors as it fills; in a
// process of many threads each growth waits until every thread has passed
// a quiescent point, and meanwhile every open that needs the room waits
// too: hundreds of workers opening their first paths stalled together for
// tens of milliseconds.  Grown here, while one thread runs, to the room the
// workers may take (a descriptor duplicated that high, then closed: the
// table keeps its size), it grows at once and no more.
void make_room_for_descriptors(unsigned jobs) {
    long want = kFdsReserved + kFdsPerWorker * static_cast<long>(jobs);
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
        want = std::min<long>(want, static_cast<long>(rl.rlim_cur) - 1);
    if (want < 64) // the table a process starts with
        return;
    const zq::UniqueFd<> probe(open("/", O_PATH | O_CLOEXEC));
    if (!probe.valid())
        return;
    // Closed again as it goes out of scope.
    const zq::UniqueFd<> high(
        fcntl(probe.get(), F_DUPFD_CLOEXEC, static_cast<int>(std::min<long>(want, INT_MAX))));
}

unsigned workers_for_descriptors(unsigned jobs) {
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY ||
        rl.rlim_cur > static_cast<rlim_t>(std::numeric_limits<long>::max()))
        return jobs;
    long limit = static_cast<long>(rl.rlim_cur);
    return workers_within(jobs, limit, open_descriptors(limit));
}

} // namespace

unsigned default_jobs(std::size_t paths, unsigned cpus) {
    // A worker mostly waits on its device: a processor keeps many busy.
    // The open-file limit is applied to any number of workers (below).
    std::size_t j = std::min<std::size_t>({paths, std::size_t{16} * std::max(1u, cpus), 1024});
    return static_cast<unsigned>(std::max<std::size_t>(j, 1));
}

unsigned default_jobs(std::size_t paths) {
    return default_jobs(paths, usable_cpus());
}

unsigned default_host_cap(unsigned jobs) {
    return jobs < 2 ? 0 : jobs - jobs / 4;
}

std::optional<std::uint64_t> scsi_host_of(const PathEntry &entry) {
    const std::optional<Hctl> &hctl = entry.device().hctl;
    return hctl ? std::optional<std::uint64_t>(hctl->host) : std::nullopt;
}

namespace {

// The scheduler of a scan of total entries: at most one worker an entry,
// and no more than the descriptors allow.  host_of names an entry's SCSI
// host, when the cap leaves workers to keep.
Scheduler scheduler_for(std::size_t total, const ScanLimits &limits, const HostOf &host_of) {
    Scheduler::Limits l;
    l.jobs = workers_for_descriptors(static_cast<unsigned>(
        std::clamp<std::size_t>(limits.jobs, 1, std::max<std::size_t>(total, 1))));
    make_room_for_descriptors(l.jobs);
    l.window = limits.window;
    l.host_cap = limits.host_cap;
    std::vector<int> hosts;
    if (l.host_cap > 0 && l.host_cap < l.jobs && host_of)
        hosts = number_hosts(total, host_of);
    return Scheduler(total, l, std::move(hosts));
}

PathReport examined(const PathEntry &entry, const std::string &kernel_copy,
                    const std::vector<Plugin> &plugins, PrepareFn prepare) {
    PathReport r = examine_path(entry, kernel_copy, plugins);
    if (prepare)
        prepare(r);
    return r;
}

} // namespace

void scan_ordered(const std::vector<PathEntry> &entries, const std::vector<Plugin> &plugins,
                  ScanLimits limits, const SinkFn &sink, ProgressFn progress, PrepareFn prepare) {
    HostOf host_of;
    if (limits.host_of)
        host_of = [&](std::size_t i) { return limits.host_of(entries[i]); };
    Scheduler scheduler = scheduler_for(entries.size(), limits, host_of);
    scheduler.run(
        [&](std::size_t i) {
            return examined(entries[i], entries[i].inquiry_file(), plugins, prepare);
        },
        sink, progress);
}

void scan_devices(const DeviceList &devices, std::vector<PathEntry> &entries,
                  const std::vector<Plugin> &plugins, ScanLimits limits, bool kernel_inquiry,
                  const SinkFn &sink, ProgressFn progress, PrepareFn prepare) {
    Scheduler scheduler = scheduler_for(
        devices.size(), limits, [&](std::size_t i) { return std::optional(devices.host(i)); });
    scheduler.run(
        [&](std::size_t i) {
            // The kernel's copy is read here and its name let go: tens of
            // thousands of entries are held until the output is written.
            ScsiDevice d = devices.read(i);
            std::string kernel_copy = kernel_inquiry ? std::move(d.inquiry_file) : std::string();
            entries[i] = device_entry(std::move(d), false);
            return examined(entries[i], kernel_copy, plugins, prepare);
        },
        sink, progress);
}

std::vector<PathReport> scan(const std::vector<PathEntry> &entries,
                             const std::vector<Plugin> &plugins, unsigned jobs, ProgressFn progress,
                             PrepareFn prepare) {
    std::vector<PathReport> reports;
    reports.reserve(entries.size());
    ScanLimits limits;
    limits.jobs = jobs;
    limits.window = entries.size(); // nothing waits: every report is kept anyway
    scan_ordered(
        entries, plugins, limits, [&](PathReport &r) { reports.push_back(std::move(r)); }, progress,
        prepare);
    return reports;
}

} // namespace ddl

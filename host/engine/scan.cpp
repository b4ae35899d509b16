#include "host/engine/scan.h"
#include "host/engine/examine.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <limits>
#include <mutex>
#include <new>
#include <sys/resource.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <unordered_map>

#include "base/io.h"
#include "host/engine/diag.h"
#include "host/engine/messages.h"
#include "host/engine/owners.h"
#include "host/engine/parallel.h"
#include "host/engine/plugin_guard.h"
#include "host/engine/reads.h"
#include "host/engine/sysfs.h"
#include "host/engine/wwid.h"
#include "zqscsi/host_hooks.h"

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

void scan_ordered(const std::vector<PathEntry> &entries, const std::vector<Plugin> &plugins,
                  ScanLimits limits, const SinkFn &sink, ProgressFn progress, FinishFn finish) {
    const std::size_t total = entries.size();
    unsigned jobs = static_cast<unsigned>(
        std::clamp<std::size_t>(limits.jobs, 1, std::max<std::size_t>(total, 1)));
    jobs = workers_for_descriptors(jobs);
    const std::size_t window =
        std::max<std::size_t>(limits.window ? limits.window : std::size_t{4} * jobs, jobs);

    // Hosts numbered in order of first appearance; -1 for none.  With one
    // host (or none) there is nothing to keep workers for.
    std::vector<int> host(total, -1);
    std::vector<unsigned> busy; // workers on each host
    if (limits.host_cap > 0 && limits.host_cap < jobs && limits.host_of) {
        std::unordered_map<std::uint64_t, int> number;
        for (std::size_t i = 0; i < total; ++i)
            if (std::optional<std::uint64_t> h = limits.host_of(entries[i]))
                host[i] = number.emplace(*h, static_cast<int>(number.size())).first->second;
        busy.assign(number.size(), 0);
        if (number.size() < 2)
            std::fill(host.begin(), host.end(), -1);
    }
    const unsigned cap = limits.host_cap;
    // Groups for the caps: each host, then the entries of none (never capped).
    const std::size_t none = busy.size();
    auto group = [&](std::size_t i) {
        return host[i] >= 0 ? static_cast<std::size_t>(host[i]) : none;
    };
    auto open = [&](std::size_t g) { return g == none || busy[g] < cap; };

    // The window: slot i % window holds entry i from the time a worker
    // takes it until the sink has had it.
    struct Slot {
        bool taken = false, done = false;
        PathReport report;
    };
    std::vector<Slot> slots(std::min(window, std::max<std::size_t>(total, 1)));
    const std::size_t w = slots.size();
    std::size_t head = 0;  // the oldest entry the sink has not had
    std::size_t first = 0; // the lowest entry not taken
    bool draining = false;
    unsigned waiting = 0; // workers waiting for an entry they may take
    // Each group's entries in the window that no worker has taken.
    std::vector<std::size_t> untaken(none + 1, 0);
    for (std::size_t i = 0; i < std::min(w, total); ++i)
        ++untaken[group(i)];
    std::atomic<std::size_t> done{0};
    std::mutex m;
    std::condition_variable cv;       // a slot freed, or nothing left to take
    std::condition_variable finished; // for the progress line

    // The lowest entry a worker may take now, or total when none.  An
    // entry of a host at its cap waits while another host's entry can be
    // taken; when only such entries are left, taking one beats idling.
    auto pick = [&]() -> std::size_t {
        const std::size_t end = std::min(total, head + w);
        if (first >= end)
            return total;
        bool other = false;
        for (std::size_t g = 0; g <= none && !other; ++g)
            other = untaken[g] > 0 && open(g);
        if (other)
            for (std::size_t i = first; i < end; ++i)
                if (!slots[i % w].taken && open(group(i)))
                    return i;
        return first; // the lowest not taken
    };

    // The run the draining worker hands to the sink: one for all of them,
    // as only one drains at a time, so that its room is kept once and not
    // by every worker that ever drained.
    std::vector<PathReport> batch;
    auto work = [&] {
        std::unique_lock<std::mutex> lk(m);
        for (;;) {
            std::size_t i = total;
            while (first < total && (i = pick()) == total) {
                ++waiting;
                cv.wait(lk);
                --waiting;
            }
            if (first >= total)
                break;
            Slot &slot = slots[i % w];
            slot.taken = true;
            --untaken[group(i)];
            while (first < total && first < head + w && slots[first % w].taken)
                ++first;
            if (first == total && waiting)
                cv.notify_all(); // nothing left to take: the waiting end
            if (host[i] >= 0)
                ++busy[static_cast<std::size_t>(host[i])];
            lk.unlock();

            PathReport r = examine_path(entries[i], plugins);
            if (finish)
                finish(r);

            done.fetch_add(1);
            lk.lock();
            if (host[i] >= 0)
                --busy[static_cast<std::size_t>(host[i])];
            slot.report = std::move(r);
            slot.done = true;
            if (draining)
                continue;
            // This worker hands the finished run at the head to the sink;
            // the others go on meanwhile.  The run is taken a batch at a
            // time, so that the lock is taken twice a batch and not twice a
            // path: with hundreds of workers in line for it, a lock taken
            // for every path held the head back and filled the window.
            draining = true;
            while (head < total && slots[head % w].done) {
                std::size_t n = 0;
                for (; n < w && head + n < total && slots[(head + n) % w].done; ++n)
                    batch.push_back(std::move(slots[(head + n) % w].report));
                lk.unlock();
                for (PathReport &out : batch) {
                    sink(out);
                    out = PathReport{};
                }
                batch.clear();
                lk.lock();
                for (std::size_t k = 0; k < n; ++k) {
                    slots[head % w] = Slot{};
                    ++head;
                    if (head + w - 1 < total)
                        ++untaken[group(head + w - 1)];
                }
                // Each entry the window takes in is one to take: as many
                // waiters are woken, as waking them all on every path
                // would keep hundreds of threads fighting for the lock.
                if (waiting > n) {
                    for (std::size_t k = 0; k < n; ++k)
                        cv.notify_one();
                } else if (waiting) {
                    cv.notify_all();
                }
            }
            draining = false;
            if (head == total)
                finished.notify_all();
        }
    };
    if (jobs == 1 && !progress) {
        work();
        return;
    }
    // Each worker first starts two more (a tree): hundreds of threads
    // started by one would come one at a time, and on a busy machine the
    // last would begin long after the first.  Worker t's slot is written
    // by its parent (t - 1) / 2 before that one works, and the slots are
    // joined in order, so a slot is read only after its writer ended.
    // A thread that cannot be started (a limit on processes) leaves its
    // part of the tree out: the workers that run take every entry.
    std::vector<std::thread> threads(jobs);
    std::atomic<unsigned> ran{0};
    std::mutex refused_m;
    std::string refused; // why the first thread that could not start did not
    auto spawn = [&](unsigned t, const std::function<void(unsigned)> &fn) {
        try {
            threads[t] = std::thread(fn, t);
            return true;
        } catch (const std::system_error &e) {
            std::lock_guard<std::mutex> lk(refused_m);
            if (refused.empty())
                refused = e.code().message();
        } catch (const std::bad_alloc &) {
            std::lock_guard<std::mutex> lk(refused_m);
            if (refused.empty())
                refused = "out of memory";
        }
        return false;
    };
    std::function<void(unsigned)> start = [&](unsigned t) {
        ran.fetch_add(1);
        for (unsigned c = 2 * t + 1; c <= 2 * t + 2 && c < jobs; ++c)
            if (!spawn(c, start))
                break;
        work();
    };
    if (!spawn(0, start)) {
        start(0); // the calling thread can always work
        progress = nullptr;
    }
    if (progress) {
        progress(0, total);
        std::unique_lock<std::mutex> lk(m);
        while (
            !finished.wait_for(lk, std::chrono::milliseconds(200), [&] { return head == total; })) {
            lk.unlock();
            progress(done.load(), total);
            lk.lock();
        }
    }
    for (auto &t : threads)
        if (t.joinable())
            t.join();
    if (!refused.empty())
        warn("%u of %u workers ran, as no more threads could be started (%s)", ran.load(), jobs,
             refused.c_str());
}

std::vector<PathReport> scan(const std::vector<PathEntry> &entries,
                             const std::vector<Plugin> &plugins, unsigned jobs, ProgressFn progress,
                             FinishFn finish) {
    std::vector<PathReport> reports;
    reports.reserve(entries.size());
    ScanLimits limits;
    limits.jobs = jobs;
    limits.window = entries.size(); // nothing waits: every report is kept anyway
    scan_ordered(
        entries, plugins, limits, [&](PathReport &r) { reports.push_back(std::move(r)); }, progress,
        finish);
    return reports;
}

} // namespace ddl

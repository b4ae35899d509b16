// The scan's workers: which entry each takes next, and the order their
// reports reach the sink in.  The work done on an entry is the caller's.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/engine/path_report.h"

namespace ddl {

// The window of a scan, without threads: which entry a worker may take
// next, and which reports the sink may have.  Entry i holds slot
// i % window from the time a worker takes it until the sink has had it,
// so that no worker takes an entry `window` or more past the oldest one
// the sink has not had.  hosts numbers the SCSI host of each entry (0 up,
// -1 for none; empty for no caps): while another host's entries wait in
// the window, an entry of a host with host_cap entries taken and not done
// waits too; when only such entries are left, the lowest is taken rather
// than none.  Not safe on several threads: the Scheduler holds its lock
// around every call.
class ScanWindow {
  public:
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

    ScanWindow(std::size_t total, std::size_t window, std::vector<int> hosts, unsigned host_cap);

    // The entry to take now, marked taken; kNone when every entry of the
    // window is taken (or every entry is).
    std::size_t take();
    // Entry i examined: its report is kept until the sink may have it.
    void done(std::size_t i, PathReport report);
    // The run of examined reports at the head, moved to the end of batch;
    // how many.  Their slots stay held until advance.
    std::size_t ready(std::vector<PathReport> &batch);
    // The sink had the n reports ready gave: their slots are freed and the
    // window moves on by n.  How many entries it took in (each one a
    // worker may take).
    std::size_t advance(std::size_t n);

    bool all_taken() const { return first_ == total_; }
    // Whether the oldest entry the sink has not had is done.
    bool head_done() const { return head_ < total_ && slots_[head_ % slots_.size()].done; }
    bool all_sunk() const { return head_ == total_; }
    std::size_t total() const { return total_; }

  private:
    struct Slot {
        bool taken = false, done = false;
        PathReport report;
    };
    std::size_t group(std::size_t i) const;
    bool open(std::size_t g) const;

    std::size_t total_;
    std::vector<Slot> slots_;
    std::vector<int> host_;      // empty: no caps
    std::vector<unsigned> busy_; // each host's entries taken and not done
    // Each group's entries in the window not taken: each host, then the
    // entries of none (never capped).
    std::vector<std::size_t> untaken_;
    unsigned cap_;
    std::size_t head_ = 0;  // the oldest entry the sink has not had
    std::size_t first_ = 0; // the lowest entry not taken
};

// The SCSI host of entry i, when it has one.
using HostOf = std::function<std::optional<std::uint64_t>(std::size_t i)>;

// Numbers for the SCSI hosts of entries 0 .. total - 1, 0 up in order of
// first appearance; -1 where host_of gives none.
std::vector<int> number_hosts(std::size_t total, const HostOf &host_of);

// Runs work(i) for every entry i below total on up to `jobs` workers and
// hands each report to sink in entry order, as soon as it and every one
// before it are done; a report is dropped after, so that memory grows
// with the window, not with the entries.  sink runs on the calling thread
// (or, when no worker could be started there, on one worker at a time);
// work runs on several at once.
class Scheduler {
  public:
    struct Limits {
        unsigned jobs = 1;      // at most one an entry
        std::size_t window = 0; // 0: four times jobs; never below jobs
        unsigned host_cap = 0;  // 0, or jobs or more: no cap
    };
    using Work = std::function<PathReport(std::size_t i)>;
    using Sink = std::function<void(PathReport &report)>;
    // Called from the thread that runs the scan with (done, total): at
    // the start, and then every progress_every while the workers run.
    using Progress = void (*)(std::size_t done, std::size_t total);

    // hosts as ScanWindow takes them; with fewer than two hosts there is
    // nothing to keep workers for.
    Scheduler(std::size_t total, Limits limits, std::vector<int> hosts = {});

    // Runs the scan once.  A thread that cannot be started (a limit on
    // processes) leaves its share to the workers that run, the calling
    // thread at least, and says so on standard error.
    void run(const Work &work, const Sink &sink, Progress progress = nullptr);

    std::chrono::milliseconds progress_every{200};

  private:
    void work_loop(const Work &work, const Sink *sink);
    void drain(std::unique_lock<std::mutex> &lk, const Sink &sink);
    void drain_loop(const Sink &sink, Progress progress);
    void wake(std::size_t takers);
    void run_workers(const Work &work, const Sink &sink, Progress progress);

    unsigned jobs_;
    ScanWindow window_;
    std::mutex m_;
    std::condition_variable cv_;        // an entry to take, or none left
    std::condition_variable head_done_; // the oldest entry not sunk is done
    unsigned waiting_ = 0;              // workers waiting for an entry
    bool draining_ = false;
    // The run handed to the sink, its room kept from one run to the next.
    std::vector<PathReport> batch_;
    std::size_t done_ = 0; // entries examined, for the progress line
};

} // namespace ddl

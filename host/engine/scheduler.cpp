#include "host/engine/scheduler.h"
#include "host/engine/parallel.h"

#include <algorithm>
#include <cstdio>
#include <unordered_map>

namespace ddl {

ScanWindow::ScanWindow(std::size_t total, std::size_t window, std::vector<int> hosts,
                       unsigned host_cap)
    : total_(total),
      slots_(std::min(std::max<std::size_t>(window, 1), std::max<std::size_t>(total, 1))),
      host_(std::move(hosts)), cap_(host_cap) {
    int most = -1;
    for (int h : host_)
        most = std::max(most, h);
    if (cap_ == 0 || most < 1 || host_.size() != total_)
        host_.clear(); // one host, or none: nothing to keep workers for
    busy_.assign(host_.empty() ? 0 : static_cast<std::size_t>(most) + 1, 0);
    untaken_.assign(busy_.size() + 1, 0);
    for (std::size_t i = 0; i < std::min(slots_.size(), total_); ++i)
        ++untaken_[group(i)];
}

std::size_t ScanWindow::group(std::size_t i) const {
    return host_.empty() || host_[i] < 0 ? busy_.size() : static_cast<std::size_t>(host_[i]);
}

bool ScanWindow::open(std::size_t g) const {
    return g == busy_.size() || busy_[g] < cap_;
}

std::size_t ScanWindow::take() {
    const std::size_t w = slots_.size();
    const std::size_t end = std::min(total_, head_ + w);
    if (first_ >= end)
        return kNone;
    // An entry of a host at its cap waits while another group's entry can
    // be taken; when only such entries are left, taking one beats idling.
    std::size_t i = first_;
    bool other = false;
    for (std::size_t g = 0; g < untaken_.size() && !other; ++g)
        other = untaken_[g] > 0 && open(g);
    if (other)
        for (std::size_t k = first_; k < end; ++k)
            if (!slots_[k % w].taken && open(group(k))) {
                i = k;
                break;
            }
    slots_[i % w].taken = true;
    --untaken_[group(i)];
    while (first_ < end && slots_[first_ % w].taken)
        ++first_;
    if (!host_.empty() && host_[i] >= 0)
        ++busy_[static_cast<std::size_t>(host_[i])];
    return i;
}

void ScanWindow::done(std::size_t i, PathReport report) {
    if (!host_.empty() && host_[i] >= 0)
        --busy_[static_cast<std::size_t>(host_[i])];
    Slot &slot = slots_[i % slots_.size()];
    slot.report = std::move(report);
    slot.done = true;
}

std::size_t ScanWindow::ready(std::vector<PathReport> &batch) {
    const std::size_t w = slots_.size();
    std::size_t n = 0;
    for (; n < w && head_ + n < total_ && slots_[(head_ + n) % w].done; ++n)
        batch.push_back(std::move(slots_[(head_ + n) % w].report));
    return n;
}

std::size_t ScanWindow::advance(std::size_t n) {
    const std::size_t w = slots_.size();
    std::size_t taken_in = 0;
    for (std::size_t k = 0; k < n; ++k) {
        slots_[head_ % w] = Slot{};
        ++head_;
        if (head_ + w - 1 < total_) {
            ++untaken_[group(head_ + w - 1)];
            ++taken_in;
        }
    }
    return taken_in;
}

std::vector<int> number_hosts(std::size_t total, const HostOf &host_of) {
    std::vector<int> host(total, -1);
    std::unordered_map<std::uint64_t, int> number;
    for (std::size_t i = 0; i < total; ++i)
        if (const std::optional<std::uint64_t> h = host_of(i))
            host[i] = number.emplace(*h, static_cast<int>(number.size())).first->second;
    return host;
}

namespace {

unsigned jobs_for(std::size_t total, unsigned jobs) {
    return static_cast<unsigned>(std::clamp<std::size_t>(jobs, 1, std::max<std::size_t>(total, 1)));
}

} // namespace

Scheduler::Scheduler(std::size_t total, Limits limits, std::vector<int> hosts)
    : jobs_(jobs_for(total, limits.jobs)),
      window_(total,
              std::max<std::size_t>(limits.window ? limits.window : std::size_t{4} * jobs_, jobs_),
              std::move(hosts), limits.host_cap < jobs_ ? limits.host_cap : 0) {}

// sink is null on the workers that leave the drain to the calling thread;
// else each one that marks an entry done drains, when none other does.
void Scheduler::work_loop(const Work &work, const Sink *sink) {
    std::unique_lock<std::mutex> lk(m_);
    for (;;) {
        std::size_t i = ScanWindow::kNone;
        while (!window_.all_taken() && (i = window_.take()) == ScanWindow::kNone) {
            ++waiting_;
            cv_.wait(lk);
            --waiting_;
        }
        if (i == ScanWindow::kNone)
            break;
        if (window_.all_taken() && waiting_)
            cv_.notify_all(); // nothing left to take: the waiting end
        lk.unlock();
        PathReport r = work(i);
        lk.lock();
        ++done_;
        window_.done(i, std::move(r));
        if (sink && !draining_)
            drain(lk, *sink);
        else if (!sink && window_.head_done())
            head_done_.notify_one();
    }
}

// The run is taken a batch at a time, so that the lock is taken twice a
// batch and not twice a report: with hundreds of workers in line for it,
// a lock taken for every report held the head back and filled the window.
void Scheduler::drain(std::unique_lock<std::mutex> &lk, const Sink &sink) {
    draining_ = true;
    while (std::size_t n = window_.ready(batch_)) {
        lk.unlock();
        for (PathReport &out : batch_) {
            sink(out);
            out = PathReport{};
        }
        batch_.clear();
        lk.lock();
        wake(window_.advance(n));
    }
    draining_ = false;
}

// The calling thread hands each run at the head to the sink as it is
// done, and between runs calls progress when its time has come.
void Scheduler::drain_loop(const Sink &sink, Progress progress) {
    if (progress)
        progress(0, window_.total());
    auto next = std::chrono::steady_clock::now() + progress_every;
    std::unique_lock<std::mutex> lk(m_);
    while (!window_.all_sunk()) {
        if (window_.head_done()) {
            drain(lk, sink);
        } else if (!progress) {
            head_done_.wait(lk);
        } else if (head_done_.wait_until(lk, next) == std::cv_status::timeout) {
            std::size_t done = done_;
            lk.unlock();
            progress(done, window_.total());
            lk.lock();
            next = std::chrono::steady_clock::now() + progress_every;
        }
    }
}

// Each entry the window takes in is one to take: as many waiters are
// woken, as waking them all on every report would keep hundreds of
// threads fighting for the lock.
void Scheduler::wake(std::size_t takers) {
    if (waiting_ > takers) {
        for (std::size_t k = 0; k < takers; ++k)
            cv_.notify_one();
    } else if (waiting_) {
        cv_.notify_all();
    }
}

// The workers start as a tree (parallel.h).  The calling thread drains,
// so that what the sink keeps is made on one thread (in one of the
// allocator's arenas, not in a piece of each) and no worker waits on the
// sink.  When the first worker cannot be started, the calling thread is
// that worker, and the workers drain in turn.
void Scheduler::run_workers(const Work &work, const Sink &sink, Progress progress) {
    const Sink *drains = nullptr; // what the workers drain to: none
    ThreadTree tree(jobs_, [&](unsigned) { work_loop(work, drains); });
    if (tree.start(0)) {
        drain_loop(sink, progress);
    } else {
        drains = &sink; // before any thread reads it: none runs yet
        tree.run_here(0);
    }
    tree.join();
    if (std::string refused = tree.refused(); !refused.empty())
        std::fprintf(stderr,
                     "ddl-discover: %u of %u workers ran, as no more threads could be started "
                     "(%s)\n",
                     tree.ran(), jobs_, refused.c_str());
}

void Scheduler::run(const Work &work, const Sink &sink, Progress progress) {
    if (jobs_ == 1 && !progress)
        work_loop(work, &sink);
    else
        run_workers(work, sink, progress);
}

} // namespace ddl

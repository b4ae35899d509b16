/*
 * Spreads a loop's indices over threads through one shared atomic counter, so a fast thread takes
 * more runs than a slow one. The threads come from a tree in which a part starts its children
 * before its own body. The loop's caller runs part 0 itself, then joins the rest before the locals
 * they use by reference go away.
 */
#include "host/engine/parallel.h"

#include <algorithm>
#include <new>
#include <sched.h>
#include <system_error>

namespace ddl {

unsigned usable_cpus() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<unsigned>(CPU_COUNT(&set));
    // hardware_concurrency may return 0 when the count is unknown, hence the floor of 1.
    return std::max(1u, std::thread::hardware_concurrency());
}

ThreadTree::ThreadTree(unsigned n, std::function<void(unsigned)> body)
    : body_(std::move(body)), threads_(n) {}

ThreadTree::~ThreadTree() {
    join();
}

bool ThreadTree::start(unsigned t) {
    const char *why = nullptr;
    std::string message;
    try {
        threads_[t] = std::thread([this, t] { run_here(t); });
        return true;
    } catch (const std::system_error &e) {
        message = e.code().message();
    } catch (const std::bad_alloc &) {
        why = "out of memory";
    }
    std::lock_guard<std::mutex> lk(refused_m_);
    // Several threads may fail at once; the first to get the lock sets the reason.
    if (refused_.empty())
        refused_ = why ? why : message;
    return false;
}

void ThreadTree::run_here(unsigned t) {
    ran_.fetch_add(1);
    for (unsigned c = 2 * t + 1; c <= 2 * t + 2 && c < threads_.size(); ++c)
        if (!start(c))
            break;
    body_(t);
}

void ThreadTree::join() {
    // Slot 5 is written by thread 2, whose own slot is joined earlier, so its value is settled
    // here.
    for (auto &t : threads_)
        if (t.joinable())
            t.join();
}

std::string ThreadTree::refused() const {
    std::lock_guard<std::mutex> lk(refused_m_);
    return refused_;
}

void for_each_index(std::size_t n, std::size_t grain, const std::function<void(std::size_t)> &fn) {
    grain = std::max<std::size_t>(grain, 1);
    // Rounded up: 5000 indices in runs of 2048 make 3 runs, so at most 3 threads.
    const std::size_t runs = (n + grain - 1) / grain;
    const std::size_t threads = std::min<std::size_t>(runs, usable_cpus());
    std::atomic<std::size_t> next{0};
    auto work = [&](unsigned) {
        for (;;) {
            std::size_t begin = next.fetch_add(grain);
            if (begin >= n)
                return;
            for (std::size_t i = begin; i < std::min(n, begin + grain); ++i)
                fn(i);
        }
    };
    if (threads <= 1) {
        work(0);
        return;
    }
    // The calling thread is the tree's root: it works as soon as it has
    // started its two, rather than after starting every other.  A thread
    // that cannot be started leaves the work to those that did.
    ThreadTree tree(static_cast<unsigned>(threads), work);
    tree.run_here(0);
    tree.join();
}

} // namespace ddl

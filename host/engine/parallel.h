// Work spread over the processors this process may use, for the steps
// that touch every path once (thousands of stat calls before a scan), and
// the threads of the scan's workers.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ddl {

// The processors this process may run on (its affinity mask), at least 1.
unsigned usable_cpus();

// Threads started as a tree: thread t first starts threads 2t + 1 and
// 2t + 2, then runs body(t).  Hundreds of threads started by one would come
// one at a time, and on a busy machine the last would begin long after the
// first; a tree starts them in a few rounds.  A thread that cannot be
// started (a limit on processes) leaves its part of the tree out.
class ThreadTree {
  public:
    ThreadTree(unsigned n, std::function<void(unsigned)> body);
    ~ThreadTree(); // joins
    ThreadTree(const ThreadTree &) = delete;
    ThreadTree &operator=(const ThreadTree &) = delete;

    // Starts thread t; false when it cannot be started.
    bool start(unsigned t);
    // Runs thread t's part on the calling thread: its children, then body.
    void run_here(unsigned t);
    // Waits for every thread started.
    void join();

    unsigned ran() const { return ran_.load(); } // parts run so far
    // Why the first thread that could not be started was not; empty when
    // every one was.
    std::string refused() const;

  private:
    std::function<void(unsigned)> body_;
    // Thread t's slot is written by its parent before that one runs its
    // body, and the slots are joined in order, so a slot is read only
    // after its writer ended.
    std::vector<std::thread> threads_;
    std::atomic<unsigned> ran_{0};
    mutable std::mutex refused_m_;
    std::string refused_;
};

// Calls fn(i) for every i below n, from up to usable_cpus() threads that
// each take runs of `grain` indices; on the calling thread alone when n is
// at most one run.  fn must be safe to call for different i at once.
void for_each_index(std::size_t n, std::size_t grain, const std::function<void(std::size_t)> &fn);

} // namespace ddl

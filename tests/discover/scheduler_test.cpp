// The scan's scheduler without plug-ins or devices: the window's choices
// step by step (ScanWindow), then the workers that run it (Scheduler),
// with work that stands in for a device by holding entries back.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/engine/scheduler.h"

namespace {

using ddl::ScanWindow;

ddl::PathReport report_of(std::size_t i) {
    ddl::PathReport r;
    r.vendor = std::to_string(i); // the entry it stands for
    return r;
}

// One step of a window and what it must answer: "t" takes (the entry
// taken, or kNone), "d" marks an entry done, "r" hands the ready run to
// the sink and moves the window on (the run's length, then the entries
// that came in).
struct Step {
    char op;
    std::size_t arg = 0;
    std::size_t want = 0, want2 = 0;
};
constexpr std::size_t kNone = ScanWindow::kNone;

struct WindowCase {
    const char *what;
    std::size_t total, window;
    std::vector<int> hosts;
    unsigned cap;
    std::vector<Step> steps;
};

TEST(ScanWindow, TakesAndHandsOnAsTheWindowAndCapsSay) {
    const WindowCase cases[] = {
        {"no entry past the window; the sink has the run at the head only",
         10,
         4,
         {},
         0,
         {{'t', 0, 0},
          {'t', 0, 1},
          {'t', 0, 2},
          {'t', 0, 3},
          {'t', 0, kNone},
          {'d', 2},
          {'d', 1},
          {'r', 0, 0, 0},
          {'t', 0, kNone},
          {'d', 0},
          {'r', 0, 3, 3},
          {'t', 0, 4},
          {'t', 0, 5},
          {'t', 0, 6},
          {'t', 0, kNone}}},
        {"the end takes in fewer entries than the sink had",
         5,
         4,
         {},
         0,
         {{'t', 0, 0},
          {'t', 0, 1},
          {'t', 0, 2},
          {'t', 0, 3},
          {'d', 0},
          {'d', 1},
          {'d', 2},
          {'d', 3},
          {'r', 0, 4, 1},
          {'t', 0, 4},
          {'t', 0, kNone},
          {'d', 4},
          {'r', 0, 1, 0}}},
        {"a host at its cap waits while another's entries can be taken, then its lowest goes",
         6,
         6,
         {0, 0, 0, 0, 1, 1},
         2,
         {{'t', 0, 0}, {'t', 0, 1}, {'t', 0, 4}, {'t', 0, 5}, {'t', 0, 2}, {'t', 0, 3}}},
        {"a done entry opens its host again",
         6,
         6,
         {0, 0, 0, 1, 1, 1},
         1,
         {{'t', 0, 0}, {'t', 0, 3}, {'t', 0, 1}, {'d', 3}, {'t', 0, 4}, {'t', 0, 2}}},
        {"entries of no host are never capped",
         4,
         4,
         {0, 0, -1, 1},
         1,
         {{'t', 0, 0}, {'t', 0, 2}, {'t', 0, 3}, {'t', 0, 1}}},
        {"one host is no cap",
         4,
         4,
         {0, 0, 0, 0},
         1,
         {{'t', 0, 0}, {'t', 0, 1}, {'t', 0, 2}, {'t', 0, 3}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ScanWindow w(c.total, c.window, c.hosts, c.cap);
        std::size_t sunk = 0;
        for (std::size_t k = 0; k < c.steps.size(); ++k) {
            const Step &s = c.steps[k];
            SCOPED_TRACE("step " + std::to_string(k));
            if (s.op == 't') {
                EXPECT_EQ(w.take(), s.want);
            } else if (s.op == 'd') {
                w.done(s.arg, report_of(s.arg));
            } else {
                std::vector<ddl::PathReport> batch;
                std::size_t n = w.ready(batch);
                ASSERT_EQ(n, s.want);
                ASSERT_EQ(batch.size(), n);
                for (const auto &r : batch)
                    EXPECT_EQ(r.vendor, std::to_string(sunk++));
                EXPECT_EQ(w.advance(n), s.want2);
            }
        }
    }
}

// Entries done out of order: a deterministic shuffle of how long each one
// lets the others go first.
void scramble(std::size_t i) {
    for (std::size_t k = (i * 7919) % 13; k > 0; --k)
        std::this_thread::yield();
}

TEST(Scheduler, ReportsReachTheSinkInEntryOrderOnTheCallersThreadWithinTheWindow) {
    struct Case {
        std::size_t total;
        unsigned jobs;
        std::size_t window;
    } cases[] = {{0, 4, 0}, {1, 8, 0}, {200, 1, 0}, {200, 7, 7}, {2000, 16, 20}, {64, 64, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE("total " + std::to_string(c.total) + " jobs " + std::to_string(c.jobs) +
                     " window " + std::to_string(c.window));
        ddl::Scheduler s(c.total, {c.jobs, c.window, 0});
        std::atomic<std::size_t> sunk{0}, most_ahead{0};
        std::atomic<int> in_sink{0};
        std::vector<std::size_t> got;
        bool overlapped = false;
        const auto caller = std::this_thread::get_id();
        std::atomic<bool> off_caller{false};
        bool sunk_elsewhere = false;
        s.run(
            [&](std::size_t i) {
                std::size_t ahead = i - std::min(i, sunk.load());
                std::size_t seen = most_ahead.load();
                while (ahead > seen && !most_ahead.compare_exchange_weak(seen, ahead)) {
                }
                if (std::this_thread::get_id() != caller)
                    off_caller = true;
                scramble(i);
                return report_of(i);
            },
            [&](ddl::PathReport &r) {
                overlapped = overlapped || in_sink.fetch_add(1) != 0;
                sunk_elsewhere = sunk_elsewhere || std::this_thread::get_id() != caller;
                got.push_back(std::stoul(r.vendor));
                ++sunk;
                in_sink.fetch_sub(1);
            });
        ASSERT_EQ(got.size(), c.total);
        for (std::size_t i = 0; i < got.size(); ++i)
            ASSERT_EQ(got[i], i);
        EXPECT_FALSE(overlapped);
        // What the sink keeps is made on one thread, the caller's.
        EXPECT_FALSE(sunk_elsewhere);
        const std::size_t window = std::max<std::size_t>(
            c.window ? c.window
                     : 4 * std::min<std::size_t>(c.jobs, std::max<std::size_t>(c.total, 1)),
            1);
        EXPECT_LT(most_ahead.load(), window);
        if (c.jobs == 1) {
            EXPECT_FALSE(off_caller.load())
                << "one worker and no progress: the calling thread works";
        }
    }
}

// Holds each entry until `group` of them are in flight at once; gives up
// after a long bound (then every later wait gives up at once), so that a
// scheduler that leaves workers asleep fails rather than hangs.
class Gate {
  public:
    explicit Gate(std::size_t group) : group_(group) {}
    bool pass() {
        std::unique_lock<std::mutex> lk(m_);
        const std::size_t round = arrived_++ / group_;
        if (arrived_ % group_ == 0) {
            cv_.notify_all();
            return true;
        }
        bool ok = !broken_ && cv_.wait_for(lk, std::chrono::seconds(30),
                                           [&] { return arrived_ / group_ > round; });
        broken_ = broken_ || !ok;
        return ok;
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    std::size_t group_, arrived_ = 0;
    bool broken_ = false;
};

// With a window of `jobs` entries, each group of entries starts only when
// the drained window wakes every worker that waits for one: one woken per
// drain, or one instead of all, leaves the group short.
TEST(Scheduler, TheDrainedWindowWakesAWorkerForEachEntryItTakesIn) {
    for (unsigned jobs : {2u, 4u, 16u}) {
        SCOPED_TRACE("jobs " + std::to_string(jobs));
        Gate gate(jobs);
        std::atomic<std::size_t> short_groups{0}, sunk{0};
        ddl::Scheduler s(jobs * 12, {jobs, jobs, 0});
        s.run(
            [&](std::size_t i) {
                if (!gate.pass())
                    ++short_groups;
                return report_of(i);
            },
            [&](ddl::PathReport &) { ++sunk; });
        EXPECT_EQ(sunk.load(), jobs * 12u);
        EXPECT_EQ(short_groups.load(), 0u) << "a group of " << jobs << " never was in flight";
    }
}

// Entries 0-7 lead to host 0, 8-15 to host 1.  Host 0's wait until every
// one of host 1's is done: capped below the number of workers, host 0
// leaves host 1 workers and the scan ends; uncapped, every worker would
// wait on host 0 (until the bound, then fail).
TEST(Scheduler, OneHostHoldsNoMoreWorkersThanItsCapWhileAnotherWaits) {
    std::vector<int> hosts(16, 0);
    std::fill(hosts.begin() + 8, hosts.end(), 1);
    std::mutex m;
    std::condition_variable cv;
    std::size_t host1_left = 8;
    unsigned busy[2] = {0, 0}, most[2] = {0, 0};
    bool gave_up = false;
    ddl::Scheduler s(16, {4, 0, 3}, hosts);
    std::vector<std::size_t> got;
    s.run(
        [&](std::size_t i) {
            const int h = hosts[i];
            std::unique_lock<std::mutex> lk(m);
            ++busy[h];
            if (host1_left > 0)
                most[h] = std::max(most[h], busy[h]);
            if (h == 0)
                gave_up |=
                    !cv.wait_for(lk, std::chrono::seconds(30), [&] { return host1_left == 0; });
            else if (--host1_left == 0)
                cv.notify_all();
            --busy[h];
            return report_of(i);
        },
        [&](ddl::PathReport &r) { got.push_back(std::stoul(r.vendor)); });
    ASSERT_EQ(got.size(), 16u);
    for (std::size_t i = 0; i < got.size(); ++i)
        EXPECT_EQ(got[i], i);
    EXPECT_FALSE(gave_up);
    EXPECT_LE(most[0], 3u);
    EXPECT_LE(most[1], 3u);
}

// The progress line is called on the thread that runs the scan: first at
// the start, then again and again while a worker is held, with counts
// that never go back.
std::mutex g_progress_m;
std::condition_variable g_progress_cv;
std::vector<std::pair<std::size_t, std::size_t>> g_calls;
std::vector<std::thread::id> g_callers;

void note_progress(std::size_t done, std::size_t total) {
    std::lock_guard<std::mutex> lk(g_progress_m);
    g_calls.emplace_back(done, total);
    g_callers.push_back(std::this_thread::get_id());
    g_progress_cv.notify_all();
}

TEST(Scheduler, ProgressIsCalledFromTheCallerWhileTheWorkersRun) {
    g_calls.clear();
    g_callers.clear();
    ddl::Scheduler s(40, {4, 0, 0});
    s.progress_every = std::chrono::milliseconds(1);
    bool held = false;
    s.run(
        [&](std::size_t i) {
            if (i == 0) {
                std::unique_lock<std::mutex> lk(g_progress_m);
                held = g_progress_cv.wait_for(lk, std::chrono::seconds(30),
                                              [] { return g_calls.size() >= 3; });
            }
            return report_of(i);
        },
        [](ddl::PathReport &) {}, note_progress);
    EXPECT_TRUE(held) << "no progress call while a worker was held";
    ASSERT_GE(g_calls.size(), 3u);
    EXPECT_EQ(g_calls.front(), std::make_pair(std::size_t{0}, std::size_t{40}));
    for (std::size_t k = 1; k < g_calls.size(); ++k) {
        EXPECT_GE(g_calls[k].first, g_calls[k - 1].first);
        EXPECT_LE(g_calls[k].first, 40u);
    }
    for (const auto &id : g_callers)
        EXPECT_EQ(id, std::this_thread::get_id());
}

} // namespace

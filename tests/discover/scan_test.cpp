// The scan's workers: reports reach the sink in path order whatever order
// they finish in, the reorder window bounds how far ahead the workers run,
// and one SCSI host never holds more workers than its cap while another
// host's paths wait.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "discover_test_util.h"
#include "host/discover.h"
#include "records.h"
#include "test_util.h"

namespace {

// Entries that fail before any plug-in sees them: the scan needs no
// device, and the finish hook below stands in for a slow one.
std::vector<ddl::PathEntry> entries(std::size_t n) {
    std::vector<ddl::PathEntry> e;
    for (std::size_t i = 0; i < n; ++i)
        e.push_back({std::to_string(i), "unreadable"});
    return e;
}

// What the hook sees, shared with the test (the hook is a plain function).
std::mutex g_m;
std::condition_variable g_cv;
std::size_t g_sunk = 0;      // reports the sink had
std::size_t g_max_ahead = 0; // largest index examined minus g_sunk
unsigned g_busy[2], g_max_busy[2];
std::size_t g_b_left = 0; // host B's paths not yet examined

void reset() {
    std::lock_guard<std::mutex> lk(g_m);
    g_sunk = g_max_ahead = 0;
    g_busy[0] = g_busy[1] = g_max_busy[0] = g_max_busy[1] = 0;
    g_b_left = 0;
}

// How far past the oldest report the sink has not had a worker got.
void note_ahead(ddl::PathReport &r) {
    std::lock_guard<std::mutex> lk(g_m);
    std::size_t i = std::stoul(r.path());
    if (i >= g_sunk)
        g_max_ahead = std::max(g_max_ahead, i - g_sunk);
}

TEST(DiscoverScan, ReportsComeInPathOrderWithinTheWindow) {
    struct Case {
        std::size_t paths;
        unsigned jobs;
        std::size_t window;
    } cases[] = {{0, 4, 0}, {1, 8, 0}, {100, 1, 0}, {100, 7, 7}, {1000, 16, 20}, {64, 64, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE("paths " + std::to_string(c.paths) + " jobs " + std::to_string(c.jobs) +
                     " window " + std::to_string(c.window));
        reset();
        ddl::ScanLimits limits;
        limits.jobs = c.jobs;
        limits.window = c.window;
        std::vector<std::string> got;
        ddl::scan_ordered(
            entries(c.paths), {}, limits,
            [&](ddl::PathReport &r) {
                got.push_back(r.path());
                EXPECT_EQ(r.result, ddl::Result::error);
                EXPECT_EQ(r.error, "unreadable");
                std::lock_guard<std::mutex> lk(g_m);
                ++g_sunk;
            },
            nullptr, note_ahead);
        ASSERT_EQ(got.size(), c.paths);
        for (std::size_t i = 0; i < got.size(); ++i)
            ASSERT_EQ(got[i], std::to_string(i));
        std::size_t window = std::max<std::size_t>(c.window ? c.window : 4 * c.jobs, c.jobs);
        EXPECT_LT(g_max_ahead, std::max<std::size_t>(window, 1));
    }
}

// Paths 0-7 lead to host A, 8-15 to host B.  A's paths wait until every
// one of B's has been examined: with A capped below the number of
// workers, B's paths get workers and the scan ends; without the cap every
// worker would wait on A.  Once B's are all taken, a worker takes A's
// rather than idle.
std::optional<std::uint64_t> host_by_index(const ddl::PathEntry &e) {
    return std::stoul(e.path) < 8 ? 0 : 1;
}

void hold_host_a(ddl::PathReport &r) {
    int h = std::stoul(r.path()) < 8 ? 0 : 1;
    std::unique_lock<std::mutex> lk(g_m);
    ++g_busy[h];
    if (g_b_left > 0) // while the other host's paths wait
        g_max_busy[h] = std::max(g_max_busy[h], g_busy[h]);
    if (h == 0) {
        // Bounded so that a broken cap fails instead of hanging.
        g_cv.wait_for(lk, std::chrono::seconds(60), [] { return g_b_left == 0; });
    } else if (--g_b_left == 0) {
        g_cv.notify_all();
    }
    --g_busy[h];
}

TEST(DiscoverScan, OneHostNeverHoldsMoreWorkersThanItsCap) {
    reset();
    g_b_left = 8;
    ddl::ScanLimits limits;
    limits.jobs = 4;
    limits.host_cap = ddl::default_host_cap(limits.jobs);
    limits.host_of = host_by_index;
    ASSERT_EQ(limits.host_cap, 3u);
    std::vector<std::string> got;
    ddl::scan_ordered(
        entries(16), {}, limits, [&](ddl::PathReport &r) { got.push_back(r.path()); }, nullptr,
        hold_host_a);
    ASSERT_EQ(got.size(), 16u);
    for (std::size_t i = 0; i < got.size(); ++i)
        EXPECT_EQ(got[i], std::to_string(i));
    EXPECT_EQ(g_b_left, 0u);
    EXPECT_LE(g_max_busy[0], limits.host_cap);
    EXPECT_LE(g_max_busy[1], limits.host_cap);
}

// Every worker of the window in flight at once, window after window: the
// barrier plug-in holds each claim until `jobs` claims are held, with a
// window of `jobs` entries, so that each group starts only when the
// drained window wakes every worker that waits for an entry (one woken
// per drain, or one instead of all, leaves the group short).  A group that
// never fills breaks the barrier after a minute: the claims fail, and so
// does the case.
TEST(DiscoverScan, EveryWorkerOfTheWindowRunsAtOnce) {
    struct Case {
        unsigned jobs;
        std::size_t paths;
    } cases[] = {{4, 64}, {8, 96}, {16, 128}};
    std::vector<ddl::Plugin> plugins = ddl::load_plugins({DDL_BARRIER_PLUGIN});
    ASSERT_TRUE(plugins[0].loaded) << plugins[0].error;
    for (const auto &c : cases) {
        SCOPED_TRACE("jobs " + std::to_string(c.jobs));
        zqt::ScopedEnv env("DDL_TEST_BARRIER", std::to_string(c.jobs).c_str());
        std::vector<ddl::PathEntry> same(c.paths, ddl::PathEntry(ddlt::example("dgc-lun0-spa")));
        ddl::ScanLimits limits;
        limits.jobs = c.jobs;
        limits.window = c.jobs;
        std::size_t n = 0, failed = 0;
        ddl::scan_ordered(same, plugins, limits, [&](ddl::PathReport &r) {
            ++n;
            if (r.result != ddl::Result::not_claimed)
                ++failed;
        });
        EXPECT_EQ(n, c.paths);
        EXPECT_EQ(failed, 0u) << "a group of " << c.jobs << " claims never was in flight at once";
    }
}

TEST(DiscoverScan, DefaultConcurrencyFollowsPathsAndProcessors) {
    struct Case {
        std::size_t paths;
        unsigned cpus;
        unsigned jobs;
    } cases[] = {
        {0, 4, 1},                        // nothing to do still takes one worker
        {10, 4, 10},                      // every path at once
        {5000, 4, 64},     {5000, 0, 16}, // an unknown count is one processor
        {5000, 256, 1024},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ddl::default_jobs(c.paths, c.cpus), c.jobs)
            << c.paths << " paths, " << c.cpus << " processors";
    EXPECT_EQ(ddl::default_host_cap(1), 0u);
    EXPECT_EQ(ddl::default_host_cap(256), 192u);
}

TEST(DiscoverScan, TheScsiHostIsTheFirstFieldOfHctl) {
    struct Case {
        std::optional<ddl::Hctl> hctl;
        std::optional<std::uint64_t> host;
    } cases[] = {{ddl::Hctl{2, 0, 1, 3}, 2}, {ddl::Hctl{10, 0, 0, 0}, 10}, {std::nullopt, {}}};
    for (const auto &c : cases) {
        ddl::PathEntry e("/dev/sg1");
        auto k = std::make_shared<ddl::KernelDevice>();
        k->names.hctl = c.hctl;
        e.kernel = k;
        EXPECT_EQ(ddl::scsi_host_of(e), c.host) << ddl::hctl_text(c.hctl);
    }
}

// The spool is a temporary file, or memory when none can be made: the
// outputs are the same either way, rows with wide text and attribute and
// message lines under them included.
TEST(DiscoverSpool, OutputsAreTheSameInAFileOrInMemory) {
    auto make = [] {
        std::vector<ddl::PathReport> reports = {ddlt::report("/dev/sg1"), ddlt::report("/dev/sg10"),
                                                ddlt::report("x")};
        reports[0].inquiry_read = true;
        reports[0].vendor = "DGC";
        reports[0].product = "\xe6\x97\xa5\xe6\x9c\xac tab\there";
        reports[0].plugin = "p";
        reports[0].result = ddl::Result::claimed;
        reports[0].attributes = {
            {"CAB_SERIAL_NO", "C1"}, {"LUN_SERIAL_NO", "L1"}, {"LUN_OWNER", "Y"}};
        reports[0].messages = {"first\n", "second"};
        reports[1].result = ddl::Result::error;
        reports[1].error = "No such file or directory";
        reports[2].inquiry_read = true;
        return reports;
    };
    std::string table[2], json[2];
    zqt::TempDir dir;
    const std::string missing = dir.file("missing");
    for (int k = 0; k < 2; ++k) {
        zqt::ScopedEnv env("TMPDIR", k == 0 ? dir.path().c_str() : missing.c_str());
        auto reports = make();
        auto units = ddl::group_units(reports, {});
        table[k] = ddl::format_table(reports, units, {});
        json[k] = ddl::format_json(reports, units, {}, 1);
    }
    EXPECT_EQ(table[0], table[1]);
    EXPECT_EQ(json[0], json[1]);
    EXPECT_NE(table[0].find("  /dev/sg10  -"), std::string::npos) << table[0];
    EXPECT_NE(table[0].find("      message: first\n      message: second\n"), std::string::npos)
        << table[0];
    auto doc = nlohmann::ordered_json::parse(json[0]);
    EXPECT_EQ(json[0], doc.dump(2) + "\n");
}

} // namespace

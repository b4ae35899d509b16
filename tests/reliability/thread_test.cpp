// Thread safety: the host's parallel scan of both plug-ins over many paths,
// with 16 workers, gives exactly the serial scan's results, the trace file
// absent and present, and never more than one descriptor is open on the
// trace file.  The tsan preset runs this under ThreadSanitizer.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "host/discover.h"
#include "reliability.h"
#include "test_util.h"
#include "zqscsi/zqscsi.h"

namespace {

constexpr int kPaths = 320;
constexpr unsigned kWorkers = 16;

// The disk behind path i: each kind of result of both plug-ins, on
// several cabinets.
rel::Disk disk(int i) {
    const int kind = i % 10;
    const std::string n = std::to_string(100000 + i / 10);
    rel::Disk d = kind < 5 ? rel::dgc_disk() : rel::lsi_disk();
    d.serial = "SV" + n + "ABCD";
    switch (kind) {
    case 0: // claimed through SP A, owned
        d.records[0] = "mode 0x26 26 0a 00 00 00 00 1f 40 00 00 00 00";
        d.records[3] = "vpd 0x80 00 80 00 0e \"APM00" + n + "678\"";
        break;
    case 1: // the same unit through SP B, not owned
        d.records[1] = "mode 0x2b 2b 0e 05 00 08 00 00 00 00 00 00 00 00 00 00 00";
        d.records[3] = "vpd 0x80 00 80 00 0e \"APM00" + n + "678\"";
        break;
    case 2: // model refused
        d.records[0] = "mode 0x26 26 0a 00 01 00 00 1c 89 00 00 00 00";
        break;
    case 3: // auto-trespass off
        d.records[1] = "mode 0x2b 2b 0e 05 00 40 00 00 00 00 00 01 00 00 00 00 00";
        break;
    case 4: // a page that cannot be read
        d.records.push_back("fail vpd 0x83 EIO later");
        break;
    case 5: // claimed, the walk
        break;
    case 6: // claimed, a short page 0x83; not owned by INQUIRY byte 6
        d.byte6 = 0x70;
        d.records[0] = "vpd 0x83 00 83 00 0c 01 03 00 08 60 0a 0b 80 00 12 34 57";
        break;
    case 7: // page 0xd0 cannot be read
        d.records.push_back("fail vpd 0xd0 ENXIO");
        break;
    case 8: // product not served
        d.product = "INF-02-00       ";
        break;
    default: // neither vendor
        d.vendor = "OTHER   ";
        break;
    }
    return d;
}

std::string describe(const ddl::PathReport &r) {
    std::string s = r.path() + " | " + r.vendor + " | " + r.product + " | " + r.revision + " | " +
                    (r.inquiry_read ? "read" : "unread") + " | " + r.plugin + " | " +
                    ddl::result_name(r.result) + " | " + r.error;
    for (const auto &[k, v] : r.attributes)
        s += " | " + k + "=" + v;
    return s;
}

std::vector<std::string> scan_text(const std::vector<ddl::PathEntry> &entries,
                                   const std::vector<ddl::Plugin> &plugins, unsigned jobs) {
    std::vector<std::string> out;
    for (const ddl::PathReport &r : ddl::scan(entries, plugins, jobs))
        out.push_back(describe(r));
    return out;
}

// Counts the descriptors open on the trace file, over and over, from a
// thread of its own, and keeps the highest count seen.
class TraceWatch {
  public:
    TraceWatch()
        : thread_([this] {
              while (!stop_) {
                  int n = rel::trace_descriptors();
                  int seen = most_.load();
                  while (n > seen && !most_.compare_exchange_weak(seen, n)) {
                  }
                  ++looks_;
              }
          }) {}
    ~TraceWatch() { finish(); }
    int finish() {
        if (thread_.joinable()) {
            stop_ = true;
            thread_.join();
        }
        return most_;
    }
    long looks() const { return looks_; }

  private:
    std::atomic<bool> stop_{false};
    std::atomic<int> most_{0};
    std::atomic<long> looks_{0};
    std::thread thread_;
};

TEST(ParallelScan, GivesTheSerialResultsTracedOrNot) {
    rel::TracePath trace;
    zqt::TempDir dir;
    zqt::ScopedEnv to_file(ZQ_DEBUG_FILE_ENV, dir.file("messages").c_str());
    const std::string disks = dir.file("disks");
    ASSERT_EQ(mkdir(disks.c_str(), 0755), 0);
    for (int i = 0; i < kPaths; ++i) {
        char name[32];
        snprintf(name, sizeof name, "/path%04d", i);
        zqt::write_file(disks + name, disk(i).profile(true));
    }
    const std::vector<ddl::PathEntry> entries = ddl::expand_paths({disks});
    ASSERT_EQ(entries.size(), static_cast<size_t>(kPaths));
    const std::vector<ddl::Plugin> plugins = ddl::load_plugins({ORTOLAN_PATH, WIGEON_PATH});
    ASSERT_EQ(plugins.size(), 2u);
    for (const ddl::Plugin &p : plugins)
        ASSERT_TRUE(p.loaded) << p.path << ": " << p.error;

    const std::vector<std::string> serial = scan_text(entries, plugins, 1);
    ASSERT_EQ(serial.size(), static_cast<size_t>(kPaths));
    // The scan sees every kind of result of both plug-ins.
    for (const char *want :
         {"libortolan | claimed", "libwigeon | claimed", "| not_claimed", "| error"})
        EXPECT_TRUE(
            std::any_of(serial.begin(), serial.end(),
                        [&](const std::string &s) { return s.find(want) != std::string::npos; }))
            << "no path gives " << want;

    for (bool tracing : {false, true}) {
        SCOPED_TRACE(tracing ? "trace file present" : "no trace file");
        if (tracing)
            trace.make_file();
        TraceWatch watch;
        const std::vector<std::string> parallel = scan_text(entries, plugins, kWorkers);
        const std::vector<std::string> again = scan_text(entries, plugins, 1);
        const int most = watch.finish();
        EXPECT_EQ(parallel, serial);
        EXPECT_EQ(again, serial);
        EXPECT_LE(most, 1) << "trace descriptors open at once";
        EXPECT_GT(watch.looks(), 0);
        if (tracing) {
            EXPECT_EQ(rel::trace_descriptors(), 1);
            EXPECT_FALSE(zqt::read_file(rel::TracePath::path()).empty());
        }
    }
}

} // namespace

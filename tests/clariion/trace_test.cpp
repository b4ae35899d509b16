// The trace file of the built libortolan.so: when it is opened, what is
// written to it, and its one descriptor under concurrent callers.
#include <atomic>
#include <chrono>
#include <climits>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "fault_alloc.h"
#include "harness.h"
#include "pipe_watch.h"
#include "test_util.h"

using namespace ortolan_test;

namespace {

class Trace : public ::testing::Test {
  protected:
    void SetUp() override { p.CloseDbgTempFile(); }
    void TearDown() override { p.CloseDbgTempFile(); }

    // A disk that is not "DGC": the claim traces and sends no command.
    int claim_other() {
        Host host(dir.file("absent"), "OTHER   ");
        char **list = nullptr;
        return p.claim_device(&host.dev, &list);
    }

    Plugin &p = plugin();
    TracePath trace; // the path is absent until a test makes something there
    zqt::TempDir dir;
};

TEST_F(Trace, AbsentFileIsNeitherCreatedNorWritten) {
    const int fds = zqt::open_fd_count();
    p.OpenDbgTempFile();
    EXPECT_EQ(*p.DbgFd, -1);
    p.xDbgPrint(1, "dropped\n");
    char **list = nullptr;
    p.vendor_info(&list);
    EXPECT_EQ(claim_other(), DDL_NOT_CLAIMED);
    EXPECT_FALSE(trace.exists());
    EXPECT_EQ(zqt::open_fd_count(), fds);
}

TEST_F(Trace, RegularFileIsAppendedToAndKeepsItsContents) {
    for (const std::string earlier : {"", "earlier line\n"}) {
        SCOPED_TRACE(earlier);
        p.CloseDbgTempFile();
        trace.make_file(earlier);
        p.OpenDbgTempFile();
        EXPECT_GE(*p.DbgFd, 0);
        p.xDbgPrint(1, "Vendor Info\n\n");
        EXPECT_EQ(trace.text(), earlier + "Vendor Info\n\n");
    }
}

TEST_F(Trace, EveryLevelWritesTheSameBytesAndTheDumpHookNothing) {
    trace.make_file();
    p.OpenDbgTempFile();
    for (int level : {0, 1, 2, -7, INT_MAX})
        p.xDbgPrint(level, "L");
    const unsigned char buf[] = {1, 2, 3};
    p.xDbgDumpBuf("title", buf, sizeof buf);
    p.xDbgDumpBuf("", nullptr, -1);
    p.xDbgPrint(2, "");
    EXPECT_EQ(trace.text(), "LLLLL");
}

TEST_F(Trace, OnlyARegularFileIsOpened) {
    const std::string target = dir.file("target");
    zqt::write_file(target, "target text\n");
    const std::string missing = dir.file("missing");
    enum Pipe { kNoPipe, kPipe, kPipeWithReader };
    const struct {
        const char *name;
        std::function<void()> make;
        std::function<void()> check;
        Pipe pipe;
    } rows[] = {
        {"symbolic link to a regular file",
         [&] { ASSERT_EQ(symlink(target.c_str(), trace.path()), 0); },
         [&] { EXPECT_EQ(zqt::read_file(target), "target text\n"); }, kNoPipe},
        {"dangling symbolic link", [&] { ASSERT_EQ(symlink(missing.c_str(), trace.path()), 0); },
         [&] { EXPECT_FALSE(zqt::file_exists(missing)); }, kNoPipe},
        {"symbolic link to a directory",
         [&] { ASSERT_EQ(symlink(dir.path().c_str(), trace.path()), 0); }, [] {}, kNoPipe},
        {"directory", [&] { ASSERT_EQ(mkdir(trace.path(), 0700), 0); }, [] {}, kNoPipe},
        {"named pipe", [&] { ASSERT_EQ(mkfifo(trace.path(), 0600), 0); }, [] {}, kPipe},
        {"named pipe with a reader", [&] { ASSERT_EQ(mkfifo(trace.path(), 0600), 0); }, [] {},
         kPipeWithReader},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        row.make();
        std::optional<zqt::PipeWatch> watch;
        if (row.pipe != kNoPipe)
            watch.emplace(trace.path(), row.pipe == kPipeWithReader);
        const int fds = zqt::open_fd_count();
        p.OpenDbgTempFile();
        EXPECT_EQ(*p.DbgFd, -1);
        char **list = nullptr;
        p.vendor_info(&list);
        EXPECT_EQ(claim_other(), DDL_NOT_CLAIMED);
        EXPECT_EQ(*p.DbgFd, -1);
        EXPECT_EQ(zqt::open_fd_count(), fds);
        if (watch) {
            EXPECT_FALSE(watch->writer_came()) << "the pipe was opened";
        }
        row.check();
        trace.remove();
    }
}

TEST_F(Trace, FileCreatedBetweenCallsTracesTheSecond) {
    char **list = nullptr;
    p.vendor_info(&list);
    EXPECT_EQ(*p.DbgFd, -1);
    trace.make_file();
    p.vendor_info(&list);
    EXPECT_GE(*p.DbgFd, 0);
    EXPECT_EQ(trace.text(), "Vendor Info\n\n");
}

TEST_F(Trace, RepeatedOpensKeepOneDescriptor) {
    trace.make_file();
    const int fds = zqt::open_fd_count();
    p.OpenDbgTempFile();
    const int fd = *p.DbgFd;
    ASSERT_GE(fd, 0);
    char **list = nullptr;
    for (int i = 0; i < 20; ++i) {
        p.OpenDbgTempFile();
        p.vendor_info(&list);
        claim_other();
    }
    EXPECT_EQ(*p.DbgFd, fd);
    EXPECT_EQ(zqt::open_fd_count(), fds + 1);
}

TEST_F(Trace, CloseReleasesTheDescriptorOnce) {
    trace.make_file();
    const int fds = zqt::open_fd_count();
    p.CloseDbgTempFile(); // nothing open: nothing happens
    EXPECT_EQ(*p.DbgFd, -1);
    p.OpenDbgTempFile();
    EXPECT_EQ(zqt::open_fd_count(), fds + 1);
    p.CloseDbgTempFile();
    EXPECT_EQ(*p.DbgFd, -1);
    EXPECT_EQ(zqt::open_fd_count(), fds);
    p.CloseDbgTempFile();
    EXPECT_EQ(zqt::open_fd_count(), fds);
    p.xDbgPrint(1, "after close\n");
    EXPECT_EQ(trace.text(), "");
}

TEST_F(Trace, FreshLoadStartsClosed) {
    trace.make_file();
    const std::string copy_path = dir.file("libortolan-copy.so");
    std::filesystem::copy_file(ORTOLAN_PATH, copy_path);
    Plugin copy(copy_path);
    EXPECT_EQ(*copy.DbgFd, -1);
    copy.xDbgPrint(1, "before any open\n");
    copy.CloseDbgTempFile();
    EXPECT_EQ(*copy.DbgFd, -1);
    EXPECT_EQ(trace.text(), "");
}

TEST_F(Trace, ConcurrentClaimsShareOneDescriptorAndWriteWholeTexts) {
    trace.make_file();
    const std::string dev = dir.file("dgc.prof");
    zqt::write_file(dev, Disk{}.profile());
    {
        Host host(dev);
        ASSERT_EQ(run_claim(p, host.dev).rc, DDL_CLAIMED);
    }
    const size_t one_claim = trace.text().size();
    p.CloseDbgTempFile(); // the threads race to open it
    trace.clear();
    const int fds = zqt::open_fd_count();
    constexpr int kThreads = 8, kClaims = 10;
    std::atomic<int> claimed{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            Host host(dev);
            while (!go)
                std::this_thread::yield();
            for (int i = 0; i < kClaims; ++i) {
                char **list = nullptr;
                if (p.claim_device(&host.dev, &list) == DDL_CLAIMED) {
                    ++claimed;
                    p.nv_free(list);
                }
            }
        });
    go = true;
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(claimed, kThreads * kClaims);
    EXPECT_EQ(zqt::open_fd_count(), fds + 1);

    // Every text arrived whole: the file holds each line once per claim.
    const std::string text = trace.text();
    auto count = [&](const std::string &s) {
        size_t n = 0;
        for (size_t at = text.find(s); at != std::string::npos; at = text.find(s, at + s.size()))
            ++n;
        return n;
    };
    const size_t n = kThreads * kClaims;
    EXPECT_EQ(text.size(), n * one_claim);
    EXPECT_EQ(count("\nclaim_device for " + dev + "\n"), n);
    EXPECT_EQ(count("claimed " + dev + ": Lun:0x05  SP: 1  DOwn: 1  COwn: 0  SpMdl:4700  AT: 1\n"),
              n);
    EXPECT_EQ(count(dev + " : retval 0  "), n);
    EXPECT_EQ(count("(Claimed)\n"), n);
}

// Closing while other threads write: no text may reach a file that took the
// closed descriptor's number.
TEST_F(Trace, CloseNeverPullsTheDescriptorFromAWrite) {
    trace.make_file();
    const std::string victim = dir.file("victim");
    zqt::write_file(victim, "");
    // A long text keeps each writer busy for a while between reading DbgFd
    // and its write.
    const std::string text(1 << 20, 'w');
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&] {
            while (!stop)
                p.xDbgPrint(2, text.c_str());
        });
    // The victim takes the number of each closed descriptor for a moment.
    bool opened = true;
    for (int i = 0; i < 200 && opened; ++i) {
        p.OpenDbgTempFile();
        p.CloseDbgTempFile();
        int fd = open(victim.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        opened = fd >= 0;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        close(fd);
        trace.clear(); // appends go on at the new end; the file stays small
    }
    stop = true;
    for (auto &t : writers)
        t.join();
    EXPECT_TRUE(opened);
    EXPECT_EQ(zqt::read_file(victim).size(), 0u);
}

} // namespace

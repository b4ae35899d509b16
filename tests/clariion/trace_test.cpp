// The trace file of the built libortolan.so: when it is opened, what is
// written to it, and its one descriptor under concurrent callers.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <iostream>
#include <optional>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "fault_alloc.h"
#include "harness.h"
#include "pipe_watch.h"
#include "private_tmp.h"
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

// A file at the path is used only when the effective user or root owns it
// and it has no other name; any other counts as absent and is left as it
// was.  Each row runs in a child process, which takes the effective user
// of the row.
TEST_F(Trace, OnlyAFileOfTheUserOrRootWithOneNameIsUsed) {
    constexpr uid_t kSelf = static_cast<uid_t>(-1);
    constexpr uid_t kNobody = 65534, kOther = 4321;
    const struct {
        const char *name;
        uid_t owner; // kSelf: the test's own user
        uid_t euid;  // kSelf: the test's own user
        bool second_name;
        bool traced;
    } rows[] = {
        {"the user's own", kSelf, kSelf, false, true},
        {"another user's", kNobody, kSelf, false, false},
        {"root's, for another user", 0, kNobody, false, true},
        {"that user's own", kNobody, kNobody, false, true},
        {"a third user's, for another user", kOther, kNobody, false, false},
        {"the user's own with a second name", kSelf, kSelf, true, false},
        {"root's with a second name, for another user", 0, kNobody, true, false},
    };
    const std::string second = dir.file("second-name");
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const bool needs_root = row.owner != kSelf || row.euid != kSelf;
        if (needs_root && geteuid() != 0) {
            std::cout << "skipped without root: " << row.name << "\n";
            continue;
        }
        trace.make_file("earlier\n");
        ASSERT_EQ(chmod(trace.path(), 0666), 0);
        if (row.owner != kSelf) {
            ASSERT_EQ(chown(trace.path(), row.owner, static_cast<gid_t>(-1)), 0);
        }
        if (row.second_name) {
            ASSERT_EQ(link(trace.path(), second.c_str()), 0) << strerror(errno);
        }

        const pid_t child = fork();
        if (child == 0) {
            if (row.euid != kSelf && seteuid(row.euid) != 0)
                _exit(3);
            p.OpenDbgTempFile();
            const int opened = *p.DbgFd >= 0;
            p.xDbgPrint(1, "traced\n");
            char **list = nullptr;
            p.vendor_info(&list);
            _exit(opened ? 0 : 1);
        }
        ASSERT_GT(child, 0);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), row.traced ? 0 : 1);
        EXPECT_EQ(trace.text(), row.traced ? "earlier\ntraced\nVendor Info\n\n" : "earlier\n");
        unlink(second.c_str());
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

// Writes a record of its own through the trace path, held with its lock
// and put back after: 0 when the file there got it.  Other processes on
// the machine may write there too.
int record_outside(Plugin &p) {
    try {
        TracePath outside;
        outside.make_file();
        const std::string record = "outside " + std::to_string(getpid()) + "\n";
        p.OpenDbgTempFile();
        p.xDbgPrint(1, record.c_str());
        p.CloseDbgTempFile();
        return outside.text().find(record) != std::string::npos ? 0 : 1;
    } catch (...) {
        return 2;
    }
}

// The trace file the tests read is their program's own: another process
// on the machine (a child gone back to the machine's mount namespace)
// traces to the machine's file, and none of it reaches the tests' file.
TEST_F(Trace, AnotherProcessOnTheMachineTracesToAFileOfItsOwn) {
    const int machine = zqt::machine_mount_namespace();
    if (machine < 0)
        GTEST_SKIP() << "no /tmp of the program's own, or no hold on the machine's";
    trace.make_file("the test's own\n");
    struct stat own;
    ASSERT_EQ(lstat(trace.path(), &own), 0);
    const pid_t child = fork();
    if (child == 0) {
        int rc = 3; // no way back
        struct stat seen;
        // A thread the child may have started (a sanitizer's, an
        // emulator's) shares its root and working folder, which setns then
        // refuses to change.
        if (unshare(CLONE_FS) == 0 && setns(machine, CLONE_NEWNS) == 0) {
            // The test's file: the lock beside it, the test's too, would
            // never come free.
            const bool same = lstat(trace.path(), &seen) == 0 && seen.st_dev == own.st_dev &&
                              seen.st_ino == own.st_ino;
            rc = same ? 4 : record_outside(p);
        }
        _exit(rc);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 3)
        GTEST_SKIP() << "no way back to the machine's mount namespace";
    ASSERT_NE(WEXITSTATUS(status), 4) << "the machine's path names the tests' file";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the machine's file did not get the record";
    EXPECT_EQ(trace.text(), "the test's own\n");
}

// Claims of several threads at once: one descriptor, and each claim's
// trace in the file whole and in one piece, as a serial run writes it.
TEST_F(Trace, ConcurrentClaimsShareOneDescriptorAndWriteWholeTraces) {
    constexpr int kThreads = 8, kClaims = 10;
    trace.make_file();
    // Each thread claims its own path; every other one fails at its last
    // read, so that traces whose last line has no line end are among them.
    std::vector<std::string> devs, serial;
    for (int t = 0; t < kThreads; ++t) {
        Disk disk;
        if (t % 2)
            disk.extra = "fail vpd 0x80 EIO";
        devs.push_back(dir.file("dgc" + std::to_string(t) + ".prof"));
        zqt::write_file(devs.back(), disk.profile());
        Host host(devs.back());
        trace.clear();
        EXPECT_EQ(run_claim(p, host.dev).rc, t % 2 ? DDL_CLAIM_ERROR : DDL_CLAIMED);
        serial.push_back(trace.claims_of(devs.back()));
    }
    p.CloseDbgTempFile(); // the threads race to open it
    trace.clear();
    const int fds = zqt::open_fd_count();
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            Host host(devs[t]);
            while (!go)
                std::this_thread::yield();
            for (int i = 0; i < kClaims; ++i) {
                char **list = nullptr;
                if (p.claim_device(&host.dev, &list) == DDL_CLAIMED)
                    p.nv_free(list);
            }
        });
    go = true;
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(zqt::open_fd_count(), fds + 1);

    // The file is the serial traces laid end to end, in some order (with
    // the claims of other processes on the machine left out).
    const std::string text = trace.claims_of(dir.path() + "/");
    std::vector<int> seen(kThreads, 0);
    size_t at = 0;
    while (at < text.size()) {
        int t = 0;
        while (t < kThreads && text.compare(at, serial[t].size(), serial[t]) != 0)
            ++t;
        ASSERT_LT(t, kThreads) << "no whole trace at byte " << at << ":\n" << text.substr(at, 400);
        ++seen[t];
        at += serial[t].size();
    }
    EXPECT_EQ(seen, std::vector<int>(kThreads, kClaims));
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

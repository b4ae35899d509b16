// The trace file's turns under contention.  open64 and write are replaced
// in this program (and exported, so the plug-in binds to them) by ones that
// can hold a caller inside the trace file's open or a marked write:
// - two claims that find the trace file closed at the same moment must not
//   both hold a trace descriptor: at most one is open at any time;
// - a process forked while another thread is inside the open or the write
//   starts with the turn free.
#include "reliability.h"

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

std::atomic<bool> armed{false};
std::atomic<int> openers{0};   // trace-path opens under way or done
std::atomic<int> most_open{0}; // trace descriptors seen open at once

void note_open_descriptors() {
    int n = rel::trace_descriptors();
    int seen = most_open.load();
    while (n > seen && !most_open.compare_exchange_weak(seen, n)) {
    }
}

bool wait_for(const std::atomic<int> &count, int at_least, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (count.load() < at_least)
        if (std::chrono::steady_clock::now() > until)
            return false;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
}

// Where a thread of the process hold_in is kept until release is set.
enum Hold { kHoldNone, kHoldOpen, kHoldWrite };
std::atomic<Hold> hold_at{kHoldNone};
std::atomic<pid_t> hold_in{0};
std::atomic<bool> holding{false};
std::atomic<bool> release{false};
constexpr char kHeldText[] = "held text\n";

void hold_if(Hold where) {
    if (hold_at != where || getpid() != hold_in)
        return;
    holding = true;
    while (!release)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

} // namespace

extern "C" ssize_t write(int fd, const void *buf, size_t n) {
    using write_fn = ssize_t (*)(int, const void *, size_t);
    static write_fn next = reinterpret_cast<write_fn>(dlsym(RTLD_NEXT, "write"));
    if (n == sizeof kHeldText - 1 && std::memcmp(buf, kHeldText, n) == 0)
        hold_if(kHoldWrite);
    return next(fd, buf, n);
}

extern "C" int open64(const char *path, int flags, ...) {
    using open_fn = int (*)(const char *, int, ...);
    static open_fn next = reinterpret_cast<open_fn>(dlsym(RTLD_NEXT, "open64"));
    mode_t mode = 0;
    if (flags & O_CREAT) {
        va_list ap;
        va_start(ap, flags);
        mode = static_cast<mode_t>(va_arg(ap, int));
        va_end(ap);
    }
    int fd = next(path, flags, mode);
    if (fd >= 0 && std::strcmp(path, zqt::kTracePath) == 0)
        hold_if(kHoldOpen);
    if (armed && fd >= 0 && std::strcmp(path, zqt::kTracePath) == 0) {
        ++openers;
        note_open_descriptors();
        // Keep this descriptor unpublished while a second opener may come.
        wait_for(openers, 2, std::chrono::milliseconds(300));
        note_open_descriptors();
    }
    return fd;
}

TEST(TraceDescriptor, TwoFirstOpensNeverHoldTwoDescriptors) {
    const rel::Plugin &p = rel::ortolan();
    rel::TracePath trace;
    trace.make_file();
    p.CloseDbgTempFile();

    armed = true;
    std::thread first([&] { p.OpenDbgTempFile(); });
    ASSERT_TRUE(wait_for(openers, 1, std::chrono::seconds(10)));
    std::thread second([&] { p.OpenDbgTempFile(); });
    first.join();
    second.join();
    armed = false;

    EXPECT_LE(most_open.load(), 1);
    EXPECT_GE(*p.DbgFd, 0);
    EXPECT_EQ(rel::trace_descriptors(), 1);
    p.CloseDbgTempFile();
    EXPECT_EQ(rel::trace_descriptors(), 0);
}

TEST(TraceTurn, ForkedWhileAnotherThreadHoldsItStartsFree) {
    const rel::Plugin &p = rel::ortolan();
    rel::TracePath trace;
    const struct {
        const char *name;
        Hold where;
    } rows[] = {{"inside the open", kHoldOpen}, {"inside a write", kHoldWrite}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        p.CloseDbgTempFile();
        trace.make_file();
        if (row.where == kHoldWrite)
            p.OpenDbgTempFile();
        release = false;
        holding = false;
        hold_in = getpid();
        hold_at = row.where;
        std::thread holder([&] {
            if (row.where == kHoldOpen)
                p.OpenDbgTempFile();
            else
                p.xDbgPrint(1, kHeldText);
        });
        const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (!holding && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_TRUE(holding);

        const pid_t child = fork();
        if (child == 0) {
            // A child that waits for the turn for ever is ended by the alarm.
            alarm(60);
            p.OpenDbgTempFile();
            p.xDbgPrint(1, "child\n");
            p.CloseDbgTempFile();
            _exit(0);
        }
        ASSERT_GT(child, 0);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        release = true;
        holder.join();
        hold_at = kHoldNone;
        EXPECT_TRUE(WIFEXITED(status)) << "the child waited for a turn no thread of it held";
        const std::string text = trace.text();
        EXPECT_NE(text.find("child\n"), std::string::npos) << text;
        p.CloseDbgTempFile();
        EXPECT_EQ(rel::trace_descriptors(), 0);
    }
}

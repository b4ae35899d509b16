// Two claims that find the trace file closed at the same moment must not
// both hold a trace descriptor: at most one is open at any time.  open64 is
// replaced in this program (and exported, so the plug-in binds to it) by
// one that, for the trace path, holds the first opener inside the open
// until a second opener arrives or a short time passes.
#include "reliability.h"

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <thread>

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

} // namespace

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

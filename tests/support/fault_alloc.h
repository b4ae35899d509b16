// Heap accounting and allocation-failure injection for tests.
//
// Linking tests_support into a test program replaces malloc, calloc,
// realloc and free with thin forwarders to the next definition (the C
// library's, or the sanitizer's under ASan).  Code loaded with dlopen binds
// its malloc to the program's, so plug-ins are covered too.
#pragma once

#include <cstddef>

namespace zqt {

// Start counting the heap blocks made from now on that are still alive.
// Nested use is not supported; one probe at a time per process.
void heap_track_begin();
// Blocks made since heap_track_begin and not yet freed; stops tracking.
long heap_track_end();

// Make the k-th allocation (1-based) from now on fail with ENOMEM; 0 disarms.
void fail_alloc_at(long k);
// Whether an armed failure was met since the last fail_alloc_at.
bool alloc_failure_met();
// Allocations seen since the last fail_alloc_at (or process start).
long allocs_seen();

// Called with each block that free is about to release, before it is
// released (nullptr: none).  One hook per process.
using FreeHook = void (*)(void *block);
void on_free(FreeHook hook);

// RAII: tracks live blocks over a scope and fails the k-th allocation.
class HeapProbe {
  public:
    explicit HeapProbe(long fail_at = 0);
    ~HeapProbe();
    HeapProbe(const HeapProbe &) = delete;
    HeapProbe &operator=(const HeapProbe &) = delete;
    // Ends the probe: blocks still alive that were made inside it.
    long leaked();
    bool failure_met() const;

  private:
    bool done_ = false;
    long leaked_ = 0;
};

// Number of open descriptors of this process.
int open_fd_count();

} // namespace zqt

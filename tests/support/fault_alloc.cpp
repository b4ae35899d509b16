#include "fault_alloc.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <dirent.h>

namespace {

// The next definitions: the sanitizer's interceptors when the program runs
// under one, else the C library's own entry points.  Named directly rather
// than found with dlsym, which allocates and runs before the sanitizer is up.
extern "C" {
void *__interceptor_malloc(size_t) __attribute__((weak));
void *__interceptor_calloc(size_t, size_t) __attribute__((weak));
void *__interceptor_realloc(void *, size_t) __attribute__((weak));
void __interceptor_free(void *) __attribute__((weak));
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void __libc_free(void *);
}

void *next_malloc(size_t n) {
    return __interceptor_malloc ? __interceptor_malloc(n) : __libc_malloc(n);
}
void *next_calloc(size_t n, size_t s) {
    return __interceptor_calloc ? __interceptor_calloc(n, s) : __libc_calloc(n, s);
}
void *next_realloc(void *p, size_t n) {
    return __interceptor_realloc ? __interceptor_realloc(p, n) : __libc_realloc(p, n);
}
void next_free(void *p) {
    __interceptor_free ? __interceptor_free(p) : __libc_free(p);
}

// Live-block set of the tracking window: open addressing, no allocation.
constexpr size_t kSlots = 1u << 16;
void *slots[kSlots];
std::atomic_flag lock = ATOMIC_FLAG_INIT;
std::atomic<bool> tracking{false};
long live = 0;

std::atomic<long> fail_at{0};
std::atomic<long> seen{0};
std::atomic<bool> met{false};
std::atomic<zqt::FreeHook> free_hook{nullptr};

struct Guard {
    Guard() {
        while (lock.test_and_set(std::memory_order_acquire)) {
        }
    }
    ~Guard() { lock.clear(std::memory_order_release); }
};

size_t slot_of(void *p) {
    return (reinterpret_cast<uintptr_t>(p) >> 4) * 2654435761u % kSlots;
}

void remember(void *p) {
    if (!p || !tracking.load(std::memory_order_relaxed))
        return;
    Guard g;
    for (size_t i = slot_of(p), n = 0; n < kSlots; i = (i + 1) % kSlots, ++n) {
        if (!slots[i] || slots[i] == reinterpret_cast<void *>(1)) {
            slots[i] = p;
            ++live;
            return;
        }
    }
}

void forget(void *p) {
    if (!p || !tracking.load(std::memory_order_relaxed))
        return;
    Guard g;
    for (size_t i = slot_of(p), n = 0; n < kSlots && slots[i]; i = (i + 1) % kSlots, ++n) {
        if (slots[i] == p) {
            slots[i] = reinterpret_cast<void *>(1); // tombstone
            --live;
            return;
        }
    }
}

// True when this allocation is the one to fail.
bool should_fail() {
    long k = fail_at.load(std::memory_order_relaxed);
    long n = seen.fetch_add(1, std::memory_order_relaxed) + 1;
    if (k > 0 && n == k) {
        met = true;
        return true;
    }
    return false;
}

} // namespace

extern "C" {

void *malloc(size_t n) {
    if (should_fail()) {
        errno = ENOMEM;
        return nullptr;
    }
    void *p = next_malloc(n);
    remember(p);
    return p;
}

void *calloc(size_t n, size_t size) {
    if (should_fail()) {
        errno = ENOMEM;
        return nullptr;
    }
    void *p = next_calloc(n, size);
    remember(p);
    return p;
}

void *realloc(void *old, size_t n) {
    if (should_fail()) {
        errno = ENOMEM;
        return nullptr;
    }
    void *p = next_realloc(old, n);
    if (p) {
        forget(old);
        remember(p);
    }
    return p;
}

void free(void *p) {
    if (!p)
        return;
    forget(p);
    if (zqt::FreeHook hook = free_hook.load(std::memory_order_acquire))
        hook(p);
    next_free(p);
}

} // extern "C"

namespace zqt {

void heap_track_begin() {
    Guard g;
    std::memset(slots, 0, sizeof slots);
    live = 0;
    tracking = true;
}

long heap_track_end() {
    tracking = false;
    Guard g;
    return live;
}

void fail_alloc_at(long k) {
    seen = 0;
    met = false;
    fail_at = k;
}

void on_free(FreeHook hook) {
    free_hook = hook;
}

bool alloc_failure_met() {
    return met;
}
long allocs_seen() {
    return seen;
}

HeapProbe::HeapProbe(long k) {
    fail_alloc_at(k);
    heap_track_begin();
}

HeapProbe::~HeapProbe() {
    leaked();
}

long HeapProbe::leaked() {
    if (!done_) {
        fail_at = 0;
        leaked_ = heap_track_end();
        done_ = true;
    }
    return leaked_;
}

bool HeapProbe::failure_met() const {
    return met;
}

int open_fd_count() {
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (!d)
        return -1;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            ++n;
    closedir(d);
    return n - 1; // the directory stream's own descriptor
}

} // namespace zqt

#include "alloc_count.h"

#include <cstddef>

#ifdef ZQ_BENCH_NO_ALLOC_COUNT

long zqb::allocations() {
    return -1;
}

#else

// The benchmarks time one thread; a plain counter costs nothing there and
// a lost increment from another thread matters to no figure.
namespace {
long g_allocations = 0;
}

extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);

void *malloc(size_t n) {
    ++g_allocations;
    return __libc_malloc(n);
}

void *calloc(size_t n, size_t size) {
    ++g_allocations;
    return __libc_calloc(n, size);
}

void *realloc(void *p, size_t n) {
    ++g_allocations;
    return __libc_realloc(p, n);
}
}

long zqb::allocations() {
    return g_allocations;
}

#endif

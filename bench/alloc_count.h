// Heap allocations made by this process, counted by thin forwarders of
// malloc, calloc and realloc to the C library's own entry points.  Code
// loaded with dlopen binds to them too.  Without the count (sanitizer
// builds) allocations() stays -1.
#pragma once

namespace zqb {

long allocations();

// Allocations per iteration of the loop just run, as a benchmark counter.
inline double allocations_per(long before, long iterations) {
    long now = allocations();
    return now < 0 || iterations <= 0 ? -1.0 : double(now - before) / double(iterations);
}

} // namespace zqb

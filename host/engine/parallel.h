// Work spread over the processors this process may use, for the steps
// that touch every path once (thousands of stat calls before a scan).
#pragma once

#include <cstddef>
#include <functional>

namespace ddl {

// The processors this process may run on (its affinity mask), at least 1.
unsigned usable_cpus();

// Calls fn(i) for every i below n, from up to usable_cpus() threads that
// each take runs of `grain` indices; on the calling thread alone when n is
// at most one run.  fn must be safe to call for different i at once.
void for_each_index(std::size_t n, std::size_t grain, const std::function<void(std::size_t)> &fn);

} // namespace ddl

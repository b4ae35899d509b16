#include "host/engine/parallel.h"

#include <algorithm>
#include <atomic>
#include <sched.h>
#include <system_error>
#include <thread>
#include <vector>

namespace ddl {

unsigned usable_cpus() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<unsigned>(CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

void for_each_index(std::size_t n, std::size_t grain, const std::function<void(std::size_t)> &fn) {
    grain = std::max<std::size_t>(grain, 1);
    const std::size_t runs = (n + grain - 1) / grain;
    const std::size_t threads = std::min<std::size_t>(runs, usable_cpus());
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (;;) {
            std::size_t begin = next.fetch_add(grain);
            if (begin >= n)
                return;
            for (std::size_t i = begin; i < std::min(n, begin + grain); ++i)
                fn(i);
        }
    };
    if (threads <= 1) {
        work();
        return;
    }
    std::vector<std::thread> helpers;
    helpers.reserve(threads - 1);
    // A helper that cannot be started (a limit on processes) leaves the
    // work to those that did, this thread at least.
    try {
        for (std::size_t t = 1; t < threads; ++t)
            helpers.emplace_back(work);
    } catch (const std::system_error &) {
    }
    work();
    for (auto &h : helpers)
        h.join();
}

} // namespace ddl

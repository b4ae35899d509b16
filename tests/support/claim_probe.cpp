#include "claim_probe.h"

#include <cstring>

#include "fault_alloc.h"

namespace zqt {

ClaimOutcome probed_claim(claim_device_fn *claim, ddl_device &dev, void (*release)(void *),
                          long fail_at) {
    ClaimOutcome o;
    // Nothing may allocate inside the probe's window but the call itself.
    char copy[4096];
    size_t used = 0;
    bool overflow = false;
    char *target = nullptr;
    char **const sentinel = &target;
    char **list = sentinel;

    o.fds_before = open_fd_count();
    {
        HeapProbe probe(fail_at);
        o.rc = claim(&dev, &list);
        if (o.rc == DDL_CLAIMED && list && list != sentinel) {
            for (char **s = list; *s && !overflow; ++s) {
                size_t n = std::strlen(*s) + 1;
                overflow = used + n > sizeof copy;
                if (!overflow) {
                    std::memcpy(copy + used, *s, n);
                    used += n;
                }
            }
            release(list);
        }
        o.allocations = allocs_seen();
        o.failure_met = probe.failure_met();
        o.leaked = probe.leaked();
    }
    o.fds_after = open_fd_count();
    o.pointer_untouched = list == sentinel;
    for (size_t at = 0; at < used; at += std::strlen(copy + at) + 1)
        o.attrs.emplace_back(copy + at);
    if (overflow)
        o.attrs.emplace_back("<list too long to copy>");
    return o;
}

} // namespace zqt

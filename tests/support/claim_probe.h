// One claim_device call under heap and descriptor accounting, as the
// plug-in tests and the reliability sweeps make it.
#pragma once

#include <string>
#include <vector>

#include "zqscsi/ddl_plugin.h"

namespace zqt {

struct ClaimOutcome {
    int rc = 99;
    bool pointer_untouched = false; // the host's pointer kept its value
    std::vector<std::string> attrs; // a claimed list's strings, in order
    long leaked = 0;                // blocks the call left behind
    bool failure_met = false;       // the armed allocation failure was reached
    long allocations = 0;           // made by the call, the failed one included
    int fds_before = 0;
    int fds_after = 0;
};

// Calls claim with the k-th allocation failing (0: none).  A claimed list
// is copied out into fixed storage and released with release inside the
// probe's window, so that leaked counts only what the call itself left.
ClaimOutcome probed_claim(claim_device_fn *claim, ddl_device &dev, void (*release)(void *),
                          long fail_at = 0);

} // namespace zqt

// Descriptor safety: many claims of each result, the trace file absent and
// present, leave the process's descriptors as they were; the trace
// descriptor, once open, stays the only one on the trace file.
#include <gtest/gtest.h>
#include <string>

#include "fault_alloc.h"
#include "reliability.h"
#include "test_util.h"
#include "zqscsi/zqscsi.h"

namespace {

constexpr int kClaims = 10000;

struct FdCase {
    const char *name;
    bool lsi;
    const char *extra; // a profile record added to the served disk, or null
    bool fail_list;    // the list's allocation fails (the last of the call)
    int expected;
};

const FdCase kFdCases[] = {
    {"dgc_claimed", false, nullptr, false, DDL_CLAIMED},
    {"dgc_refused", false, "mode 0x2b 2b 0e 05 00 40 00 00 00 00 00 01 00 00 00 00 00", false,
     DDL_NOT_CLAIMED},
    {"dgc_error", false, "fail vpd 0x80 EIO later", false, DDL_CLAIM_ERROR},
    {"lsi_claimed", true, nullptr, false, DDL_CLAIMED},
    {"lsi_refused", true, "fail vpd 0xd0 ENXIO", false, DDL_NOT_CLAIMED},
    // libwigeon's only error without a failed allocation would be a serial
    // that cannot be converted, which 12 bytes always can.
    {"lsi_error", true, nullptr, true, DDL_CLAIM_ERROR},
};

struct FdParam {
    FdCase c;
    bool tracing;
};

class ManyClaims : public testing::TestWithParam<FdParam> {};

TEST_P(ManyClaims, LeaveDescriptorsAsTheyWere) {
    const FdCase &c = GetParam().c;
    const bool tracing = GetParam().tracing;
    const rel::Plugin &p = c.lsi ? rel::wigeon() : rel::ortolan();

    rel::TracePath trace;
    if (tracing)
        trace.make_file();
    zqt::TempDir dir;
    zqt::ScopedEnv to_file(ZQ_DEBUG_FILE_ENV, dir.file("messages").c_str());
    rel::Disk d = c.lsi ? rel::lsi_disk() : rel::dgc_disk();
    if (c.extra && c.extra[0] == 'm')
        d.records.at(1) = c.extra; // the Unit Configuration page replaced
    else if (c.extra)
        d.records.push_back(c.extra);
    rel::HostPath host(d, dir.file("disk"));

    long fail_at = 0;
    if (c.fail_list) {
        const rel::Outcome clean = rel::claim(p, host);
        ASSERT_EQ(clean.rc, DDL_CLAIMED);
        fail_at = clean.allocations;
    }

    // Without the trace descriptor, which the first traced claim opens and
    // keeps for the life of the process.
    const int before = zqt::open_fd_count() - rel::trace_descriptors();
    int wrong = 0, leaks = 0, pointers = 0, most_trace_fds = 0;
    for (int i = 0; i < kClaims; ++i) {
        char *target = nullptr;
        char **const sentinel = &target;
        char **list = sentinel;
        zqt::HeapProbe probe(fail_at);
        const int rc = p.claim_device(&host.dev, &list);
        if (rc == DDL_CLAIMED)
            nv_free(list);
        else
            pointers += list != sentinel;
        leaks += probe.leaked() != 0;
        wrong += rc != c.expected;
        if (i % 500 == 0)
            most_trace_fds = std::max(most_trace_fds, rel::trace_descriptors());
    }
    most_trace_fds = std::max(most_trace_fds, rel::trace_descriptors());

    EXPECT_EQ(wrong, 0) << "claims with another result than " << c.expected;
    EXPECT_EQ(leaks, 0) << "claims that left heap blocks";
    EXPECT_EQ(pointers, 0) << "refusals that wrote the host's pointer";
    EXPECT_EQ(zqt::open_fd_count() - rel::trace_descriptors(), before);
    EXPECT_LE(most_trace_fds, 1);
    if (tracing && !c.lsi) {
        EXPECT_EQ(rel::trace_descriptors(), 1) << "the claims did not trace";
    }
}

std::vector<FdParam> fd_params() {
    std::vector<FdParam> v;
    for (const FdCase &c : kFdCases) {
        v.push_back({c, false});
        if (!c.lsi)
            v.push_back({c, true});
    }
    return v;
}

INSTANTIATE_TEST_SUITE_P(Results, ManyClaims, testing::ValuesIn(fd_params()),
                         [](const testing::TestParamInfo<FdParam> &i) {
                             return std::string(i.param.c.name) +
                                    (i.param.tracing ? "_traced" : "_untraced");
                         });

} // namespace

// Allocation-failure sweeps: every claim scenario of both plug-ins, every
// name-value making routine and the SCSI reads, with the k-th heap
// allocation failing for k = 1, 2, ... until a run meets no failure.  Each
// run must end with a result the contract allows, leave the host's
// pointer alone unless the disk was claimed, and leave the heap and the
// descriptors as they were.
#include <cerrno>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#include "fault_alloc.h"
#include "reliability.h"
#include "test_util.h"
#include "zqscsi/zqscsi.h"

namespace {

using rel::Disk;

// Far more allocations than any call here makes; reaching it means the
// sweep does not end.
constexpr long kMaxSweep = 400;

// One row of the claim sweep. The row picks a plug-in, an edit to that plug-in's good disk, and
// the result a run without failures must give.
struct ClaimCase {
    // Also the suffix of the generated test name, so it must be unique in the table and use only
    // letters, digits and underscores.
    const char *name;
    bool lsi;
    // Null leaves the base disk as it is.
    std::function<void(Disk &)> change;
    int expected;        // the result when nothing fails
    bool absent = false; // no file at the device path: the open fails
};

// Takes the disk by value, so the edit lands on a copy. The null check is needed because calling
// an empty std::function throws.
Disk with(Disk d, const std::function<void(Disk &)> &change) {
    if (change)
        change(d);
    return d;
}

// Makes an edit that replaces one existing profile record. at() throws for an index the base disk
// lacks, so a row cannot quietly add a record instead. Only the pointer to text is captured, so
// text must outlive the table, as string literals do.
std::function<void(Disk &)> record(size_t at, const char *text) {
    return [at, text](Disk &d) { d.records.at(at) = text; };
}
// Makes an edit that keeps every base record and adds one at the end, used by the rows that inject
// a failing read.
std::function<void(Disk &)> extra(const char *text) {
    return [text](Disk &d) { d.records.push_back(text); };
}

// The indexes given to record() follow the order of records in the base disk. Reordering those
// would make a row overwrite another page than the one it means to.
const ClaimCase kClaimCases[] = {
    // libortolan: claimed, each refusal, each failure.
    {"dgc_claimed", false, nullptr, DDL_CLAIMED},
    {"dgc_cabinet_serial_in_hex", false,
     record(3, "vpd 0x80 00 80 00 10 01 23 45 67 89 ab cd ef 01 23 45 67 89 ab cd ef"),
     DDL_CLAIMED},
    {"dgc_vendor_mismatch", false, [](Disk &d) { d.vendor = "dgc     "; }, DDL_NOT_CLAIMED},
    {"dgc_device_path_absent", false, nullptr, DDL_CLAIM_ERROR, true},
    {"dgc_sp_report_fails", false, extra("fail mode 0x26 EIO"), DDL_CLAIM_ERROR},
    {"dgc_sp_report_sizing_fails", false, extra("fail mode 0x26 ENXIO first"), DDL_CLAIM_ERROR},
    {"dgc_sp_report_too_short", false, record(0, "mode 0x26 26 04 00 01 00 00"), DDL_CLAIM_ERROR},
    {"dgc_model_refused", false, record(0, "mode 0x26 26 0a 00 01 00 00 15 e0 00 00 00 00"),
     DDL_NOT_CLAIMED},
    {"dgc_unit_config_fails", false, extra("fail mode 0x2b EIO later"), DDL_CLAIM_ERROR},
    {"dgc_auto_trespass_off", false,
     record(1, "mode 0x2b 2b 0e 05 00 40 00 00 00 00 00 01 00 00 00 00 00"), DDL_NOT_CLAIMED},
    {"dgc_device_id_fails", false, extra("fail vpd 0x83 ETIMEDOUT"), DDL_CLAIM_ERROR},
    {"dgc_unit_serial_fails", false, extra("fail vpd 0x80 EACCES later"), DDL_CLAIM_ERROR},
    {"dgc_cabinet_serial_too_long", false,
     record(3, "vpd 0x80 00 80 00 21 \"APM000123456789012345678901234567\""), DDL_CLAIM_ERROR},
    // libwigeon: claimed both ways, each refusal, each failure.
    {"lsi_claimed", true, nullptr, DDL_CLAIMED},
    {"lsi_claimed_short_page", true,
     record(0, "vpd 0x83 00 83 00 0c 01 03 00 08 60 0a 0b 80 00 12 34 57"), DDL_CLAIMED},
    {"lsi_vendor_mismatch", true, [](Disk &d) { d.vendor = "lsi     "; }, DDL_NOT_CLAIMED},
    {"lsi_product_mismatch", true, [](Disk &d) { d.product = "INF-01-01       "; },
     DDL_NOT_CLAIMED},
    {"lsi_device_path_absent", true, nullptr, DDL_NOT_CLAIMED, true},
    {"lsi_device_id_fails", true, extra("fail vpd 0x83 EIO"), DDL_NOT_CLAIMED},
    {"lsi_device_id_full_read_fails", true, extra("fail vpd 0x83 EIO later"), DDL_NOT_CLAIMED},
    {"lsi_cabinet_page_fails", true, extra("fail vpd 0xd0 ENXIO"), DDL_NOT_CLAIMED},
    {"lsi_cabinet_page_too_short", true, record(1, "vpd 0xd0 00 d0 00 08 00 00 00 00 60 0a 0b 80"),
     DDL_NOT_CLAIMED},
};

class ClaimSweep : public testing::TestWithParam<ClaimCase> {};

// The sweep of one disk, trace file absent or present.
void sweep(const ClaimCase &c, bool tracing) {
    SCOPED_TRACE(tracing ? "trace file present" : "no trace file");
    const rel::Plugin &p = c.lsi ? rel::wigeon() : rel::ortolan();
    zqt::TempDir dir;
    rel::HostPath host(with(c.lsi ? rel::lsi_disk() : rel::dgc_disk(), c.change), dir.file("disk"));
    // The profile is written first and then removed, so the host still holds a well-formed path
    // and only the open can fail.
    if (c.absent) {
        ASSERT_EQ(unlink(host.path.c_str()), 0);
    }

    // The baseline, run with no allocation failing. It supplies the attributes and the allocation
    // count that later runs are measured against, so the checks on it are fatal: a sweep against a
    // wrong baseline would prove nothing.
    const rel::Outcome clean = rel::claim(p, host);
    ASSERT_EQ(clean.rc, c.expected);
    ASSERT_EQ(clean.leaked, 0);
    ASSERT_EQ(clean.fds_after, clean.fds_before);
    if (c.expected == DDL_CLAIMED) {
        ASSERT_EQ(clean.attrs.size(), 6u);
    }

    // libortolan answers every failed read with DDL_CLAIM_ERROR; libwigeon
    // refuses a disk whose pages cannot be read.
    std::set<int> allowed = {c.expected, DDL_CLAIM_ERROR};
    // For example, dgc_claimed may end claimed or in error, while lsi_claimed may also end
    // refused. The expected result stays allowed even when an allocation failed.
    if (c.lsi)
        allowed.insert(DDL_NOT_CLAIMED);

    // Declared outside the loop because its final value is checked. With 5 allocations in the
    // clean run, k = 1 to 5 each meet a failure, k = 6 meets none and breaks, and 6 equals 5 + 1.
    long k = 1;
    for (; k <= kMaxSweep; ++k) {
        const rel::Outcome o = rel::claim(p, host, k);
        SCOPED_TRACE("allocation " + std::to_string(k) + " failing");
        EXPECT_TRUE(allowed.count(o.rc)) << "result " << o.rc;
        EXPECT_EQ(o.leaked, 0);
        EXPECT_EQ(o.fds_after, o.fds_before);
        if (o.rc == DDL_CLAIMED)
            EXPECT_EQ(o.attrs, clean.attrs); // a list is whole or not there
        else
            EXPECT_TRUE(o.pointer_untouched);
        // No failure met means k has passed the last allocation, so this run must match the
        // baseline, and larger values of k would add nothing.
        if (!o.failure_met) {
            EXPECT_EQ(o.rc, c.expected);
            break;
        }
        // Stops at the first bad k instead of repeating the same messages for the rest. HasFailure
        // covers the whole test, so a failure in the untraced sweep also cuts the traced one
        // short.
        if (testing::Test::HasFailure())
            return;
    }
    // One failing run for each allocation of the clean run, then none.
    EXPECT_EQ(k, clean.allocations + 1);
}

TEST_P(ClaimSweep, EveryAllocationFailureReleasesAll) {
    const ClaimCase &c = GetParam();
    // libortolan's claims trace when the file exists: it is held, absent
    // and then present, for them.
    std::optional<rel::TracePath> trace;
    // Optional, so that libwigeon's rows do not take hold of the trace path at all.
    if (!c.lsi)
        trace.emplace();
    zqt::TempDir msgs;
    // Declared after msgs and so destroyed before it: the variable stops naming the file before
    // the directory object goes.
    zqt::ScopedEnv to_file(ZQ_DEBUG_FILE_ENV, msgs.file("messages").c_str());
    sweep(c, false);
    // The untraced sweep has to come first, because the first traced claim opens a descriptor that
    // the process then keeps.
    if (!c.lsi) {
        trace->make_file();
        sweep(c, true);
    }
}

INSTANTIATE_TEST_SUITE_P(Claims, ClaimSweep, testing::ValuesIn(kClaimCases),
                         [](const testing::TestParamInfo<ClaimCase> &i) { return i.param.name; });

// ---- name-value making routines --------------------------------------

#define NIL static_cast<char *>(nullptr)

struct NvCase {
    const char *name;
    // Calls the routine with out as its out-argument; its int result.
    std::function<int(void **out)> call;
};

// Static arrays rather than std::string, so the inputs add nothing to the heap counts, and
// writable because the routines are handed plain char pointers.
char pair_a[] = "A=a";
char pair_b[] = "  B = x , y";
char *old_list_strings[] = {pair_a, pair_b, nullptr};

const NvCase kNvCases[] = {
    {"nv_alloc",
     [](void **out) {
         // nv_alloc returns its block instead of storing it. The wrapper turns that into the shape
         // of the other rows: -1 with out untouched on failure, 0 with out set on success.
         void *p = nv_alloc(32);
         if (!p)
             return -1;
         *out = p;
         return 0;
     }},
    {"nv_set_value",
     [](void **out) { return nv_set_value(reinterpret_cast<char **>(out), " NAME ", "v,w"); }},
    {"nv_set_mult_value",
     [](void **out) {
         // NIL ends the variable argument list. The cast gives it the char pointer type of the
         // other arguments, which a bare NULL need not have.
         return nv_set_mult_value(reinterpret_cast<char **>(out), "NAME", "x", "", "z", NIL);
     }},
    {"nv_append_value",
     [](void **out) {
         return nv_append_value(reinterpret_cast<char **>(out), " A= ", "x", "y", NIL);
     }},
    {"nv_get_name", [](void **out) { return nv_get_name(pair_b, reinterpret_cast<char **>(out)); }},
    {"nv_get_value",
     [](void **out) { return nv_get_value(pair_b, reinterpret_cast<char ***>(out)); }},
    {"nv_create_list",
     [](void **out) {
         return nv_create_list(reinterpret_cast<char ***>(out), pair_a, "", pair_b, NIL);
     }},
    {"nv_append_list",
     [](void **out) {
         return nv_append_list(reinterpret_cast<char ***>(out), old_list_strings, "c=", NIL);
     }},
    {"nv_append_list_empty",
     [](void **out) {
         // A list holding only its terminator, with nothing to append. The sweep still requires
         // one allocation and a stored result here.
         static char *empty[] = {nullptr};
         return nv_append_list(reinterpret_cast<char ***>(out), empty, NIL);
     }},
};

class NvSweep : public testing::TestWithParam<NvCase> {};

// Two runs are expected for each routine: k = 1 fails its single allocation and must give -1, then
// k = 2 meets no failure, succeeds and ends the loop.
TEST_P(NvSweep, FailedAllocationStoresAndHoldsNothing) {
    const NvCase &c = GetParam();
    long k = 1;
    for (; k <= kMaxSweep; ++k) {
        // The address of a local serves as the sentinel. It is neither null nor a heap block, so a
        // routine that stores anything, even null, is noticed.
        int marker = 0;
        void *const untouched = &marker;
        void *out = untouched;
        int rc;
        bool met;
        long leaked;
        {
            // The probe lives in its own block so that the strings and messages built by the
            // checks below are not counted or made to fail.
            zqt::HeapProbe probe(k);
            rc = c.call(&out);
            // The result is released before leaked() is read, so what remains is only what the
            // routine itself left behind. The sentinel must never reach nv_free.
            if (rc >= 0 && out != untouched)
                nv_free(out);
            met = probe.failure_met();
            leaked = probe.leaked();
        }
        SCOPED_TRACE("allocation " + std::to_string(k) + " failing");
        EXPECT_EQ(leaked, 0);
        if (!met) {
            EXPECT_GE(rc, 0);
            EXPECT_NE(out, untouched);
            break;
        }
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(out, untouched);
        // Each routine makes exactly one allocation.
        EXPECT_EQ(k, 1);
    }
    EXPECT_EQ(k, 2) << "one allocation, then none left to fail";
}

INSTANTIATE_TEST_SUITE_P(Routines, NvSweep, testing::ValuesIn(kNvCases),
                         [](const testing::TestParamInfo<NvCase> &i) { return i.param.name; });

// ---- SCSI reads ---------------------------------------------------------

struct ReadCase {
    const char *name;
    int (*read)(const char *path, int *len, unsigned char **buf);
};

// Wrappers that bring different argument lists to one signature. Each row must ask for something
// the test's disk answers, since the last run has to return 0.
const ReadCase kReadCases[] = {
    {"do_inquiry_standard",
     [](const char *p, int *len, unsigned char **buf) { return do_inquiry(p, 0, 0, 0, len, buf); }},
    {"do_inquiry_vpd",
     [](const char *p, int *len, unsigned char **buf) {
         return do_inquiry(p, 1, 0x83, ZQ_O_NDELAY, len, buf);
     }},
    {"do_mode_sense_raw",
     [](const char *p, int *len, unsigned char **buf) {
         return do_mode_sense_raw(p, 1, 0, 0x26, len, buf);
     }},
    {"do_mode_sense", [](const char *p, int *len,
                         unsigned char **buf) { return do_mode_sense(p, 0, 0, 0x2b, len, buf); }},
};

class ReadSweep : public testing::TestWithParam<ReadCase> {};

TEST_P(ReadSweep, FailedAllocationReturnsEnomemAndReleasesAll) {
    const ReadCase &c = GetParam();
    zqt::TempDir dir;
    Disk d = rel::dgc_disk();
    d.records.push_back(
        "inquiry 00 00 04 12 2b 00 00 02 \"DGC     \" \"RAID 5          \" \"0428\"");
    const std::string path = dir.file("disk");
    zqt::write_file(path, d.profile());

    long k = 1;
    for (; k <= kMaxSweep; ++k) {
        unsigned char marker = 0;
        unsigned char *const untouched = &marker;
        unsigned char *buf = untouched;
        // A successful read must leave a length above zero, so a read that returns 0 without
        // storing one is caught.
        int len = -7;
        // Counted anew for each k, so a leaked descriptor is reported against the run that lost
        // it.
        const int fds_before = zqt::open_fd_count();
        int rc;
        bool met;
        long leaked;
        {
            zqt::HeapProbe probe(k);
            rc = c.read(path.c_str(), &len, &buf);
            // Freed only on success. After a failure buf may still be the address of marker, which
            // free must not be given.
            if (rc == 0)
                free(buf);
            met = probe.failure_met();
            leaked = probe.leaked();
        }
        SCOPED_TRACE("allocation " + std::to_string(k) + " failing");
        EXPECT_EQ(leaked, 0);
        EXPECT_EQ(zqt::open_fd_count(), fds_before);
        if (!met) {
            EXPECT_EQ(rc, 0);
            EXPECT_GT(len, 0);
            break;
        }
        // These reads return the errno value itself, unlike the name-value routines, which return
        // -1.
        EXPECT_EQ(rc, ENOMEM);
        // do_mode_sense clears *buf when only cutting out the page failed.
        EXPECT_TRUE(buf == untouched || buf == nullptr);
    }
    // The number of allocations may differ between reads, so only the end of the sweep is
    // required. Without a break k would leave the loop as 401 and fail here.
    EXPECT_LE(k, kMaxSweep);
}

INSTANTIATE_TEST_SUITE_P(Reads, ReadSweep, testing::ValuesIn(kReadCases),
                         [](const testing::TestParamInfo<ReadCase> &i) { return i.param.name; });

} // namespace

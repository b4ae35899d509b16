// libortolan against a device that answers at the ioctl: this program
// replaces ioctl (and exports it, so that the plug-in's pass-through binds
// to it) with a fake SCSI device behind /dev/null.  Unlike a device
// profile, the fake can answer a page's full read differently from the
// sizing read before it, as a device whose data change between the two
// commands does.
#include <cstdarg>
#include <cstring>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <map>
#include <scsi/sg.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "harness.h"

using namespace ortolan_test;

namespace {

constexpr char kDevice[] = "/dev/null";

// The fake device: an answer per command, the sizing one first; commands
// after the last answer get the last one again.  Keyed by operation code
// and page code.
std::map<std::pair<int, int>, std::vector<Bytes>> answers;

bool is_fake_device(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3);
}

int answer(sg_io_hdr_t *h) {
    const unsigned char *cdb = h->cmdp;
    const int page = cdb[0] == 0x1A ? (cdb[2] & 0x3F) : cdb[2];
    auto it = answers.find({cdb[0], page});
    h->status = 0;
    h->host_status = 0;
    h->driver_status = 0;
    h->sb_len_wr = 0;
    h->resid = static_cast<int>(h->dxfer_len);
    if (it == answers.end() || it->second.empty()) {
        h->status = 0x02; // CHECK CONDITION without sense
        return 0;
    }
    const Bytes &a = it->second.front();
    const size_t n = std::min<size_t>(a.size(), h->dxfer_len);
    std::memcpy(h->dxferp, a.data(), n);
    h->resid -= static_cast<int>(n);
    if (it->second.size() > 1)
        it->second.erase(it->second.begin());
    return 0;
}

// Mode data as MODE SENSE(6) returns it: the parameter header, then the page.
Bytes mode_data(const Bytes &page) {
    Bytes d(4 + page.size(), 0);
    d[0] = static_cast<uint8_t>(3 + page.size());
    std::copy(page.begin(), page.end(), d.begin() + 4);
    return d;
}

// The fake answers a Disk's pages; the unit serial page's full read is
// answered with full_sn when given.
void serve(const Disk &disk, const std::optional<Bytes> &full_sn = std::nullopt) {
    answers.clear();
    answers[{0x1A, 0x26}] = {mode_data(disk.sp_report())};
    answers[{0x1A, 0x2B}] = {mode_data(disk.unit_config())};
    answers[{0x12, 0x83}] = {disk.dev_id()};
    answers[{0x12, 0x80}] = {disk.unit_sn()};
    if (full_sn)
        answers[{0x12, 0x80}].push_back(*full_sn);
}

} // namespace

extern "C" int ioctl(int fd, unsigned long request, ...) {
    using ioctl_fn = int (*)(int, unsigned long, ...);
    static ioctl_fn next = reinterpret_cast<ioctl_fn>(dlsym(RTLD_NEXT, "ioctl"));
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    if (request == SG_IO && is_fake_device(fd))
        return answer(static_cast<sg_io_hdr_t *>(arg));
    return next(fd, request, arg);
}

namespace {

const std::string kUpToSerial =
    "\nclaim_device for /dev/null\n"
    "DGC inquiry match : trying to claim: /dev/null\n"
    "MODEL: [4700]\n"
    "claimed /dev/null: Lun:0x05  SP: 1  DOwn: 1  COwn: 0  SpMdl:4700  AT: 1\n"
    "/dev/null: VLU: 0x180  LU: 0x07\n";

class Device : public ::testing::Test {
  protected:
    void SetUp() override {
        p.CloseDbgTempFile();
        trace.make_file();
    }
    void TearDown() override { p.CloseDbgTempFile(); }

    Plugin &p = plugin();
    TracePath trace;
};

// The unit serial number must lie inside the answer of the full read,
// whatever the sizing read said: its length byte may have grown between.
TEST_F(Device, UnitSerialLiesInsideTheFullAnswer) {
    auto sn = [](char len_byte, const std::string &serial) {
        return bytes_of(std::string("\x00\x80\x00", 3) + len_byte + serial);
    };
    const struct {
        const char *name;
        Bytes full;
        int rc;
        const char *cab; // when claimed
        const char *failure;
    } rows[] = {
        {"as the sizing read said", sn(7, "APM0001"), DDL_CLAIMED, "APM0001", nullptr},
        {"shorter than the answer", sn(6, "APM0001"), DDL_CLAIMED, "APM000", nullptr},
        {"empty", sn(0, "APM0001"), DDL_CLAIMED, "", nullptr},
        {"one byte beyond the answer", sn(8, "APM0001"), DDL_CLAIM_ERROR, nullptr,
         "K10 claim_device: can't get Unit SN VPD Page"},
        {"far beyond the answer", sn(16, "APM0001"), DDL_CLAIM_ERROR, nullptr,
         "K10 claim_device: can't get Unit SN VPD Page"},
        {"too long for the text", sn(33, "APM0001"), DDL_CLAIM_ERROR, nullptr,
         "K10 claim_device: cab_serial_no invalid"},
    };
    Disk disk;
    disk.cab = bytes_of("APM0001");
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        serve(disk, row.full);
        Host host(kDevice);
        trace.clear();
        Outcome o = run_claim(p, host.dev);
        EXPECT_EQ(o.rc, row.rc);
        EXPECT_EQ(o.leaked, 0);
        EXPECT_EQ(o.fds_after, o.fds_before);
        if (row.rc == DDL_CLAIMED) {
            ASSERT_EQ(o.attrs.size(), size_t{DDL_ATTR_COUNT});
            EXPECT_EQ(o.attrs[0], std::string("CAB_SERIAL_NO=") + row.cab);
            continue;
        }
        EXPECT_TRUE(o.pointer_untouched);
        EXPECT_EQ(trace.claims_of("/dev/null"), kUpToSerial + row.failure + "/dev/null : retval " +
                                                    std::to_string(row.rc) + "  \n");
    }
}

} // namespace

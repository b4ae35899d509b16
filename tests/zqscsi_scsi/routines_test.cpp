// do_inquiry, do_mode_sense and do_mode_sense_raw through device profiles:
// sizing and the 255 limit, each failing step, the page part, and that no
// heap block or descriptor outlives a call on any path.
#include "fault_alloc.h"
#include "test_util.h"
#include "zqscsi/zqscsi.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <scsi/sg.h>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

std::string hex_run(size_t n, unsigned char first = 0) {
    std::string s;
    char b[4];
    for (size_t i = 0; i < n; ++i) {
        snprintf(b, sizeof b, " %02x", static_cast<unsigned char>(first + i));
        s += b;
    }
    return s;
}

// One read: what it returned and handed back, and what it left behind.
struct Read {
    int rc = -2;
    int len = -7;
    bool buf_set = false;
    Bytes data;
    long leaked = 0;
    bool failure_met = false;
    int fds_left = 0;
};

using Routine = int (*)(const char *, int, int, int, int *, unsigned char **);
unsigned char kSentinel;

// Runs one read with the k-th allocation failing (0: none).  The out
// arguments start as a sentinel pointer and -7.
Read read_with(const std::function<int(int *, unsigned char **)> &call, long fail_at = 0) {
    Read r;
    int fds = zqt::open_fd_count();
    int len = -7;
    unsigned char *buf = &kSentinel;
    int rc;
    {
        zqt::HeapProbe probe(fail_at);
        rc = call(&len, &buf);
        // The handed-back block is the caller's: not a leak.
        if (rc == 0)
            free(buf);
        r.leaked = probe.leaked();
        r.failure_met = probe.failure_met();
    }
    r.rc = rc;
    r.len = len;
    r.fds_left = zqt::open_fd_count() - fds;
    r.buf_set = buf != &kSentinel;
    return r;
}

// The same, keeping the data (outside any probe).
Read read_data(const std::function<int(int *, unsigned char **)> &call) {
    Read r;
    int fds = zqt::open_fd_count();
    unsigned char *buf = &kSentinel;
    r.rc = call(&r.len, &buf);
    r.fds_left = zqt::open_fd_count() - fds;
    r.buf_set = buf != &kSentinel;
    if (r.rc == 0 && buf) {
        r.data.assign(buf, buf + r.len);
        free(buf);
    }
    return r;
}

class Routines : public ::testing::Test {
  protected:
    std::string write(const std::string &name, const std::string &body) {
        std::string p = dir_.file(name);
        zqt::write_file(p, "scsi-profile 1\n" + body);
        return p;
    }
    zqt::TempDir dir_;
};

auto inquiry(const std::string &p, int evpd, int page, int flags = ZQ_O_RDONLY) {
    return [p, evpd, page, flags](int *len, unsigned char **buf) {
        return do_inquiry(p.c_str(), evpd, page, flags, len, buf);
    };
}
auto mode(Routine f, const std::string &p, int dbd, int page, int pc = 0) {
    return [f, p, dbd, page, pc](int *len, unsigned char **buf) {
        return f(p.c_str(), dbd, pc, page, len, buf);
    };
}

TEST_F(Routines, InquirySizing) {
    struct Case {
        const char *what;
        std::string body;
        int evpd;
        int page;
        int len;
        Bytes head; // the first bytes of the data
    };
    const Case cases[] = {
        {"additional length 31",
         "inquiry 00 00 05 12 1f" + hex_run(31, 0x40) + "\n",
         0,
         0,
         36,
         {0x00, 0x00, 0x05, 0x12, 0x1f, 0x40}},
        {"additional length 255 is cut to 255 bytes",
         "inquiry 00 00 05 12 ff" + hex_run(255) + "\n",
         0,
         0,
         255,
         {0x00, 0x00, 0x05, 0x12, 0xff, 0x00}},
        {"page length 0", "vpd 0x80 00 80 00 00\n", 1, 0x80, 4, {0x00, 0x80, 0x00, 0x00}},
        {"page length 251",
         "vpd 0x83 00 83 00 fb" + hex_run(251) + "\n",
         1,
         0x83,
         255,
         {0x00, 0x83, 0x00, 0xfb, 0x00}},
        {"page length 252",
         "vpd 0x83 00 83 00 fc" + hex_run(252) + "\n",
         1,
         0x83,
         255,
         {0x00, 0x83, 0x00, 0xfc, 0x00}},
        {"byte 2 of a page is not read",
         "vpd 0xd0 00 d0 01 02 aa bb\n",
         1,
         0xd0,
         6,
         {0x00, 0xd0, 0x01, 0x02, 0xaa, 0xbb}},
        {"sizing command with no data",
         "inquiry 00 00 05 12 1f\nshort inquiry 0\n",
         0,
         0,
         5,
         {0, 0, 0, 0, 0}},
        {"sizing page with no data",
         "vpd 0x80 00 80 00 08\nshort vpd 0x80 0\n",
         1,
         0x80,
         4,
         {0, 0, 0, 0}},
        {"device sends less than it announces",
         "vpd 0x80 00 80 00 08 \"AB\"\n",
         1,
         0x80,
         12,
         {0x00, 0x80, 0x00, 0x08, 'A', 'B', 0, 0, 0, 0, 0, 0}},
    };
    for (const Case &c : cases) {
        std::string p = write("unit", c.body);
        Read r = read_data(inquiry(p, c.evpd, c.page));
        EXPECT_EQ(r.rc, 0) << c.what;
        EXPECT_EQ(r.len, c.len) << c.what;
        ASSERT_EQ(r.data.size(), static_cast<size_t>(c.len)) << c.what;
        EXPECT_EQ(Bytes(r.data.begin(), r.data.begin() + static_cast<long>(c.head.size())), c.head)
            << c.what;
        EXPECT_EQ(r.fds_left, 0) << c.what;
    }
    // The 255-byte read holds the device's bytes up to the limit.
    std::string p = write("big", "inquiry 00 00 05 12 ff" + hex_run(255) + "\n");
    Read r = read_data(inquiry(p, 0, 0, ZQ_O_NDELAY));
    ASSERT_EQ(r.data.size(), 255u);
    EXPECT_EQ(r.data[254], 249);
}

TEST_F(Routines, ModeSenseSizingAndPagePart) {
    std::string p = write("unit", "mode 0x26 26 0a 00 00 00 00 00 12 5c 00 00 00\n"
                                  "mode 0x2b 2b 02 01 80\n");
    // Raw: header, block descriptor, page.
    Read raw = read_data(mode(do_mode_sense_raw, p, 0, 0x2b));
    EXPECT_EQ(raw.rc, 0);
    EXPECT_EQ(raw.data, (Bytes{15, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0x2b, 0x02, 0x01, 0x80}));
    raw = read_data(mode(do_mode_sense_raw, p, 1, 0x2b));
    EXPECT_EQ(raw.data, (Bytes{7, 0, 0, 0, 0x2b, 0x02, 0x01, 0x80}));
    // The page part, with block descriptors (from byte 12) and without
    // (from byte 4).
    for (int dbd : {0, 1}) {
        Read r = read_data(mode(do_mode_sense, p, dbd, 0x2b));
        EXPECT_EQ(r.rc, 0) << dbd;
        EXPECT_EQ(r.len, 4) << dbd;
        EXPECT_EQ(r.data, (Bytes{0x2b, 0x02, 0x01, 0x80})) << dbd;
        EXPECT_EQ(r.fds_left, 0);
    }
    Read all = read_data(mode(do_mode_sense, p, 1, 0x3f));
    EXPECT_EQ(all.len, 16);
    EXPECT_EQ(all.data[0], 0x26);
    EXPECT_EQ(all.data[12], 0x2b);

    // Mode data length 255: 256 is cut to 255.
    p = write("big", "mode 0x20 20 fe" + hex_run(254, 1) + "\n");
    raw = read_data(mode(do_mode_sense_raw, p, 0, 0x20));
    EXPECT_EQ(raw.rc, 0);
    EXPECT_EQ(raw.len, 255);
    EXPECT_EQ(raw.data[0], 255);
    EXPECT_EQ(raw.data[254], 241);
    Read part = read_data(mode(do_mode_sense, p, 0, 0x20));
    EXPECT_EQ(part.len, 255 - 12);

    // A sizing command with no data: one byte of mode data, which has no
    // page part.
    p = write("empty", "mode 0x26 26 00\nshort mode 0x26 0\n");
    raw = read_data(mode(do_mode_sense_raw, p, 0, 0x26));
    EXPECT_EQ(raw.rc, 0);
    EXPECT_EQ(raw.data, Bytes{0});
    Read r = read_with(mode(do_mode_sense, p, 0, 0x26));
    EXPECT_EQ(r.rc, ENOMEM);
    EXPECT_TRUE(r.buf_set);
    EXPECT_EQ(r.len, -7);
    EXPECT_EQ(r.leaked, 0);
    EXPECT_EQ(r.fds_left, 0);
}

TEST_F(Routines, CommandsFailWithTheirErrorNumber) {
    struct Case {
        const char *what;
        std::string body;
        int expect;
    };
    const std::string unit = "inquiry 00 00 05 12 1f" + hex_run(31) +
                             "\nvpd 0x83 00 83 00 04 01 02 03 04\nmode 0x26 26 01 00\n";
    const Case cases[] = {
        {"sizing command",
         unit + "fail inquiry EACCES first\nfail vpd 0x83 EACCES first\n"
                "fail mode 0x26 EACCES first\n",
         EACCES},
        {"full command",
         unit + "fail inquiry ETIMEDOUT later\nfail vpd 0x83 ETIMEDOUT later\n"
                "fail mode 0x26 ETIMEDOUT later\n",
         ETIMEDOUT},
        {"both commands", unit + "fail inquiry 77\nfail vpd 0x83 77\nfail mode 0x26 77\n", 77},
        {"page the device does not have", "inquiry 00\n", EIO},
        {"profile that does not parse", unit + "latency soon\n", EINVAL},
    };
    for (const Case &c : cases) {
        std::string p = write("unit", c.body);
        const std::function<int(int *, unsigned char **)> calls[] = {
            inquiry(p, 0, 0), inquiry(p, 1, 0x83), mode(do_mode_sense, p, 0, 0x26),
            mode(do_mode_sense_raw, p, 0, 0x26)};
        for (size_t i = 0; i < std::size(calls); ++i) {
            if (i == 0 && c.expect == EIO)
                continue; // the standard data is there
            Read r = read_with(calls[i]);
            EXPECT_EQ(r.rc, c.expect) << c.what << " #" << i;
            EXPECT_FALSE(r.buf_set) << c.what << " #" << i;
            EXPECT_EQ(r.leaked, 0) << c.what << " #" << i;
            EXPECT_EQ(r.fds_left, 0) << c.what << " #" << i;
            if (i >= 2) {
                EXPECT_EQ(r.len, -7) << c.what << " #" << i;
            }
        }
    }
}

// What SG_IO itself reports on a device node (ENOTTY on Linux; an
// emulator may say otherwise).
int sg_io_errno(const char *path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    sg_io_hdr_t h{};
    h.interface_id = 'S';
    errno = 0;
    int rc = ioctl(fd, SG_IO, &h);
    int err = rc < 0 ? errno : 0;
    close(fd);
    return err;
}

TEST_F(Routines, OpenFailures) {
    std::string plain = dir_.file("plain");
    zqt::write_file(plain, "just text\n");
    std::string p = write("unit", "inquiry 00 00 05 12 00\n");
    struct Case {
        const char *what;
        std::function<int(int *, unsigned char **)> call;
        int expect;
    };
    const std::string none = dir_.file("none");
    const Case cases[] = {
        {"missing path", inquiry(none, 0, 0), ENOENT},
        {"missing path, mode", mode(do_mode_sense, none, 0, 0x26), ENOENT},
        {"missing path, raw mode", mode(do_mode_sense_raw, none, 0, 0x26), ENOENT},
        {"open flag that is not read-only or no-delay", inquiry(p, 0, 0, 1), EINVAL},
        {"open flag outside the original set", inquiry(p, 0, 0, 0x100), EINVAL},
        {"plain file", inquiry(plain, 0, 0), ENOTTY},
        {"plain file, mode", mode(do_mode_sense_raw, plain, 0, 0x26), ENOTTY},
        {"directory", inquiry(dir_.path(), 0, 0), ENOTTY},
        {"directory, mode", mode(do_mode_sense, dir_.path(), 0, 0x26), ENOTTY},
        // A device node goes to SG_IO, whose own error comes back.
        {"character device that is not SCSI", inquiry("/dev/null", 0, 0), sg_io_errno("/dev/null")},
    };
    for (const Case &c : cases) {
        zqt::fail_alloc_at(0);
        Read r = read_with(c.call);
        EXPECT_EQ(r.rc, c.expect) << c.what;
        EXPECT_FALSE(r.buf_set) << c.what;
        EXPECT_EQ(r.leaked, 0) << c.what;
        EXPECT_EQ(r.fds_left, 0) << c.what;
    }
    // A failed open allocates nothing at all.
    zqt::fail_alloc_at(0);
    int len;
    unsigned char *buf = &kSentinel;
    int rc = do_inquiry(none.c_str(), 0, 0, 0, &len, &buf);
    long allocs = zqt::allocs_seen();
    EXPECT_EQ(rc, ENOENT);
    EXPECT_EQ(allocs, 0);
}

// Allocation k of a read fails: the command block, the CDB area, the
// sizing buffer, the full buffer and, for do_mode_sense, the page part.
TEST_F(Routines, EachAllocationFailureReleasesEverything) {
    std::string p = write("unit", "inquiry 00 00 05 12 1f" + hex_run(31) +
                                      "\nvpd 0x83 00 83 00 04 01 02 03 04\nmode 0x26 26 01 00\n");
    struct Case {
        const char *what;
        std::function<int(int *, unsigned char **)> call;
        long allocations;
        const char *printed; // when the full buffer cannot be had
    };
    const Case cases[] = {
        {"standard inquiry", inquiry(p, 0, 0), 4, "malloc failed for inquiry buffer\n"},
        {"vpd page", inquiry(p, 1, 0x83), 4, "malloc failed for inquiry buffer\n"},
        {"raw mode sense", mode(do_mode_sense_raw, p, 0, 0x26), 4, ""},
        {"mode sense", mode(do_mode_sense, p, 0, 0x26), 5, ""},
    };
    for (const Case &c : cases) {
        for (long k = 1; k <= c.allocations + 1; ++k) {
            std::string out;
            Read r;
            {
                zqt::CaptureFd cap(1);
                r = read_with(c.call, k);
                out = cap.text();
            }
            bool last = k == c.allocations + 1;
            EXPECT_EQ(r.failure_met, !last) << c.what << " k=" << k;
            EXPECT_EQ(r.rc, last ? 0 : ENOMEM) << c.what << " k=" << k;
            EXPECT_EQ(r.leaked, 0) << c.what << " k=" << k;
            EXPECT_EQ(r.fds_left, 0) << c.what << " k=" << k;
            EXPECT_EQ(out, k == 4 ? c.printed : "") << c.what << " k=" << k;
            if (k == 5 && !last) {
                // The page part could not be had: null, length untouched.
                EXPECT_TRUE(r.buf_set);
                EXPECT_EQ(r.len, -7);
            } else if (!last) {
                EXPECT_FALSE(r.buf_set) << c.what << " k=" << k;
            }
        }
    }
}

TEST_F(Routines, NothingIsCachedBetweenCalls) {
    std::string p = write("unit", "vpd 0x80 00 80 00 02 \"AB\"\n");
    Read a = read_data(inquiry(p, 1, 0x80));
    write("unit", "vpd 0x80 00 80 00 03 \"XYZ\"\n");
    Read b = read_data(inquiry(p, 1, 0x80));
    EXPECT_EQ(a.data, (Bytes{0, 0x80, 0, 2, 'A', 'B'}));
    EXPECT_EQ(b.data, (Bytes{0, 0x80, 0, 3, 'X', 'Y', 'Z'}));
}

} // namespace

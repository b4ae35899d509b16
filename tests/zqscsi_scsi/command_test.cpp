// The command blocks the INQUIRY and MODE SENSE routines send, seen
// through a recording pass-through: one open, exactly two commands on
// that descriptor, one close; the CDBs, lengths and fields of each block;
// the error number of a failed step; the page part of mode data.
#include "fake_uscsi.h"
#include "zqscsi/zqscsi.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>

namespace {

using fake::Bytes;

// Checks the INQUIRY and MODE SENSE routines against a fake device. Each test resets the fake,
// queues the replies for the two commands, calls a routine and then compares the recorded opens,
// ioctls and closes with what was expected. The first command reads just enough to learn the full
// length and the second fetches that much, so the first reply decides the second CDB. The fake's
// records are global, which is why a reset has to come before each call.
Bytes cdb6(unsigned char op, unsigned char b1, unsigned char b2, unsigned char alloc) {
    // Sixteen bytes although the command uses six: the comparison then also shows that the bytes
    // behind the CDB are zero. Bytes 3 and 5 stay zero too.
    Bytes c(16, 0);
    c[0] = op;
    c[1] = b1;
    c[2] = b2;
    c[4] = alloc;
    return c;
}

Bytes pad(Bytes b, size_t n) {
    b.resize(n, 0);
    return b;
}

// Every field the routines leave alone is zero, on both commands.
void expect_plain_block(const uscsi_cmd &c, size_t buflen, const std::string &what) {
    // Equality rather than a bit test, so an extra flag, such as one asking for automatic request
    // sense, fails here.
    EXPECT_EQ(c.uscsi_flags, USCSI_READ) << what;
    EXPECT_EQ(c.uscsi_cdblen, 6) << what;
    EXPECT_EQ(c.uscsi_buflen, buflen) << what;
    EXPECT_NE(c.uscsi_bufaddr, nullptr) << what;
    EXPECT_EQ(c.uscsi_status, 0) << what;
    EXPECT_EQ(c.uscsi_timeout, 0) << what;
    EXPECT_EQ(c.uscsi_resid, 0u) << what;
    EXPECT_EQ(c.uscsi_rqlen, 0) << what;
    EXPECT_EQ(c.uscsi_rqstatus, 0) << what;
    EXPECT_EQ(c.uscsi_rqresid, 0) << what;
    EXPECT_EQ(c.uscsi_rqbuf, nullptr) << what;
}

void expect_one_open_two_commands_one_close(const std::string &what) {
    EXPECT_EQ(fake::events, (std::vector<std::string>{"open", "ioctl", "ioctl", "close"})) << what;
    // A failed ASSERT leaves only this helper, not the test that called it, so callers check the
    // number of commands again before they index them.
    ASSERT_EQ(fake::commands.size(), 2u) << what;
    EXPECT_EQ(fake::commands[0].fd, fake::kFd) << what;
    EXPECT_EQ(fake::commands[1].fd, fake::kFd) << what;
    EXPECT_EQ(fake::closes, std::vector<int>{fake::kFd}) << what;
}

TEST(Commands, InquirySizingAndFullCommand) {
    struct Case {
        const char *what;
        int evpd;
        int page;
        int flags;
        Bytes sizing; // what the sizing command transfers
        int full;     // the full length
        unsigned char cdb1, cdb2;
    };
    // The full length is byte 4 plus 5 for standard data (31 + 5 = 36) and byte 3 plus 4 for a
    // page (251 + 4 = 255). It is capped at 255 because the allocation length is one byte: 255 + 5
    // and 252 + 4 both give 255. With no data the length byte counts as zero, which leaves 5 or 4.
    // In the last row 0x101 and 0x1c0 are cut to 1 and 0xc0.
    const Case cases[] = {
        {"standard, additional length 31", 0, 0, ZQ_O_RDONLY, {0, 0, 5, 0x12, 31}, 36, 0, 0},
        {"standard, additional length 255", 0, 0, ZQ_O_NDELAY, {0, 0, 5, 0x12, 255}, 255, 0, 0},
        {"standard, no data", 0, 0, ZQ_O_RDONLY, {}, 5, 0, 0},
        {"page length 0", 1, 0x80, ZQ_O_NDELAY, {0, 0x80, 0, 0}, 4, 1, 0x80},
        {"page length 251", 1, 0x83, ZQ_O_RDONLY, {0, 0x83, 0, 251}, 255, 1, 0x83},
        {"page length 252", 1, 0x83, ZQ_O_RDONLY, {0, 0x83, 0, 252}, 255, 1, 0x83},
        {"page byte 2 not read", 1, 0xd0, ZQ_O_RDONLY, {0, 0xd0, 0xff, 2}, 6, 1, 0xd0},
        {"page, no data", 1, 0xd0, ZQ_O_RDONLY, {}, 4, 1, 0xd0},
        {"low eight bits of evpd and page", 0x101, 0x1c0, ZQ_O_RDONLY, {0, 0xc0, 0, 1}, 5, 1, 0xc0},
    };
    for (const Case &c : cases) {
        fake::reset();
        // Longer than any allocation length, and its first 255 bytes are all different and
        // nonzero, so shifted, missing or left-over sizing bytes show up in the comparison.
        Bytes full_data(300);
        for (size_t i = 0; i < full_data.size(); ++i)
            full_data[i] = static_cast<unsigned char>(i + 1);
        fake::replies = {{0, 0, c.sizing}, {0, 0, full_data}};
        int len = -1;
        unsigned char *buf = nullptr;
        int rc = do_inquiry("/dev/rdsk/c1t0d0s2", c.evpd, c.page, c.flags, &len, &buf);
        EXPECT_EQ(rc, 0) << c.what;
        expect_one_open_two_commands_one_close(c.what);
        EXPECT_EQ(fake::open_paths, std::vector<std::string>{"/dev/rdsk/c1t0d0s2"}) << c.what;
        EXPECT_EQ(fake::open_flags, std::vector<int>{c.flags}) << c.what;
        if (fake::commands.size() == 2) {
            EXPECT_EQ(fake::commands[0].cdb, cdb6(0x12, c.cdb1, c.cdb2, 36)) << c.what;
            EXPECT_EQ(fake::commands[1].cdb, cdb6(0x12, c.cdb1, c.cdb2, c.full)) << c.what;
            expect_plain_block(fake::commands[0].cmd, 36, c.what);
            expect_plain_block(fake::commands[1].cmd, c.full, c.what);
        }
        EXPECT_EQ(len, c.full) << c.what;
        ASSERT_NE(buf, nullptr);
        EXPECT_EQ(Bytes(buf, buf + len),
                  pad(Bytes(full_data.begin(), full_data.begin() + len), len))
            << c.what;
        free(buf);
    }
}

TEST(Commands, FullBufferStartsZeroed) {
    fake::reset();
    // Additional length 91 makes a 96-byte buffer, but the second reply fills only two bytes; the
    // other 94 must read as zero, not as whatever the heap held.
    fake::replies = {{0, 0, {0, 0, 5, 0x12, 91}}, {0, 0, {0xaa, 0xbb}}};
    int len;
    unsigned char *buf = nullptr;
    ASSERT_EQ(do_inquiry("/dev/x", 0, 0, 0, &len, &buf), 0);
    EXPECT_EQ(len, 96);
    EXPECT_EQ(Bytes(buf, buf + len), pad({0xaa, 0xbb}, 96));
    free(buf);
}

TEST(Commands, ModeSenseSizingAndFullCommand) {
    struct Case {
        const char *what;
        int dbd, pc, page;
        unsigned char mdl; // header byte 0
        int full;
        unsigned char cdb1, cdb2;
    };
    // Byte 0 does not count itself, so the full length is mdl + 1, capped at 255: 23 gives 24, and
    // 255 stays 255. dbd becomes 0x08 in CDB byte 1. Byte 2 is pc shifted left by six, or'ed with
    // the page: 2 and 0x2b give 0xab. Page 0x45 goes through whole, reaching into the pc bits.
    const Case cases[] = {
        {"current values", 0, 0, 0x26, 23, 24, 0x00, 0x26},
        {"no block descriptors, default values", 1, 2, 0x2b, 7, 8, 0x08, 0xab},
        {"saved values, all pages", 0, 3, 0x3f, 0, 1, 0x00, 0xff},
        {"page code not masked", 0, 0, 0x45, 3, 4, 0x00, 0x45},
        {"mode data length 255", 0, 1, 0x20, 255, 255, 0x00, 0x60},
    };
    using Routine = int (*)(const char *, int, int, int, int *, unsigned char **);
    for (Routine f : {do_mode_sense_raw, do_mode_sense}) {
        for (const Case &c : cases) {
            fake::reset();
            Bytes data(255, 0x5a);
            data[0] = c.mdl;
            data[3] = 0; // no block descriptors
            fake::replies = {{0, 0, data}, {0, 0, data}};
            int len = -1;
            unsigned char *buf = nullptr;
            int rc = f("/dev/rdsk/c1t0d0s2", c.dbd, c.pc, c.page, &len, &buf);
            std::string what = std::string(c.what) + (f == do_mode_sense ? " (pages)" : " (raw)");
            expect_one_open_two_commands_one_close(what);
            EXPECT_EQ(fake::open_flags, std::vector<int>{0}) << what;
            if (fake::commands.size() == 2) {
                EXPECT_EQ(fake::commands[0].cdb, cdb6(0x1a, c.cdb1, c.cdb2, 4)) << what;
                EXPECT_EQ(fake::commands[1].cdb, cdb6(0x1a, c.cdb1, c.cdb2, c.full)) << what;
                expect_plain_block(fake::commands[0].cmd, 4, what);
                expect_plain_block(fake::commands[1].cmd, c.full, what);
            }
            if (f == do_mode_sense_raw) {
                EXPECT_EQ(rc, 0) << what;
                EXPECT_EQ(len, c.full) << what;
                EXPECT_EQ(Bytes(buf, buf + len), Bytes(data.begin(), data.begin() + c.full))
                    << what;
            } else if (c.full < 4) {
                // Only the row with mdl 0 comes here: its single byte is a valid raw answer but is
                // shorter than the 4-byte header that do_mode_sense has to skip.
                EXPECT_EQ(rc, ENOMEM) << what;
                EXPECT_EQ(buf, nullptr) << what;
                EXPECT_EQ(len, -1) << what;
            } else {
                EXPECT_EQ(rc, 0) << what;
                EXPECT_EQ(len, c.full - 4) << what;
                EXPECT_EQ(Bytes(buf, buf + len), Bytes(data.begin() + 4, data.begin() + c.full))
                    << what;
            }
            free(buf);
        }
    }
}

// Where the page part starts: after the header and the whole 8-byte block
// descriptors that byte 3 announces.
TEST(Commands, ModeSensePagePart) {
    struct Case {
        const char *what;
        Bytes data; // mode data; byte 0 + 1 is its length
        int rc;
        size_t offset; // where the page part starts, when rc is 0
    };
    // n is the length the data claims, which can be less than the bytes supplied: n = 1 yields
    // four bytes with byte 0 set to 0, so the full command asks for one byte.
    auto mode_data = [](size_t n, unsigned char bdl) {
        // At least a header's worth, so the sizing command sees byte 3.
        Bytes d(std::max<size_t>(n, 4));
        for (size_t i = 0; i < d.size(); ++i)
            d[i] = static_cast<unsigned char>(0x80 + i);
        d[0] = static_cast<unsigned char>(n - 1);
        d[3] = bdl;
        return d;
    };
    // The offset is 4 + 8 * (bdl / 8) with whole-number division: 12 counts as one descriptor and
    // gives 12, 7 counts as none and gives 4, 16 gives 20. The page part may be empty, as with 12
    // bytes and one descriptor, but may not start past the end: 11 bytes are one short of 12, and
    // 255 would need 4 + 248 = 252 of 200.
    const Case cases[] = {
        {"block descriptor length 0", mode_data(10, 0), 0, 4},
        {"block descriptor length 8", mode_data(20, 8), 0, 12},
        {"block descriptor length 12", mode_data(20, 12), 0, 12},
        {"block descriptor length 7", mode_data(20, 7), 0, 4},
        {"two block descriptors", mode_data(30, 16), 0, 20},
        {"ends after the block descriptors", mode_data(12, 8), 0, 12},
        {"ends after the header", mode_data(4, 0), 0, 4},
        {"one byte", mode_data(1, 0), ENOMEM, 0},
        {"two bytes", mode_data(2, 0), ENOMEM, 0},
        {"three bytes", mode_data(3, 0), ENOMEM, 0},
        {"shorter than header and block descriptors", mode_data(11, 8), ENOMEM, 0},
        {"block descriptor length 255", mode_data(200, 255), ENOMEM, 0},
    };
    for (const Case &c : cases) {
        fake::reset();
        fake::replies = {{0, 0, c.data}, {0, 0, c.data}};
        int len = -1;
        unsigned char sentinel;
        // A non-null start value shows that the routine itself stores null when the mode data is
        // too short, while len keeps its -1.
        unsigned char *buf = &sentinel;
        int rc = do_mode_sense("/dev/x", 0, 0, 0x26, &len, &buf);
        EXPECT_EQ(rc, c.rc) << c.what;
        EXPECT_EQ(fake::commands.size(), 2u) << c.what;
        if (c.rc == 0) {
            // Holds for an empty page part as well: length 0 still comes with a buffer to free.
            ASSERT_NE(buf, nullptr) << c.what;
            EXPECT_EQ(len, static_cast<int>(c.data.size() - c.offset)) << c.what;
            EXPECT_EQ(Bytes(buf, buf + len),
                      Bytes(c.data.begin() + static_cast<long>(c.offset), c.data.end()))
                << c.what;
            free(buf);
        } else {
            EXPECT_EQ(buf, nullptr) << c.what;
            EXPECT_EQ(len, -1) << c.what;
        }
    }
}

TEST(Commands, FailedStepReturnsItsErrorNumber) {
    struct Case {
        const char *what;
        int open_errno;
        std::vector<fake::Reply> replies;
        int rc;
        std::vector<std::string> events;
    };
    const std::vector<std::string> open_only = {"open"};
    const std::vector<std::string> one = {"open", "ioctl", "close"};
    const std::vector<std::string> two = {"open", "ioctl", "ioctl", "close"};
    // Serves all three calls. The INQUIRY page reads byte 3 as length 0 and asks for 4 bytes; MODE
    // SENSE reads byte 0 and asks for 8, and byte 3 announces no block descriptors.
    const Bytes header = {7, 0, 0, 0, 0x26, 2, 0, 0};
    // A failed open leaves nothing to close, while a failed command still closes the descriptor. A
    // failure that leaves errno at 0 is reported as EIO, so that the result cannot be taken for
    // success.
    const Case cases[] = {
        {"open", ENXIO, {}, ENXIO, open_only},
        {"sizing command", 0, {{-1, EACCES, {}}}, EACCES, one},
        {"full command", 0, {{0, 0, header}, {-1, ETIMEDOUT, {}}}, ETIMEDOUT, two},
        {"failure without an error number", 0, {{-1, 0, {}}}, EIO, one},
        // Anything but -1 counts as success.
        {"other return values", 0, {{1, 0, header}, {-2, 0, header}}, 0, two},
    };
    using Call = int (*)(int *, unsigned char **);
    const Call calls[] = {
        [](int *l, unsigned char **b) { return do_inquiry("/dev/x", 1, 0x83, 0, l, b); },
        [](int *l, unsigned char **b) { return do_mode_sense("/dev/x", 0, 0, 0x26, l, b); },
        [](int *l, unsigned char **b) { return do_mode_sense_raw("/dev/x", 0, 0, 0x26, l, b); },
    };
    for (const Case &c : cases) {
        for (size_t i = 0; i < std::size(calls); ++i) {
            fake::reset();
            fake::open_errno = c.open_errno;
            fake::replies = c.replies;
            int len = -1;
            unsigned char sentinel;
            unsigned char *buf = &sentinel;
            int rc = calls[i](&len, &buf);
            EXPECT_EQ(rc, c.rc) << c.what << " #" << i;
            EXPECT_EQ(fake::events, c.events) << c.what << " #" << i;
            if (rc == 0) {
                EXPECT_NE(buf, &sentinel);
                free(buf);
            } else {
                // When a step fails the caller's pointer is not touched, unlike the too-short mode
                // data above, where it becomes null.
                EXPECT_EQ(buf, &sentinel) << c.what << " #" << i;
                // Call 0 is INQUIRY, whose len after a failure is not pinned down here.
                if (i > 0) {
                    EXPECT_EQ(len, -1) << c.what << " #" << i;
                }
            }
        }
    }
}

} // namespace

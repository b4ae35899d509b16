// The device model of a served unit: every answer byte for byte, the
// sense each refusal carries, and what changes once faults apply.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "hex.h"
#include "tcmu/model.h"

namespace {

using zq::target::Reply;
using zq::target::UnitModel;
using zqt::hex;
using Bytes = std::vector<unsigned char>;

// The cases below depend on each record here. Page 0x83 holds 8 bytes, which the "short" record
// cuts to 6 once faults apply. Page 0xd0 has only a "fail" record, so without faults it is simply
// absent, and it does not appear in the page list of vpd 0x00. Page 0x80 has no record of any
// kind.
const std::string kProfile = R"(scsi-profile 1
inquiry 00 00 05 12 2b 00 00 02 "LSI     " "INF-01-00       " "0612"
vpd 0x83 00 83 00 04 01 02 03 04
mode 0x26 26 02 aa bb
fail vpd 0xd0 ENOMEDIUM
fail mode 0x2b EIO later
short vpd 0x83 6
latency 1500
)";

// The INQUIRY answer expected from the profile's "inquiry" record: 8 header bytes, then text of 8,
// 16 and 4 characters, 36 bytes in all. It must change together with that record.
Bytes inquiry_data() {
    Bytes b = {0x00, 0x00, 0x05, 0x12, 0x2b, 0x00, 0x00, 0x02};
    // The padding blanks count as data. The end pointer is the string's length, so no terminating
    // NUL gets in.
    for (const char *s : {"LSI     ", "INF-01-00       ", "0612"})
        b.insert(b.end(), s, s + std::string(s).size());
    return b;
}

// One command and its whole expected outcome. Rows fill the fields by position, so a new field has
// to be added to every row or go last with a usable default.
struct Case {
    const char *what;
    // Given to set_faults just before the command; false stands for the time of the kernel's scan.
    bool faults;
    // The vector's size is passed on as the CDB length, which lets a row send a truncated command.
    Bytes cdb;
    // The length the model is told; the buffer really behind it is longer.
    std::size_t buf_len;
    // SCSI status: 0 is GOOD, 2 is CHECK CONDITION. The value 2 also selects the sense checks in
    // the loop.
    unsigned char status;
    unsigned sense; // key << 16 | asc << 8 | ascq, for CHECK CONDITION
    Bytes data;     // exactly the bytes transferred
    unsigned long latency_us;
};

// Sense key ILLEGAL REQUEST. Shifted into place with 0x2400 it gives 0x052400: key 5, ASC 24h,
// ASCQ 00h.
constexpr unsigned kIllegal = 0x05;

// All rows run in order against a single model, because the "later" failure depends on a command
// sent before it. The two mode 0x2b rows must therefore keep their order, and no other row may ask
// for that page ahead of them.
TEST(UnitModel, AnswersEveryCommandAsTheProfileAndTheMediumSay) {
    Bytes zeros1k(1024, 0);
    Bytes rc16(32, 0);
    // Big-endian fields: bytes 0 to 7 are the last block's address, 2048 - 1 = 0x7ff, and bytes 8
    // to 11 the block length, 512 = 0x200.
    rc16[6] = 0x07, rc16[7] = 0xff, rc16[10] = 0x02;
    // Data ends at the smallest of the answer, the CDB's allocation length and the buffer. The
    // mode headers count what follows their own length field: 4 header and 4 page bytes give 7 in
    // the 6-byte form, 8 and 4 give 10 in the 10-byte form. The read past the end starts at the
    // last block, 0x7ff, and asks for two.
    const std::vector<Case> cases = {
        // The kernel's own scan: no fault, no short answer, no latency.
        {"plain vpd 0xd0",
         false,
         {0x12, 1, 0xd0, 0, 255, 0},
         255,
         2,
         kIllegal << 16 | 0x2400,
         {},
         0},
        {"plain vpd 0x83",
         false,
         {0x12, 1, 0x83, 0, 255, 0},
         255,
         0,
         0,
         {0x00, 0x83, 0x00, 0x04, 1, 2, 3, 4},
         0},
        {"plain inquiry", false, {0x12, 0, 0, 0, 36, 0}, 36, 0, 0, inquiry_data(), 0},
        // After set-up.
        {"inquiry", true, {0x12, 0, 0, 0, 255, 0}, 255, 0, 0, inquiry_data(), 1500},
        {"inquiry cut to the allocation length",
         true,
         {0x12, 0, 0, 0, 5, 0},
         255,
         0,
         0,
         {0x00, 0x00, 0x05, 0x12, 0x2b},
         1500},
        {"inquiry cut to the buffer",
         true,
         {0x12, 0, 0, 0, 255, 0},
         3,
         0,
         0,
         {0x00, 0x00, 0x05},
         1500},
        {"inquiry of a page without EVPD",
         true,
         {0x12, 0, 0x83, 0, 255, 0},
         255,
         2,
         kIllegal << 16 | 0x2400,
         {},
         1500},
        {"vpd 0x83, short",
         true,
         {0x12, 1, 0x83, 0, 255, 0},
         255,
         0,
         0,
         {0x00, 0x83, 0x00, 0x04, 1, 2},
         1500},
        {"vpd 0x00 made from the pages",
         true,
         {0x12, 1, 0x00, 0, 255, 0},
         255,
         0,
         0,
         {0x00, 0x00, 0x00, 0x02, 0x00, 0x83},
         1500},
        {"vpd 0xd0 fails with ENOMEDIUM",
         true,
         {0x12, 1, 0xd0, 0, 255, 0},
         255,
         2,
         0x023A00,
         {},
         1500},
        {"vpd 0x80 absent",
         true,
         {0x12, 1, 0x80, 0, 255, 0},
         255,
         2,
         kIllegal << 16 | 0x2400,
         {},
         1500},
        {"mode sense(6) 0x26",
         true,
         {0x1a, 0x08, 0x26, 0, 255, 0},
         255,
         0,
         0,
         {7, 0, 0, 0, 0x26, 0x02, 0xaa, 0xbb},
         1500},
        {"mode sense(10) 0x26",
         true,
         {0x5a, 0x08, 0x26, 0, 0, 0, 0, 0, 255, 0},
         255,
         0,
         0,
         {0, 10, 0, 0, 0, 0, 0, 0, 0x26, 0x02, 0xaa, 0xbb},
         1500},
        // "later": the first of two equal commands (a read's sizing
        // command) finds the page absent, the second fails.
        {"mode 0x2b first",
         true,
         {0x1a, 0x08, 0x2b, 0, 4, 0},
         255,
         2,
         kIllegal << 16 | 0x2400,
         {},
         1500},
        {"mode 0x2b later", true, {0x1a, 0x08, 0x2b, 0, 255, 0}, 255, 2, 0x044400, {}, 1500},
        {"test unit ready", true, {0x00, 0, 0, 0, 0, 0}, 0, 0, 0, {}, 1500},
        {"request sense",
         true,
         {0x03, 0, 0, 0, 252, 0},
         252,
         0,
         0,
         {0x70, 0, 0, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         1500},
        {"request sense, 8 bytes",
         true,
         {0x03, 0, 0, 0, 8, 0},
         252,
         0,
         0,
         {0x70, 0, 0, 0, 0, 0, 0, 10},
         1500},
        {"request sense, descriptor format",
         true,
         {0x03, 1, 0, 0, 252, 0},
         252,
         0,
         0,
         {0x72, 0, 0, 0, 0, 0, 0, 0},
         1500},
        {"read capacity(10)",
         true,
         {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         8,
         0,
         0,
         {0, 0, 0x07, 0xff, 0, 0, 0x02, 0x00},
         1500},
        {"read capacity(16)",
         true,
         {0x9e, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0},
         32,
         0,
         0,
         rc16,
         1500},
        {"read capacity(16), 12 bytes",
         true,
         {0x9e, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 12, 0, 0},
         32,
         0,
         0,
         Bytes(rc16.begin(), rc16.begin() + 12),
         1500},
        {"read(10) of two blocks",
         true,
         {0x28, 0, 0, 0, 0, 0, 0, 0, 2, 0},
         1024,
         0,
         0,
         zeros1k,
         1500},
        {"read(16) of the last block",
         true,
         {0x88, 0, 0, 0, 0, 0, 0, 0, 0x07, 0xff, 0, 0, 0, 1, 0, 0},
         512,
         0,
         0,
         Bytes(512, 0),
         1500},
        {"read(10) past the end",
         true,
         {0x28, 0, 0, 0, 0x07, 0xff, 0, 0, 2, 0},
         1024,
         2,
         kIllegal << 16 | 0x2100,
         {},
         1500},
        {"write(10)",
         true,
         {0x2a, 0, 0, 0, 0, 0, 0, 0, 1, 0},
         512,
         2,
         kIllegal << 16 | 0x2000,
         {},
         1500},
        {"a CDB too short for its command",
         true,
         {0x25, 0, 0},
         8,
         2,
         kIllegal << 16 | 0x2000,
         {},
         1500},
    };
    UnitModel m(kProfile, 2048, 512);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Called for every row, even when the value stays the same; the second mode 0x2b row
        // expects that such a call does not forget the first.
        m.set_faults(c.faults);
        // The 16 extra bytes catch writes beyond buf_len. The non-zero filler also proves that a
        // read really stores its zeros.
        Bytes buf(c.buf_len + 16, 0xEE);
        Reply r = m.answer(c.cdb.data(), c.cdb.size(), buf.data(), c.buf_len);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.latency_us, c.latency_us);
        // Stops the test here, since a larger count could take the range built next past the end
        // of the buffer.
        ASSERT_LE(r.transferred, c.buf_len);
        // Comparing as hex checks length and content at once and keeps a mismatch readable.
        EXPECT_EQ(hex(Bytes(buf.begin(), buf.begin() + static_cast<long>(r.transferred))),
                  hex(c.data));
        // Nothing past what was transferred is touched.
        for (std::size_t i = r.transferred; i < buf.size(); ++i)
            ASSERT_EQ(buf[i], 0xEE) << "byte " << i;
        // Fixed-format sense: response code 0x70, and byte 7 announcing 10 bytes after the first
        // 8. The key is in byte 2, ASC in 12 and ASCQ in 13, so ENOMEDIUM reads 0x02, 0x3A, 0x00,
        // or 0x023A00. Byte 2 is compared whole, so its flag bits must be zero.
        if (c.status == 2) {
            ASSERT_EQ(r.sense_len, zq::target::kSenseLen);
            EXPECT_EQ(r.sense[0], 0x70);
            EXPECT_EQ(r.sense[7], 10);
            EXPECT_EQ(unsigned(r.sense[2]) << 16 | unsigned(r.sense[12]) << 8 | r.sense[13],
                      c.sense);
        } else {
            EXPECT_EQ(r.sense_len, 0u);
        }
    }
}

// Every error number of the table, given as a profile's "fail" record,
// ends in CHECK CONDITION with that row's sense; the table's names are the
// ones profiles accept, and it reaches every sense key a command can fail
// with.
TEST(UnitModel, FailRecordsCarryTheSenseOfTheirErrorNumber) {
    std::size_t rows = 0;
    const zq::target::ErrnoSense *t = zq::target::errno_sense_table(&rows);
    // Collects the sense keys met in the table, for the comparison after the loop.
    std::set<unsigned> keys;
    for (std::size_t i = 0; i < rows; ++i) {
        SCOPED_TRACE(t[i].name());
        std::string text =
            "scsi-profile 1\ninquiry 00 00 05 12\nfail inquiry " + std::string(t[i].name()) + "\n";
        // A new model for each row, as the failure under test is part of the profile text.
        UnitModel m(text, 8, 512);
        m.set_faults(true);
        unsigned char cdb[6] = {0x12, 0, 0, 0, 36, 0}, buf[36];
        Reply r = m.answer(cdb, sizeof cdb, buf, sizeof buf);
        ASSERT_EQ(r.status, 2);
        EXPECT_EQ(r.transferred, 0u);
        EXPECT_EQ(r.sense[2], t[i].sense.key);
        EXPECT_EQ(r.sense[12], t[i].sense.asc);
        EXPECT_EQ(r.sense[13], t[i].sense.ascq);
        // Looking the row up by its number must lead to the same key as the profile's way by name.
        EXPECT_EQ(zq::target::sense_for_errno(t[i].err).key, t[i].sense.key);
        keys.insert(t[i].sense.key);
        // Before set-up the same command is answered.
        m.set_faults(false);
        // Switching faults off on the same model must bring the plain answer back, so the switch
        // works in both directions.
        EXPECT_EQ(m.answer(cdb, sizeof cdb, buf, sizeof buf).status, 0);
    }
    // Equality in both directions: a row with a key outside this set fails the test, and so does
    // losing the last row that has one of them.
    EXPECT_EQ(keys, (std::set<unsigned>{0x2, 0x3, 0x4, 0x5, 0x6, 0x7, 0xB}));
    // A number without a row: hardware error.
    UnitModel m("scsi-profile 1\ninquiry 00\nfail inquiry 200\n", 8, 512);
    // The profile gives the error as the bare number 200. Key 4 with ASC 44h is also what EIO
    // yields in the mode 0x2b case above.
    m.set_faults(true);
    unsigned char cdb[6] = {0x12, 0, 0, 0, 36, 0}, buf[36];
    Reply r = m.answer(cdb, sizeof cdb, buf, sizeof buf);
    EXPECT_EQ(r.sense[2], 0x4);
    EXPECT_EQ(r.sense[12], 0x44);
}

} // namespace

namespace {

// The manual page shows the same table: every row's error number beside
// its sense key and ASC/ASCQ.
TEST(UnitModel, TheManualPageShowsTheErrnoTable) {
    // If the page cannot be opened the string stays empty, and the search for the table start then
    // fails the test.
    std::ifstream in(ZQ_MANUAL_PAGE);
    std::string page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // These are the tbl start and end requests; the first of each is taken, so the errno table has
    // to be the first table of the page.
    std::size_t from = page.find(".TS\n"), to = page.find(".TE\n");
    ASSERT_NE(from, std::string::npos);
    ASSERT_NE(to, std::string::npos);
    std::string table = page.substr(from, to - from);
    // A key without an entry makes the at() below throw, which fails the test, so a new sense key
    // needs its name here.
    const std::map<unsigned, std::string> keys = {{0x2, "NOT READY"},      {0x3, "MEDIUM ERROR"},
                                                  {0x4, "HARDWARE ERROR"}, {0x5, "ILLEGAL REQUEST"},
                                                  {0x6, "UNIT ATTENTION"}, {0x7, "DATA PROTECT"},
                                                  {0xB, "ABORTED COMMAND"}};
    std::size_t rows = 0;
    const zq::target::ErrnoSense *t = zq::target::errno_sense_table(&rows);
    for (std::size_t i = 0; i < rows; ++i) {
        SCOPED_TRACE(t[i].name());
        char code[16];
        std::snprintf(code, sizeof code, "%02Xh/%02Xh", t[i].sense.asc, t[i].sense.ascq);
        // Matches from the start of a line: the name, alone or in a comma-separated list, then a
        // tab, the key's name, a tab and the code, as in "ENOMEDIUM", "NOT READY", "3Ah/00h". The
        // ", " required between names keeps one from matching the tail of a longer one. Neighbours
        // in a list may hold only capital letters, so a name with a digit beside another would not
        // match.
        std::regex row("(^|\\n)([A-Z, ]*, )?" + std::string(t[i].name()) + "(, [A-Z, ]*)?\\t" +
                       keys.at(t[i].sense.key) + "\\t" + code);
        EXPECT_TRUE(std::regex_search(table, row)) << table;
    }
}

} // namespace

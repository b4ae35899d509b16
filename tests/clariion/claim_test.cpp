// claim_device, vendor_info and SupportedClariion of the built libortolan.so,
// loaded with dlopen and driven with device profiles, tracing on.
#include <climits>
#include <cstring>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <set>

#include "fault_alloc.h"
#include "harness.h"
#include "test_util.h"
#include "zqscsi/zqscsi.h"

using namespace ortolan_test;

namespace {

// The trace of the default Disk, claimed: T2 T4 T7 T10 T12 T16 T18 T19 T21
// T22 T23.  The failure traces below are its leading lines, the failure's
// own text, and the closing line.
const std::string kT2 = "\nclaim_device for {dev}\n";
const std::string kT4 = "DGC inquiry match : trying to claim: {dev}\n";
// The model is the four bytes 00 00 12 5c read as one big-endian number: 0x125c is 4700.
const std::string kT7 = "MODEL: [4700]\n";
const std::string kT10 = "claimed {dev}: Lun:0x05  SP: 1  DOwn: 1  COwn: 0  SpMdl:4700  AT: 1\n";
const std::string kT12 = "{dev}: VLU: 0x180  LU: 0x07\n";
const std::string kT16 = "port SN: [14] APM00012345678B\n";
const std::string kT18 = "LunSn: 601B06CE69CA39CC  LunId:   5\n";
// Ends in one newline. The claimed trace puts an empty line after it, while a list that cannot be
// built puts its own text there, so the empty line is added in kClaimedTrace and is not part of
// this constant.
const std::string kT19 =
    "cab: APM00012345678  port: APM00012345678B  owner: Y  rev: 0428  scsi: 4\n";
const std::string kClaimedTrace =
    kT2 + kT4 + kT7 + kT10 + kT12 + kT16 + kT18 + kT19 + "\n" + "{dev} : retval 0  (Claimed)\n";
const std::vector<std::string> kClaimedAttrs =
    attrs("APM00012345678", "601B06CE69CA39CC", "0428", "4", "Y", "APM00012345678B");

// The closing line of a claim that did not succeed: 1 for a device not claimed, -1 for an error.
// The two blanks before the newline belong to the expected text; a successful claim has
// "(Claimed)" after them.
std::string closing(int rc) {
    return "{dev} : retval " + std::to_string(rc) + "  \n";
}

// This text and the next four have no newline of their own, so closing() continues on the same
// line, as in "...Mode Page{dev} : retval -1". kListFails does end its line.
const std::string kSpReportFails = "K10 claim_device: can't get SP Report Mode Page";
const std::string kUnitConfFails = "K10 claim_device: can't get Unit Conf Mode Page";
const std::string kDevIdFails = "K10 claim_device: can't get Dev ID VPD Page";
const std::string kUnitSnFails = "K10 claim_device: can't get Unit SN VPD Page";
const std::string kCabInvalid = "K10 claim_device: cab_serial_no invalid";
const std::string kListFails = "K10 claim_device: nv_create_list() fails \n";

// The attribute a claimed list gives for key, or "<none>".
std::string attr(const std::vector<std::string> &list, const std::string &key) {
    for (const auto &s : list)
        if (s.rfind(key + "=", 0) == 0)
            return s.substr(key.size() + 1);
    return "<none>";
}

// Fixture for claims against a profile file in a scratch folder. The usual path is claim(), which
// writes the profile, runs the claim and checks the common rules, then traced() compared with
// expected(). Tests that need another device name, a second plug-in or a failing allocation call
// run_claim themselves and must repeat those checks.
class Claim : public ::testing::Test {
  protected:
    // The plug-in is held by reference and outlives the fixture, so a trace descriptor left from
    // earlier use is closed before this test's trace file is made.
    void SetUp() override {
        p.CloseDbgTempFile();
        trace.make_file();
    }
    // Runs before the members are destroyed, so the plug-in has let go of its trace file by the
    // time trace and dir go away.
    void TearDown() override { p.CloseDbgTempFile(); }

    std::string dev() const { return dir.file("dgc.prof"); }

    // Claims disk through a fresh host record and checks what every claim
    // must hold: nothing leaked, no descriptor left, the host's pointer
    // written exactly when claimed.
    Outcome claim(const Disk &disk, const std::string &vendor = "DGC     ",
                  const std::string &revision = "0428", uint8_t version = 0x04,
                  NvFreeFn *release = nullptr) {
        // The profile has to be on disk before the claim, as the device name in the host record is
        // the path of this file. Each call overwrites the last profile, so one test can claim many
        // disks under one name.
        zqt::write_file(dev(), disk.profile());
        Host host(dev(), vendor, revision, version);
        // Cleared just before the claim, so that traced() afterwards shows this claim alone and
        // can be compared as a whole.
        trace.clear();
        Outcome o = run_claim(p, host.dev, release);
        // These are EXPECT and not ASSERT because a fatal assertion returns without a value, which
        // does not compile in a function that returns an Outcome. A caller that goes on to use the
        // attributes asserts rc itself.
        EXPECT_EQ(o.leaked, 0);
        EXPECT_EQ(o.fds_after, o.fds_before);
        // Compares two truth values, so it fails both when a claim leaves the host's pointer alone
        // and when a refusal or an error writes it.
        EXPECT_EQ(o.pointer_untouched, o.rc != DDL_CLAIMED);
        if (o.rc == DDL_CLAIMED) {
            EXPECT_EQ(o.attrs.size(), size_t{DDL_ATTR_COUNT});
        }
        return o;
    }
    // This test's own claims: its devices are in its scratch folder.
    std::string traced() const { return trace.claims_of(dir.path() + "/"); }
    // Templates carry {dev} where the device name goes. This fills in dev(), so a test that claims
    // under another name calls with_dev directly.
    std::string expected(const std::string &tmpl) const { return with_dev(tmpl, dev()); }

    Plugin &p = plugin();
    TracePath trace;
    zqt::TempDir dir;
};

TEST_F(Claim, ClaimedDiskGivesSixAttributesAndWholeTrace) {
    // The list is released by the test's own copy of the support library,
    // as a host with its own copy does; then by the plug-in's.
    for (NvFreeFn *release : {static_cast<NvFreeFn *>(::nv_free), p.nv_free}) {
        // The claim is made anew for each release function, since a list can be released only
        // once.
        Outcome o = claim(Disk{}, "DGC     ", "0428", 0x04, release);
        EXPECT_EQ(o.rc, DDL_CLAIMED);
        EXPECT_EQ(o.attrs, kClaimedAttrs);
        EXPECT_EQ(traced(), expected(kClaimedTrace));
    }
}

TEST_F(Claim, FailuresEndWithTheirResultAndTrace) {
    // Each prefix is the trace up to the last line printed before a given read or check, so a row
    // states how far the claim got. A failure that shows up one step later or earlier changes the
    // prefix and fails the comparison.
    const std::string to_t4 = kT2 + kT4, to_t7 = to_t4 + kT7, to_t10 = to_t7 + kT10,
                      to_t12 = to_t10 + kT12;
    struct Row {
        const char *name;
        // Applied to a default Disk made afresh for each row, so a row names just its one
        // difference and nothing carries over to the next.
        std::function<void(Disk &)> change;
        int rc;
        std::string trace;
    };
    // For the two mode pages the byte numbers in the row names count four bytes that come before
    // the page. The short SP Report page has 7 bytes, so the data ends at byte 10; the short Unit
    // Configuration page has 10, so it ends at byte 13.
    const Row rows[] = {
        {"SP Report fails", [](Disk &d) { d.extra = "fail mode 0x26 EIO"; }, DDL_CLAIM_ERROR,
         to_t4 + kSpReportFails + closing(-1)},
        {"SP Report sizing fails", [](Disk &d) { d.extra = "fail mode 0x26 EACCES first"; },
         DDL_CLAIM_ERROR, to_t4 + kSpReportFails + closing(-1)},
        {"SP Report full read fails", [](Disk &d) { d.extra = "fail mode 0x26 ETIMEDOUT later"; },
         DDL_CLAIM_ERROR, to_t4 + kSpReportFails + closing(-1)},
        {"SP Report ends before byte 11",
         [](Disk &d) { d.sp_page = Bytes{0x26, 0x05, 0, 1, 0, 0, 0x12}; }, DDL_CLAIM_ERROR,
         to_t4 + kSpReportFails + closing(-1)},
        {"SP Report header not sent", [](Disk &d) { d.extra = "short mode 0x26 0"; },
         DDL_CLAIM_ERROR, to_t4 + kSpReportFails + closing(-1)},
        {"profile does not parse", [](Disk &d) { d.extra = "no such record"; }, DDL_CLAIM_ERROR,
         to_t4 + kSpReportFails + closing(-1)},
        {"model refused",
         [](Disk &d) {
             // 0x15e0 is 5600, one of the refused models. No MODEL line is expected, since the
             // refusal comes before it is printed.
             d.model = {0x00, 0x00, 0x15, 0xe0};
         },
         DDL_NOT_CLAIMED,
         to_t4 + "K10 claim_device: unsupported Clariion: 5600 : 00 00 15 e0\n" + closing(1)},
        {"Unit Configuration fails", [](Disk &d) { d.extra = "fail mode 0x2b EIO"; },
         DDL_CLAIM_ERROR, to_t7 + kUnitConfFails + closing(-1)},
        {"Unit Configuration ends before byte 14",
         [](Disk &d) { d.unit_page = Bytes{0x2b, 0x08, 5, 0, 0x08, 0, 0, 0, 0, 0}; },
         DDL_CLAIM_ERROR, to_t7 + kUnitConfFails + closing(-1)},
        {"auto-trespass off", [](Disk &d) { d.unit_flags = 0x40; }, DDL_NOT_CLAIMED,
         to_t7 + "{dev} Not Claimed: AutoTrespass not previously enabled for Model 4700\n" +
             closing(1)},
        {"device identification fails", [](Disk &d) { d.extra = "fail vpd 0x83 ENXIO"; },
         DDL_CLAIM_ERROR, to_t10 + kDevIdFails + closing(-1)},
        {"device identification ends before byte 37",
         [](Disk &d) {
             Bytes page = d.dev_id();
             // 37 bytes are bytes 0 to 36, so byte 37 is the first one missing.
             page.resize(37);
             // The length byte does not count the four header bytes: 37 - 4 = 33. Keeping it in
             // step with the size makes this an answer that is short but consistent, not one that
             // was cut off.
             page[3] = 33;
             d.id_page = page;
         },
         DDL_CLAIM_ERROR, to_t10 + kDevIdFails + closing(-1)},
        {"device identification header not sent", [](Disk &d) { d.extra = "short vpd 0x83 3"; },
         DDL_CLAIM_ERROR, to_t10 + kDevIdFails + closing(-1)},
        {"unit serial number fails", [](Disk &d) { d.extra = "fail vpd 0x80 EIO"; },
         DDL_CLAIM_ERROR, to_t12 + kUnitSnFails + closing(-1)},
        {"cabinet serial too long", [](Disk &d) { d.cab = Bytes(33, 'A'); }, DDL_CLAIM_ERROR,
         to_t12 + kCabInvalid + closing(-1)},
        {"first failure stops the reads",
         [](Disk &d) { d.extra = "fail mode 0x2b EIO\nfail vpd 0x83 EIO\nfail vpd 0x80 EIO"; },
         DDL_CLAIM_ERROR, to_t7 + kUnitConfFails + closing(-1)},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Disk disk;
        row.change(disk);
        Outcome o = claim(disk);
        EXPECT_EQ(o.rc, row.rc);
        // The whole trace is compared, so a read made after the failure would show as extra text.
        EXPECT_EQ(traced(), expected(row.trace));
    }
}

TEST_F(Claim, DeviceThatCannotBeOpenedIsAFailedRead) {
    // No file of this name is written. The host record alone carries the vendor identification, so
    // the claim still gets past the match line and fails at its first read.
    Host host(dir.file("absent"));
    Outcome o = run_claim(p, host.dev);
    EXPECT_EQ(o.rc, DDL_CLAIM_ERROR);
    EXPECT_TRUE(o.pointer_untouched);
    EXPECT_EQ(o.leaked, 0);
    EXPECT_EQ(o.fds_after, o.fds_before);
    // traced() picks claims by the scratch folder and so finds this one too, but expected() would
    // put in the name of dgc.prof; hence with_dev with the absent path.
    EXPECT_EQ(traced(), with_dev(kT2 + kT4 + kSpReportFails + closing(-1), dir.file("absent")));
}

TEST_F(Claim, AnswersExactlyLongEnoughAreClaimed) {
    Disk disk;
    // Eight bytes after four of header: the last is data byte 11, the low byte of the model. The
    // page's own length byte leaves out the first two bytes, 8 - 2 = 6. One byte less is the "ends
    // before byte 11" failure above.
    disk.sp_page = Bytes{0x26, 0x06, 0x00, 0x01, 0x00, 0x00, 0x12, 0x5c}; // data bytes 0-11
    // Eleven bytes after four of header end at data byte 14, and the length byte is 11 - 2 = 9.
    disk.unit_page =
        Bytes{0x2b, 0x09, 0x05, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}; // 0-14
    Bytes id = disk.dev_id();
    // Bytes 0 to 37, with a length of 38 - 4 = 34: one byte more than the answer that fails above.
    id.resize(38);
    id[3] = 34;
    disk.id_page = id;
    Outcome o = claim(disk);
    EXPECT_EQ(o.rc, DDL_CLAIMED);
    // The same attributes and trace as for the default pages: nothing in the result depends on
    // bytes past these ends.
    EXPECT_EQ(o.attrs, kClaimedAttrs);
    EXPECT_EQ(traced(), expected(kClaimedTrace));
}

// The refusal is checked twice for each model, by calling SupportedClariion and through a full
// claim, so the table and its use in claim_device cannot drift apart unnoticed. The bytes are the
// model number in big-endian order: 5200 is 0x1450, shown as 00 00 14 50.
TEST_F(Claim, ListedModelsAreRefused) {
    const struct {
        int model;
        Bytes bytes;
        const char *shown;
    } rows[] = {
        {5200, {0x00, 0x00, 0x14, 0x50}, "00 00 14 50"},
        {5400, {0x00, 0x00, 0x15, 0x18}, "00 00 15 18"},
        {5600, {0x00, 0x00, 0x15, 0xe0}, "00 00 15 e0"},
        {5603, {0x00, 0x00, 0x15, 0xe3}, "00 00 15 e3"},
        {7305, {0x00, 0x00, 0x1c, 0x89}, "00 00 1c 89"},
        {7310, {0x00, 0x00, 0x1c, 0x8e}, "00 00 1c 8e"},
        {7317, {0x00, 0x00, 0x1c, 0x95}, "00 00 1c 95"},
        {7340, {0x00, 0x00, 0x1c, 0xac}, "00 00 1c ac"},
        {7197, {0x00, 0x00, 0x1c, 0x1d}, "00 00 1c 1d"},
        {7345, {0x00, 0x00, 0x1c, 0xb1}, "00 00 1c b1"},
        {7350, {0x00, 0x00, 0x1c, 0xb6}, "00 00 1c b6"},
        {7355, {0x00, 0x00, 0x1c, 0xbb}, "00 00 1c bb"},
        {7427, {0x00, 0x00, 0x1d, 0x03}, "00 00 1d 03"},
        {7624, {0x00, 0x00, 0x1d, 0xc8}, "00 00 1d c8"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.model);
        EXPECT_EQ(p.SupportedClariion(row.model), 0);
        Disk disk;
        disk.model = row.bytes;
        Outcome o = claim(disk);
        EXPECT_EQ(o.rc, DDL_NOT_CLAIMED);
        EXPECT_EQ(traced(),
                  expected(kT2 + kT4 + "K10 claim_device: unsupported Clariion: " +
                           std::to_string(row.model) + " : " + row.shown + "\n" + closing(1)));
    }
}

// The model is a signed 32-bit number, printed right-aligned in four columns and not cut when
// longer: 800 gives " 800", ff ff ff ff gives "  -1". The last row is 65536 + 5600 = 71136; it is
// claimed, so the comparison with the refused models must use all four bytes.
TEST_F(Claim, OtherModelsGoOnWithTheirModelText) {
    const struct {
        Bytes bytes;
        int model;
        const char *text;
    } rows[] = {
        {{0x00, 0x00, 0x12, 0x5c}, 4700, "4700"},
        {{0x00, 0x00, 0x03, 0x20}, 800, " 800"},
        {{0xff, 0xff, 0xff, 0xff}, -1, "  -1"},
        {{0x00, 0x00, 0x00, 0x00}, 0, "   0"},
        {{0x7f, 0xff, 0xff, 0xff}, INT_MAX, "2147483647"},
        {{0x80, 0x00, 0x00, 0x00}, INT_MIN, "-2147483648"},
        {{0x00, 0x01, 0x15, 0xe0}, 0x115e0, "71136"}, // 5600 in the low half only
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(p.SupportedClariion(row.model), 1);
        Disk disk;
        disk.model = row.bytes;
        Outcome o = claim(disk);
        EXPECT_EQ(o.rc, DDL_CLAIMED);
        const std::string text = traced();
        EXPECT_NE(text.find(std::string("MODEL: [") + row.text + "]\n"), std::string::npos) << text;
        EXPECT_NE(text.find(std::string("SpMdl:") + row.text + "  AT: 1\n"), std::string::npos)
            << text;
    }
}

// Bit 0x08 of the flags decides the claim: 0xf7 has every other bit set and is still refused. Bit
// 0x40 is what COwn shows and has no say in the owner. LUN_OWNER follows the down byte, where any
// tested value but 0 gives Y, 0x80 as well as 0x01. DOwn is printed in hexadecimal in two columns.
TEST_F(Claim, AutoTrespassFlagAndOwnerByte) {
    const struct {
        uint8_t flags, down;
        int rc;
        const char *owner;
        const char *t10_fields; // DOwn, COwn ... AT of T10
    } rows[] = {
        {0x08, 0x01, DDL_CLAIMED, "Y", "DOwn: 1  COwn: 0  SpMdl:4700  AT: 1"},
        {0x08, 0x00, DDL_CLAIMED, "N", "DOwn: 0  COwn: 0  SpMdl:4700  AT: 1"},
        {0x48, 0x00, DDL_CLAIMED, "N", "DOwn: 0  COwn: 1  SpMdl:4700  AT: 1"},
        {0x48, 0x80, DDL_CLAIMED, "Y", "DOwn:80  COwn: 1  SpMdl:4700  AT: 1"},
        {0xff, 0xff, DDL_CLAIMED, "Y", "DOwn:ff  COwn: 1  SpMdl:4700  AT: 1"},
        {0xf7, 0x01, DDL_NOT_CLAIMED, nullptr, nullptr}, // every bit but AT
        {0x00, 0x01, DDL_NOT_CLAIMED, nullptr, nullptr},
    };
    for (const auto &row : rows) {
        // The conversion to int makes the message show numbers; a uint8_t would be streamed as a
        // character.
        SCOPED_TRACE(testing::Message() << "flags " << int{row.flags} << " down " << int{row.down});
        Disk disk;
        disk.unit_flags = row.flags;
        disk.down = row.down;
        Outcome o = claim(disk);
        EXPECT_EQ(o.rc, row.rc);
        // The refused rows hold null pointers for the texts, so these checks must stay inside the
        // claimed branch.
        if (row.rc == DDL_CLAIMED) {
            EXPECT_EQ(attr(o.attrs, "LUN_OWNER"), row.owner);
            EXPECT_NE(traced().find(with_dev("claimed {dev}: Lun:0x05  SP: 1  ", dev()) +
                                    row.t10_fields + "\n"),
                      std::string::npos)
                << traced();
        } else {
            EXPECT_EQ(
                traced(),
                expected(kT2 + kT4 + kT7 +
                         "{dev} Not Claimed: AutoTrespass not previously enabled for Model 4700\n" +
                         closing(1)));
        }
    }
}

// The letter is 'A' plus the processor number, kept to one byte: for 0xff, 0x41 + 0xff = 0x140, of
// which 0x40 remains, the "@". The trace shows the number itself in hexadecimal, two columns wide.
TEST_F(Claim, StorageProcessorGivesThePortLetter) {
    const struct {
        unsigned sp;
        const char *letter;
        const char *shown;
    } rows[] = {{0, "A", " 0"}, {1, "B", " 1"}, {2, "C", " 2"}, {0xff, "@", "ff"}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.sp);
        Disk disk;
        disk.sp = row.sp;
        Outcome o = claim(disk);
        // Fatal, because without a claim there are no attributes for the checks below to look at.
        ASSERT_EQ(o.rc, DDL_CLAIMED);
        EXPECT_EQ(attr(o.attrs, "PORT_SERIAL_NO"), std::string("APM00012345678") + row.letter);
        EXPECT_NE(traced().find(std::string("Lun:0x05  SP:") + row.shown + "  DOwn"),
                  std::string::npos);
        EXPECT_NE(traced().find(std::string("port SN: [14] APM00012345678") + row.letter + "\n"),
                  std::string::npos);
    }
}

// Up to 32 printable bytes are taken as they are, and one trailing NUL is dropped. With a byte
// that is not printable, up to 16 bytes become hexadecimal, 16 giving 32 digits; 17 would need 34
// and the claim fails. The port serial is the cabinet serial up to its first blank plus the
// processor's letter, so "APM 00012345" gives "APMB".
TEST_F(Claim, CabinetSerialAndPortSerial) {
    // Appends raw bytes to a text, for serials that end in a NUL or a byte that is not printable.
    auto with = [](std::string s, std::initializer_list<uint8_t> tail) {
        Bytes b = bytes_of(s);
        b.insert(b.end(), tail);
        return b;
    };
    const struct {
        const char *name;
        Bytes serial;
        std::optional<Bytes> page; // the whole page, when not made from serial
        const char *cab;           // nullptr: the claim fails as an invalid serial
        const char *port;
        // The number the port line shows in brackets: the characters before the letter. It is 3
        // for "APM 00012345", 0 for a leading blank, and 32 for 16 bytes written as hexadecimal.
        int n;
    } rows[] = {
        {"empty", {}, {}, "", "B", 0},
        {"16 printable",
         bytes_of("APM0001234567890"),
         {},
         "APM0001234567890",
         "APM0001234567890B",
         16},
        {"16, one not printable",
         with("APM000123456789", {0x01}),
         {},
         "41504D30303031323334353637383901",
         "41504D30303031323334353637383901B",
         32},
        {"high and control bytes", {0x7f, 0x80, 0xff, 0x10}, {}, "7F80FF10", "7F80FF10B", 8},
        {"trailing NUL", with("APM00012345", {0x00}), {}, "APM00012345", "APM00012345B", 11},
        {"17 printable",
         bytes_of("APM00012345678901"),
         {},
         "APM00012345678901",
         "APM00012345678901B",
         17},
        {"32 printable",
         bytes_of("APM00012345678901234567890123456"),
         {},
         "APM00012345678901234567890123456",
         "APM00012345678901234567890123456B",
         32},
        {"space inside", bytes_of("APM 00012345"), {}, "APM 00012345", "APMB", 3},
        {"leading space", bytes_of(" APM0001"), {}, " APM0001", "B", 0},
        {"17, one not printable", with("APM0001234567890", {0x01}), {}, nullptr, nullptr, 0},
        {"32, two trailing NULs",
         with("APM000123456789012345678901234", {0x00, 0x00}),
         {},
         nullptr,
         nullptr,
         0},
        {"33 printable", Bytes(33, 'A'), {}, nullptr, nullptr, 0},
        {"251 printable", Bytes(251, 'A'), {}, nullptr, nullptr, 0},
        {"length byte beyond the data",
         {},
         with(std::string("\x00\x80\x00\xff", 4) + "APM00012345678", {}),
         nullptr,
         nullptr,
         0},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        Disk disk;
        disk.cab = row.serial;
        disk.sn_page = row.page;
        Outcome o = claim(disk);
        // An invalid serial is found only after the serial number page was read without error, so
        // the trace has everything up to T12 and then the text for the serial, not the one for the
        // page.
        if (!row.cab) {
            EXPECT_EQ(o.rc, DDL_CLAIM_ERROR);
            EXPECT_EQ(traced(),
                      expected(kT2 + kT4 + kT7 + kT10 + kT12 + kCabInvalid + closing(-1)));
            continue;
        }
        ASSERT_EQ(o.rc, DDL_CLAIMED);
        EXPECT_EQ(attr(o.attrs, "CAB_SERIAL_NO"), row.cab);
        EXPECT_EQ(attr(o.attrs, "PORT_SERIAL_NO"), row.port);
        const std::string t16 = "port SN: [" + std::to_string(row.n) + "] " + row.port + "\n";
        const std::string t19 =
            std::string("cab: ") + row.cab + "  port: " + row.port + "  owner: Y";
        EXPECT_NE(traced().find(t16), std::string::npos) << traced();
        // The text stops at the owner, leaving the revision and SCSI version to their own test.
        EXPECT_NE(traced().find(t19), std::string::npos) << traced();
    }
}

// The serial is a field of 16 bytes. A NUL at its end is dropped and the other 15 are kept as
// text; a NUL inside, or other bytes that are not printable, turn all 16 into 32 hexadecimal
// digits. Blanks count as printable and are not trimmed.
TEST_F(Claim, LogicalUnitSerial) {
    Bytes with_nul = bytes_of("600601F0A1B2C3D");
    with_nul.push_back(0);
    Bytes inner_nul = bytes_of("601B06CE69CA39CC");
    // Overwrites the eighth character, a '0', which is why the expected digits have 00 after 46.
    inner_nul[7] = 0;
    const struct {
        const char *name;
        Bytes id;
        const char *serial;
    } rows[] = {
        {"15 printable and a NUL", with_nul, "600601F0A1B2C3D"},
        {"binary",
         {0x60, 0x06, 0x01, 0x60, 0xc6, 0x40, 0x2e, 0x00, 0x2a, 0x3b, 0x1f, 0x9c, 0x45, 0x65, 0xe2,
          0x11},
         "60060160C6402E002A3B1F9C4565E211"},
        {"NUL inside", inner_nul, "36303036303146004131423243334434"},
        {"blanks", Bytes(16, ' '), "                "},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const std::string serial = row.serial;
        Disk disk;
        disk.lun_id = row.id;
        Outcome o = claim(disk);
        ASSERT_EQ(o.rc, DDL_CLAIMED);
        EXPECT_EQ(attr(o.attrs, "LUN_SERIAL_NO"), serial);
        EXPECT_NE(traced().find("LunSn: " + serial + "  LunId:   5\n"), std::string::npos)
            << traced();
    }
}

TEST_F(Claim, RevisionAndScsiVersionFromTheHostInquiry) {
    const struct {
        uint8_t version;
        const char *revision_field;
        const char *scsi;
        const char *revision;
    } rows[] = {
        {0x04, "0428", "4", "0428"}, {0x05, "ABCD", "5", "ABCD"}, {0xfa, "04 8", "2", "04"},
        {0x00, " 428", "0", ""},     {0x07, "0428", "7", "0428"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.revision_field);
        Outcome o = claim(Disk{}, "DGC     ", row.revision_field, row.version);
        ASSERT_EQ(o.rc, DDL_CLAIMED);
        EXPECT_EQ(attr(o.attrs, "SCSI_VERSION"), row.scsi);
        EXPECT_EQ(attr(o.attrs, "REVISION"), row.revision);
        EXPECT_NE(
            traced().find(std::string("  rev: ") + row.revision + "  scsi: " + row.scsi + "\n"),
            std::string::npos)
            << traced();
    }
}

// The first three characters must be DGC in capitals, with a blank, a tab or a NUL accepted as the
// fourth. A leading blank, a further letter or a gap makes it another vendor. The row with NULs
// gives its length of 8, as a plain literal would end at the first one.
TEST_F(Claim, VendorIdentification) {
    const struct {
        std::string vendor;
        bool match;
    } rows[] = {
        {"DGC     ", true},  {std::string("DGC\0\0\0\0\0", 8), true},
        {"DGC\t    ", true}, {"dgc     ", false},
        {" DGC    ", false}, {"DGCX    ", false},
        {"DG C    ", false}, {"EMC     ", false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.vendor);
        Outcome o = claim(Disk{}, row.vendor);
        if (row.match) {
            EXPECT_EQ(o.rc, DDL_CLAIMED);
            EXPECT_EQ(traced(), expected(kClaimedTrace));
        } else {
            // No command is sent: the trace would show the reads.
            EXPECT_EQ(o.rc, DDL_NOT_CLAIMED);
            EXPECT_EQ(traced(), expected(kT2 + "not claiming: {dev}\n\n" + closing(1)));
        }
    }
}

TEST_F(Claim, NameWithoutTerminatorIsReadWithinItsField) {
    Host host("x");
    // Fills the field to its last byte, leaving no NUL to end the name; the name given to Host
    // above is overwritten.
    std::memset(host.dev.dev_name, 'n', sizeof host.dev.dev_name);
    // The trace is expected to show 127 characters of the field. No such file exists, so the claim
    // ends at its first read.
    const std::string shown(127, 'n');
    Outcome o = run_claim(p, host.dev);
    EXPECT_EQ(o.rc, DDL_CLAIM_ERROR);
    EXPECT_TRUE(o.pointer_untouched);
    EXPECT_EQ(o.leaked, 0);
    // The name does not lie in the scratch folder, so traced() would not find this claim; it is
    // looked up by the name as shown.
    EXPECT_EQ(trace.claims_of(shown), with_dev(kT2 + kT4 + kSpReportFails + closing(-1), shown));
}

// Nor does the plug-in report anywhere else: not on the standard streams,
// not through the message routine.
TEST_F(Claim, WithoutTraceFileResultsAreTheSameAndNothingIsWritten) {
    // SetUp has closed the plug-in's descriptor and made the file; with the file gone again, a
    // claim finds nothing to write its trace to.
    trace.remove();
    const std::string messages = dir.file("ddlmsg.log");
    // Gives the message routine a file of its own to write to. That the file does not exist at the
    // end shows the routine was not used.
    zqt::ScopedEnv env(ZQ_DEBUG_FILE_ENV, messages.c_str());
    Disk refused;
    refused.unit_flags = 0;
    Disk failing;
    failing.extra = "fail vpd 0x80 EIO";
    zqt::CaptureFd out(1), err(2);
    // One claim for each of the three results, as each ends on a different path. They go through
    // run_claim because claim() would also clear the trace file this test has removed.
    for (const auto &[disk, rc] :
         {std::pair{Disk{}, DDL_CLAIMED}, std::pair{refused, DDL_NOT_CLAIMED},
          std::pair{failing, DDL_CLAIM_ERROR}}) {
        zqt::write_file(dev(), disk.profile());
        Host host(dev());
        Outcome o = run_claim(p, host.dev);
        EXPECT_EQ(o.rc, rc);
        EXPECT_EQ(o.leaked, 0);
        EXPECT_EQ(o.fds_after, o.fds_before);
        if (rc == DDL_CLAIMED) {
            EXPECT_EQ(o.attrs, kClaimedAttrs);
        }
    }
    char **list = nullptr;
    // Called as well because it writes a trace record of its own when there is a trace file.
    p.vendor_info(&list);
    EXPECT_EQ(out.text(), "");
    EXPECT_EQ(err.text(), "");
    EXPECT_EQ(*p.DbgFd, -1);
    EXPECT_FALSE(trace.exists());
    EXPECT_FALSE(zqt::file_exists(messages));
}

// Each allocation of a claim made to fail in turn: the claim ends as a
// failed read or as a list that cannot be built, with that trace, the
// host's pointer untouched, and nothing left behind.
TEST_F(Claim, EveryAllocationFailureIsReleased) {
    zqt::write_file(dev(), Disk{}.profile());
    Host host(dev());
    // One trace for each place where a failed allocation may end the claim: the four reads and the
    // building of the list. A lack of memory must not be reported as an invalid cabinet serial, so
    // that text is not among them.
    const std::set<std::string> allowed = {
        expected(kT2 + kT4 + kSpReportFails + closing(-1)),
        expected(kT2 + kT4 + kT7 + kUnitConfFails + closing(-1)),
        expected(kT2 + kT4 + kT7 + kT10 + kDevIdFails + closing(-1)),
        expected(kT2 + kT4 + kT7 + kT10 + kT12 + kUnitSnFails + closing(-1)),
        expected(kT2 + kT4 + kT7 + kT10 + kT12 + kT16 + kT18 + kT19 + kListFails + closing(-1)),
    };
    bool list_failure_seen = false;
    long k = 1;
    // k is the number of the allocation that fails. The upper limit only keeps the loop finite; it
    // normally ends at the break below.
    for (; k < 100000; ++k) {
        SCOPED_TRACE(k);
        trace.clear();
        Outcome o = run_claim(p, host.dev, nullptr, k);
        EXPECT_EQ(o.leaked, 0);
        EXPECT_EQ(o.fds_after, o.fds_before);
        // The claim finished before reaching its k-th allocation, so all of them have had their
        // turn, and this last run must be an ordinary successful claim.
        if (!o.failure_met) {
            EXPECT_EQ(o.rc, DDL_CLAIMED);
            EXPECT_EQ(o.attrs, kClaimedAttrs);
            break;
        }
        if (o.rc == DDL_CLAIMED) { // a failure the support library absorbed
            EXPECT_EQ(o.attrs, kClaimedAttrs);
            continue;
        }
        EXPECT_EQ(o.rc, DDL_CLAIM_ERROR);
        EXPECT_TRUE(o.pointer_untouched);
        const std::string text = traced();
        EXPECT_EQ(allowed.count(text), 1u) << text;
        list_failure_seen |= text.find(kListFails) != std::string::npos;
    }
    // Had the first run met no failure, k would still be 1 and the loop would have shown nothing.
    EXPECT_GT(k, 1);
    // The failures at the reads come earlier in a claim; this makes sure the loop also got as far
    // as the last stage.
    EXPECT_TRUE(list_failure_seen) << "no failure met the making of the pairs or the list";
}

TEST_F(Claim, ListsMadeByOneCopyAreReleasedByAnother) {
    // A second copy of the library, loaded fresh from another path.
    const std::string copy_path = dir.file("libortolan-copy.so");
    // Loading the same file again would give the library already loaded, with its variables. A
    // copy at another path is loaded as a library of its own, which the differing addresses of
    // DbgFd confirm.
    std::filesystem::copy_file(ORTOLAN_PATH, copy_path);
    Plugin copy(copy_path);
    EXPECT_EQ(*copy.DbgFd, -1);
    EXPECT_NE(copy.DbgFd, p.DbgFd);

    zqt::write_file(dev(), Disk{}.profile());
    Host host(dev());
    // Claimed on a fresh load with no vendor_info first, as after one.
    for (const Plugin *maker : {&copy, &p}) {
        // Two makers and three release functions give six claims, among them lists released by the
        // copy that made them and lists released by another.
        for (NvFreeFn *release : {copy.nv_free, p.nv_free, static_cast<NvFreeFn *>(::nv_free)}) {
            Outcome o = run_claim(*maker, host.dev, release);
            EXPECT_EQ(o.rc, DDL_CLAIMED);
            EXPECT_EQ(o.attrs, kClaimedAttrs);
            EXPECT_EQ(o.leaked, 0);
        }
    }
    // The copy has its own trace descriptor, which TearDown does not reach: it closes that of p
    // alone.
    copy.CloseDbgTempFile();
}

TEST_F(Claim, VendorInfoGivesTheDescriptorList) {
    char **first = nullptr, **second = nullptr;
    p.vendor_info(&first);
    p.vendor_info(&second);
    ASSERT_NE(first, nullptr);
    // The same pointer both times: the list is not built anew for each call, and this test does
    // not release it.
    EXPECT_EQ(first, second);
    std::vector<std::string> got;
    for (char **s = first; *s; ++s)
        got.emplace_back(*s);
    EXPECT_EQ(got, (std::vector<std::string>{"VID=DGC", "PID=CLARiiON", "ATYPE=A/P",
                                             "ANAME=EMC_CLARiiON"}));
    // Two records, and nothing else but what other processes' claims and
    // loads add.
    std::string text = zqt::without_claims(trace.text());
    // One record is 13 characters, the two newlines included, so the two calls above make the
    // first 26.
    EXPECT_EQ(text.substr(0, 26), "Vendor Info\n\nVendor Info\n\n");
    // Goes on in steps of one record. A shorter piece at the end fails as well, since substr then
    // returns fewer than 13 characters.
    for (std::size_t at = 0; at < text.size(); at += 13)
        ASSERT_EQ(text.substr(at, 13), "Vendor Info\n\n") << text;
}

} // namespace

// The device-page decoders on byte arrays: the hex dump, the standard
// INQUIRY data, VPD pages 0x00, 0x80 and 0x83 (a designator of each type),
// MODE SENSE(6) headers and pages, sense in words and the -v trace line.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/engine/sense_words.h"
#include "host/tools/device_pages.h"
#include "host/tools/trace.h"

namespace {

using Bytes = std::vector<unsigned char>;
using ojson = nlohmann::ordered_json;

// In this namespace Bytes is the vector that the tests build their data in, while the decoders
// take ddl::Bytes, made here from a pointer and a length.
ddl::Bytes span(const Bytes &b) {
    return ddl::Bytes(b.data(), b.size());
}

// The terminating zero is left out, so a field's length is exactly the number of characters
// written, padding blanks included.
Bytes ascii(const char *s) {
    return Bytes(s, s + std::strlen(s));
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The rows fix the layout: no bytes give no line, an extra blank parts the eighth byte from the
// ninth, and a short line is padded so that its text column stays in place. 0x00 and 0x7f are not
// printable and show as dots.
TEST(HexDump, SixteenBytesALineWithOffsetAndAscii) {
    struct Case {
        Bytes in;
        std::string out;
    } cases[] = {
        {{}, ""},
        {{0x41, 0x00, 0x7f}, " 00     41 00 7f                                            A..\n"},
        {cat({ascii("0123456789abcdef"), {0x0a}}),
         " 00     30 31 32 33 34 35 36 37  38 39 61 62 63 64 65 66    0123456789abcdef\n"
         " 10     0a                                                  .\n"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ddl::hex_dump(span(c.in)), c.out);
    // Past 256 bytes the offset takes four digits.
    Bytes big(257, 0x20);
    std::string dump = ddl::hex_dump(span(big));
    // 256 bytes fill sixteen lines, so the 257th stands alone at offset 0x100. The expected ending
    // is 13 characters long, which is where size() - 13 comes from. The byte is a blank, so its
    // text column is empty and the line must end right after the "20".
    EXPECT_EQ(dump.rfind(" 0100     20\n"), dump.size() - 13) << dump;
}

// A page 0x83 with one designator of each type, of each code set and
// association, one with a protocol identifier.
struct Desig {
    // The first two bytes of a descriptor. b0 holds the protocol in its high half and the code set
    // in its low half; b1 holds the PIV flag in bit 7, the association in bits 5 and 4 and the
    // type in the low four. For example 0x61, 0x94 is protocol 6, code set 1, PIV set, association
    // 1, type 4.
    unsigned char b0, b1;
    Bytes value;
    int type, code_set, association;
    bool piv;
    std::string shown, type_name;
};

// shown is the value as the decoders print it: binary ones as 0x and hex digits, text ones as text
// with the padding taken off the end, so "DGC     LUN0  " becomes "DGC     LUN0".
const Desig kDesigs[] = {
    {0x02, 0x00, ascii("VENDOR1"), 0, 2, 0, false, "VENDOR1", "vendor specific [0x0]"},
    {0x02, 0x01, ascii("DGC     LUN0  "), 1, 2, 0, false, "DGC     LUN0",
     "T10 vendor identification"},
    {0x01, 0x02, {1, 2, 3, 4, 5, 6, 7, 8}, 2, 1, 0, false, "0x0102030405060708", "EUI-64 based"},
    {0x01, 0x03, {0x60, 0x06, 0x01, 0x60, 0, 0, 0, 1}, 3, 1, 0, false, "0x6006016000000001", "NAA"},
    {0x61, 0x94, {0, 0, 0, 2}, 4, 1, 1, true, "0x00000002", "Relative target port"},
    {0x01, 0x15, {0, 0, 0, 1}, 5, 1, 1, false, "0x00000001", "Target port group"},
    {0x01, 0x06, {0, 0, 0, 7}, 6, 1, 0, false, "0x00000007", "Logical unit group"},
    {0x01, 0x07, Bytes(16, 0xab), 7, 1, 0, false, "0xabababababababababababababababab",
     "MD5 logical unit identifier"},
    {0x03, 0xa8, ascii("iqn.2026-01.example:t1"), 8, 3, 2, true, "iqn.2026-01.example:t1",
     "SCSI name string"},
};

// Builds the page from its descriptors. Each gets a four-byte header whose last byte is the
// value's length, so a value may have at most 255 bytes; the page header holds the length of all
// that follows it, high byte first.
Bytes page83(const std::vector<Desig> &list) {
    Bytes body;
    for (const Desig &d : list) {
        Bytes head = {d.b0, d.b1, 0, static_cast<unsigned char>(d.value.size())};
        body = cat({body, head, d.value});
    }
    Bytes hdr = {0x00, 0x83, static_cast<unsigned char>(body.size() >> 8),
                 static_cast<unsigned char>(body.size())};
    return cat({hdr, body});
}

TEST(DeviceIdentificationPage, EveryDesignatorWithItsTypeCodeSetAndAssociation) {
    std::vector<Desig> all(std::begin(kDesigs), std::end(kDesigs));
    Bytes page = page83(all);
    // Starts as true so that the check below proves that designators() writes the flag and does
    // not just leave it alone.
    bool truncated = true;
    std::vector<ddl::Designator> got = ddl::designators(span(page), truncated);
    EXPECT_FALSE(truncated);
    ASSERT_EQ(got.size(), all.size());
    // The last two arguments say that the bytes are a VPD page and which one; standard data are
    // decoded with false and -1.
    ojson j = ddl::decode_inquiry_json(span(page), true, 0x83);
    ASSERT_EQ(j["designators"].size(), all.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
        const Desig &want = all[i];
        SCOPED_TRACE(want.type_name);
        EXPECT_EQ(got[i].type, want.type);
        EXPECT_EQ(got[i].code_set, want.code_set);
        EXPECT_EQ(got[i].association, want.association);
        EXPECT_EQ(got[i].piv, want.piv);
        EXPECT_EQ(got[i].value, want.shown);
        const ojson &d = j["designators"][i];
        EXPECT_EQ(d["type_name"], want.type_name);
        EXPECT_EQ(d["value"], want.shown);
        EXPECT_EQ(d["code_set_name"], want.code_set == 1   ? "Binary"
                                      : want.code_set == 2 ? "ASCII"
                                                           : "UTF-8");
        EXPECT_EQ(d["association_name"], want.association == 0 ? "Addressed logical unit"
                                         : want.association == 1
                                             ? "Target port"
                                             : "Target device that contains addressed lu");
        // The protocol counts only when PIV is set; otherwise the JSON has null, whatever the high
        // half of b0 holds.
        EXPECT_EQ(d["protocol_identifier"].is_null(), !want.piv);
    }
    EXPECT_EQ(j["designators"][4]["protocol_identifier"], 6); // SAS
    std::string text = ddl::decode_inquiry_text(span(page), true, 0x83);
    // The text counts from 1, so the ninth and last descriptor is number 9, where the JSON has
    // index 8.
    EXPECT_NE(text.find("Designation descriptor 9:"), std::string::npos) << text;
    EXPECT_NE(text.find("designator type: NAA,  code set: Binary\n"), std::string::npos) << text;
    EXPECT_NE(text.find("transport: "), std::string::npos) << text;
}

TEST(DeviceIdentificationPage, ShortPagesEndTheListAndSaySo) {
    // The two descriptors take 4 + 8 and 4 + 4 bytes, so the page is 24 bytes with its header. Two
    // bytes less leaves the first whole and the second incomplete: one designator, truncated. With
    // the header alone the length still promises 20 bytes, so the empty list is truncated as well.
    Bytes whole = page83({kDesigs[3], kDesigs[4]});
    struct Case {
        const char *what;
        Bytes page;
        std::size_t count;
        bool truncated;
    } cases[] = {
        {"whole", whole, 2, false},
        {"cut inside the second", Bytes(whole.begin(), whole.end() - 2), 1, true},
        {"header only", Bytes(whole.begin(), whole.begin() + 4), 0, true},
        {"length past a descriptor's end",
         [&] {
             Bytes b = whole;
             // Index 4 skips the page header and 3 more reach the length byte. A descriptor that
             // claims to run past the data is not returned in part, and the search ends there.
             b[4 + 3] = 200; // the first descriptor claims 200 bytes
             return b;
         }(),
         0, true},
    };
    for (const Case &c : cases) {
        bool truncated = false;
        EXPECT_EQ(ddl::designators(span(c.page), truncated).size(), c.count) << c.what;
        EXPECT_EQ(truncated, c.truncated) << c.what;
    }
}

TEST(VpdPages, SerialNumberAndSupportedPages) {
    // The serial number has 14 characters and two blanks of padding to make the 16 of the page
    // length. Both forms of output drop the padding, while the text still gives the length as 16.
    Bytes p80 = cat({{0x00, 0x80, 0x00, 0x10}, ascii("APM00012345678  ")});
    ojson j = ddl::decode_inquiry_json(span(p80), true, 0x80);
    EXPECT_EQ(j["serial_number"], "APM00012345678");
    EXPECT_EQ(ddl::decode_inquiry_text(span(p80), true, 0x80),
              "VPD page 0x80, page length 16:\n  Unit serial number: APM00012345678\n");
    // The list follows the four-byte header, one byte per page number.
    Bytes p00 = {0x00, 0x00, 0x00, 0x03, 0x00, 0x80, 0x83};
    EXPECT_EQ(ddl::decode_inquiry_json(span(p00), true, 0x00)["supported_pages"],
              ojson::array({0, 0x80, 0x83}));
    // A serial number with a terminal's escape is shown escaped.
    Bytes evil = cat({{0x00, 0x80, 0x00, 0x04}, {0x1b, '[', '2', 'J'}});
    EXPECT_NE(ddl::decode_inquiry_text(span(evil), true, 0x80).find("\\x1b[2J"), std::string::npos);
}

TEST(StandardInquiry, FieldsAndFlagsAsTheLayoutGivesThem) {
    // The first eight bytes carry the flags checked below: 0x80 is RMB, 0x12 is HISUP with format
    // 2, 0x30 is TPGS 3 with SCCS clear, 0x10 is MULTIP and 0x02 is CMDQUE. Vendor, product and
    // revision follow in fields of 8, 16 and 4 characters.
    Bytes d = cat({{0x00, 0x80, 0x06, 0x12, 0x5b, 0x30, 0x10, 0x02},
                   ascii("DGC     "),
                   ascii("RAID 5          "),
                   ascii("0428")});
    ojson j = ddl::decode_inquiry_json(span(d), false, -1);
    EXPECT_EQ(j["peripheral_device_type"], 0);
    EXPECT_EQ(j["device_type"], "disk");
    EXPECT_EQ(j["version"], 6);
    EXPECT_EQ(j["response_data_format"], 2);
    EXPECT_EQ(j["additional_length"], 0x5b);
    EXPECT_EQ(j["tpgs"], 3);
    EXPECT_EQ(j["flags"]["RMB"], true);
    EXPECT_EQ(j["flags"]["HISUP"], true);
    EXPECT_EQ(j["flags"]["MULTIP"], true);
    EXPECT_EQ(j["flags"]["CMDQUE"], true);
    EXPECT_EQ(j["flags"]["SCCS"], false);
    EXPECT_EQ(j["vendor"], "DGC");
    EXPECT_EQ(j["product"], "RAID 5");
    EXPECT_EQ(j["revision"], "0428");
    std::string text = ddl::decode_inquiry_text(span(d), false, -1);
    EXPECT_NE(text.find("TPGS=3 (implicit and explicit)"), std::string::npos) << text;
    // Five bytes: the fields that are not there are empty, and it says so.
    Bytes short_data(d.begin(), d.begin() + 5);
    // Byte 4 is the last one here, so the vendor at byte 8 lies wholly outside: it reads as an
    // empty string and nothing past the end is touched.
    EXPECT_EQ(ddl::decode_inquiry_json(span(short_data), false, -1)["vendor"], "");
    EXPECT_NE(ddl::decode_inquiry_text(span(short_data), false, -1).find("(5 bytes"),
              std::string::npos);
}

TEST(ModeSense, HeaderBlockDescriptorsAndPagesWithTheirHeaders) {
    // Header (6): length, medium, WP|DPOFUA, 8 bytes of block descriptor.
    Bytes hdr = {0x00, 0x05, 0x90, 0x08};
    // One block descriptor: after the density byte the number of blocks in three bytes, 0x001000,
    // then a reserved byte and the block length in three, 0x000200 or 512.
    Bytes bd = {0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x02, 0x00};
    // A page without the SPF bit has a two-byte header, code and length. The one below sets the
    // bit, so its header has four bytes: code, subpage and a length of two bytes.
    Bytes page26 = {0x26, 0x02, 0xaa, 0xbb};
    Bytes sub = {0xca, 0x01, 0x00, 0x02, 0x11, 0x22}; // PS, SPF, page 0x0a subpage 1
    Bytes all = cat({hdr, bd, page26, sub});
    // The first byte counts the data after itself: 4 + 8 + 4 + 6 bytes make 22, so it holds 21. It
    // can be set only when all parts are joined.
    all[0] = static_cast<unsigned char>(all.size() - 1);
    ojson j = ddl::decode_mode_sense_json(span(all));
    EXPECT_EQ(j["header"]["medium_type"], 5);
    EXPECT_EQ(j["header"]["write_protect"], true);
    EXPECT_EQ(j["header"]["dpofua"], true);
    ASSERT_EQ(j["block_descriptors"].size(), 1u);
    EXPECT_EQ(j["block_descriptors"][0]["blocks"], 0x1000);
    EXPECT_EQ(j["block_descriptors"][0]["block_length"], 512);
    ASSERT_EQ(j["pages"].size(), 2u);
    EXPECT_EQ(j["pages"][0]["page"], 0x26);
    // Without SPF there is no subpage number, and the JSON says null instead of 0, which would be
    // a number like another.
    EXPECT_EQ(j["pages"][0]["subpage"], nullptr);
    EXPECT_EQ(j["pages"][0]["parameters"], "aabb");
    EXPECT_EQ(j["pages"][1]["page"], 0x0a);
    EXPECT_EQ(j["pages"][1]["subpage"], 1);
    EXPECT_EQ(j["pages"][1]["ps"], true);
    EXPECT_EQ(j["pages"][1]["parameters"], "1122");
    std::string text = ddl::decode_mode_sense_text(span(all));
    EXPECT_NE(text.find("WP=1  DpoFua=1  Block descriptor length=8"), std::string::npos) << text;
    EXPECT_NE(text.find("page 0x0a, subpage 0x01: PS=1 SPF=1, page length 2\n"), std::string::npos)
        << text;

    // A page that says it is longer than the data: cut, and marked.
    Bytes cut = cat({{0x00, 0x00, 0x00, 0x00}, {0x26, 0x0a, 0x01}});
    cut[0] = static_cast<unsigned char>(cut.size() - 1);
    ojson c = ddl::decode_mode_sense_json(span(cut));
    ASSERT_EQ(c["pages"].size(), 1u);
    EXPECT_EQ(c["pages"][0]["truncated"], true);
    // The page claims 10 bytes of parameters and one is there. The length reported is that of the
    // bytes present, and the truncated flag tells the two cases apart.
    EXPECT_EQ(c["pages"][0]["page_length"], 1);
}

// An INQUIRY that ended in CHECK CONDITION with sense key NOT READY; the fields not set here are
// zero from the braces. The caller picks the two code bytes, the one part in which the cases
// differ.
uscsi_result status_result(unsigned char asc, unsigned char ascq) {
    uscsi_result r{};
    r.outcome = USCSI_STATUS;
    r.opcode = 0x12;
    r.scsi_status = 0x02;
    r.has_sense = 1;
    r.sense_key = 0x02;
    r.asc = asc;
    r.ascq = ascq;
    return r;
}

TEST(SenseWords, CodesTheShortTableLacksComeInWords) {
    struct Case {
        unsigned char asc, ascq;
        std::string words; // a part of the line
    } cases[] = {
        {0x04, 0x1b, "LOGICAL UNIT NOT READY, SANITIZE IN PROGRESS (04h/1Bh)"},
        {0x3e, 0x03, "LOGICAL UNIT FAILED SELF-TEST (3Eh/03h)"},
        {0x0c, 0x00, "WRITE ERROR (0Ch/00h)"},
        // In the pass-through's table already: left as it is.
        {0x24, 0x00, "INVALID FIELD IN CDB (24h/00h)"},
    };
    for (const Case &c : cases) {
        uscsi_result r = status_result(c.asc, c.ascq);
        char text[256];
        uscsi_result_text(&r, "p", text, sizeof text);
        // The work is done in two steps: uscsi_result_text writes its line into the buffer, and
        // with_sense_words then puts words in where that line has bare codes. It needs the result
        // too, for the codes themselves.
        std::string line = ddl::with_sense_words(text, r);
        EXPECT_NE(line.find("INQUIRY: CHECK CONDITION, NOT READY, " + c.words), std::string::npos)
            << line;
        // The bare form must be gone, not just joined by the words.
        EXPECT_EQ(line.find("ASC 0x"), std::string::npos) << line;
    }
    EXPECT_EQ(ddl::asc_words(0x29, 0x00), "Power on, reset, or bus device reset occurred");
    EXPECT_EQ(ddl::sense_key_words(5), "Illegal Request");
}

// The command's name comes from its bytes and not from the result: good leaves its opcode at 0,
// and its line still says Inquiry.
TEST(TraceLine, CommandBytesHowItEndedAndHowLong) {
    const unsigned char inq[] = {0x12, 0x01, 0x83, 0x00, 0xfc, 0x00};
    uscsi_result good{};
    good.outcome = USCSI_OK;
    // resid is the part of the buffer that was not filled, which the line reports as "200 bytes
    // short".
    good.resid = 200;
    uscsi_result timed{};
    timed.outcome = USCSI_TIMED_OUT;
    timed.opcode = 0x12;
    timed.timeout_s = 5;
    uscsi_result failed{};
    failed.outcome = USCSI_OS_ERROR;
    failed.opcode = 0x12;
    failed.os_error = EIO;
    struct Case {
        uscsi_result r;
        std::string line;
    } cases[] = {
        {good, "ddl-discover: /dev/sg3: Inquiry cdb: 12 01 83 00 fc 00: Good, 200 bytes short, "
               "1.500 ms\n"},
        {status_result(0x04, 0x1b),
         "ddl-discover: /dev/sg3: Inquiry cdb: 12 01 83 00 fc 00: Check Condition, Not Ready, "
         "Logical unit not ready, sanitize in progress (04h/1Bh), 1.500 ms\n"},
        {timed, "ddl-discover: /dev/sg3: Inquiry cdb: 12 01 83 00 fc 00: no answer within the "
                "timeout of 5 s, 1.500 ms\n"},
        {failed, "ddl-discover: /dev/sg3: Inquiry cdb: 12 01 83 00 fc 00: failed: Input/output "
                 "error, 1.500 ms\n"},
    };
    // The time is given in nanoseconds, so 1500000 must print as 1.500 ms.
    for (const Case &c : cases)
        EXPECT_EQ(ddl::trace_line("/dev/sg3", inq, sizeof inq, c.r, 1500000), c.line);
}

} // namespace

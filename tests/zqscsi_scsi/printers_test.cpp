// The diagnostic printers, byte for byte, and that none reads past len
// (the data lies in heap blocks of exactly len bytes, so a sanitizer build
// catches any read beyond).
#include "test_util.h"
#include "zqscsi/zqscsi.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;
using Printer = void (*)(const unsigned char *, int);

// Gives the printer a copy holding the first len bytes of data and returns what it wrote to
// standard output. A negative len is clamped to 0 for the copy but handed on as it is, so the
// printer itself has to cope with it. Keep len at or below data.size(): a larger one would promise
// the printer more bytes than the block holds.
std::string print(Printer f, const Bytes &data, int len) {
    // A block of exactly the bytes the printer may read.
    Bytes exact(data.begin(), data.begin() + std::max(0, std::min(len, int(data.size()))));
    // Descriptor 1 is standard output. The capture has to be in place before the printer runs, or
    // its text would go to the test's own output.
    zqt::CaptureFd cap(1);
    // With nothing to read the printer gets a null pointer, so one that looks at byte 0 before
    // testing len crashes here instead of passing by luck.
    f(exact.empty() ? nullptr : exact.data(), len);
    return cap.text();
}
// The usual case: the printer is told of every byte in data.
std::string print(Printer f, const Bytes &data) {
    return print(f, data, int(data.size()));
}

// Appends the characters without a terminating zero, so the size is exactly the head plus the
// text. Taking head by value leaves the caller's bytes alone.
Bytes with_text(Bytes head, const std::string &text) {
    head.insert(head.end(), text.begin(), text.end());
    return head;
}

// The flag bytes are picked so that neighbouring fields differ: 0x85 is removable 1 and modifier
// 5; 0xd2 is 11 010 010, so ISO 3, ECMA 2, ANSI 2; 0x52 has bit 7 clear and bit 6 set; 0xfa leaves
// only bits 2 and 0 clear. Byte 4, 0x2b, is 43, the 48 bytes less the first five.
const Bytes kInquiry = with_text({0x1f, 0x85, 0xd2, 0x52, 0x2b, 0x00, 0x00, 0xfa},
                                 "DGC     RAID 5          0428APM000123456");

// What a 36-byte reply prints. The serial number line is left out, so tests with longer data add
// it themselves.
const char *const kInquiryDecoded = "\n--------- Inquiry Information\n\n"
                                    "Peripheral Qualifier/Device Type : 1f\n"
                                    "Removable bit : 1\n"
                                    "Device type modifier : 5\n"
                                    "ISO Version : 3\n"
                                    "ECMA Version : 2\n"
                                    "ANSI Version : 2\n"
                                    "AEN Capability : 0\n"
                                    "Terminate I/O Capability : 1\n"
                                    "Additional Length : 2b\n"
                                    "Relative Addressing : 1\n"
                                    "32 bit I/O : 1\n"
                                    "16 bit I/O : 1\n"
                                    "Sync capabilities : 1\n"
                                    "Linked command : 1\n"
                                    "Command Queuing : 1\n"
                                    "Soft Reset : 0\n"
                                    "Vendor Identification : DGC     \n"
                                    "Product Identification : RAID 5          \n"
                                    "Revision Number : 0428\n";

// Checks the full decoding with and without the serial number, then that bits the printer does not
// show leave the text alone.
TEST(Printers, DecodeInquiry) {
    // 8 header bytes, 8 of vendor, 16 of product, 4 of revision and 12 of serial number. The
    // lengths used in these tests are counted from this layout, so a change to the text must stop
    // here first.
    ASSERT_EQ(kInquiry.size(), 48u);
    EXPECT_EQ(print(decode_inquiry_data, kInquiry),
              std::string(kInquiryDecoded) + "Serial Number : APM000123456\n");
    // 8 + 8 + 16 + 4 = 36, so the data ends right behind the revision and no serial number line
    // may appear.
    EXPECT_EQ(print(decode_inquiry_data, kInquiry, 36), kInquiryDecoded);
    // Bits that are not shown, and bit 2 of byte 7, change nothing.
    Bytes other = kInquiry;
    // Bytes 5 and 6 have no line in the output, and 0xfa | 0x04 makes byte 7 0xfe, which differs
    // only in the bit between linked commands and command queuing.
    other[5] = 0xff;
    other[6] = 0xff;
    other[7] |= 0x04;
    EXPECT_EQ(print(decode_inquiry_data, other, 36), kInquiryDecoded);
}

TEST(Printers, DecodeInquiryStopsAtTheEndOfTheData) {
    const std::string full = kInquiryDecoded;
    // Cuts the full text just behind last_line. The string passed must occur in full and carry its
    // own newline, so that the cut falls at the end of a line.
    auto upto = [&full](const char *last_line) {
        return full.substr(0, full.find(last_line) + strlen(last_line));
    };
    struct Case {
        int len;
        std::string out;
    };
    // A field is printed whole or not at all. Lengths 5 and 7 give the same text because bytes 5
    // and 6 print nothing; 31 is one byte short of the product's end at 32, and 35 one short of
    // the revision's end at 36. With 37 or 47 bytes the serial number is incomplete, so its line
    // is missing.
    const Case cases[] = {
        {0, "\n--------- Inquiry Information\n\n"},
        {-3, "\n--------- Inquiry Information\n\n"},
        {1, upto("Type : 1f\n")},
        {5, upto("Additional Length : 2b\n")},
        {7, upto("Additional Length : 2b\n")},
        {8, upto("Soft Reset : 0\n")},
        {31, upto("Vendor Identification : DGC     \n")},
        {35, upto("Product Identification : RAID 5          \n")},
        {37, full},
        {47, full},
    };
    for (const Case &c : cases)
        EXPECT_EQ(print(decode_inquiry_data, kInquiry, c.len), c.out) << c.len;
}

TEST(Printers, DumpInquiry) {
    // Eleven bytes, so that the last index has two digits and shows the padding of the others:
    // "Byte  9" against "Byte 10". The values include zero, a line feed and 0xff, which the
    // printer writes out raw behind the tab.
    Bytes data = {0x41, 0x00, 0xff, 0x0a, 0x20, 0x7e, 0x01, 0x02, 0x03, 0x04, 0x5a};
    // The zero byte is added as a std::string of one character, since a literal would be cut at it
    // when converted. The line feed of byte 3 is printed as itself, hence the two newlines after
    // 0xa.
    std::string expect = "\n--------- Inquiry Data (in raw format)\n\n"
                         "Byte  0 : 0x41\tA\n"
                         "Byte  1 : 0x0\t" +
                         std::string(1, '\0') +
                         "\n"
                         "Byte  2 : 0xff\t\xff\n"
                         "Byte  3 : 0xa\t\n\n"
                         "Byte  4 : 0x20\t \n"
                         "Byte  5 : 0x7e\t~\n"
                         "Byte  6 : 0x1\t\x01\n"
                         "Byte  7 : 0x2\t\x02\n"
                         "Byte  8 : 0x3\t\x03\n"
                         "Byte  9 : 0x4\t\x04\n"
                         "Byte 10 : 0x5a\tZ\n";
    EXPECT_EQ(print(dump_inquiry_data, data), expect);
    for (int len : {0, -1})
        EXPECT_EQ(print(dump_inquiry_data, data, len),
                  "\n--------- Inquiry Data (in raw format)\n\n");
}

// Header, block descriptor length 12 (one whole descriptor), two pages.
const Bytes kMode = {0x1f, 0x00, 0x10, 0x0c, 1,    2,    3, 4, 5, 6, 7, 8,
                     0xa6, 0x02, 0xaa, 0xbb, 0x2b, 0x06, 1, 2, 3, 4, 5, 6};

// Printed whatever the length, even when there are no bytes to show.
const char *const kModeHeader = "\n--------- Mode Sense Information\n\n"
                                "\n-------- Mode Sense Header\n";

TEST(Printers, DecodeModeSense) {
    // Byte 3 is 12, which holds 12 / 8 = 1 whole descriptor, and the first page is taken from 4 +
    // 8 = 12, not from 4 + 12 = 16. Page code 0xa6 is shown as 0x26, without its top bit. Its
    // length byte 2 ends it at 15, so the next page starts at 16 and its 2 + 6 bytes reach the end
    // at 23.
    EXPECT_EQ(print(decode_mode_sense_data, kMode),
              std::string(kModeHeader) + "Byte  0 (# 0) : 0x1f\n"
                                         "Byte  1 (# 1) : 0x0\n"
                                         "Byte  2 (# 2) : 0x10\n"
                                         "Byte  3 (# 3) : 0xc\n"
                                         "\t\t\t...... Number of block descriptors = 1\n"
                                         "\n-------- Block Descriptor #0\n"
                                         "Byte  0 (# 4) : 0x1\n"
                                         "Byte  1 (# 5) : 0x2\n"
                                         "Byte  2 (# 6) : 0x3\n"
                                         "Byte  3 (# 7) : 0x4\n"
                                         "Byte  4 (# 8) : 0x5\n"
                                         "Byte  5 (# 9) : 0x6\n"
                                         "Byte  6 (#10) : 0x7\n"
                                         "Byte  7 (#11) : 0x8\n"
                                         "\n--------- Mode page : #0 (page code : 0x26)\n"
                                         "Byte  0 (#12) : 0xa6\n"
                                         "Byte  1 (#13) : 0x2\n"
                                         "Byte  2 (#14) : 0xaa\n"
                                         "Byte  3 (#15) : 0xbb\n"
                                         "\n--------- Mode page : #1 (page code : 0x2b)\n"
                                         "Byte  0 (#16) : 0x2b\n"
                                         "Byte  1 (#17) : 0x6\n"
                                         "Byte  2 (#18) : 0x1\n"
                                         "Byte  3 (#19) : 0x2\n"
                                         "Byte  4 (#20) : 0x3\n"
                                         "Byte  5 (#21) : 0x4\n"
                                         "Byte  6 (#22) : 0x5\n"
                                         "Byte  7 (#23) : 0x6\n");
    // No block descriptors: the first page at position 4.
    Bytes plain = {0x05, 0x00, 0x00, 0x00, 0x26, 0x00};
    // A page of length 0 still takes two bytes, its code and its length, and both are printed.
    EXPECT_EQ(print(decode_mode_sense_data, plain),
              std::string(kModeHeader) + "Byte  0 (# 0) : 0x5\n"
                                         "Byte  1 (# 1) : 0x0\n"
                                         "Byte  2 (# 2) : 0x0\n"
                                         "Byte  3 (# 3) : 0x0\n"
                                         "\t\t\t...... Number of block descriptors = 0\n"
                                         "\n--------- Mode page : #0 (page code : 0x26)\n"
                                         "Byte  0 (# 4) : 0x26\n"
                                         "Byte  1 (# 5) : 0x0\n");
}

TEST(Printers, DecodeModeSenseStopsAtTheEndOfTheData) {
    // The reference text comes from the printer itself, so this test checks only where the output
    // stops; the wording is checked in DecodeModeSense.
    const std::string full = print(decode_mode_sense_data, kMode);
    // The position in brackets makes each byte line unique, so the search cannot stop at a
    // like-numbered byte of an earlier block. A string that is not found is reported, as the cut
    // would then mean nothing.
    auto upto = [&full](const char *last_line) {
        size_t at = full.find(last_line);
        EXPECT_NE(at, std::string::npos) << last_line;
        return full.substr(0, at + strlen(last_line));
    };
    struct Case {
        int len;
        std::string out;
    };
    // The number of descriptors appears from length 4 on, because byte 3 holds their length.
    // Length 9 ends inside the descriptor, after 4 + 5 bytes. At 12 and at 16 a block ends exactly
    // with the data, and no heading for a following page may be printed.
    const Case cases[] = {
        {0, kModeHeader},
        {-1, kModeHeader},
        {3, upto("Byte  2 (# 2) : 0x10\n")},
        {4, upto("descriptors = 1\n")},
        {9, upto("Byte  4 (# 8) : 0x5\n")},
        {12, upto("Byte  7 (#11) : 0x8\n")},
        // A page whose length byte lies past the end: heading and byte 0.
        {13, upto("Byte  0 (#12) : 0xa6\n")},
        {15, upto("Byte  2 (#14) : 0xaa\n")},
        {16, upto("Byte  3 (#15) : 0xbb\n")},
        {20, upto("Byte  3 (#19) : 0x2\n")},
    };
    for (const Case &c : cases)
        EXPECT_EQ(print(decode_mode_sense_data, kMode, c.len), c.out) << c.len;
    // Block descriptors announced beyond the data.
    Bytes many = {0x0b, 0, 0, 0xf8, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
    // 0xf8 is 248, so 31 descriptors are announced, but 14 bytes hold the header, one descriptor
    // at 4 to 11 and two bytes of the next. The count is printed as announced, while the bytes
    // stop with the data.
    std::string out = print(decode_mode_sense_data, many);
    EXPECT_NE(out.find("Number of block descriptors = 31\n"), std::string::npos);
    EXPECT_NE(out.find("Block Descriptor #1\nByte  0 (#12) : 0x9\nByte  1 (#13) : 0x9\n"),
              std::string::npos);
    // Descriptor 2 would begin at position 4 + 2 * 8 = 20, past the end, so not even its heading
    // is printed.
    EXPECT_EQ(out.find("Block Descriptor #2"), std::string::npos);
}

TEST(Printers, DumpModeSense) {
    // Eleven bytes again, to show the index padded to two places. Unlike the inquiry dump this one
    // has no character column.
    Bytes data = {0x1f, 0x00, 0x10, 0x0c, 1, 2, 3, 4, 5, 6, 0xab};
    EXPECT_EQ(print(dump_mode_sense_data, data), "\n--------- Mode Sense Data (in raw format)\n\n"
                                                 "Byte # 0 : 0x1f\n"
                                                 "Byte # 1 : 0x0\n"
                                                 "Byte # 2 : 0x10\n"
                                                 "Byte # 3 : 0xc\n"
                                                 "Byte # 4 : 0x1\n"
                                                 "Byte # 5 : 0x2\n"
                                                 "Byte # 6 : 0x3\n"
                                                 "Byte # 7 : 0x4\n"
                                                 "Byte # 8 : 0x5\n"
                                                 "Byte # 9 : 0x6\n"
                                                 "Byte #10 : 0xab\n");
    // The heading is printed before the length is looked at, so it remains when there is nothing
    // to dump.
    for (int len : {0, -5})
        EXPECT_EQ(print(dump_mode_sense_data, data, len),
                  "\n--------- Mode Sense Data (in raw format)\n\n");
}

} // namespace

// Identifier text helpers: bascii_copy and strcpy_nb.
#include "zqscsi/zqscsi.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

Bytes bytes(const char *s, size_t n) {
    return Bytes(s, s + n);
}

// ---- bascii_copy ---------------------------------------------------------

struct BasciiCase {
    const char *what;
    Bytes field;
    int dst_size;
    int rc;
    const char *text; // when rc is 0
};

TEST(BasciiCopy, Fields) {
    const Bytes serial16 = bytes("APM00012345678AB", 16);
    Bytes binary16 = serial16;
    binary16[5] = 0x01;
    const BasciiCase cases[] = {
        {"printable 16 into 33", serial16, 33, 0, "APM00012345678AB"},
        {"printable 16 into 17", serial16, 17, 0, "APM00012345678AB"},
        {"printable 16 into 16", serial16, 16, -1, nullptr},
        {"not printable 16 into 33", binary16, 33, 0, "41504D30300131323334353637384142"},
        {"not printable 16 into 32", binary16, 32, -1, nullptr},
        {"printable 3 into 3", bytes("ABC", 3), 3, -1, nullptr},
        {"trailing NUL dropped", bytes("ABCDEFGHIJK\0", 12), 13, 0, "ABCDEFGHIJK"},
        {"trailing NUL, no room for the field", bytes("ABCDEFGHIJK\0", 12), 12, -1, nullptr},
        {"NUL before last", bytes("AB\0D", 4), 9, 0, "41420044"},
        {"two trailing NULs", bytes("AB\0\0", 4), 9, 0, "41420000"},
        {"high and control bytes", Bytes{0x7F, 0x80, 0xFF, 0x10}, 9, 0, "7F80FF10"},
        {"only a NUL", Bytes{0x00}, 2, 0, ""},
        {"empty field", Bytes{}, 1, 0, ""},
        {"empty field, no room", Bytes{}, 0, -1, nullptr},
        {"space and tilde are printable", bytes(" ~ ", 3), 4, 0, " ~ "},
    };
    for (const BasciiCase &c : cases) {
        SCOPED_TRACE(c.what);
        // Exactly dst_size bytes, so a write past the end is caught.
        std::vector<char> dst(static_cast<size_t>(c.dst_size), '#');
        int rc =
            bascii_copy(dst.data(), c.field.data(), static_cast<int>(c.field.size()), c.dst_size);
        ASSERT_EQ(rc, c.rc);
        if (rc == 0)
            EXPECT_STREQ(dst.data(), c.text);
        else // refused before anything is written
            EXPECT_EQ(std::string(dst.begin(), dst.end()), std::string(dst.size(), '#'));
    }
}

TEST(BasciiCopy, HexFormIsUpperCaseAndFillsExactly) {
    Bytes field(16);
    for (int i = 0; i < 16; ++i)
        field[static_cast<size_t>(i)] = static_cast<unsigned char>(i * 17);
    std::vector<char> dst(33);
    ASSERT_EQ(bascii_copy(dst.data(), field.data(), 16, 33), 0);
    EXPECT_STREQ(dst.data(), "00112233445566778899AABBCCDDEEFF");
}

TEST(BasciiCopy, NegativeLengthIsRefused) {
    char dst[8] = "keep";
    EXPECT_EQ(bascii_copy(dst, reinterpret_cast<const unsigned char *>("x"), -1, 8), -1);
    EXPECT_STREQ(dst, "keep");
}

// ---- strcpy_nb -----------------------------------------------------------

TEST(StrcpyNb, CopiesUpToWhiteSpace) {
    struct Case {
        const char *src;
        int size;
        const char *text;
    } cases[] = {
        {"DGC     ", 9, "DGC"},
        {"AB CDEFG", 9, "AB"},
        {" ABCDEFG", 9, ""},
        {"ABCDEFGH", 9, "ABCDEFGH"},
        {"ABCDEFGH", 5, "ABCD"},
        {"AB\tCDEFG", 9, "AB"},
        {"AB\nCDEFG", 9, "AB"},
        {"0428    ", 5, "0428"},
        {"DGC     ", 1, ""},
        {"ABCDEFGH", 1, ""},
        {"INF-01-00       ", 17, "INF-01-00"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.src) + " / " + std::to_string(c.size));
        std::vector<char> dst(static_cast<size_t>(c.size), '#');
        strcpy_nb(c.src, dst.data(), c.size);
        EXPECT_STREQ(dst.data(), c.text);
    }
}

TEST(StrcpyNb, ReadsAtMostSizeMinusOneBytes) {
    // A field with no white space and exactly size - 1 readable bytes.
    const size_t n = 8;
    std::vector<unsigned char> src(n, 'Z');
    std::vector<char> dst(n + 1);
    strcpy_nb(src.data(), dst.data(), static_cast<int>(n + 1));
    EXPECT_EQ(std::string(dst.data()), std::string(n, 'Z'));
}

TEST(StrcpyNb, NulIsCopiedAndTheCopyGoesOn) {
    const char src[] = {'A', 'B', '\0', 'C', 'D', ' ', 'E', 'F'};
    char dst[9];
    std::memset(dst, '#', sizeof dst);
    strcpy_nb(src, dst, 9);
    EXPECT_EQ(std::string(dst, 6), std::string("AB\0CD\0", 6));
    EXPECT_STREQ(dst, "AB");
}

TEST(StrcpyNb, SizeZeroWritesNothing) {
    char dst[4] = "abc";
    strcpy_nb("DGC", dst, 0);
    strcpy_nb("DGC", dst, -1);
    EXPECT_STREQ(dst, "abc");
}

} // namespace

// Text from file names, devices and plug-ins as the tables show it: one
// line whatever its bytes, nothing a terminal would act on, columns
// measured in terminal cells.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "discover_test_util.h"
#include "host/discover.h"
#include "records.h"

namespace {

using namespace std::string_literals;

TEST(DiscoverDisplay, HostileTextIsShownAsOneInertLine) {
    struct Case {
        std::string text, shown;
        std::size_t width;
    } cases[] = {
        {"sg0", "sg0", 3},
        {"two words", "two words", 9},
        {"", "", 0},
        // The named escapes, and the backslash so that the form reads back.
        {"a\nb", "a\\nb", 4},
        {"a\tb", "a\\tb", 4},
        {"C:\\x41", "C:\\\\x41", 7},
        // Other C0 controls, DEL, NUL, CR: each byte as \xNN.
        {"\x1b]0;title\x07", "\\x1b]0;title\\x07", 16},
        {"a\rb", "a\\x0db", 6},
        {"\x7f", "\\x7f", 4},
        {"a\0b"s, "a\\x00b", 6},
        // C1 controls (CSI, NEL) are valid UTF-8 and still controls.
        {"\xc2\x9b"
         "2J",
         "\\xc2\\x9b2J", 10},
        {"\xc2\x85", "\\xc2\\x85", 8},
        // Bidirectional override and isolate would reorder the row.
        {"rlo\xe2\x80\xaetxt", "rlo\\xe2\\x80\\xaetxt", 18},
        {"\xe2\x81\xa6", "\\xe2\\x81\\xa6", 12},
        // UTF-8 text stays; wide characters take two cells, combining
        // marks none.
        {"caf\xc3\xa9", "caf\xc3\xa9", 4},
        {"e\xcc\x81", "e\xcc\x81", 1},
        {"\xe6\x97\xa5\xe6\x9c\xac", "\xe6\x97\xa5\xe6\x9c\xac", 4},
        {"\xea\xb0\x80", "\xea\xb0\x80", 2},
        {"\xef\xbc\xa1", "\xef\xbc\xa1", 2}, // fullwidth A
        {"\xf0\x9f\x99\x82", "\xf0\x9f\x99\x82", 2},
        {"\xe2\x80\x8b", "\xe2\x80\x8b", 0}, // zero width space
        // Not UTF-8: every byte that does not start a whole sequence.
        {"\xff\xfe", "\\xff\\xfe", 8},
        {"\x80", "\\x80", 4},
        {"\xe6\x97", "\\xe6\\x97", 8},                    // cut short at the end
        {"\xe6\x97x", "\\xe6\\x97x", 9},                  // cut short by an ASCII byte
        {"\xc0\xaf", "\\xc0\\xaf", 8},                    // overlong '/'
        {"\xe0\x80\xaf", "\\xe0\\x80\\xaf", 12},          // overlong '/'
        {"\xed\xa0\x80", "\\xed\\xa0\\x80", 12},          // a surrogate
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80", 16}, // past U+10FFFF
        {"\xf8\x88\x80\x80\x80", "\\xf8\\x88\\x80\\x80\\x80", 20},
        {"\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf", 1}, // U+10FFFF itself
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        std::string s = ddl::escaped(c.text);
        EXPECT_EQ(s, c.shown);
        EXPECT_EQ(ddl::display_width(s), c.width);
        for (unsigned char b : s)
            EXPECT_TRUE(b >= 0x20 && b != 0x7f) << int(b);
    }
}

ddl::PathReport claimed_at(const std::string &path, ddl::KeyValues attrs) {
    ddl::PathReport r = ddlt::report(path);
    r.plugin = "p";
    r.result = ddl::Result::claimed;
    r.inquiry_read = true;
    r.vendor = "V";
    r.product = "P";
    r.revision = "1";
    r.attributes = std::move(attrs);
    return r;
}

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    for (std::size_t pos = 0, eol; (eol = text.find('\n', pos)) != std::string::npos; pos = eol + 1)
        lines.push_back(text.substr(pos, eol - pos));
    return lines;
}

TEST(DiscoverDisplay, TableKeepsEachPathOnItsRowAndColumnsAligned) {
    // Each row: the path, its escaped form, and the spaces that pad it to
    // the widest path (the Japanese name: 9 cells) plus the gap of two.
    struct Row {
        std::string path, shown, pad;
    } rows[] = {
        {"a\nb", "a\\nb", "       "},
        {"\xe6\x97\xa5\xe6\x9c\xac/sg10", "\xe6\x97\xa5\xe6\x9c\xac/sg10", "  "},
        {"\x1b[2J", "\\x1b[2J", "    "},
        {"e\xcc\x81", "e\xcc\x81", "          "},
    };
    std::vector<ddl::PathReport> reports;
    for (const auto &r : rows)
        reports.push_back(claimed_at(
            r.path, {{"CAB_SERIAL_NO", "C\n1"}, {"LUN_SERIAL_NO", "L\x1b"}, {"LUN_OWNER", "Y"}}));
    std::vector<ddl::Plugin> plugins(2);
    plugins[0].name = "p";
    plugins[0].loaded = true;
    plugins[1].name = "q\x1b";
    plugins[1].path = "/lib/q\n.so";
    plugins[1].error = "cannot open\r";
    std::vector<ddl::LogicalUnit> units = ddl::group_units(reports, plugins);
    std::string table = ddl::format_table(reports, units, plugins);
    SCOPED_TRACE(table);

    for (unsigned char b : table)
        ASSERT_TRUE(b == '\n' || (b >= 0x20 && b != 0x7f)) << int(b);
    std::vector<std::string> lines = lines_of(table);
    ASSERT_GE(lines.size(), 3 + 2 * std::size(rows));
    EXPECT_EQ(lines[0], "plug-in q\\x1b (/lib/q\\n.so): cannot open\\x0d");
    EXPECT_EQ(lines[1], "");
    EXPECT_EQ(lines[2], "Paths (4):");
    EXPECT_EQ(lines[3].substr(0, 13), "  PATH       ");
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        EXPECT_EQ(lines[4 + 2 * i],
                  "  " + rows[i].shown + rows[i].pad + "V       P        1    p        claimed");
        EXPECT_EQ(lines[5 + 2 * i], "      CAB_SERIAL_NO=C\\n1 LUN_SERIAL_NO=L\\x1b LUN_OWNER=Y");
    }
    // The unit's cells and each of its paths on a line of its own.
    std::size_t at = table.find("Logical units (1):\n");
    ASSERT_NE(at, std::string::npos);
    std::vector<std::string> unit_lines = lines_of(table.substr(at));
    ASSERT_EQ(unit_lines.size(), 2 + std::size(rows) + 1);
    EXPECT_EQ(unit_lines[2].substr(0, 18), "  C\\n1     L\\x1b  ");
    for (std::size_t i = 0; i < std::size(rows); ++i)
        EXPECT_TRUE(unit_lines[2 + i].ends_with("  *      " + rows[i].shown)) << unit_lines[2 + i];
}

} // namespace

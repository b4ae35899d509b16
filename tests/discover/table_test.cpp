// The Paths table's columns: those that fit the rows by default, those
// --columns names otherwise.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "discover_test_util.h"
#include "host/discover.h"
#include "records.h"

namespace {

using ddl::PathColumn;

// A path as a scan reports it, claimed: a profile (no kernel names) unless
// hctl is given, then a kernel device with its nodes (or given names).
ddl::PathReport path(const std::string &name, int type, std::optional<ddl::Hctl> hctl = {},
                     ddl::DeviceNames names = {}) {
    // The sg node takes its number from the host, so Hctl{2, 0, 0, 0} gives "/dev/sg2"; two
    // devices on one host share the node text, which is enough for a table of strings. The type
    // name goes into the kernel names as well as into the report's peripheral type below.
    if (hctl) {
        names.hctl = hctl;
        names.sg = "/dev/sg" + std::to_string(hctl->host);
        names.device_type = ddl::device_type_name(type);
    }
    // A block name without an hctl also takes the entry branch; the device named "-" in the first
    // test depends on this.
    ddl::PathReport r =
        names.block.empty() && !hctl ? ddlt::report(name) : ddlt::report(ddlt::entry(name, names));
    r.plugin = "p";
    r.result = ddl::Result::claimed;
    r.inquiry_read = true;
    r.peripheral_type = type;
    r.vendor = "V";
    r.product = "P";
    r.revision = "1";
    return r;
}

// A path whose read failed: the result and the error are set here, but no type, vendor, product,
// revision or plug-in. Two such rows therefore leave just PATH and RESULT in the default table.
ddl::PathReport failed(const std::string &name) {
    ddl::PathReport r = ddlt::report(name);
    r.result = ddl::Result::error;
    r.error = "Input/output error";
    return r;
}

// The heading line of the Paths table.
std::string heading(const std::string &table) {
    // Finds the title line, then takes the line after it. Without a title both searches give npos,
    // and npos + 1 wraps to 0, so the first line of the text is returned and the caller's
    // comparison shows the mismatch.
    std::size_t at = table.find("Paths (");
    at = table.find('\n', at) + 1;
    return table.substr(at, table.find('\n', at) - at);
}

// Writes a choice as enum numbers, each followed by a comma, with "+" in front when the columns
// are added to the defaults: "+type" becomes "+4,". Expected strings in this form depend on the
// order of PathColumn's values.
std::string columns_text(const ddl::ColumnChoice &c) {
    std::string s = c.added ? "+" : "";
    for (PathColumn col : c.columns)
        s += std::to_string(static_cast<int>(col)) + ",";
    return s;
}

TEST(PathColumns, DefaultColumnsLeaveOutWhatEveryRowLacksAndShowTypesWhenSeveral) {
    struct Case {
        const char *what;
        std::vector<ddl::PathReport> reports;
        // Compared exactly, spaces included, so it checks widths too: "2:0:0:0" is 7 wide, and
        // with the 2-space gap SG starts 9 characters after HCTL does.
        std::string heading;
    } cases[] = {
        {"profiles: no kernel names, one type",
         {path("a", 0), path("b", 0)},
         "  PATH  VENDOR  PRODUCT  REV  PLUG-IN  RESULT"},
        {"one kernel device: its columns, '-' for the profile",
         {path("a", 0), path("b", 0, ddl::Hctl{2, 0, 0, 0})},
         "  PATH  HCTL     SG        VENDOR  PRODUCT  REV  PLUG-IN  RESULT"},
        {"a disk and an enclosure: TYPE after the nodes",
         {path("a", 0, ddl::Hctl{1, 0, 0, 0}), path("b", 0x0d, ddl::Hctl{1, 0, 1, 0})},
         "  PATH  HCTL     SG        TYPE       VENDOR  PRODUCT  REV  PLUG-IN  RESULT"},
        {"types from the INQUIRY data of profiles",
         {path("a", 0), path("b", 0x0c)},
         "  PATH  TYPE     VENDOR  PRODUCT  REV  PLUG-IN  RESULT"},
        {"a path whose INQUIRY failed is no second type",
         {path("a", 0), failed("b")},
         "  PATH  VENDOR  PRODUCT  REV  PLUG-IN  RESULT"},
        {"nothing read, nothing claimed", {failed("a"), failed("b")}, "  PATH  RESULT"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        // No ColumnChoice is passed, which is what selects the default columns.
        std::string table = ddl::format_table(c.reports, {}, {});
        EXPECT_EQ(heading(table), c.heading) << table;
    }

    // What a cell holds decides, not how it is shown: a device named "-"
    // still fills its column.
    ddl::DeviceNames named_dash;
    named_dash.block = "-";
    std::vector<ddl::PathReport> dash = {path("a", 0, {}, named_dash)};
    EXPECT_NE(heading(ddl::format_table(dash, {}, {})).find("DEVICE"), std::string::npos);
}

// The rows under the heading stay aligned with it whatever is left out,
// and the lines under each row follow it.
TEST(PathColumns, ChosenColumnsAreShownAsGivenEmptyOrNot) {
    // Between them the two rows leave cells empty in different columns: "a" has no kernel names
    // and no plug-in, and neither has a block name. DEVICE is thus empty in every row and appears
    // just when a list names it.
    std::vector<ddl::PathReport> reports = {path("a", 0), path("bb", 5, ddl::Hctl{3, 0, 0, 0})};
    reports[0].plugin.clear();
    reports[0].result = ddl::Result::not_claimed;
    reports[1].attributes = {{"LUN_OWNER", "Y"}};
    struct Case {
        const char *list;
        std::vector<std::string> lines;
    } cases[] = {
        {"device,path,type",
         {"  DEVICE  PATH  TYPE", "  -       a     disk", "  -       bb    cd/dvd",
          "      LUN_OWNER=Y"}},
        {"RESULT,Plug-In",
         {"  RESULT       PLUG-IN", "  not claimed  -", "  claimed      p", "      LUN_OWNER=Y"}},
        // sg is a default column here (a row has one): device only is added.
        {"+sg,device",
         {"  PATH  HCTL     SG        TYPE    VENDOR  PRODUCT  REV  PLUG-IN  RESULT       DEVICE",
          "  a     -        -         disk    V       P        1    -        not claimed  -",
          "  bb    3:0:0:0  /dev/sg3  cd/dvd  V       P        1    p        claimed      -",
          "      LUN_OWNER=Y"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.list);
        ddl::ColumnChoice choice;
        std::string why;
        // A refused list leaves no choice to format with, so the test ends here instead of going
        // on to the table.
        ASSERT_TRUE(ddl::parse_columns(c.list, choice, why)) << why;
        std::string table = ddl::format_table(reports, {}, {}, choice);
        std::string want = "Paths (2):\n";
        for (const auto &l : c.lines)
            want += l + "\n";
        // Only the start of the table is compared, up to the last expected row or attribute line;
        // text after that may change freely.
        EXPECT_EQ(table.substr(0, want.size()), want) << table;
    }
}

// Names match in any case, and "plug-in" and "plugin" are one column, so giving both is a repeat.
// One leading "+" is the sign for adding; a second belongs to the name, as "++path" shows. An
// unprintable byte is escaped in the reason.
TEST(PathColumns, ListsAreParsedOrRefusedWithTheNames) {
    struct Case {
        const char *list;
        const char *parsed; // columns_text's form; null: refused
        const char *why;    // a part of the reason
    } cases[] = {
        {"path", "0,", nullptr},
        {"HCTL,sg,Device", "1,2,3,", nullptr},
        {"plug-in,plugin", nullptr, "plugin given twice"},
        {"+type", "+4,", nullptr},
        {"+", nullptr, "an empty column name"},
        {"", nullptr, "an empty column name"},
        {"path,", nullptr, "an empty column name"},
        {"path,,rev", nullptr, "an empty column name"},
        {"lun", nullptr,
         "no column 'lun' (the names: path, hctl, sg, device, type, vendor, "
         "product, rev, plugin, result)"},
        {"path rev", nullptr, "no column 'path rev'"},
        {"++path", nullptr, "no column '+path'"},
        {"pat\x1b", nullptr, "no column 'pat\\x1b'"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.list);
        ddl::ColumnChoice choice;
        std::string why;
        bool ok = ddl::parse_columns(c.list, choice, why);
        EXPECT_EQ(ok, c.parsed != nullptr) << why;
        // The expected outcome picks the check, not ok, so each case needs either parsed or why: a
        // null why in a refused case would be passed to find().
        if (c.parsed)
            EXPECT_EQ(columns_text(choice), c.parsed);
        else
            EXPECT_NE(why.find(c.why), std::string::npos) << why;
    }
}

} // namespace

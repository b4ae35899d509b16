// The host's outputs for udev and for fleets, in process: udev property
// values and lines, Prometheus label values and families, the atomic
// output file, the tree of logical units.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "discover_test_util.h"
#include "fault_alloc.h"
#include "host/forms/export.h"
#include "host/forms/outfile.h"
#include "host/forms/prometheus.h"
#include "host/forms/units_view.h"
#include "records.h"
#include "test_util.h"

namespace {

// A claimed path of a DGC disk.
ddl::PathReport claimed(const std::string &path, const std::string &plugin, ddl::KeyValues attrs) {
    // ddlt::claimed builds the report, and the vendor and product are then overwritten, because
    // the tests below expect DGC and RAID 5 in labels and unit headings.
    ddl::PathReport r = ddlt::claimed(path, plugin, std::move(attrs));
    r.vendor = "DGC";
    r.product = "RAID 5";
    return r;
}

// The ATYPE descriptor is where a path's array type comes from when the path has no such attribute
// of its own. Two calls with one name also give one path, which the Prometheus test uses to make a
// true duplicate.
ddl::Plugin plugin(const std::string &name, const std::string &atype) {
    ddl::Plugin p;
    p.name = name;
    p.path = "/lib/" + name + ".so";
    p.loaded = true;
    p.descriptors = {{"VID", "DGC"}, {"ATYPE", atype}};
    return p;
}

// udev's two forms of a value, as it keeps ID_MODEL and ID_MODEL_ENC: the
// plain one safe in a link name, the escaped one that reads back whole.
TEST(UdevExport, ValuesInUdevsPlainAndEscapedForms) {
    // The plain form may lose text, the encoded form may not. A run of whitespace gives one '_',
    // but other replaced bytes give one each: the row of bad UTF-8 keeps its A and turns the other
    // six bytes into six underscores. That input is split into two literals because the A would
    // otherwise be read as a further hex digit of \xc3. The row with a NUL passes its length,
    // since a plain C string would end at the NUL.
    struct Case {
        std::string in, plain, encoded;
    } cases[] = {
        {"APM00012345678", "APM00012345678", "APM00012345678"},
        {"#+-.:=@_09AZaz", "#+-.:=@_09AZaz", "#+-.:=@_09AZaz"},
        {"  RAID 5  ", "RAID_5", "\\x20\\x20RAID\\x205\\x20\\x20"}, // the ends dropped in plain
        {"a \t\n\v\f\r b", "a_b", "a\\x20\\x09\\x0a\\x0b\\x0c\\x0d\\x20b"}, // one run, one '_'
        {"a  b c", "a_b_c", "a\\x20\\x20b\\x20c"},                          // each run its own '_'
        {"A/P", "A_P", "A\\x2fP"},                           // '/' would make a folder of a link
        {"x\\y\"z'$", "x_y_z__", "x\\x5cy\\x22z\\x27\\x24"}, // quotes and the escape itself
        {"\\x41", "_x41", "\\x5cx41"},                       // no escape read into a value
        {std::string("n\0ul", 4), "n_ul", "n\\x00ul"},
        {"\x01\x7f\x80\xff", "____", "\\x01\\x7f\\x80\\xff"},
        {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9_\xe2\x82\xac", "caf\xc3\xa9\\x20\xe2\x82\xac"},
        {"\xc3"
         "A\xc0\xaf\xed\xa0\x80",
         "_A_____", "\\xc3A\\xc0\\xaf\\xed\\xa0\\x80"}, // not UTF-8
        {"", "", ""},
        {" \t ", "", "\\x20\\x09\\x20"},
    };
    for (const auto &c : cases) {
        // The quotes make leading and trailing blanks, and the empty input, visible in a failure
        // message.
        SCOPED_TRACE('"' + c.in + '"');
        EXPECT_EQ(ddl::udev_plain(c.in), c.plain);
        EXPECT_EQ(ddl::udev_encoded(c.in), c.encoded);
        // The way back starts from the expected text, not from what udev_encoded returned, so an
        // error in one function can't hide an error in the other.
        EXPECT_EQ(ddl::udev_decoded(c.encoded), c.in);
    }
    EXPECT_EQ(ddl::udev_decoded("\\x4"), "\\x4"); // cut short: as it stands
    // ZZ is no pair of hex digits, so that escape is copied unchanged and decoding goes on after
    // it. The upper-case 2F is accepted although the encoder writes lower case.
    EXPECT_EQ(ddl::udev_decoded("\\xZZ\\x2F"), "\\xZZ/");
}

// A key is mapped byte by byte, so the two bytes of the accented letter give two underscores after
// DDL_. Different keys can therefore end up with one name, which is why the next test has cases
// for clashes.
TEST(UdevExport, KeysAreWordCharactersAfterThePrefix) {
    struct Case {
        const char *in, *out;
    } cases[] = {
        {"CAB_SERIAL_NO", "DDL_CAB_SERIAL_NO"},
        {"Port-Serial.No", "DDL_Port_Serial_No"},
        {"A B=C", "DDL_A_B_C"},
        {"\xc3\xa9", "DDL___"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ddl::udev_key(c.in), c.out) << c.in;
}

TEST(UdevExport, PropertiesOfAClaimedPath) {
    // Just libortolan is known here. Paths claimed by libwigeon or gone find no descriptor, so
    // they get an array type from their own ATYPE attribute or no DDL_ARRAY_TYPE line at all.
    std::vector<ddl::Plugin> plugins = {plugin("libortolan", "A/P")};
    // Both the lines and the messages are compared in order. In the last case WWID stands before
    // PLUGIN among the attributes but is reported after it, and the _ENC clashes come last.
    // DDL_WWID is reserved even though no such line is printed for this path. D_ENC stays because
    // there is no key D whose escaped form it could be mistaken for, and so it gets a
    // DDL_D_ENC_ENC line of its own.
    struct Case {
        const char *what;
        ddl::PathReport report;
        std::string lines;
        std::vector<std::string> dropped;
    } cases[] = {
        {"array type from the plug-in's descriptor",
         claimed(
             "/dev/sdb", "libortolan",
             {{"CAB_SERIAL_NO", "APM00012345678"}, {"LUN_SERIAL_NO", "6006"}, {"LUN_OWNER", "Y"}}),
         "DDL_PLUGIN=libortolan\nDDL_PLUGIN_ENC=libortolan\nDDL_ARRAY_TYPE=A_P\n"
         "DDL_ARRAY_TYPE_ENC=A\\x2fP\nDDL_CAB_SERIAL_NO=APM00012345678\n"
         "DDL_CAB_SERIAL_NO_ENC=APM00012345678\nDDL_LUN_SERIAL_NO=6006\n"
         "DDL_LUN_SERIAL_NO_ENC=6006\nDDL_LUN_OWNER=Y\nDDL_LUN_OWNER_ENC=Y\n",
         {}},
        {"array type from the path's own attribute, which is also shown",
         claimed("/dev/sdc", "libwigeon", {{"ATYPE", "A/PF"}}),
         "DDL_PLUGIN=libwigeon\nDDL_PLUGIN_ENC=libwigeon\nDDL_ARRAY_TYPE=A_PF\n"
         "DDL_ARRAY_TYPE_ENC=A\\x2fPF\nDDL_ATYPE=A_PF\nDDL_ATYPE_ENC=A\\x2fPF\n",
         {}},
        {"empty values left out, a repeated key keeps its first value",
         claimed("/dev/sdd", "gone",
                 {{"CAB_SERIAL_NO", "   "}, {"LUN_SERIAL_NO", "L 1"}, {"LUN_SERIAL_NO", "L2"}}),
         "DDL_PLUGIN=gone\nDDL_PLUGIN_ENC=gone\nDDL_LUN_SERIAL_NO=L_1\n"
         "DDL_LUN_SERIAL_NO_ENC=L\\x201\n",
         {}},
        {"the rules' names come from the exact keys, whatever the order",
         claimed("/dev/sde", "gone", {{"LUN-OWNER", "Y"}, {"LUN_OWNER", "N"}, {"LUN.OWNER", "Y"}}),
         "DDL_PLUGIN=gone\nDDL_PLUGIN_ENC=gone\nDDL_LUN_OWNER=N\nDDL_LUN_OWNER_ENC=N\n",
         {"attribute LUN-OWNER left out: its name DDL_LUN_OWNER is LUN_OWNER's",
          "attribute LUN.OWNER left out: its name DDL_LUN_OWNER is LUN_OWNER's"}},
        {"keys none of which is exact, the program's own names, an _ENC of another",
         claimed("/dev/sdf", "gone",
                 {{"A-B", "1"},
                  {"A.B", "2"},
                  {"WWID", "x"},
                  {"PLUGIN", "other"},
                  {"C", "3"},
                  {"C_ENC", "4"},
                  {"PLUGIN_ENC", "5"},
                  {"D_ENC", "6"}}),
         "DDL_PLUGIN=gone\nDDL_PLUGIN_ENC=gone\nDDL_C=3\nDDL_C_ENC=3\nDDL_D_ENC=6\n"
         "DDL_D_ENC_ENC=6\n",
         {"attribute A-B left out: its name DDL_A_B is also another key's",
          "attribute A.B left out: its name DDL_A_B is also another key's",
          "attribute PLUGIN left out: DDL_PLUGIN is the program's own",
          "attribute WWID left out: DDL_WWID is the program's own",
          "attribute C_ENC left out: DDL_C_ENC is the escaped form of DDL_C",
          "attribute PLUGIN_ENC left out: DDL_PLUGIN_ENC is the escaped form of DDL_PLUGIN"}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A new list for each case keeps one case's messages out of the next comparison.
        std::vector<std::string> dropped;
        EXPECT_EQ(ddl::format_export(c.report, plugins, &dropped), c.lines);
        EXPECT_EQ(dropped, c.dropped);
    }

    // The failed report carries an attribute to show that the result decides, not a lack of data:
    // without a claim the export is empty. These calls also leave out the third argument, so a
    // caller need not collect the messages.
    ddl::PathReport not_claimed, failed;
    not_claimed.result = ddl::Result::not_claimed;
    failed.result = ddl::Result::error;
    failed.attributes = {{"LUN_OWNER", "Y"}};
    EXPECT_EQ(ddl::format_export(not_claimed, plugins), "");
    EXPECT_EQ(ddl::format_export(failed, plugins), "");
}

// The tables' escaped form, then the format's own escapes: UTF-8, one
// line, and two values that differ never one label value.
TEST(Prometheus, LabelValuesAreEscapedUtf8AndDistinct) {
    // Two layers work in turn. A newline first becomes a backslash and an n, then that backslash
    // is doubled, so the label holds two backslashes and an n. A quote is touched by the second
    // layer alone and gets one backslash. The byte 0xff ends with two backslashes before xff,
    // while the four typed characters \xff end with four, which keeps the two values apart.
    struct Case {
        std::string in, out;
    } cases[] = {
        {"/dev/sdb", "/dev/sdb"},
        {"a\\b", "a\\\\\\\\b"}, // shown as a\\b, each backslash escaped again
        {"say \"hi\"", "say \\\"hi\\\""},
        {"two\nlines", "two\\\\nlines"},
        {"tab\tcr\r", "tab\\\\tcr\\\\x0d"},
        {"caf\xc3\xa9 \xf0\x9f\x92\xbe", "caf\xc3\xa9 \xf0\x9f\x92\xbe"},
        {"\xff", "\\\\xff"},
        {"\xfe", "\\\\xfe"},
        {"\\xff", "\\\\\\\\xff"}, // the text \xff is not the byte
        {"cut \xc3", "cut \\\\xc3"},
        {"\xc3(", "\\\\xc3("},                                // bad continuation
        {"\xc0\xaf", "\\\\xc0\\\\xaf"},                       // overlong '/'
        {"\xed\xa0\x80", "\\\\xed\\\\xa0\\\\x80"},            // a surrogate
        {"\xf4\x90\x80\x80", "\\\\xf4\\\\x90\\\\x80\\\\x80"}, // past U+10FFFF
        {"", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ddl::prometheus_label_value(c.in), c.out) << c.in;
}

// Collects the matching lines in their order, without their newlines, so a test can compare a
// whole family at once, including missing, extra or reordered samples. The text has to end with a
// newline, because the step to the next line relies on finding one.
std::vector<std::string> lines_starting(const std::string &text, const std::string &prefix) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t eol = text.find('\n', pos);
        std::string line = text.substr(pos, eol - pos);
        // Searching backwards from position 0 can match at the start alone, so this is a test for
        // a prefix. The HELP and TYPE lines begin with '#' and are not taken for samples when a
        // family's name is asked for.
        if (line.rfind(prefix, 0) == 0)
            out.push_back(line);
        pos = eol + 1;
    }
    return out;
}

TEST(Prometheus, EveryFamilyWithHelpAndTypeAndNoRepeatedSeries) {
    // The same file twice is one series; a file of the same name that
    // failed is a series of its own.
    std::vector<ddl::Plugin> plugins = {plugin("libortolan", "A/P"), plugin("libortolan", "A/P"),
                                        ddl::Plugin{}, ddl::Plugin{}};
    // The third and fourth plug-ins are failures with an error text, and their loaded flag is not
    // set. The fourth shares its name with the first but has another file, so the file label must
    // keep the two series apart.
    plugins[2].name = "broken";
    plugins[2].path = "/lib/broken.so";
    plugins[2].error = "cannot open";
    plugins[3].name = "libortolan";
    plugins[3].path = "/opt/libortolan.so";
    plugins[3].error = "cannot open";
    // The quotes in the second path check that escaping is applied inside a complete sample line,
    // not just by the label function alone.
    ddl::PathReport other = ddlt::report("/dev/sg3"), failed = ddlt::report("/dev/sg\"4\"");
    other.inquiry_read = true;
    other.vendor = "SEAGATE";
    failed.result = ddl::Result::error;
    // The report named other is in the list twice. It must give one ddl_path_info series, since
    // two samples with identical labels are not valid, but it still counts twice in ddl_paths.
    std::vector<ddl::PathReport> reports = {
        claimed("/dev/sg1", "libortolan",
                {{"CAB_SERIAL_NO", "C1"}, {"LUN_SERIAL_NO", "L1"}, {"LUN_OWNER", "Y"}}),
        claimed("/dev/sg2", "libortolan",
                {{"CAB_SERIAL_NO", "C1"}, {"LUN_SERIAL_NO", "L1"}, {"LUN_OWNER", "N"}}),
        other, failed, other};
    // The device label is the block node's kernel name; the unit takes the
    // WWID of its first path that has one.
    ddl::DeviceNames sdb;
    sdb.hctl = ddl::Hctl{1, 0, 0, 1};
    sdb.block = "/dev/sdb";
    ddlt::name_device(reports[0], sdb);
    // The first path keeps an empty WWID and the second gets one. The path series show exactly
    // that, while the unit that holds both is expected to carry 3600601601.
    reports[1].wwid = "3600601601";
    auto units = ddl::group_units(reports, plugins);
    // The 1 stands for a scan that did not succeed and is expected as ddl_scan_success 0; the call
    // with 0 further down gives 1. The duration 0.25 is printed with six decimals.
    std::string text = ddl::format_prometheus(reports, units, plugins, 1, 0.25);

    EXPECT_EQ(
        lines_starting(text, "ddl_path_info"),
        (std::vector<std::string>{
            "ddl_path_info{path=\"/dev/sg1\",hctl=\"1:0:0:1\",device=\"sdb\",result=\"claimed\","
            "vendor=\"DGC\",product=\"RAID 5\",plugin=\"libortolan\",array_type=\"A/P\","
            "cabinet=\"C1\",lun=\"L1\",wwid=\"\",owner=\"true\"} 1",
            "ddl_path_info{path=\"/dev/"
            "sg2\",hctl=\"\",device=\"\",result=\"claimed\",vendor=\"DGC\","
            "product=\"RAID 5\",plugin=\"libortolan\",array_type=\"A/P\",cabinet=\"C1\","
            "lun=\"L1\",wwid=\"3600601601\",owner=\"false\"} 1",
            "ddl_path_info{path=\"/dev/sg3\",hctl=\"\",device=\"\",result=\"not_claimed\","
            "vendor=\"SEAGATE\",product=\"\",plugin=\"\",array_type=\"\",cabinet=\"\",lun=\"\","
            "wwid=\"\",owner=\"\"} 1",
            "ddl_path_info{path=\"/dev/sg\\\"4\\\"\",hctl=\"\",device=\"\",result=\"error\","
            "vendor=\"\",product=\"\",plugin=\"\",array_type=\"\",cabinet=\"\",lun=\"\","
            "wwid=\"\",owner=\"\"} 1",
        }));
    // These samples count reports, not series: 2 claimed, 2 not claimed and 1 error make the 5
    // reports passed in, although ddl_path_info has 4 lines.
    EXPECT_EQ(lines_starting(text, "ddl_paths"),
              (std::vector<std::string>{"ddl_paths{result=\"claimed\"} 2",
                                        "ddl_paths{result=\"not_claimed\"} 2",
                                        "ddl_paths{result=\"error\"} 1"}));
    // Both claimed paths share plug-in, cabinet and LUN serial, so they form one unit. LUN_OWNER Y
    // puts sg1 under the role owner and N puts sg2 under other, one path in each.
    EXPECT_EQ(lines_starting(text, "ddl_logical_unit_paths"),
              (std::vector<std::string>{
                  "ddl_logical_unit_paths{plugin=\"libortolan\",cabinet=\"C1\",lun=\"L1\","
                  "wwid=\"3600601601\",role=\"owner\"} 1",
                  "ddl_logical_unit_paths{plugin=\"libortolan\",cabinet=\"C1\",lun=\"L1\","
                  "wwid=\"3600601601\",role=\"other\"} 1"}));
    // Four plug-ins give three series, because the first two agree in both name and file.
    EXPECT_EQ(lines_starting(text, "ddl_plugin_loaded"),
              (std::vector<std::string>{
                  "ddl_plugin_loaded{plugin=\"libortolan\",file=\"/lib/libortolan.so\"} 1",
                  "ddl_plugin_loaded{plugin=\"broken\",file=\"/lib/broken.so\"} 0",
                  "ddl_plugin_loaded{plugin=\"libortolan\",file=\"/opt/libortolan.so\"} 0"}));
    EXPECT_EQ(lines_starting(text, "ddl_scan_success"),
              (std::vector<std::string>{"ddl_scan_success 0"}));
    EXPECT_EQ(lines_starting(text, "ddl_scan_duration_seconds"),
              (std::vector<std::string>{"ddl_scan_duration_seconds 0.250000"}));
    // With no reports the two scan samples are still written. 1e-7 must come out as 0.000000, in
    // fixed notation without an exponent. The shorter prefix ddl_scan picks up both families.
    EXPECT_EQ(
        lines_starting(ddl::format_prometheus({}, {}, {}, 0, 1e-7), "ddl_scan"),
        (std::vector<std::string>{"ddl_scan_success 1", "ddl_scan_duration_seconds 0.000000"}));

    // Each family once, HELP then TYPE then its samples.
    std::vector<std::string> comments = lines_starting(text, "# ");
    std::vector<std::string> names;
    // The comment lines are read in pairs, HELP at i and TYPE at i + 1. The bound keeps i + 1
    // inside the list if the number of lines is odd.
    for (std::size_t i = 0; i + 1 < comments.size(); i += 2) {
        // The text "# HELP " is 7 characters long, so the name starts at 7 and ends before the
        // next space. For ddl_paths that space is at 16, and 16 - 7 gives its 9 characters.
        std::string name = comments[i].substr(7, comments[i].find(' ', 7) - 7);
        EXPECT_EQ(comments[i].rfind("# HELP " + name + " ", 0), 0u) << comments[i];
        EXPECT_EQ(comments[i + 1], "# TYPE " + name + " gauge");
        names.push_back(name);
    }
    // No unit in this test was given a map, yet the map families are listed: HELP and TYPE are
    // written even when a family has no samples. A family announced twice would show up here as a
    // repeated name.
    EXPECT_EQ(names,
              (std::vector<std::string>{
                  "ddl_path_info", "ddl_paths", "ddl_logical_unit_paths", "ddl_plugin_loaded",
                  "ddl_scan_success", "ddl_scan_duration_seconds", "ddl_logical_unit_warnings",
                  "ddl_logical_unit_owner_active", "ddl_multipath_path_state"}));
}

// A unit's map: each path's group state and its own, whether the group
// I/O runs through holds an owner path, and the warnings counted.  Units
// whose groups are not known (a replay, no root) have no map series.
TEST(Prometheus, TheMapsPathStatesAndOwner) {
    std::vector<ddl::Plugin> plugins = {plugin("libortolan", "A/P")};
    std::vector<ddl::PathReport> reports;
    // The loops give L1 Y, L1 N, L2 Y, L2 N, L3 Y, L3 N. The block names below follow the same
    // order, so sda, sdc and sde are the owner paths of the three units.
    for (const char *lun : {"L1", "L2", "L3"})
        for (const char *owner : {"Y", "N"})
            reports.push_back(
                claimed(std::string("/dev/") + lun + owner, "libortolan",
                        {{"CAB_SERIAL_NO", "C1"}, {"LUN_SERIAL_NO", lun}, {"LUN_OWNER", owner}}));
    const char *blocks[] = {"sda", "sdb", "sdc", "sdd", "sde", "sdf"};
    for (std::size_t i = 0; i < reports.size(); ++i) {
        ddl::DeviceNames names;
        names.block = std::string("/dev/") + blocks[i];
        ddlt::name_device(reports[i], names);
    }
    auto units = ddl::group_units(reports, plugins);
    // The units are written to by index below, so the test has to stop here if grouping gave
    // another number.
    ASSERT_EQ(units.size(), 3u);
    // groups_known is set from the argument before the argument is moved away; after the move its
    // emptiness would say nothing. next counts groups from 1, and 0 goes with a map that has no
    // groups.
    auto map = [](const char *name, std::vector<ddl::MapGroup> groups, unsigned next) {
        ddl::MultipathMap m;
        m.name = name;
        m.device = "/dev/dm-0";
        m.groups_known = !groups.empty();
        m.groups = std::move(groups);
        m.next_group = next;
        return m;
    };
    // L1 on its owner; L2 failed over to the other path; L3 from a replay.
    units[0].map =
        map("mpatha", {{"active", {{"sda", "active"}}}, {"enabled", {{"sdb", "active"}}}}, 1);
    // The owner sdc has failed and next is 2, so I/O runs through the second group. That group
    // holds sdd alone, which is not an owner, hence the expected ddl_logical_unit_owner_active of
    // 0.
    units[1].map =
        map("mpathb", {{"enabled", {{"sdc", "failed"}}}, {"active", {{"sdd", "active"}}}}, 2);
    // Without groups, L3 has neither path states nor an owner sample below, but it keeps its
    // warnings sample of 0, which does not depend on a map.
    units[2].map = map("mpathc", {}, 0);
    // The texts do not appear in the metrics; their number does, as the 2 expected for L2.
    units[1].warnings = {"one", "two"};
    std::string text = ddl::format_prometheus(reports, units, plugins, 0, 0.1);
    EXPECT_EQ(
        lines_starting(text, "ddl_multipath_path_state"),
        (std::vector<std::string>{
            "ddl_multipath_path_state{device=\"sda\",map=\"mpatha\",cabinet=\"C1\",lun=\"L1\","
            "group_state=\"active\",state=\"active\"} 1",
            "ddl_multipath_path_state{device=\"sdb\",map=\"mpatha\",cabinet=\"C1\",lun=\"L1\","
            "group_state=\"enabled\",state=\"active\"} 1",
            "ddl_multipath_path_state{device=\"sdc\",map=\"mpathb\",cabinet=\"C1\",lun=\"L2\","
            "group_state=\"enabled\",state=\"failed\"} 1",
            "ddl_multipath_path_state{device=\"sdd\",map=\"mpathb\",cabinet=\"C1\",lun=\"L2\","
            "group_state=\"active\",state=\"active\"} 1"}));
    EXPECT_EQ(lines_starting(text, "ddl_logical_unit_owner_active"),
              (std::vector<std::string>{
                  "ddl_logical_unit_owner_active{plugin=\"libortolan\",cabinet=\"C1\",lun=\"L1\","
                  "map=\"mpatha\"} 1",
                  "ddl_logical_unit_owner_active{plugin=\"libortolan\",cabinet=\"C1\",lun=\"L2\","
                  "map=\"mpathb\"} 0"}));
    EXPECT_EQ(lines_starting(text, "ddl_logical_unit_warnings"),
              (std::vector<std::string>{
                  "ddl_logical_unit_warnings{plugin=\"libortolan\",cabinet=\"C1\",lun=\"L1\"} 0",
                  "ddl_logical_unit_warnings{plugin=\"libortolan\",cabinet=\"C1\",lun=\"L2\"} 2",
                  "ddl_logical_unit_warnings{plugin=\"libortolan\",cabinet=\"C1\",lun=\"L3\"} 0"}));
}

// lstat does not follow a symbolic link, so a link left at the path would show as a link and not
// as its target. If the call fails the mode stays 0, which matches no file type the tests ask for.
mode_t mode_of(const std::string &path) {
    struct stat st {};
    lstat(path.c_str(), &st);
    return st.st_mode;
}

TEST(OutputFile, ReplacedWholeOrNotAtAll) {
    // The umask belongs to the whole process and is fixed here so that the expected mode does not
    // depend on who runs the test: 0666 without 022 is 0644. It is put back at the end for the
    // tests that follow.
    mode_t old_mask = umask(022);
    struct Case {
        const char *what;
        const char *before; // what stands at the path: "" nothing, "dir", "link", else text
        mode_t before_mode;
        bool ok;
        mode_t after_mode; // of a regular file left at the path
    } cases[] = {
        {"a new file gets the umask's mode", "", 0, true, 0644},
        {"an old file is replaced and keeps its mode", "old text\n", 0600, true, 0600},
        {"a folder in the way stays", "dir", 0, false, 0},
        {"a symbolic link is replaced, its target kept", "link", 0, true, 0644},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        zqt::TempDir dir;
        std::string path = dir.file("ddl.prom");
        std::string before = c.before;
        if (before == "dir") {
            mkdir(path.c_str(), 0755);
        } else if (before == "link") {
            zqt::write_file(dir.file("target"), "kept\n");
            // The target is a relative name, which is resolved from the link's own folder, so it
            // means the file just written beside it.
            ASSERT_EQ(symlink("target", path.c_str()), 0);
        } else if (!before.empty()) {
            zqt::write_file(path, before);
            // chmod is not subject to the umask, so the old file has exactly 0600. That differs
            // from the 0644 of a new file, so a replacement that lost the old mode would be
            // noticed.
            chmod(path.c_str(), c.before_mode);
        }
        // The listing is taken before the write and must be the same after it, whether the write
        // succeeds or fails. A new file is the exception, where ddl.prom is the one name expected.
        std::vector<std::string> names = zqt::names_in(dir.path());
        if (before.empty())
            names = {"ddl.prom"};
        std::string err;
        bool ok = ddl::write_atomically(path, "new text\n", err);
        EXPECT_EQ(ok, c.ok) << err;
        EXPECT_EQ(zqt::names_in(dir.path()), names); // nothing left beside it
        if (c.ok) {
            EXPECT_TRUE(err.empty()) << err;
            EXPECT_EQ(zqt::read_file(path), "new text\n");
            // The file type and the permission bits are compared in one value. For the link case
            // this also proves that a regular file now stands where the link was.
            EXPECT_EQ(mode_of(path), S_IFREG | c.after_mode);
        } else {
            // The message has to name the output path, so that a user can tell which file could
            // not be written.
            EXPECT_NE(err.find(path), std::string::npos) << err;
            EXPECT_TRUE(S_ISDIR(mode_of(path)));
        }
        if (before == "link") {
            // Writing through the link would have changed this text; replacing the link leaves it
            // alone.
            EXPECT_EQ(zqt::read_file(dir.file("target")), "kept\n");
        }
    }
    umask(old_mask);
}

TEST(OutputFile, NothingIsMadeWhereTheFolderIsMissingOrTheWorkAbandoned) {
    zqt::TempDir dir;
    std::string err;
    EXPECT_FALSE(ddl::write_atomically(dir.file("none/ddl.prom"), "x", err));
    EXPECT_NE(err.find(dir.file("none")), std::string::npos) << err;
    EXPECT_TRUE(zqt::names_in(dir.path()).empty());
    // A path that ends in a slash names a folder and leaves no file name to write, so it has to
    // fail.
    EXPECT_FALSE(ddl::write_atomically(dir.path() + "/", "x", err));

    std::string path = dir.file("out.json");
    zqt::write_file(path, "old\n");
    // The count is taken before the file object exists and compared after its block ends, which
    // shows that abandoning the work also closes the descriptor.
    int fds = zqt::open_fd_count();
    {
        // The block ends without a commit, so the destructor has to drop the half-written data and
        // leave the old file as it was.
        ddl::AtomicFile f;
        ASSERT_TRUE(f.begin(path, err)) << err;
        ASSERT_EQ(write(f.fd(), "half", 4), 4);
        // One name is allowed as well as two, so the unfinished file may or may not have a name in
        // the folder.
        EXPECT_LE(zqt::names_in(dir.path()).size(), 2u); // at most the hidden file beside it
        EXPECT_EQ(zqt::read_file(path), "old\n");        // readers still see the old one
    }
    EXPECT_EQ(zqt::read_file(path), "old\n");
    EXPECT_EQ(zqt::names_in(dir.path()), (std::vector<std::string>{"out.json"}));
    EXPECT_EQ(zqt::open_fd_count(), fds);

    // Relative to the working folder, and a second begin drops the first.
    ddl::AtomicFile f;
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    ASSERT_TRUE(f.begin("rel.txt", err)) << err;
    // rel.txt was begun but not committed. It must leave no trace, which the listing below checks
    // by expecting out.json alone.
    ASSERT_TRUE(f.begin("out.json", err)) << err;
    ASSERT_EQ(write(f.fd(), "new\n", 4), 4);
    ASSERT_TRUE(f.commit(err)) << err;
    // The first commit used up the pending file, so a second one has nothing to put in place and
    // reports failure.
    EXPECT_FALSE(f.commit(err)); // once only
    EXPECT_EQ(zqt::read_file(path), "new\n");
    EXPECT_EQ(zqt::names_in(dir.path()), (std::vector<std::string>{"out.json"}));
    // The working folder is shared by the whole process. Leaving the temporary folder keeps later
    // tests from running in one that has been removed.
    ASSERT_EQ(chdir("/"), 0);
}

TEST(UnitsView, UnitsWithTheirPathsOwnersFirst) {
    std::vector<ddl::Plugin> plugins = {plugin("libortolan", "A/P"), ddl::Plugin{}};
    plugins[1].name = "broken";
    plugins[1].path = "/x/broken.so";
    plugins[1].error = "cannot open";
    ddl::PathReport other = ddlt::report("/dev/sg9");
    // The owner sg2 comes second in its unit on purpose: the view has to move it ahead of sg1,
    // while sg1 and sg3 keep their order under other. The unclaimed sg9 between them must not
    // appear. The last path and its LUN serial hold control characters, which would break the
    // tree's lines or act on a terminal if printed raw.
    std::vector<ddl::PathReport> reports = {
        claimed("/dev/sg1", "libortolan",
                {{"CAB_SERIAL_NO", "C1"}, {"LUN_SERIAL_NO", "L1"}, {"LUN_OWNER", "N"}}),
        other,
        claimed("/dev/sg2", "libortolan",
                {{"CAB_SERIAL_NO", "C1"}, {"LUN_SERIAL_NO", "L1"}, {"LUN_OWNER", "Y"}}),
        claimed("/dev/sg3", "libortolan",
                {{"CAB_SERIAL_NO", "C1"}, {"LUN_SERIAL_NO", "L1"}, {"LUN_OWNER", "N"}}),
        claimed("/dev/sg4", "libortolan",
                {{"CAB_SERIAL_NO", "C1"}, {"LUN_SERIAL_NO", "L2"}, {"LUN_OWNER", "N"}}),
        claimed("/dev/sg5\n\x1b[2J", "libortolan",
                {{"CAB_SERIAL_NO", "C2"}, {"LUN_SERIAL_NO", "L3\t"}, {"LUN_OWNER", "Y"}}),
    };
    // This is sg4, the one path of unit L2. Its vendor and product are still set, but without an
    // inquiry the heading shows "-" in their place.
    reports[4].inquiry_read = false;
    // Devices of the kernel's show as their nodes, one without a block node
    // with "-".
    ddlt::name_device(reports[2], {ddl::Hctl{1, 0, 0, 2}, "disk", "/dev/sg2", "/dev/sdc",
                                   "/dev/bsg/1:0:0:2", ""});
    ddlt::name_device(reports[3], {ddl::Hctl{2, 0, 0, 2}, "disk", "/dev/sg3", "", "", ""});
    // A unit shows the WWID of its first path that has one, "-" for none.
    reports[2].wwid = "3600601601c2";
    // In unit L1 the path sg1 has no WWID and sg2 has one, so the heading shows sg2's and this one
    // of sg3 stays unused.
    reports[3].wwid = "3600601601c3";
    reports[5].wwid = "8iqn.2003-01.x:lun3";
    auto units = ddl::group_units(reports, plugins);
    // Failed plug-ins come first and the loaded one gets no line. A group with another after it
    // starts with "|-+-" and the last with "`-+-", and the rows beneath are indented to match.
    // sg1, sg4 and sg5 were given no device names, so they show their escaped paths instead.
    EXPECT_EQ(ddl::format_units_view(reports, units, plugins),
              "plug-in broken (/x/broken.so): cannot open\n"
              "3600601601c2 lun L1 cabinet C1 DGC,RAID 5\n"
              "type=A/P plugin=libortolan paths=3 owners=1\n"
              "|-+- owner\n"
              "| `- 1:0:0:2 sdc sg2\n"
              "`-+- other\n"
              "  |- /dev/sg1\n"
              "  `- 2:0:0:2 - sg3\n"
              "- lun L2 cabinet C1 -\n"
              "type=A/P plugin=libortolan paths=1 owners=0\n"
              "`-+- other\n"
              "  `- /dev/sg4\n"
              "8iqn.2003-01.x:lun3 lun L3\\t cabinet C2 DGC,RAID 5\n" // escaped as in the tables
              "type=A/P plugin=libortolan paths=1 owners=1\n"
              "`-+- owner\n"
              "  `- /dev/sg5\\n\\x1b[2J\n");
    // With no claimed path and no failed plug-in there is nothing to show, and the view is empty,
    // without even a heading.
    EXPECT_EQ(ddl::format_units_view({other}, {}, {}), "");
}

// A unit's map in the view: its name and node, each path's group and own
// state, or only whether the map holds it; warnings under the unit, in the
// tables' escaped form.
TEST(UnitsView, TheMapBesideEachPathAndTheWarnings) {
    std::vector<ddl::Plugin> plugins = {plugin("libortolan", "A/P")};
    std::vector<ddl::PathReport> reports;
    const char *blocks[] = {"sda", "sdb", "sdc", "sdd", "sde"};
    const char *luns[] = {"L1", "L1", "L1", "L2", "L2"};
    const char *owners[] = {"Y", "N", "N", "Y", "N"};
    // The index also serves as the last number of the address and in the sg name, so each expected
    // row can be traced to its report: i = 3 gives 1:0:0:3, sdd and sg3.
    for (int i = 0; i < 5; ++i) {
        reports.push_back(claimed(
            std::string("/dev/") + blocks[i], "libortolan",
            {{"CAB_SERIAL_NO", "C1"}, {"LUN_SERIAL_NO", luns[i]}, {"LUN_OWNER", owners[i]}}));
        ddlt::name_device(reports.back(), {ddl::Hctl{1, 0, 0, static_cast<std::uint64_t>(i)},
                                           "disk", "/dev/sg" + std::to_string(i),
                                           std::string("/dev/") + blocks[i], "", ""});
    }
    auto units = ddl::group_units(reports, plugins);
    ASSERT_EQ(units.size(), 2u);
    ddl::MultipathMap a;
    a.name = "mpatha";
    a.device = "/dev/dm-0";
    // sdc belongs to the unit but is missing from this list, so its row reads "not in map"
    // although the map's groups are known.
    a.components = {"sda", "sdb"};
    a.groups_known = true;
    a.groups = {{"enabled", {{"sda", "failed"}}}, {"active", {{"sdb", "active"}}}};
    units[0].map = a;
    // The second warning contains a newline and must still take one line of the view, with the
    // newline shown as \n.
    units[0].warnings = {"map mpatha (dm-0): path sda has failed", "one\nmore"};
    ddl::MultipathMap b;
    b.name = "mpathb";
    b.device = "/dev/dm-1";
    // No groups are given for this map, so the view can tell only membership: sdd is listed here
    // and shows "in map", sde is not.
    b.components = {"sdd"};
    units[1].map = b;
    // Each unit's first line left out: it names the unit, not the map.
    std::istringstream view(ddl::format_units_view(reports, units, plugins));
    std::string rest;
    // The heading is recognised by " cabinet C1 " with a blank on both sides. getline takes the
    // newline off, so it is added again to the lines that are kept.
    for (std::string line; std::getline(view, line);)
        if (line.find(" cabinet C1 ") == std::string::npos)
            rest += line + "\n";
    EXPECT_EQ(rest, "type=A/P plugin=libortolan paths=3 owners=1\n"
                    "map mpatha dm-0\n"
                    "|-+- owner\n"
                    "| `- 1:0:0:0 sda sg0 [enabled group, failed]\n"
                    "`-+- other\n"
                    "  |- 1:0:0:1 sdb sg1 [active group, active]\n"
                    "  `- 1:0:0:2 sdc sg2 [not in map]\n"
                    "warning: map mpatha (dm-0): path sda has failed\n"
                    "warning: one\\nmore\n"
                    "type=A/P plugin=libortolan paths=2 owners=1\n"
                    "map mpathb dm-1\n"
                    "|-+- owner\n"
                    "| `- 1:0:0:3 sdd sg3 [in map]\n"
                    "`-+- other\n"
                    "  `- 1:0:0:4 sde sg4 [not in map]\n");
}

} // namespace

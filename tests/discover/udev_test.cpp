// The udev rules generator and a multipath map's export, in process: the
// match values made from vendors, the rules made from plug-in records, and
// a map's properties taken from its paths' through a stand-in for udev's
// database (the real one, through libudev, is the system test's).
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <sys/sysmacros.h>
#include <vector>

#include "host/forms/export.h"
#include "host/forms/map_export.h"
#include "host/forms/udev_rules.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;

TEST(UdevRules, VendorsBecomeMatchValuesThatOnlyWiden) {
    struct Case {
        const char *vid, *match;
    } cases[] = {
        {"DGC", "DGC"},
        {"DGC     ", "DGC"},            // the field's padding: udev ignores the attribute's
        {"  IBM", "  IBM"},             // leading blanks are bytes of the field
        {"HP X", "HP X"},               // a blank inside stays
        {"A*B", "A?B"},                 // glob characters match one byte instead
        {"A?[B]", "A??B?"},             //
        {"A|B", "A?B"},                 // no alternative
        {"A\"B", "A?B"},                // no end of the quoted value
        {"A\\B", "A?B"},                // no escape
        {"A\tB\x01\x7f\xc3", "A?B???"}, // nothing unprintable
        {"", ""},
        {"   ", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ddl::udev_match_value(c.vid), c.match) << '"' << c.vid << '"';
}

TEST(UdevRules, ProgramPathsThatCanStandInARule) {
    EXPECT_TRUE(ddl::plain_program_path("/usr/bin/ddl-discover"));
    // '@' counts as plain and a path need not begin with '/', so a name set between '@' signs
    // passes as it stands.
    EXPECT_TRUE(ddl::plain_program_path("@DDL_DISCOVER_PROGRAM@"));
    EXPECT_TRUE(ddl::plain_program_path("/opt/ddl_1.2+x/bin/ddl-discover"));
    // Each has one thing a rule cannot carry: no text at all, a blank that would split the
    // command, a quote that ends the value, '$' and '%' that begin udev's substitutions, and a
    // line end that cuts the rule.
    for (const char *bad : {"", "/opt/my disk/ddl-discover", "/a\"b", "/a$b", "/a%k", "/a\nb"})
        EXPECT_FALSE(ddl::plain_program_path(bad)) << bad;
}

// Makes a record without loading a library: "libone" gets the path "/lib/libone.so", and the error
// text is set only when loaded is false.
ddl::Plugin plugin(const std::string &name, ddl::KeyValues descriptors, bool loaded = true) {
    ddl::Plugin p;
    p.name = name;
    p.path = "/lib/" + name + ".so";
    p.loaded = loaded;
    if (!loaded)
        p.error = "cannot load it";
    p.descriptors = std::move(descriptors);
    return p;
}

// Keeps the order of the lines and drops their line ends, so a test can compare the vendor matches
// alone, whatever else the rules hold.
std::vector<std::string> match_lines(const std::string &rules) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < rules.size()) {
        std::size_t eol = rules.find('\n', pos);
        // On a last line without '\n', eol is npos and the count is larger than what is left;
        // substr then takes the rest, and pos moves to the end below, which stops the loop.
        std::string line = rules.substr(pos, eol - pos);
        if (line.find("ATTRS{vendor}") != std::string::npos)
            out.push_back(line);
        pos = eol == std::string::npos ? rules.size() : eol + 1;
    }
    return out;
}

// Six records give two matches: libthree's padded vendor comes down to libone's "DGC" and shares
// its match. The last three give no match and one warning each; NINEBYTES is a byte longer than
// the eight of the SCSI vendor field.
TEST(UdevRules, OneMatchPerVendorAndNoneForWhatNoDiskReports) {
    std::vector<ddl::Plugin> plugins = {
        plugin("libone", {{"VID", "DGC"}, {"PID", "CLARiiON"}}),
        plugin("libtwo", {{"VID", "PLOVER"}, {"PID", "PL-1000"}}),
        plugin("libthree", {{"VID", "DGC     "}, {"PID", "VRAID"}}), // a vendor already named
        plugin("libbroken", {}, false),
        plugin("libnovid", {{"PID", "X"}}),
        plugin("liblong", {{"VID", "NINEBYTES"}}),
    };
    std::vector<std::string> warnings;
    std::string rules = ddl::format_udev_rules(plugins, "/usr/bin/ddl-discover", warnings);
    // The whole list is compared, so a second DGC line, a line for a refused vendor or another
    // order fails here.
    EXPECT_EQ(match_lines(rules),
              (std::vector<std::string>{
                  R"(SUBSYSTEMS=="scsi", ATTRS{vendor}=="DGC", GOTO="ddl_discover_export")",
                  R"(SUBSYSTEMS=="scsi", ATTRS{vendor}=="PLOVER", GOTO="ddl_discover_export")"}));
    // The first text runs on into SUBSYSTEMS, so libthree's comment must stand right after
    // libone's and right above the match they share, not at libthree's own place in the list.
    for (const char *comment :
         {"# libone: VID=DGC PID=CLARiiON\n# libthree: VID=DGC      PID=VRAID\nSUBSYSTEMS",
          "# libtwo: VID=PLOVER PID=PL-1000\n", "# libbroken: not loaded, no rule\n",
          "# libnovid: VID= is no vendor", "# liblong: VID=NINEBYTES is no vendor"})
        EXPECT_NE(rules.find(comment), std::string::npos) << comment;
    // ASSERT and not EXPECT: the lines below index the vector and would read past its end if it
    // were shorter.
    ASSERT_EQ(warnings.size(), 3u);
    EXPECT_NE(warnings[0].find("libbroken"), std::string::npos);
    EXPECT_NE(warnings[1].find("libnovid"), std::string::npos);
    EXPECT_NE(warnings[2].find("liblong"), std::string::npos);
    EXPECT_NE(rules.find(R"(IMPORT{program}="/usr/bin/ddl-discover export --timeout 10 )"
                         R"(--time-limit 50 $devnode")"),
              std::string::npos);
    // The first '%' has to be the one that begins udev's own %k; a placeholder left before it
    // would make the two positions differ.
    EXPECT_EQ(rules.find('%'), rules.find("%k")); // every placeholder filled

    // Nothing named: no disk runs export, the rest stands.
    warnings.clear();
    // The vector was emptied above, so the check for no warnings speaks of this call alone.
    std::string none = ddl::format_udev_rules({}, "/usr/bin/ddl-discover", warnings);
    EXPECT_TRUE(match_lines(none).empty());
    EXPECT_TRUE(warnings.empty());
    EXPECT_NE(none.find("LABEL=\"ddl_discover_map\""), std::string::npos);
}

// A map of two paths and the properties udev's database holds for them.
struct MapCase {
    // Numbers and names run in parallel: 8:0 is sda and 8:16 is sdb.
    ddl::MapDevice map{"mpatha", {makedev(8, 0), makedev(8, 16)}, {"sda", "sdb"}};
    std::map<dev_t, ddl::KeyValues> db;
    // The function returned holds this, so the MapCase must outlive it; it sees later changes to
    // db. A device without an entry gives an empty list, as for a path udev knows nothing of.
    ddl::PropertyLookup lookup() const {
        return [this](dev_t d) {
            auto it = db.find(d);
            return it == db.end() ? ddl::KeyValues{} : it->second;
        };
    }
};

// As export gave them: each with its _ENC.
ddl::KeyValues path_properties(const std::string &lun, const char *owner) {
    ddl::KeyValues out;
    for (const auto &[name, value] :
         ddl::KeyValues{{"DDL_PLUGIN", "libortolan"},
                        {"DDL_ARRAY_TYPE", "A/P"},
                        {"DDL_ATYPE", "A/P"},
                        {"DDL_CAB_SERIAL_NO", "APM00012345678"},
                        {"DDL_LUN_SERIAL_NO", lun},
                        {"DDL_LUN_OWNER", owner},
                        {"DDL_WWID", "36006016012345600a1b2c3d4e5f60010"}}) {
        // Both forms come from the raw value. "A/P" becomes "A_P" in the plain one, which cannot
        // be turned back, and "A\x2fP" in the encoded one.
        out.emplace_back(name, ddl::udev_plain(value));
        out.emplace_back(name + "_ENC", ddl::udev_encoded(value));
    }
    return out;
}

// The two paths differ only in DDL_LUN_OWNER, N and Y, and that must not make them two units.
TEST(MapExport, TheUnitsPropertiesFromItsPathsWithoutTheOwner) {
    MapCase c;
    c.db[makedev(8, 0)] = path_properties("6006016012345600A1B2C3D4E5F60010", "N");
    c.db[makedev(8, 16)] = path_properties("6006016012345600A1B2C3D4E5F60010", "Y");
    std::string out, err;
    ASSERT_TRUE(ddl::format_map_export(c.map, c.lookup(), out, err)) << err;
    // The exact text fixes the order too. DDL_LUN_OWNER and DDL_ATYPE are in the paths' properties
    // but not here, and DDL_MAP with its _ENC is added last from the map's own name.
    EXPECT_EQ(out, "DDL_PLUGIN=libortolan\nDDL_PLUGIN_ENC=libortolan\n"
                   "DDL_ARRAY_TYPE=A_P\nDDL_ARRAY_TYPE_ENC=A\\x2fP\n"
                   "DDL_CAB_SERIAL_NO=APM00012345678\nDDL_CAB_SERIAL_NO_ENC=APM00012345678\n"
                   "DDL_LUN_SERIAL_NO=6006016012345600A1B2C3D4E5F60010\n"
                   "DDL_LUN_SERIAL_NO_ENC=6006016012345600A1B2C3D4E5F60010\n"
                   "DDL_WWID=36006016012345600a1b2c3d4e5f60010\n"
                   "DDL_WWID_ENC=36006016012345600a1b2c3d4e5f60010\n"
                   "DDL_MAP=mpatha\nDDL_MAP_ENC=mpatha\n");

    // A path udev has given nothing yet is passed over.
    c.db.erase(makedev(8, 0));
    // A string of its own, so that out keeps the two-path result: sdb alone must give the same
    // text.
    std::string one;
    ASSERT_TRUE(ddl::format_map_export(c.map, c.lookup(), one, err)) << err;
    EXPECT_EQ(one, out);
}

// A refusal has three signs: false is returned, no property is written, and err says why.
TEST(MapExport, NothingWhenNoPathHasThemOrTwoUnitsShareTheMap) {
    struct Case {
        const char *what;
        bool first, second; // which paths have properties
        const char *second_lun;
        const char *error;
    } cases[] = {
        {"no path has them", false, false, "", "no path of the map has"},
        {"two units", true, true, "OTHER", "the map holds paths of two units (sda, sdb)"},
        // One plain form (L_0), two serial numbers: told apart by _ENC.
        {"two units of one plain form", true, true, "L 0", "the map holds paths of two units"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        // A new MapCase each round, so no path keeps the properties of the case before.
        MapCase c;
        // The first path's serial number is L/0 wherever it has properties; second_lun decides
        // whether the second path agrees.
        if (k.first)
            c.db[makedev(8, 0)] = path_properties("L/0", "Y");
        if (k.second)
            c.db[makedev(8, 16)] = path_properties(k.second_lun, "N");
        std::string out, err;
        EXPECT_FALSE(ddl::format_map_export(c.map, c.lookup(), out, err));
        EXPECT_EQ(out, "");
        EXPECT_NE(err.find(k.error), std::string::npos) << err;
    }
    MapCase empty;
    // Both lists are emptied together, since a name belongs to the number at the same index.
    empty.map.slaves.clear();
    empty.map.slave_names.clear();
    std::string out, err;
    EXPECT_FALSE(ddl::format_map_export(empty.map, empty.lookup(), out, err));
    EXPECT_EQ(err, "the map holds no paths");
}

TEST(MapExport, AMapIsFoundFromItsDeviceNumber) {
    zqt::TempDir t;
    ddl::SystemRoots roots;
    // The lookup reads this temporary tree in place of /sys, so the test needs neither a real map
    // nor root.
    roots.sysfs = t.path();
    // Writes the two attributes with a line end, as sysfs gives them. The map's name, "map-dm-0",
    // differs from its folder's, "dm-0", so a result taken from the wrong one shows.
    auto map_dir = [&](const std::string &name, const std::string &uuid) {
        std::string dir = t.path() + "/devices/virtual/block/" + name;
        fs::create_directories(dir + "/dm");
        zqt::write_file(dir + "/dm/uuid", uuid + "\n");
        zqt::write_file(dir + "/dm/name", "map-" + name + "\n");
        return dir;
    };
    // Multipath maps carry a uuid that begins with "mpath-"; dm-1 gets an LVM one and must be
    // refused below.
    std::string dm0 = map_dir("dm-0", "mpath-36006016012345600a1b2c3d4e5f60010");
    map_dir("dm-1", "LVM-abc");
    for (const char *slave : {"sdb", "sda"}) {
        fs::create_directories(t.path() + "/block/" + slave);
        zqt::write_file(t.path() + "/block/" + slave + "/dev",
                        std::string(slave) == "sda" ? "8:0\n" : "8:16\n");
        fs::create_directories(dm0 + "/slaves");
        // The link is resolved from dm-0/slaves: five steps up pass dm-0, block, virtual and
        // devices and reach the root of the tree, then block/sda leads down.
        fs::create_symlink("../../../../../block/" + std::string(slave), dm0 + "/slaves/" + slave);
    }
    fs::create_directories(t.path() + "/dev/block");
    // dev/block/MAJOR:MINOR is sysfs's way from a device number to its folder. No link is made for
    // 254:2, which stands for a missing device.
    fs::create_symlink("../../devices/virtual/block/dm-0", t.path() + "/dev/block/254:0");
    fs::create_symlink("../../devices/virtual/block/dm-1", t.path() + "/dev/block/254:1");

    ddl::MapDevice m;
    ASSERT_TRUE(ddl::find_map({'b', makedev(254, 0)}, roots, m));
    EXPECT_EQ(m.name, "map-dm-0");
    ASSERT_EQ(m.slaves.size(), 2u);
    // Folder entries come in no fixed order, so each number is checked against the name at its own
    // index and not against a place in the list.
    for (std::size_t i = 0; i < 2; ++i)
        EXPECT_EQ(m.slaves[i], m.slave_names[i] == "sda" ? makedev(8, 0) : makedev(8, 16));
    EXPECT_FALSE(ddl::find_map({'b', makedev(254, 1)}, roots, m)); // not a multipath map
    EXPECT_FALSE(ddl::find_map({'b', makedev(254, 2)}, roots, m)); // no such device
    // The number is that of the map found above; the node's type alone makes the difference.
    EXPECT_FALSE(ddl::find_map({'c', makedev(254, 0)}, roots, m)); // a character node
}

} // namespace

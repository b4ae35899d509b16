// The multipath maps of logical units: the kernel's table and status lines
// of a "multipath" target parsed, a map found through a small sysfs tree
// built here, and the warnings a unit's map and WWIDs give.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "discover_test_util.h"
#include "host/engine/multipath.h"
#include "records.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;

// A group as "STATE:dev=state,dev=state" for compact expectations.
std::string shape(const ddl::MultipathParams &p) {
    // Two groups of one path each give "active:8:16=active enabled:8:48=active". A path without a
    // state is written without the "=", and a group without one begins with the colon, as for
    // table lines.
    std::string out;
    for (const auto &g : p.groups) {
        out += (out.empty() ? "" : " ") + g.state + ":";
        for (std::size_t i = 0; i < g.paths.size(); ++i)
            out += (i ? "," : "") + g.paths[i].device +
                   (g.paths[i].state.empty() ? "" : "=" + g.paths[i].state);
    }
    return out;
}

// Status lines as dm-mpath writes them (features "2 QUEUE_IO PG_INIT_COUNT",
// hardware handler "0", groups, next group, then each group with its
// selector's status and paths "DEV A|F FAILS" and the selector's per-path
// words: 2 for service-time, 0 for round-robin, 1 for queue-length, 3 for
// historical-service-time, whose group status has 2 words of its own).
TEST(MultipathParse, StatusLines) {
    struct Case {
        // Most fields are counts that say how many words follow. In the first line "2 0 0" are the
        // features, "0" the handler, "2 1" the number of groups and the next one. Then "A 0 1 2"
        // is an active group with no selector words, one path and 2 words a path, and "8:16 A 0 0
        // 1" is the path, its state, its fail count and those 2 words.
        const char *what, *params;
        // The letters come out as words: A, E and D of a group as active, enabled and disabled, A
        // and F of a path as active and failed.
        const char *shape;
        // Groups are counted from 1, and 0 goes with a map that has no groups. The next group need
        // not be an active one: before any I/O both groups are enabled and this number alone tells
        // which will be used.
        unsigned next;
    } cases[] = {
        {"two groups, service-time, the first active",
         "2 0 0 0 2 1 A 0 1 2 8:16 A 0 0 1 E 0 1 2 8:48 A 0 0 1 ",
         "active:8:16=active enabled:8:48=active", 1},
        {"the owner's path failed, the second group took over",
         "2 0 0 0 2 2 E 0 1 2 8:16 F 1 0 1 A 0 1 2 8:48 A 0 0 1 ",
         "enabled:8:16=failed active:8:48=active", 2},
        {"one group of two, round-robin", "2 0 0 0 1 1 A 0 2 0 8:16 A 0 8:32 A 0 ",
         "active:8:16=active,8:32=active", 1},
        {"no I/O yet: no group active", "2 0 0 0 2 1 E 0 1 2 8:16 A 0 0 1 E 0 1 2 8:48 A 0 0 1",
         "enabled:8:16=active enabled:8:48=active", 1},
        {"a group bypassed, queue-length, I/O queued",
         "2 1 3 0 2 2 D 0 1 1 65:16 A 0 0 A 0 2 1 65:32 A 0 3 259:0 F 12 0 ",
         "disabled:65:16=active active:65:32=active,259:0=failed", 2},
        {"historical-service-time: selector words for the group and 3 a path",
         "2 0 1 0 1 1 A 2 1 10 2 3 8:16 A 0 117 0 0 8:32 F 2 0 0 0 ",
         "active:8:16=active,8:32=failed", 1},
        {"no groups left", "2 1 0 0 0 0 ", "", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ddl::MultipathParams p;
        std::string err;
        ASSERT_TRUE(ddl::parse_multipath_status(c.params, p, err)) << err;
        EXPECT_EQ(shape(p), c.shape);
        // Checked by itself because shape() does not show it.
        EXPECT_EQ(p.next_group, c.next);
    }
}

TEST(MultipathParse, TableLines) {
    struct Case {
        // A table names the selector where a status line has the state of the group. In the first
        // line "1 queue_if_no_path 1 alua 2 1" are features, handler, groups and next group.
        // "service-time 0 1 2" is a selector without arguments, one path and 2 arguments a path,
        // so "8:16 1 1" is the whole path. The feature count is one of words: the 3 in the second
        // line covers pg_init_retries and its value 50.
        const char *what, *params;
        // A table knows no states, so the groups begin with a bare colon and the paths have no
        // "=".
        const char *shape;
    } cases[] = {
        {"features and a hardware handler, two groups",
         "1 queue_if_no_path 1 alua 2 1 service-time 0 1 2 8:16 1 1 service-time 0 1 2 8:48 1 1 ",
         ":8:16 :8:48"},
        {"three features, no handler, one group",
         "3 queue_if_no_path pg_init_retries 50 0 1 1 round-robin 0 2 1 8:16 1000 8:32 1000",
         ":8:16,8:32"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ddl::MultipathParams p;
        std::string err;
        ASSERT_TRUE(ddl::parse_multipath_table(c.params, p, err)) << err;
        EXPECT_EQ(shape(p), c.shape);
    }
}

// Whatever the kernel (or a garbled buffer) gives, the parse ends with an
// error and no crash.
TEST(MultipathParse, BadLinesAreRefused) {
    // The counts are the dangerous part, as they decide how far the parser reads. "-1" must not
    // wrap to a huge number, 4294967295 fits 32 bits but exceeds the words there are, and
    // 99999999999999999999 does not even fit 64 bits. A count of 4000000000 has to be held against
    // the words left before anything is reserved or skipped for it.
    const char *status_lines[] = {
        "",
        "2 0",
        "2 0 0 0",
        "2 0 0 0 1",
        "x 0 0 0 1 1 A 0 1 0 8:16 A 0",
        "-1 0 0 0 1 1 A 0 1 0 8:16 A 0",
        "4294967295 0 0 0 1 1 A 0 1 0 8:16 A 0",
        "99999999999999999999 0 0 0 1 1 A 0 1 0 8:16 A 0",
        "2 0 0 0 1 2 A 0 1 0 8:16 A 0",          // next group past the last
        "2 0 0 0 2 1 A 0 1 0 8:16 A 0",          // a group missing
        "2 0 0 0 1 1 X 0 1 0 8:16 A 0",          // no such group state
        "2 0 0 0 1 1 A 0 1 0 8:16 B 0",          // no such path state
        "2 0 0 0 1 1 A 0 1 0 sdb A 0",           // a name, not a number
        "2 0 0 0 1 1 A 0 1 2 8:16 A 0 0",        // a selector word short
        "2 0 0 0 1 1 A 0 1 0 8:16 A 0 extra",    // words past the last group
        "2 0 0 0 1 1 A 0 4000000000 0 8:16 A 0", // more paths than words
        "2 0 0 0 1 1 A 4000000000 1 0 8:16 A 0", // more selector words than there are
        "2 0 0 0 1 1 A 0 1 4000000000 8:16 A 0", //
        "2 0 0 0 1 1 A 0 1 0 8:16 A 0x1",        // a fail count that is no number
    };
    for (const char *line : status_lines) {
        // Fresh for each line, so that a message left by one line cannot pass for that of the
        // next.
        ddl::MultipathParams p;
        std::string err;
        EXPECT_FALSE(ddl::parse_multipath_status(line, p, err)) << line;
        EXPECT_NE(err, "") << line;
    }
    // A status line is no table line, and the other way round.
    ddl::MultipathParams p;
    std::string err;
    // Read as a table this goes well for a while: "A" is taken as the name of a selector and "A 0"
    // as the two arguments of 8:16. The words "0 1" are then left over, which is why leftover
    // words must be an error.
    EXPECT_FALSE(ddl::parse_multipath_table("2 0 0 0 1 1 A 0 1 2 8:16 A 0 0 1", p, err));
    // Here "round-robin" stands where a status line has the letter for the state of the group.
    EXPECT_FALSE(ddl::parse_multipath_status("0 0 1 1 round-robin 0 1 1 8:16 1000", p, err));
}

// The path has an H:C:T:L, but its numbers play no part here: maps and warnings name a path by its
// block device without "/dev/", so "/dev/sda" is "sda" in the texts expected.
ddlt::GivenPath path(const std::string &block, bool owner, const std::string &wwid = "") {
    ddl::DeviceNames names;
    names.hctl = ddl::Hctl{};
    names.block = "/dev/" + block;
    return {&ddlt::entry("/dev/" + block, names), owner, wwid};
}

// Sets no WWID on the unit itself. A test that needs one gives it to the paths.
ddl::LogicalUnit unit(const std::string &lun, const std::vector<ddlt::GivenPath> &paths) {
    ddl::LogicalUnit u;
    u.cabinet_serial = "CAB";
    u.lun_serial = lun;
    ddlt::add_paths(u, paths);
    return u;
}

// The name, device and WWID are the same for each map, so the warnings expected begin with "map
// mpatha (dm-3)". By default the groups are unknown, and then nothing can be said about which path
// the I/O takes.
ddl::MultipathMap map(std::vector<std::string> components, std::vector<ddl::MapGroup> groups = {},
                      bool known = false, unsigned next = 0) {
    ddl::MultipathMap m;
    m.name = "mpatha";
    m.device = "/dev/dm-3";
    m.wwid = "3600";
    m.components = std::move(components);
    m.groups = std::move(groups);
    m.groups_known = known;
    m.next_group = next;
    return m;
}

// The warnings of the first unit, with the others beside it.
std::vector<std::string> warnings_of(std::vector<ddl::LogicalUnit> units) {
    // The units are a copy, so the caller's stay as they were. The whole vector is passed because
    // the other units decide whether a foreign path in the map belongs to somebody.
    ddl::unit_warnings(units);
    return units.front().warnings;
}

TEST(MultipathWarnings, WhatLosesRedundancyOrBypassesTheOwner) {
    using V = std::vector<std::string>;
    // In these groups sda is the owner's path and sdb the other one, in line with the units below.
    const ddl::MapGroup owner_active{"active", {{"sda", "active"}}};
    const ddl::MapGroup other_enabled{"enabled", {{"sdb", "active"}}};
    // The path has failed and its group is only enabled, as after a switch to the other group.
    const ddl::MapGroup owner_failed{"enabled", {{"sda", "failed"}}};
    const ddl::MapGroup other_active{"active", {{"sdb", "active"}}};
    // With this group and other_idle no group is active, so the next group of the map decides
    // where I/O will go.
    const ddl::MapGroup owner_idle{"enabled", {{"sda", "active"}}};
    const ddl::MapGroup other_idle{"enabled", {{"sdb", "active"}}};
    struct Case {
        const char *what;
        // Only the first unit gets the map and has its warnings compared. A second one is there to
        // claim a path, as L2 does with sdk.
        std::vector<ddl::LogicalUnit> units;
        // Compared in order. A path without a WWID takes no part in a disagreement: 3600, 3601 and
        // none give a warning that names sda and sdb only.
        V want;
    } cases[] = {
        {"no map: multipath need not be in use", {unit("L1", {path("sda", true)})}, {}},
        {"a whole map, groups not known",
         {unit("L1", {path("sda", true), path("sdb", false)})},
         {}},
        {"a path the map lacks",
         {unit("L1", {path("sda", true), path("sdb", false)})},
         {"map mpatha (dm-3) lacks sdb, a path of this unit"}},
        {"a path of another unit, and one nobody claims",
         {unit("L1", {path("sda", true)}), unit("L2", {path("sdk", true)})},
         {"map mpatha (dm-3) holds sdk, a path of logical unit L2 (cabinet CAB)",
          "map mpatha (dm-3) holds sdz, which is no claimed path of this unit"}},
        {"the owner's group active", {unit("L1", {path("sda", true), path("sdb", false)})}, {}},
        {"the owner failed, the other group active",
         {unit("L1", {path("sda", true), path("sdb", false)})},
         {"map mpatha (dm-3): path sda has failed",
          "map mpatha (dm-3): I/O runs through a non-owner path: the active group holds none of "
          "the owner paths sda"}},
        {"no group active, the next one without the owner",
         {unit("L1", {path("sda", true), path("sdb", false)})},
         {"map mpatha (dm-3): I/O runs through a non-owner path: the group it takes next holds "
          "none of the owner paths sda"}},
        {"no group active, the next one the owner's",
         {unit("L1", {path("sda", true), path("sdb", false)})},
         {}},
        {"paths that disagree on the WWID, one without any",
         {unit("L1",
               {path("sda", true, "3600"), path("sdb", false, "3601"), path("sdc", false, "")})},
         {"its paths disagree on the WWID: sda 3600, sdb 3601"}},
        {"a WWID not the map's",
         {unit("L1", {path("sda", true, "3666")})},
         {"its WWID 3666 differs from map mpatha (dm-3)'s 3600"}},
    };
    // One entry for each case above and in the same order, so a case added there needs its map at
    // the same place here. The two entries with idle groups differ only in the next group: 2 holds
    // just sdb and gives a warning, 1 holds the owner's sda and gives none.
    std::vector<std::optional<ddl::MultipathMap>> maps = {
        std::nullopt,
        map({"sda", "sdb"}),
        map({"sda"}),
        map({"sda", "sdk", "sdz"}),
        map({"sda", "sdb"}, {owner_active, other_enabled}, true, 1),
        map({"sda", "sdb"}, {owner_failed, other_active}, true, 2),
        map({"sda", "sdb"}, {owner_idle, other_idle}, true, 2),
        map({"sda", "sdb"}, {owner_idle, other_idle}, true, 1),
        map({"sda", "sdb", "sdc"}),
        map({"sda"}),
    };
    // The loop runs over the maps and uses the index on the cases, so unequal lengths must stop
    // the test before it reads past the end.
    ASSERT_EQ(maps.size(), std::size(cases));
    for (std::size_t i = 0; i < maps.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        if (maps[i])
            cases[i].units.front().map = *maps[i];
        EXPECT_EQ(warnings_of(cases[i].units), cases[i].want);
    }
}

// A map in a sysfs tree of the kernel's shape: the block devices' holders
// links, the map's dm/ attributes and slaves/ links, dev/block links.
class MapTree : public ::testing::Test {
  protected:
    zqt::TempDir dir_;
    ddl::SystemRoots roots_;

    void SetUp() override {
        // Only sysfs is moved into the temporary directory. The device names stay under /dev, so a
        // map is still reported as /dev/dm-0.
        roots_.sysfs = dir_.path() + "/sys";
        roots_.dev = "/dev";
    }
    std::string sys(const std::string &rel) const { return roots_.sysfs + "/" + rel; }
    // As in the kernel's tree, the directory of the device is under devices/, and class/block/NAME
    // and dev/block/MAJOR:MINOR are links to it. Code that starts from a name and code that starts
    // from a number thus reach the same directory.
    void block(const std::string &name, const std::string &number, const std::string &folder) {
        std::string real = sys(folder + "/" + name);
        fs::create_directories(real);
        // Attributes in sysfs end with a newline, so the reader has to strip it here too.
        zqt::write_file(real + "/dev", number + "\n");
        fs::create_directories(sys("class/block"));
        fs::create_directories(sys("dev/block"));
        fs::create_directory_symlink(real, sys("class/block/" + name));
        fs::create_directory_symlink(real, sys("dev/block/" + number));
    }
    void disk(const std::string &name, const std::string &number) {
        block(name, number, "devices/pci0000:00/host0/block");
    }
    // Links the map and its disks both ways: slaves/ leads from the map to the disks, holders/
    // from a disk to the map. The disks have to be made first, because fs::canonical throws for a
    // path that does not exist.
    void dm(const std::string &name, const std::string &number, const std::string &map_name,
            const std::string &uuid, const std::vector<std::string> &slaves) {
        block(name, number, "devices/virtual/block");
        std::string real = sys("devices/virtual/block/" + name);
        fs::create_directories(real + "/dm");
        zqt::write_file(real + "/dm/name", map_name + "\n");
        zqt::write_file(real + "/dm/uuid", uuid + "\n");
        fs::create_directories(real + "/slaves");
        for (const auto &s : slaves) {
            // Resolves the class/block link, so that the links made below point at the real
            // directory of the disk.
            fs::path disk_dir = fs::canonical(sys("class/block/" + s));
            fs::create_directory_symlink(disk_dir, real + "/slaves/" + s);
            fs::create_directories(disk_dir / "holders");
            fs::create_directory_symlink(real, disk_dir / "holders" / name);
        }
    }
};

TEST_F(MapTree, TheMapOfEachUnitFromSysfs) {
    // The first element is spelled out as a pair to give the list its type; the bare braces after
    // it are converted to that. There is no sdh here, though a unit below has it as a path.
    for (auto [n, num] : {std::pair{"sda", "8:0"},
                          {"sdb", "8:16"},
                          {"sdc", "8:32"},
                          {"sdd", "8:48"},
                          {"sde", "8:64"},
                          {"sdf", "8:80"},
                          {"sdg", "8:96"}})
        disk(n, num);
    // The prefix "mpath-" marks a multipath map and the rest is its WWID, so this one must give
    // 3600a.
    dm("dm-0", "254:0", "mpatha", "mpath-3600a", {"sda", "sdb"});
    dm("dm-1", "254:1", "mpathb", "mpath-3600b", {"sdc"});
    dm("dm-2", "254:2", "mpathc", "mpath-3600c", {"sde"});
    dm("dm-3", "254:3", "vg-lv", "LVM-abcdef", {"sdf"}); // no multipath map
    // Has the same WWID as mpathc but another disk, so that the paths of one unit are spread over
    // two maps.
    dm("dm-4", "254:4", "mpathd", "mpath-3600c", {"sdg"});
    std::vector<ddl::LogicalUnit> units = {
        unit("WHOLE", {path("sda", true), path("sdb", false)}),
        unit("SHORT", {path("sdc", true), path("sdd", false)}),
        unit("SPLIT", {path("sde", true), path("sdg", false), path("sdf", false)}),
        unit("NONE", {path("sdh", true), {&ddlt::entry("profile"), false, ""}}),
    };
    // Finds the map of each unit and fills in the warnings as well, so no separate call of
    // unit_warnings is needed.
    ddl::attach_maps(units, roots_);

    // An ASSERT, since the map is dereferenced on the next line.
    ASSERT_TRUE(units[0].map);
    const ddl::MultipathMap &m = *units[0].map;
    EXPECT_EQ(m.name, "mpatha");
    EXPECT_EQ(m.device, "/dev/dm-0");
    EXPECT_EQ(m.wwid, "3600a");
    EXPECT_EQ(m.components, (std::vector<std::string>{"sda", "sdb"}));
    EXPECT_FALSE(m.groups_known); // not the live /sys
    EXPECT_TRUE(m.groups.empty());
    EXPECT_EQ(units[0].warnings, std::vector<std::string>{});

    ASSERT_TRUE(units[1].map);
    EXPECT_EQ(units[1].map->name, "mpathb");
    // sdd exists in the tree but is in no map at all, which is reported like a path held by
    // another map.
    EXPECT_EQ(units[1].warnings,
              std::vector<std::string>{"map mpathb (dm-1) lacks sdd, a path of this unit"});

    // sde in mpathc, sdg in mpathd, sdf in an LVM volume, which is no map:
    // the first map of the most paths is the unit's.
    ASSERT_TRUE(units[2].map);
    // mpathc and mpathd hold one path each, and the tie goes to mpathc.
    EXPECT_EQ(units[2].map->name, "mpathc");
    // The split comes first, then the missing paths in the order of the unit: sdg, though another
    // map has it, and sdf, whose LVM volume does not count.
    EXPECT_EQ(units[2].warnings,
              (std::vector<std::string>{
                  "its paths are in more than one map: mpathc (dm-2) holds sde; mpathd (dm-4) "
                  "holds sdg",
                  "map mpathc (dm-2) lacks sdg, a path of this unit",
                  "map mpathc (dm-2) lacks sdf, a path of this unit"}));
    // Neither a disk that sysfs does not know nor a profile without device names is an error: the
    // unit just has no map, and that alone gives no warning.
    EXPECT_FALSE(units[3].map);
    EXPECT_TRUE(units[3].warnings.empty());
}

} // namespace

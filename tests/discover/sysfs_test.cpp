// The kernel's device list as the host reads it, replayed from a sysfs tree
// captured in the system test's guest (tests/system/capture-sysfs): sysfs/
// keeps the links and attributes as the kernel showed them, dev/ holds a
// regular file for each node (a device profile for the sg and block nodes)
// and .device-numbers says which number each stands for, so that nothing
// here needs a real node or root.  lsscsi-g is lsscsi -g's listing of the
// same devices, taken in the guest at the same time: the reference.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <vector>

#include "discover_test_util.h"
#include "host/discover.h"
#include "lsscsi_listing.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;
using ddlt::example;

const std::string kTree = DDL_SYSFS_FIXTURE;

ddl::SystemRoots fixture_roots(const std::string &top = kTree) {
    ddl::SystemRoots r;
    r.sysfs = top + "/sys";
    r.dev = top + "/dev";
    std::string err;
    EXPECT_TRUE(ddl::read_stand_ins(r, err)) << err;
    return r;
}

std::vector<ddl::ScsiDevice> devices_of(const ddl::SystemRoots &r) {
    std::string err;
    auto d = ddl::scsi_devices(r, err);
    EXPECT_EQ(err, "");
    return d;
}

std::vector<zqt::ListedDevice> lsscsi_listing() {
    return zqt::lsscsi_listing(zqt::read_file(kTree + "/lsscsi-g"));
}

// The fixture's dev/ name of a listed "/dev/..." node.
std::string in_tree(const std::string &node) {
    return node == "-" ? "" : kTree + "/dev/" + node.substr(5);
}

// A copy of the fixture to change.
struct TreeCopy {
    zqt::TempDir dir;
    TreeCopy() {
        fs::copy(kTree, dir.path(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }
    std::string sys(const std::string &rel) const { return dir.path() + "/sys/" + rel; }
    // The real folder of a bus device, through its link.
    std::string device_dir(const std::string &hctl) const {
        return fs::canonical(sys("bus/scsi/devices/" + hctl)).string();
    }
};

TEST(SysfsReplay, DevicesAreTheOnesLsscsiLists) {
    auto listed = lsscsi_listing();
    auto devices = devices_of(fixture_roots());
    ASSERT_FALSE(listed.empty());
    ASSERT_EQ(devices.size(), listed.size());
    const ddl::DeviceIndex index(devices);
    std::map<std::string, const ddl::ScsiDevice *> by_hctl;
    for (const auto &d : devices)
        by_hctl[ddl::hctl_text(d.hctl)] = &d;
    for (const auto &l : listed) {
        SCOPED_TRACE(l.hctl);
        ASSERT_EQ(by_hctl.count(l.hctl), 1u);
        const ddl::ScsiDevice &d = *by_hctl[l.hctl];
        EXPECT_EQ(d.sg.path, in_tree(l.sg));
        EXPECT_EQ(d.block.path, in_tree(l.block));
        EXPECT_EQ(d.bsg.path, kTree + "/dev/bsg/" + l.hctl);
        if (l.type == "disk") {
            EXPECT_EQ(ddl::device_type_name(d.type), "disk");
        }
        EXPECT_FALSE(d.inquiry_file.empty());
        // The SCSI generic node when there is one: it serves every type.
        EXPECT_EQ(d.open_path(), d.sg.path);
        for (const ddl::DeviceNode *n : {&d.sg, &d.block, &d.bsg}) {
            if (!n->path.empty()) {
                EXPECT_EQ(index.find(ddl::node_number(n->path, fixture_roots())), &d) << n->path;
            }
        }
    }
    // In H:C:T:L order, whatever order sysfs lists them in.
    for (std::size_t i = 1; i < devices.size(); ++i)
        EXPECT_LT(devices[i - 1].hctl, devices[i].hctl);
}

// A bus entry is a device when its whole name is four decimal numbers of
// 64 bits at most; the devices come in their numbers' order.
TEST(SysfsReplay, OnlyFourNumbersNameADevice) {
    zqt::TempDir top;
    const std::string bus = top.path() + "/sys/bus/scsi/devices";
    for (const char *name :
         {"1:0:0:0", "0:0:10:0", "0:0:9:0", "0:0:09:0", "18446744073709551615:0:0:0",
          "18446744073709551616:0:0:0", "000000000000000000001:0:0:0", "0:0:1", "0:0:1:0:0",
          "0:0::0", ":0:1:0", "0:0:1:", "0:0:x:0", "+0:0:1:0", "0:0:1:0 ", "host0", "target0:0:1"})
        fs::create_directories(bus + "/" + name);
    ddl::SystemRoots r;
    r.sysfs = top.path() + "/sys";
    r.dev = top.path() + "/dev";
    std::vector<std::string> got;
    for (const auto &d : devices_of(r))
        got.push_back(ddl::hctl_text(d.hctl));
    // A folder named with a leading zero is the same address.
    EXPECT_EQ(got, (std::vector<std::string>{"0:0:9:0", "0:0:9:0", "0:0:10:0", "1:0:0:0",
                                             "18446744073709551615:0:0:0"}));
}

TEST(SysfsReplay, OtherEntriesOfTheFoldersAreLeftOut) {
    TreeCopy t;
    std::string first = ddl::hctl_text(devices_of(fixture_roots())[0].hctl);
    std::string ddir = t.device_dir(first);
    // A host and a target beside the devices; a partition, a block device
    // of another driver and a bsg node of a host.
    fs::create_directory_symlink(fs::path(ddir).parent_path().parent_path(),
                                 t.sys("bus/scsi/devices/host0"));
    fs::create_directory_symlink(fs::path(ddir).parent_path(),
                                 t.sys("bus/scsi/devices/target0:0:1"));
    std::string blk = t.sys("class/block/");
    std::string disk =
        fs::canonical(blk + fs::path(devices_of(fixture_roots())[0].block.path).filename().string())
            .string();
    fs::create_directories(disk + "/part1");
    zqt::write_file(disk + "/part1/dev", "8:17\n");
    zqt::write_file(disk + "/part1/partition", "1\n");
    fs::create_directory_symlink(disk + "/part1", blk + "part1");
    fs::create_directories(t.dir.path() + "/sys/devices/virtual/block/loop0");
    zqt::write_file(t.dir.path() + "/sys/devices/virtual/block/loop0/dev", "7:0\n");
    fs::create_directory_symlink(t.dir.path() + "/sys/devices/virtual/block/loop0", blk + "loop0");
    fs::create_directories(t.dir.path() + "/sys/devices/host-bsg");
    zqt::write_file(t.dir.path() + "/sys/devices/host-bsg/dev", "248:99\n");
    fs::create_directory_symlink(fs::path(ddir).parent_path().parent_path(),
                                 t.dir.path() + "/sys/devices/host-bsg/device");
    fs::create_directory_symlink(t.dir.path() + "/sys/devices/host-bsg", t.sys("class/bsg/host0"));
    // And a device numbered past 9, which sorts by number, not text.
    fs::path ten = fs::path(ddir).parent_path() / "0:0:10:0";
    fs::create_directories(ten);
    zqt::write_file((ten / "type").string(), "13\n");
    fs::create_directory_symlink(ten, t.sys("bus/scsi/devices/0:0:10:0"));

    auto want = devices_of(fixture_roots());
    auto got = devices_of(fixture_roots(t.dir.path()));
    ASSERT_EQ(got.size(), want.size() + 1);
    EXPECT_EQ(ddl::hctl_text(got.back().hctl), "0:0:10:0");
    EXPECT_EQ(ddl::device_type_name(got.back().type), "enclosure");
    EXPECT_TRUE(got.back().open_path().empty());
    EXPECT_TRUE(got.back().inquiry_file.empty());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].hctl, want[i].hctl);
        EXPECT_EQ(fs::path(got[i].block.path).filename(), fs::path(want[i].block.path).filename());
        EXPECT_EQ(got[i].bsg.number, want[i].bsg.number);
    }
}

TEST(SysfsReplay, WithoutTheSgModuleTheBlockNodesServe) {
    TreeCopy t;
    fs::remove_all(t.sys("class/scsi_generic"));
    auto devices = devices_of(fixture_roots(t.dir.path()));
    auto entries = ddl::device_entries(devices, true);
    ASSERT_EQ(entries.size(), lsscsi_listing().size());
    for (const auto &e : entries) {
        SCOPED_TRACE(ddl::hctl_text(e.device().hctl));
        EXPECT_EQ(e.device().sg, "");
        if (!e.device().block.empty()) {
            EXPECT_EQ(e.path, e.device().block);
            EXPECT_EQ(e.error, "");
        } else {
            // Nothing to send commands to: listed, and failing, by its bsg node.
            EXPECT_EQ(e.path, e.device().bsg);
            EXPECT_NE(e.error, "");
        }
    }
}

// A replayed tree must be one: without its bus folder it is named with the
// error, as one that cannot be read is; an empty bus folder lists no
// devices.  (Only the live /sys without one is a machine without SCSI.)
TEST(SysfsReplay, ATreeWithoutItsBusFolderIsAnErrorAndAnEmptyOneNoDevices) {
    zqt::TempDir top;
    fs::create_directories(top.path() + "/file/bus/scsi");
    zqt::write_file(top.path() + "/file/bus/scsi/devices", "not a folder");
    fs::create_directories(top.path() + "/none");
    fs::create_directories(top.path() + "/empty/bus/scsi/devices");
    struct Case {
        const char *root;
        int error; // 0: no devices and no error
    } cases[] = {{"/none", ENOENT}, {"/file/bus/scsi/devices/x", ENOTDIR}, {"/empty", 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.root);
        ddl::SystemRoots r;
        r.sysfs = top.path() + c.root;
        std::string err;
        EXPECT_TRUE(ddl::scsi_devices(r, err).empty());
        if (c.error == 0) {
            EXPECT_EQ(err, "");
        } else {
            EXPECT_EQ(err,
                      "cannot list " + r.sysfs + "/bus/scsi/devices: " + ddl::errno_text(c.error));
        }
    }
    if (geteuid() != 0) { // root reads a folder whatever its mode
        const std::string bus = top.path() + "/empty/bus/scsi/devices";
        chmod(bus.c_str(), 0);
        ddl::SystemRoots r;
        r.sysfs = top.path() + "/empty";
        std::string err;
        EXPECT_TRUE(ddl::scsi_devices(r, err).empty());
        EXPECT_NE(err.find("bus/scsi/devices"), std::string::npos) << err;
        chmod(bus.c_str(), 0755);
    }
}

TEST(SysfsReplay, StandInListsThatAreNotReadableFail) {
    struct Case {
        const char *text;
        bool ok;
    } cases[] = {
        {"c 21:0 sg0\n# a note\n\nb 8:0 sda\n", true},
        // Words apart by any blanks, a CR before the line end, a last line
        // without one.
        {" c\t21:0  sg0\r\nb 8:0 sda", true},
        {"x 21:0 sg0\n", false},
        {"c 21 sg0\n", false},
        {"c 21:0\n", false},
        {"c 21:0 sg0 extra\n", false},
        {"c 21:0x sg0\n", false},
        {"c 21:-4294967295 sg0\n", false}, // not 21:1, as %u would wrap it
        {"c 21:+1 sg0\n", false},
        {"c 21:4294967296 sg0\n", false},
        {"c :0 sg0\n", false},
    };
    for (const auto &c : cases) {
        zqt::TempDir dev;
        zqt::write_file(dev.file(".device-numbers"), c.text);
        ddl::SystemRoots r;
        r.dev = dev.path();
        std::string err;
        EXPECT_EQ(ddl::read_stand_ins(r, err), c.ok) << c.text;
        // The check alone gives the same verdict and the same error.
        std::string checked;
        EXPECT_EQ(ddl::check_stand_ins(r, checked), c.ok) << c.text;
        EXPECT_EQ(checked, err);
        if (c.ok) {
            ASSERT_EQ(r.stand_ins.size(), 2u);
            EXPECT_EQ(r.stand_ins[1].name, "sda");
            EXPECT_EQ(r.stand_ins[1].number.kind, 'b');
        } else {
            EXPECT_NE(err.find(":1:"), std::string::npos) << err;
        }
    }
    // A folder without a list has no stand-ins: its regular files are files.
    zqt::TempDir dev;
    zqt::write_file(dev.file("sg0"), "");
    ddl::SystemRoots r;
    r.dev = dev.path();
    std::string err;
    EXPECT_TRUE(ddl::read_stand_ins(r, err));
    EXPECT_EQ(ddl::node_number(dev.file("sg0"), r).kind, 0);
}

// A node's number as its class entry's dev attribute gives it: digits
// only, else the device has no such node.
// A node's number is its uevent's MAJOR and MINOR, else its dev attribute
// (the captured uevent gives both; a replayed tree may not): digits only
// either way, and a uevent number that is not falls back to dev.
TEST(SysfsReplay, DevAttributesAreDigitsOnly) {
    struct Case {
        const char *uevent, *dev;
        bool taken;
        unsigned minor; // of 21:MINOR, when taken
    } cases[] = {
        {"DEVNAME=NAME\n", "21:1\n", true, 1},
        {"DEVNAME=NAME\n", "21:1", true, 1},
        {"DEVNAME=NAME\n", "21:-4294967295\n", false, 0},
        {"DEVNAME=NAME\n", "21: 1\n", false, 0},
        {"DEVNAME=NAME\n", " 21:1\n", false, 0},
        {"DEVNAME=NAME\n", "21:1 \n", false, 0},
        {"DEVNAME=NAME\n", "21:1\n\n", false, 0},
        {"DEVNAME=NAME\n", "21:99999999999\n", false, 0},
        {"DEVNAME=NAME\n", "21:\n", false, 0},
        {"MAJOR=21\nMINOR=7\nDEVNAME=NAME\n", "21:1\n", true, 7}, // dev not read
        {"MAJOR=21\nMINOR=7\nDEVNAME=NAME\n", "not read\n", true, 7},
        {"MAJOR=21\nMINOR= 7\nDEVNAME=NAME\n", "21:1\n", true, 1},
        {"MAJOR=21\nMINOR=-7\nDEVNAME=NAME\n", "21:1\n", true, 1},
        {"MINOR=7\nDEVNAME=NAME\n", "21:1\n", true, 1},
        {"MAJOR=21\nMINOR=7\nDEVNAME=NAME\n", "", true, 7},
    };
    const ddl::ScsiDevice first = devices_of(fixture_roots())[0];
    ASSERT_FALSE(first.sg.path.empty());
    const std::string sg = fs::path(first.sg.path).filename().string();
    TreeCopy t;
    const std::string entry = fs::canonical(t.sys("class/scsi_generic/" + sg)).string();
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.uevent) + " / " + c.dev);
        std::string uevent = c.uevent;
        uevent.replace(uevent.find("NAME"), 4, sg);
        zqt::write_file(entry + "/uevent", uevent);
        zqt::write_file(entry + "/dev", c.dev);
        auto got = devices_of(fixture_roots(t.dir.path()));
        ASSERT_EQ(got[0].hctl, first.hctl);
        EXPECT_EQ(got[0].sg.path.empty(), !c.taken);
        if (c.taken) {
            EXPECT_EQ(got[0].sg.number.number, makedev(21, c.minor));
        }
    }
}

// A bus entry that cannot be followed is its device's error, named with the
// reason, not a device without nodes.
TEST(SysfsReplay, ABusEntryThatIsALinkLoopIsNamedWithItsError) {
    TreeCopy t;
    const std::string hctl = ddl::hctl_text(devices_of(fixture_roots())[0].hctl);
    const std::string entry = t.sys("bus/scsi/devices/" + hctl);
    fs::remove(entry);
    fs::create_symlink(entry, entry);
    auto entries = ddl::device_entries(devices_of(fixture_roots(t.dir.path())), true);
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(ddl::hctl_text(entries[0].device().hctl), hctl);
    EXPECT_NE(entries[0].error.find("bus/scsi/devices/" + hctl + ": "), std::string::npos)
        << entries[0].error;
    EXPECT_NE(entries[0].error.find(std::strerror(ELOOP)), std::string::npos) << entries[0].error;
    EXPECT_EQ(entries[1].error, "");
}

TEST(SysfsNames, PeripheralDeviceTypes) {
    struct Case {
        int type;
        const char *name;
    } cases[] = {{0x00, "disk"},      {0x01, "tape"},      {0x05, "cd/dvd"},    {0x08, "changer"},
                 {0x0c, "storage"},   {0x0d, "enclosure"}, {0x14, "zbc"},       {0x1e, "wlun"},
                 {0x1f, "no device"}, {0x0a, "type 0x0a"}, {0x15, "type 0x15"}, {-1, ""}};
    for (const auto &c : cases)
        EXPECT_EQ(ddl::device_type_name(c.type), c.name) << c.type;
}

// The names that stand for one device, or one file, make one entry with
// every name kept, in the order given; what is not a device keeps its path.
TEST(SysfsMerge, NamesOfOneThingAreOneEntry) {
    auto roots = fixture_roots();
    auto devices = devices_of(roots);
    const ddl::ScsiDevice &d = devices[0];
    ASSERT_FALSE(d.sg.path.empty());
    ASSERT_FALSE(d.block.path.empty());
    zqt::TempDir links;
    fs::create_symlink(d.sg.path, links.file("by-id-link"));
    fs::create_symlink(example("dgc-lun0-spa"), links.file("profile-link"));

    std::vector<ddl::PathEntry> given;
    for (const std::string &p :
         {d.block.path, d.sg.path, links.file("by-id-link"), example("dgc-lun0-spa"), d.sg.path,
          links.file("profile-link"), links.file("missing"), links.file("missing"), d.bsg.path,
          devices[1].sg.path})
        given.emplace_back(p);
    given.emplace_back("/unlistable", "cannot list the directory");
    given.emplace_back("/unlistable", "cannot list the directory");
    auto merged = ddl::merge_names(given, devices, roots, true);
    ASSERT_EQ(merged.size(), 6u);

    EXPECT_EQ(merged[0].path, d.block.path);
    EXPECT_EQ(merged[0].also,
              (std::vector<std::string>{d.sg.path, links.file("by-id-link"), d.bsg.path}));
    EXPECT_EQ(merged[0].device().hctl, d.hctl);
    EXPECT_EQ(merged[0].device().sg, d.sg.path);
    EXPECT_EQ(merged[0].device().block, d.block.path);
    EXPECT_EQ(merged[0].inquiry_file(), d.inquiry_file);
    EXPECT_EQ(merged[0].open_path(), "");

    EXPECT_EQ(merged[1].path, example("dgc-lun0-spa"));
    EXPECT_EQ(merged[1].also, std::vector<std::string>{links.file("profile-link")});
    EXPECT_FALSE(merged[1].device().hctl);
    EXPECT_EQ(merged[2].path, links.file("missing"));
    EXPECT_TRUE(merged[2].also.empty());
    EXPECT_EQ(merged[3].device().hctl, devices[1].hctl);
    // Entries that cannot be offered stay as they are.
    EXPECT_EQ(merged[4].error, "cannot list the directory");
    EXPECT_EQ(merged[5].error, "cannot list the directory");
}

TEST(SysfsMerge, ABsgNodeIsExaminedThroughTheSgOrBlockNode) {
    auto roots = fixture_roots();
    auto devices = devices_of(roots);
    std::vector<ddl::PathEntry> given;
    for (const auto &d : devices)
        given.emplace_back(d.bsg.path);
    auto merged = ddl::merge_names(given, devices, roots, false);
    ASSERT_EQ(merged.size(), devices.size());
    for (std::size_t i = 0; i < devices.size(); ++i) {
        EXPECT_EQ(merged[i].path, devices[i].bsg.path);
        EXPECT_EQ(merged[i].open_path(), devices[i].sg.path);
        EXPECT_EQ(merged[i].inquiry_file(), ""); // asked for the device's own answer
    }
    TreeCopy t;
    fs::remove_all(t.sys("class/scsi_generic"));
    auto nosg_roots = fixture_roots(t.dir.path());
    auto nosg = devices_of(nosg_roots);
    given.clear();
    for (const auto &d : nosg)
        given.emplace_back(d.bsg.path);
    merged = ddl::merge_names(given, nosg, nosg_roots, false);
    for (std::size_t i = 0; i < nosg.size(); ++i) {
        EXPECT_EQ(merged[i].open_path(), nosg[i].block.path);
        EXPECT_EQ(merged[i].error.empty(), !nosg[i].block.path.empty());
    }
}

// The kernel's copy of the INQUIRY data stands in for the device's answer,
// unless the device is to be asked; an empty or unreadable copy is passed
// over.
TEST(SysfsInquiry, TheKernelsCopyIsReadInsteadOfTheDevice) {
    TreeCopy t;
    auto roots = fixture_roots(t.dir.path());
    auto devices = devices_of(roots);
    const ddl::ScsiDevice &d = devices[0];
    std::string copy = zqt::read_file(d.inquiry_file);
    ASSERT_GE(copy.size(), 36u);
    std::string from_device;
    {
        ddl::PathEntry e(d.open_path());
        from_device = ddl::examine_path(e, {}).vendor;
    }
    copy.replace(8, 8, "KERNEL  ");
    zqt::write_file(d.inquiry_file, copy);

    struct Case {
        bool kernel;
        const char *content; // the copy's new content, or null to keep it
        std::string vendor;
    } cases[] = {
        {true, nullptr, "KERNEL"},
        {false, nullptr, from_device},
        {true, "", from_device},
    };
    for (const auto &c : cases) {
        if (c.content)
            zqt::write_file(d.inquiry_file, c.content);
        auto entries = ddl::device_entries(devices, c.kernel);
        ddl::PathReport r = ddl::examine_path(entries[0], {});
        EXPECT_TRUE(r.inquiry_read);
        EXPECT_EQ(r.vendor, c.vendor) << c.kernel;
        EXPECT_EQ(r.device().hctl, d.hctl);
    }
    fs::remove(d.inquiry_file);
    fs::create_directory(d.inquiry_file); // a read that fails
    auto entries = ddl::device_entries(devices, true);
    EXPECT_EQ(ddl::examine_path(entries[0], {}).vendor, from_device);
}

} // namespace

// A device's WWID is the kernel's device/wwid in multipath's form; without
// one (absent, unreadable, empty) it has none.  Its path takes that one and
// never asks the device: each node here answers page 0x83 with another.
TEST(SysfsWwid, TheKernelsWwidInMultipathsForm) {
    TreeCopy t;
    struct Case {
        const char *hctl;
        const char *file; // device/wwid's content; null for none
        std::string wwid;
    } cases[] = {
        {"0:0:1:0", "naa.60060160ffffffff0000000000000001\n", "360060160ffffffff0000000000000001"},
        {"0:0:2:0", nullptr, ""},
        {"0:0:3:0", "t10.ACME    PLAIN DISK  x1\n", "1ACME_PLAIN_DISK_x1"},
        {"0:0:5:0", "", ""},
        {"0:0:6:0", "eui.0011223344556677\n", "20011223344556677"},
    };
    for (const auto &c : cases) {
        if (!c.file)
            continue;
        zqt::write_file(t.device_dir(c.hctl) + "/wwid", c.file);
    }
    auto devices = devices_of(fixture_roots(t.dir.path()));
    std::map<std::string, const ddl::ScsiDevice *> by_hctl;
    for (const auto &d : devices)
        by_hctl[ddl::hctl_text(d.hctl)] = &d;
    auto entries = ddl::device_entries(devices, true);
    std::map<std::string, ddl::PathReport> reports;
    for (const auto &e : entries) {
        ddl::PathReport r = ddl::examine_path(e, {});
        reports[ddl::hctl_text(r.device().hctl)] = r;
    }
    for (const auto &c : cases) {
        ASSERT_TRUE(by_hctl.count(c.hctl)) << c.hctl;
        EXPECT_EQ(by_hctl[c.hctl]->wwid, c.wwid) << c.hctl;
        EXPECT_EQ(reports[c.hctl].wwid, c.wwid) << c.hctl;
        EXPECT_TRUE(reports[c.hctl].inquiry_read) << c.hctl;
    }
}

namespace {

// export's look-up of one path from its node's own sysfs entry gives the
// entry merge_names makes from the whole list.
void expect_same_entry(const ddl::PathEntry &got, const ddl::PathEntry &want) {
    EXPECT_EQ(got.path, want.path);
    EXPECT_EQ(got.error, want.error);
    EXPECT_EQ(got.device().hctl, want.device().hctl);
    EXPECT_EQ(got.device().device_type, want.device().device_type);
    EXPECT_EQ(got.device().sg, want.device().sg);
    EXPECT_EQ(got.device().block, want.device().block);
    EXPECT_EQ(got.device().bsg, want.device().bsg);
    EXPECT_EQ(got.device().wwid, want.device().wwid);
    EXPECT_EQ(got.open_path(), want.open_path());
    EXPECT_EQ(got.inquiry_file(), want.inquiry_file());
}

ddl::PathEntry merged_entry(const std::string &path, const std::vector<ddl::ScsiDevice> &devices,
                            const ddl::SystemRoots &roots, bool kernel_inquiry) {
    return ddl::merge_names({ddl::PathEntry(path)}, devices, roots, kernel_inquiry).front();
}

TEST(SysfsDirect, EveryNodeFindsItsDeviceAsTheListDoes) {
    auto roots = fixture_roots();
    auto devices = devices_of(roots);
    ASSERT_FALSE(devices.empty());
    zqt::TempDir links;
    fs::create_symlink(devices[0].block.path, links.file("by-id-link"));
    std::vector<std::string> paths = {links.file("by-id-link")};
    for (const auto &d : devices)
        for (const ddl::DeviceNode *n : {&d.sg, &d.block, &d.bsg})
            if (!n->path.empty())
                paths.push_back(n->path);
    for (bool kernel_inquiry : {true, false})
        for (const auto &p : paths) {
            SCOPED_TRACE(p + (kernel_inquiry ? " (kernel inquiry)" : ""));
            ddl::PathEntry got = ddl::entry_for(p, roots, kernel_inquiry);
            ASSERT_TRUE(got.device().hctl);
            expect_same_entry(got, merged_entry(p, devices, roots, kernel_inquiry));
        }
}

// A few paths given find their devices through their nodes' entries, and
// are merged as the whole list merges them: two names of one device are
// one entry; a node the entries do not lead to leaves it to the list.
TEST(SysfsDirect, AFewPathsFindTheirDevicesAsTheListDoes) {
    auto roots = fixture_roots();
    auto devices = devices_of(roots);
    ASSERT_GE(devices.size(), 2u);
    const std::vector<std::string> given = {devices[0].sg.path, devices[1].block.path,
                                            devices[0].block.path, example("dgc-lun0-spa")};
    std::vector<ddl::PathEntry> entries(given.begin(), given.end());
    std::optional<std::vector<ddl::ScsiDevice>> found = ddl::devices_of_nodes(entries, roots);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->size(), 2u); // each device once
    auto few = ddl::merge_names(entries, *found, roots, true);
    auto all = ddl::merge_names({given.begin(), given.end()}, devices, roots, true);
    ASSERT_EQ(few.size(), all.size());
    ASSERT_EQ(few.size(), 3u);
    for (std::size_t i = 0; i < few.size(); ++i) {
        SCOPED_TRACE(all[i].path);
        expect_same_entry(few[i], all[i]);
        EXPECT_EQ(few[i].also, all[i].also);
    }

    TreeCopy t;
    fs::remove_all(t.sys("dev"));
    std::vector<ddl::PathEntry> unreachable = {
        ddl::PathEntry(t.dir.path() + "/dev/" + fs::path(devices[0].sg.path).filename().string())};
    EXPECT_EQ(ddl::devices_of_nodes(unreachable, fixture_roots(t.dir.path())), std::nullopt);
    std::vector<ddl::PathEntry> none;
    EXPECT_EQ(ddl::devices_of_nodes(none, roots), std::nullopt);
}

TEST(SysfsDirect, ANodeOfNoScsiDeviceIsNoDevice) {
    TreeCopy t;
    // A partition: its entry has no "device" link.  A terminal: no entry.
    // A stand-in whose entry's device link leads to a device that does not
    // list that node.
    const std::string part = t.device_dir("0:0:1:0") + "/block/sda/sda1";
    fs::create_directories(part);
    zqt::write_file(part + "/dev", "8:1\n");
    fs::create_symlink(
        "../../devices/pci0000:00/0000:00:02.0/virtio0/host0/target0:0:1/0:0:1:0/block/sda/sda1",
        t.sys("dev/block/8:1"));
    fs::create_symlink(
        "../../devices/pci0000:00/0000:00:02.0/virtio0/host0/target0:0:1/0:0:1:0/block/sda",
        t.sys("dev/block/8:2"));
    {
        std::ofstream list(t.dir.path() + "/dev/.device-numbers", std::ios::app);
        list << "b 8:1 sda1\nc 4:1 tty1\nb 8:2 stray\n";
    }
    for (const char *n : {"sda1", "tty1", "stray"})
        zqt::write_file(t.dir.path() + "/dev/" + n, "");
    auto roots = fixture_roots(t.dir.path());
    auto devices = devices_of(roots);
    for (const std::string &p : std::vector<std::string>{
             t.dir.path() + "/dev/sda1", t.dir.path() + "/dev/tty1", t.dir.path() + "/dev/stray",
             example("dgc-lun0-spa"), t.dir.path() + "/dev/missing"}) {
        SCOPED_TRACE(p);
        ddl::PathEntry got = ddl::entry_for(p, roots, true);
        EXPECT_FALSE(got.device().hctl);
        EXPECT_EQ(got.kernel, nullptr);
        expect_same_entry(got, merged_entry(p, devices, roots, true));
    }
    // A named pipe is refused before anything opens it.
    ASSERT_EQ(mkfifo((t.dir.path() + "/dev/pipe").c_str(), 0600), 0);
    EXPECT_NE(ddl::entry_for(t.dir.path() + "/dev/pipe", roots, true).error, "");
}

TEST(SysfsDirect, OnlyThePathsOwnStandInLineIsRead) {
    zqt::TempDir dev;
    zqt::write_file(dev.file(".device-numbers"),
                    "c 21:0 sg0\nnot a line\nb 8:0 xsda\nb 8:0 sda\nc 21:1 sg1");
    for (const char *n : {"sg0", "sda", "sg1", "sdb"})
        zqt::write_file(dev.file(n), "");
    struct Case {
        const char *name;
        ddl::NodeNumber number;
    } cases[] = {
        {"sda", {'b', makedev(8, 0)}},  // not taken for "xsda"
        {"sg1", {'c', makedev(21, 1)}}, // the last line, without its line end
        {"sdb", {}},                    // listed nowhere
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ddl::SystemRoots roots;
        roots.dev = dev.path();
        std::string err;
        ASSERT_TRUE(ddl::read_stand_in_of(roots, dev.file(c.name), err)) << err;
        EXPECT_TRUE(ddl::node_number(dev.file(c.name), roots) == c.number);
        EXPECT_LE(roots.stand_ins.size(), 1u);
    }
    // The whole list is checked by the scan's reader, not by this one.
    ddl::SystemRoots roots;
    roots.dev = dev.path();
    std::string err;
    EXPECT_FALSE(ddl::read_stand_ins(roots, err));
}

// A stand-in is known by its file, as a node is by its number: a hard link
// or a symlink to it, inside the device folder or not, and a listed name
// that is itself a link, name the same device in the list's merge and in
// export's look-up, and together make one entry.  One profile behind two
// nodes stands for each under its listed name, and for neither under
// another.
TEST(SysfsDirect, AStandInNamesItsDeviceHoweverItIsNamed) {
    TreeCopy t;
    zqt::TempDir out;
    const std::string dev = t.dir.path() + "/dev";
    fs::create_directories(dev + "/disk/by-id");
    fs::create_symlink("../../sda", dev + "/disk/by-id/wwn-x");
    fs::create_hard_link(dev + "/sda", dev + "/sda-hard");
    fs::create_symlink(dev + "/sda", out.file("link"));
    fs::create_hard_link(dev + "/sda", out.file("hard"));
    fs::rename(dev + "/sdb", out.file("sdb-profile")); // the listed name is a link
    fs::create_symlink(out.file("sdb-profile"), dev + "/sdb");
    fs::remove(dev + "/sg2"); // sg1 and sg2 one profile
    fs::create_hard_link(dev + "/sg1", dev + "/sg2");
    fs::create_hard_link(dev + "/sg1", out.file("sg1-or-sg2"));
    auto roots = fixture_roots(t.dir.path());
    auto devices = devices_of(roots);
    auto hctl_of = [&](const std::string &node) {
        for (const auto &d : devices)
            for (const ddl::DeviceNode *n : {&d.sg, &d.block, &d.bsg})
                if (n->path == dev + "/" + node)
                    return ddl::hctl_text(d.hctl);
        return std::string();
    };
    struct Case {
        std::string path;
        std::string hctl;
    } cases[] = {
        {dev + "/sda", hctl_of("sda")},
        {dev + "/disk/by-id/wwn-x", hctl_of("sda")},
        {dev + "/sda-hard", hctl_of("sda")},
        {out.file("link"), hctl_of("sda")},
        {out.file("hard"), hctl_of("sda")},
        {dev + "/sdb", hctl_of("sdb")},
        {out.file("sdb-profile"), hctl_of("sdb")},
        {dev + "/sg1", hctl_of("sg1")},
        {dev + "/sg2", hctl_of("sg2")},
        {out.file("sg1-or-sg2"), ""},
    };
    ASSERT_NE(hctl_of("sg1"), hctl_of("sg2"));
    std::vector<ddl::PathEntry> all;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        ddl::PathEntry merged = merged_entry(c.path, devices, roots, true);
        EXPECT_EQ(ddl::hctl_text(merged.device().hctl), c.hctl);
        ddl::SystemRoots one;
        one.sysfs = roots.sysfs;
        one.dev = roots.dev;
        std::string err;
        ASSERT_TRUE(ddl::read_stand_in_of(one, c.path, err)) << err;
        expect_same_entry(ddl::entry_for(c.path, one, true), merged);
        if (c.hctl == hctl_of("sda"))
            all.emplace_back(c.path);
    }
    auto merged = ddl::merge_names(all, devices, roots, true);
    ASSERT_EQ(merged.size(), 1u);
    EXPECT_EQ(merged[0].also.size(), all.size() - 1);
}

TEST(SysfsDirect, WithoutTheDevEntriesNothingIsFound) {
    TreeCopy t;
    fs::remove_all(t.sys("dev"));
    auto roots = fixture_roots(t.dir.path());
    auto devices = devices_of(roots);
    ASSERT_FALSE(devices.empty());
    EXPECT_EQ(ddl::find_scsi_device(devices[0].sg.number, roots), std::nullopt);
}

} // namespace

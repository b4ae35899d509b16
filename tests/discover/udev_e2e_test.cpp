// The udev side of the program end to end: the rules file made from the
// plug-ins (and the shipped one kept equal to it), export of one path of
// a replayed sysfs tree found by its device number, export's time limit,
// and a multipath map's export, which loads no plug-in.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "discover_test_util.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;
using ddlt::example;
using ddlt::run;
using ddlt::RunResult;

const std::string kHost = DDL_DISCOVER;
const std::string kTree = DDL_SYSFS_FIXTURE;

class Udev : public ::testing::Test {
  protected:
    ddlt::TraceLock lock_;
};

RunResult host(std::vector<std::string> args) {
    args.insert(args.begin(), kHost);
    return run(args);
}

TEST_F(Udev, TheShippedRulesAreTheGeneratorsForTheBuiltPlugins) {
    // The install fills in the program's path; the rest is the generator's.
    RunResult r = host({"udev-rules", "--program", "@DDL_DISCOVER_PROGRAM@", "--plugin",
                        DDL_ORTOLAN, "--plugin", DDL_WIGEON});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, zqt::read_file(DDL_SOURCE_DIR "/host/60-ddl-discover.rules.in"))
        << "write it anew: build/bin/ddl-discover udev-rules --program @DDL_DISCOVER_PROGRAM@ "
           "--plugin build/lib/libortolan.so --plugin build/lib/libwigeon.so -o "
           "host/60-ddl-discover.rules.in";
}

TEST_F(Udev, APluginOfAnotherVendorGetsItsMatchWithoutAnEdit) {
    zqt::TempDir dir;
    std::string file = dir.file("60-ddl-discover.rules");
    RunResult r = host({"udev-rules", "-o", file, "--plugin", DDL_ORTOLAN, "--plugin",
                        DDL_ODD_PLUGIN, "--plugin", DDL_GLOB_VENDOR_PLUGIN});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string rules = zqt::read_file(file);
    for (const char *line : {
             "SUBSYSTEMS==\"scsi\", ATTRS{vendor}==\"DGC\", GOTO=\"ddl_discover_export\"\n",
             "# libdiscover_odd: VID=ODD PID=TEST\n"
             "SUBSYSTEMS==\"scsi\", ATTRS{vendor}==\"ODD\", GOTO=\"ddl_discover_export\"\n",
             // Its pattern characters match one byte each; its padding dropped.
             "SUBSYSTEMS==\"scsi\", ATTRS{vendor}==\"G??????\", GOTO=\"ddl_discover_export\"\n",
         })
        EXPECT_NE(rules.find(line), std::string::npos) << line << rules;
    // Without --program the rules name this program, its path resolved.
    std::string self = fs::canonical(kHost).string();
    EXPECT_NE(rules.find("IMPORT{program}=\"" + self + " export "), std::string::npos);

    // A plug-in that does not load: the rules still whole, status 1.
    RunResult broken =
        host({"udev-rules", "--plugin", DDL_NO_CLAIM_PLUGIN, "--plugin", DDL_WIGEON});
    EXPECT_EQ(broken.status, 1);
    EXPECT_NE(broken.out.find("ATTRS{vendor}==\"LSI\""), std::string::npos);
    EXPECT_NE(broken.err.find("libdiscover_no_claim"), std::string::npos) << broken.err;
    // A path that cannot stand in a rule, and operands, are refused.
    EXPECT_EQ(host({"udev-rules", "--program", "/opt/my disk/ddl-discover"}).status, 1);
    EXPECT_EQ(host({"udev-rules", "/dev/sda"}).status, 2);
}

// The captured guest tree with device profiles behind the nodes of its
// first device (a DGC path), and nothing of the kernel's device list but
// that device's own entries: export must not need the rest.
struct Replay {
    zqt::TempDir dir;
    std::string sys, dev;
    Replay() : sys(dir.path() + "/sys"), dev(dir.path() + "/dev") {
        fs::copy(kTree, dir.path(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        for (const char *node : {"sg0", "sda"})
            fs::copy_file(example("dgc-lun0-spa"), dev + "/" + node,
                          fs::copy_options::overwrite_existing);
        // The kernel's WWID of the unit, as the profile's page 0x83 gives it.
        zqt::write_file(sys + "/bus/scsi/devices/0:0:1:0/wwid",
                        "naa.6006016012345600a1b2c3d4e5f60010\n");
        fs::remove_all(sys + "/class");
        for (const auto &e : fs::directory_iterator(sys + "/bus/scsi/devices"))
            if (e.path().filename() != "0:0:1:0" && e.path().filename() != "0:0:3:0")
                fs::remove(e.path());
    }
    RunResult exp(const std::string &path) {
        return host({"export", "--plugin", DDL_ORTOLAN, "--plugin", DDL_WIGEON, "--sysfs-root", sys,
                     "--dev-root", dev, path});
    }
};

TEST_F(Udev, ExportFindsItsDeviceByNumberAlone) {
    Replay t;
    // The device's own answers (--fresh) are the profile's; without it the
    // kernel's copy of the INQUIRY data (SCSI version 5 in the tree) is read.
    RunResult fresh = host({"export", "--fresh", "--plugin", DDL_ORTOLAN, "--sysfs-root", t.sys,
                            "--dev-root", t.dev, t.dev + "/sda"});
    EXPECT_EQ(fresh.out, host({"export", "--plugin", DDL_ORTOLAN, example("dgc-lun0-spa")}).out);
    RunResult want = t.exp(t.dev + "/sda");
    ASSERT_EQ(want.status, 0) << want.err;
    EXPECT_NE(want.out.find("\nDDL_SCSI_VERSION=5\n"), std::string::npos) << want.out;
    fs::create_symlink(t.dev + "/sg0", t.dir.file("by-id-link"));
    for (const std::string &p :
         {t.dev + "/sg0", t.dir.file("by-id-link"), t.dev + "/bsg/0:0:1:0"}) {
        SCOPED_TRACE(p);
        RunResult r = t.exp(p);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, want.out);
    }
    // A device no plug-in claims (ACME), and a node of no SCSI device the
    // tree has: nothing exported.
    for (const std::string &p : {t.dev + "/sdc", t.dev + "/sdd"}) {
        SCOPED_TRACE(p);
        RunResult r = t.exp(p);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(p), std::string::npos) << r.err;
    }
}

TEST_F(Udev, TheTimeLimitEndsARunWhoseDeviceDoesNotAnswer) {
    zqt::TempDir dir;
    // Every command takes 60 s: the run ends at the limit, whatever the
    // command in flight does.
    std::string slow = dir.file("slow");
    zqt::write_file(slow, zqt::read_file(example("dgc-lun0-spa")) + "latency 60000000\n");
    RunResult r =
        host({"export", "--plugin", DDL_ORTOLAN, "--timeout", "120", "--time-limit", "1", slow});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("the time limit passed"), std::string::npos) << r.err;
    // A run inside its limit is not changed by it.
    RunResult quick =
        host({"export", "--plugin", DDL_ORTOLAN, "--time-limit", "3600", example("dgc-lun0-spa")});
    EXPECT_EQ(quick.status, 0) << quick.err;
    EXPECT_EQ(quick.out, host({"export", "--plugin", DDL_ORTOLAN, example("dgc-lun0-spa")}).out);
    // The limit ends the process where it stands: no half-written -o file.
    EXPECT_EQ(host({"export", "--time-limit", "5", "-o", dir.file("out"), slow}).status, 2);
}

TEST_F(Udev, AMapsExportLoadsNoPlugin) {
    // A map whose one path udev's database does not know (no such device
    // here): no path has the unit's properties, so nothing is exported,
    // and the plug-in named is never loaded.
    zqt::TempDir t;
    std::string map = t.path() + "/sys/devices/virtual/block/dm-0";
    fs::create_directories(map + "/dm");
    fs::create_directories(map + "/slaves/sdzz");
    zqt::write_file(map + "/dm/uuid", "mpath-36006016012345600a1b2c3d4e5f60010\n");
    zqt::write_file(map + "/dm/name", "mpatha\n");
    zqt::write_file(map + "/slaves/sdzz/dev", "65:4095\n");
    fs::create_directories(t.path() + "/sys/dev/block");
    fs::create_symlink("../../devices/virtual/block/dm-0", t.path() + "/sys/dev/block/254:0");
    fs::create_directories(t.path() + "/dev");
    zqt::write_file(t.path() + "/dev/.device-numbers", "b 254:0 dm-0\n");
    zqt::write_file(t.path() + "/dev/dm-0", "");
    RunResult r =
        host({"export", "--plugin", t.path() + "/no-such-plugin.so", "--sysfs-root",
              t.path() + "/sys", "--dev-root", t.path() + "/dev", t.path() + "/dev/dm-0"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("no path of the map has ddl-discover's properties"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("no-such-plugin"), std::string::npos) << r.err;
}

} // namespace

// The host's parts in process: path order, expansion, examining one path
// (and releasing what it took on every path), capture, grouping, JSON.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cctype>
#include <cstring>
#include <dirent.h>
#include <new>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "discover_test_util.h"
#include "fault_alloc.h"
#include "host/discover.h"
#include "records.h"
#include "test_util.h"

namespace {

using ddlt::claimed;
using ddlt::example;

// The names of a unit's paths that own it (owner), or of the others.
std::vector<std::string> named(const ddl::LogicalUnit &u, bool owner) {
    // Copies the strings behind the pointers that paths_named gives, so that EXPECT_EQ compares
    // names by their text and not by address.
    std::vector<std::string> out;
    for (const std::string *p : u.paths_named(owner))
        out.push_back(*p);
    return out;
}

// Runs of digits are compared as numbers, so sg2 comes before sg10 although '1' sorts before '2'.
// When the numbers are equal the longer spelling with a leading zero goes first (sg02 before sg2),
// so two different names are not left tied. Equal names must give false in both directions, as a
// sort needs from its comparison. The last row has numbers of 23 and 24 digits, more than a 64-bit
// integer holds, so a comparison by conversion would fail it.
TEST(DiscoverOrder, NaturalOrder) {
    struct Case {
        const char *a, *b;
        bool less;
    } cases[] = {
        {"sg2", "sg10", true},
        {"sg10", "sg2", false},
        {"sg2", "sg2", false},
        {"a", "b", true},
        {"sg", "sg0", true},
        {"sg9x", "sg10", true},
        {"c1t2d0", "c1t10d0", true},
        {"sg02", "sg2", true},
        {"sg2", "sg02", false},
        {"x99999999999999999999999", "x100000000000000000000000", true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ddl::natural_less(c.a, c.b), c.less) << c.a << " < " << c.b;
}

TEST(DiscoverOrder, DirectoriesExpandInNaturalOrderWithoutHiddenFiles) {
    zqt::TempDir dir;
    for (const char *n : {"sg10", "sg2", "sg1", ".hidden", "disk"})
        zqt::write_file(dir.file(n), "x");
    mkdir(dir.file("sub").c_str(), 0755);
    // The arguments are a folder, a path that does not exist and a file the folder holds as well.
    // The expansion keeps the order of the arguments and drops no repeats, so sg2 is expected
    // twice; joining the names of one file is the work of merge_names.
    auto entries = ddl::expand_paths({dir.path(), "/no/such/path", dir.file("sg2")});
    std::vector<std::string> got;
    for (const auto &e : entries) {
        got.push_back(e.path);
        // A folder inside is refused up front, as anything that is neither
        // a device nor a file; what does not exist is left to the open.
        if (e.path == dir.file("sub"))
            EXPECT_EQ(e.error, "is a directory, not a device");
        else
            EXPECT_TRUE(e.error.empty()) << e.path;
    }
    // Five entries come from the folder, in natural order and without .hidden, then the two other
    // arguments as they were given.
    std::vector<std::string> want = {dir.file("disk"), dir.file("sg1"), dir.file("sg2"),
                                     dir.file("sg10"), dir.file("sub"), "/no/such/path",
                                     dir.file("sg2")};
    EXPECT_EQ(got, want);
}

// Thousands of paths are looked at by several threads; the list comes out
// as one thread would make it.
// A block node somewhere under /dev (only looked at), else one made in
// dir; empty when neither is possible.
std::string some_block_node(const zqt::TempDir &dir) {
    for (const char *top : {"/dev", "/dev/block"})
        if (DIR *d = opendir(top)) {
            std::string found;
            while (const dirent *e = readdir(d)) {
                struct stat st;
                std::string p = std::string(top) + "/" + e->d_name;
                // lstat does not follow links, so a symbolic link to a block node is passed over
                // and only a real node is returned. It also opens nothing, so no device is touched
                // by the search.
                if (lstat(p.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
                    found = p;
                    break;
                }
            }
            // The folder is closed before either way out, found or not; a return from inside the
            // loop would leave its descriptor open.
            closedir(d);
            if (!found.empty())
                return found;
        }
    // Making a node takes privilege, so this fails for an ordinary user. The empty string then
    // tells the caller to leave out its block checks.
    std::string made = dir.file("block");
    return mknod(made.c_str(), S_IFBLK | 0600, makedev(7, 0)) == 0 ? made : std::string();
}

// The check every path passes before it is opened, by the kind of file:
// what can take SCSI commands (a node) or replay them (a regular file, a
// device profile) is taken; what would hold an open or means nothing is
// refused.  The udev rule passes block nodes.
TEST(DiscoverPaths, EachKindOfFileIsTakenOrRefused) {
    zqt::TempDir dir;
    const std::string file = dir.file("profile"), fifo = dir.file("fifo"),
                      sock = dir.file("socket"), folder = dir.file("folder");
    zqt::write_file(file, "scsi-profile 1\n");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The name must be shorter than sun_path, since the copy below takes size + 1 bytes to bring
    // the terminating zero along. A long temporary folder stops the test here instead of writing
    // past the array.
    ASSERT_LT(sock.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
    // It is bind that creates the socket's file. Closing the descriptor afterwards does not remove
    // the name, so the path is still a socket when the cases look at it.
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    close(s);
    const std::string block = some_block_node(dir);
    struct Case {
        std::string path, error; // error: empty when taken
    } cases[] = {
        {file, ""},
        {"/dev/null", ""},
        {block, ""},
        {fifo, "is a named pipe, not a device"},
        {sock, "is a socket, not a device"},
        {folder, "is a directory, not a device"},
    };
    for (const auto &c : cases) {
        if (c.path.empty())
            continue; // the block row, on a machine with none
        // An empty answer means the path is taken; otherwise it is the reason, worded to follow
        // the path. The two optional arguments change the noun in that reason and, when the last
        // is false, refuse device nodes too.
        EXPECT_EQ(ddl::not_a_device(c.path), c.error) << c.path;
    }
    // A plug-in is a regular file only.
    EXPECT_EQ(ddl::not_a_device("/dev/null", "a plug-in", false),
              "is a character device, not a plug-in");
    // The skip stands after the other checks so that they have all run on a machine without a
    // block node; only the last expectation is lost.
    if (block.empty())
        GTEST_SKIP() << "no block node under /dev, and none can be made here";
    EXPECT_EQ(ddl::not_a_device(block, "a plug-in", false), "is a block device, not a plug-in");
}

TEST(DiscoverOrder, ThousandsOfPathsKeepTheirOrderAndTheirErrors) {
    zqt::TempDir dir;
    mkdir(dir.file("many").c_str(), 0755);
    std::vector<std::string> args, want;
    // The files are numbered from 0 upwards without padding, so the order of their making is also
    // their natural order and want can be filled in the same loop.
    for (int i = 0; i < 5000; ++i) {
        std::string f = dir.file("many/d" + std::to_string(i));
        zqt::write_file(f, "x");
        want.push_back(f);
    }
    ASSERT_EQ(mkfifo(dir.file("many/d2500p").c_str(), 0600), 0);
    // d2500p sorts right behind d2500, its own prefix, and before d2501. The names d0 to d2500 are
    // 2501 entries, hence that offset.
    want.insert(want.begin() + 2501, dir.file("many/d2500p"));
    args.push_back(dir.file("many"));
    // The first 3000 files are named again as single arguments, spelled with "/./" so that the
    // text differs while the file is the same. Argument 1234 is the named pipe instead, so d1234
    // gets no second name.
    for (int i = 0; i < 3000; ++i) {
        args.push_back(i == 1234 ? dir.file("many/d2500p")
                                 : dir.file("many/./d" + std::to_string(i)));
        want.push_back(args.back());
    }
    auto entries = ddl::expand_paths(args);
    std::vector<std::string> got, refused;
    for (const auto &e : entries) {
        got.push_back(e.path);
        if (!e.error.empty())
            refused.push_back(e.path + ": " + e.error);
    }
    // Compares the whole sequence, so an entry that a thread put in the wrong place is caught as
    // well as one that is lost.
    EXPECT_EQ(got, want);
    const std::string fifo = dir.file("many/d2500p") + ": is a named pipe, not a device";
    // The pipe is reached once through the folder and once as an argument. Each entry carries its
    // own error, and no other path may have one.
    EXPECT_EQ(refused, (std::vector<std::string>{fifo, fifo}));

    // The second name of each file joins the first.
    auto merged = ddl::merge_names(std::move(entries), {}, ddl::SystemRoots{}, true);
    // The folder gives 5000 files and the pipe, 5001 entries. The 2999 respelled names join the
    // entries of their files, while the second mention of the refused pipe stays an entry of its
    // own, which makes 5002.
    ASSERT_EQ(merged.size(), 5001u + 1); // the named pipe is offered twice, refused twice
    // Entry 7 is still d7, as joining names does not disturb the order. The spelling met first
    // stays the path and the later one goes to also.
    EXPECT_EQ(merged[7].path, dir.file("many/d7"));
    EXPECT_EQ(merged[7].also, (std::vector<std::string>{dir.file("many/./d7")}));
}

// The built plug-ins, loaded once for the process as the host does.
const std::vector<ddl::Plugin> &plugins() {
    // A static local is filled at the first call and kept until the process ends. SetUp makes that
    // call, so the memory and descriptors that loading takes are already there when a test starts
    // to count.
    static const std::vector<ddl::Plugin> p = ddl::load_plugins({DDL_ORTOLAN, DDL_WIGEON});
    return p;
}

// Fixture for tests that examine whole paths with the real plug-ins. SetUp writes the inputs that
// must fail, then runs every path and one capture once, so that the leak counts of the tests begin
// from a settled process. A fatal failure in SetUp keeps the test body from running.
class DiscoverPath : public ::testing::Test {
  protected:
    // Declared before dir_, so it is destroyed after it: the lock is held for the whole life of
    // the folder and of everything the test does.
    ddlt::TraceLock lock_;
    zqt::TempDir dir_;

    void SetUp() override {
        // Checked before anything else, because a plug-in that did not load would turn the claimed
        // results below into puzzling mismatches.
        ASSERT_EQ(plugins().size(), 2u);
        for (const auto &p : plugins())
            ASSERT_TRUE(p.loaded) << p.error;
        // The first line is that of a proper profile, but zz is not hexadecimal, so the reader has
        // to give up partway through. The file after it lacks even the first line.
        zqt::write_file(dir_.file("bad"), "scsi-profile 1\ninquiry 00 zz\n");
        zqt::write_file(dir_.file("text"), "hello\n");
        ASSERT_EQ(mkfifo(dir_.file("fifo").c_str(), 0600), 0);
        // Once before any count: lazy one-time set-up is not a leak.
        for (const auto &p : paths()) {
            const ddl::PathEntry entry(p);
            ddl::examine_path(entry, plugins());
        }
        // Capture has its own code path, so it gets its own warm-up run; the texts it returns are
        // of no interest here.
        std::string out, err;
        ddl::capture_profile(example("dgc-lun0-spa"), out, err);
    }

    // A mix of paths that are claimed, that no plug-in claims and that fail, so the leak test
    // passes through the early exits as well as the full examination. The list is made on each
    // call since half of it lies in this test's own folder.
    std::vector<std::string> paths() const {
        return {example("dgc-lun0-spa"),
                example("lsi-lun0-path1"),
                example("lsi-vpd-fails"),
                example("other-vendor"),
                example("dgc-refused-model"),
                dir_.file("bad"),
                dir_.file("text"),
                dir_.file("fifo"),
                dir_.file("missing"),
                dir_.path()};
    }
};

TEST_F(DiscoverPath, ResultsOfTheExamples) {
    struct Case {
        std::string path;
        ddl::Result result;
        const char *plugin;
    } cases[] = {
        {example("dgc-lun0-spa"), ddl::Result::claimed, "libortolan"},
        {example("lsi-lun0-path1"), ddl::Result::claimed, "libwigeon"},
        {example("lsi-vpd-fails"), ddl::Result::not_claimed, ""},
        {example("other-vendor"), ddl::Result::not_claimed, ""},
        {dir_.file("fifo"), ddl::Result::error, ""},
        {dir_.path(), ddl::Result::error, ""},
    };
    for (const auto &c : cases) {
        // Both the result and the plug-in are checked: a path that is not claimed, or that failed,
        // must name no plug-in.
        ddl::PathReport r = ddl::examine_path(ddlt::entry(c.path), plugins());
        EXPECT_EQ(r.result, c.result) << c.path << ": " << r.error;
        EXPECT_EQ(r.plugin, c.plugin) << c.path;
    }
}

// A profile's WWID comes from its page 0x83, as the kernel would choose
// it; a page the device cannot give leaves the path as it was, without it.
TEST_F(DiscoverPath, WwidOfAProfileFromItsIdentificationPage) {
    // Two paths to a unit, one through each side, whose WWID must follow from the serial number
    // the plug-in reports.
    for (const char *name : {"dgc-lun0-spa", "dgc-lun0-spb"}) {
        ddl::PathReport r = ddl::examine_path(ddlt::entry(example(name)), plugins());
        ASSERT_EQ(r.result, ddl::Result::claimed) << name << ": " << r.error;
        std::string lun = ddl::attribute(r, DDL_ATTR_LUN_SERIAL_NO);
        ASSERT_FALSE(lun.empty()) << name;
        // The WWID is written in small letters, so the serial is lowered before they are compared.
        // The cast to unsigned char is needed because tolower is undefined for negative values,
        // which a plain char can have.
        for (char &c : lun)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_EQ(r.wwid, "3" + lun) << name; // its NAA designator is the serial
    }
    EXPECT_EQ(ddl::examine_path(ddlt::entry(example("lsi-lun0-path1")), plugins()).wwid,
              "3600a0b8000123456");

    // Each case appends its one record to this profile, so the cases differ in page 0x83 and in
    // nothing else. The first adds nothing and shows the result without the page.
    const std::string other = zqt::read_file(example("other-vendor"));
    // In the last row the WWID is built from text: "SEAGATE  d1 " becomes SEAGATE_d1, its two
    // inner spaces one underscore and its trailing space dropped, behind a leading 1. The rows
    // before it expect an empty WWID.
    struct Case {
        const char *what, *record;
        std::string wwid;
    } cases[] = {
        {"no page 0x83", "", ""},
        {"a page 0x83 that fails", "fail vpd 0x83 EIO\n", ""},
        {"an empty page 0x83", "vpd 0x83 00 83 00 00\n", ""},
        {"a T10 designator", "vpd 0x83 00 83 00 10 02 01 00 0c \"SEAGATE  d1 \"\n", "1SEAGATE_d1"},
    };
    for (const auto &c : cases) {
        zqt::write_file(dir_.file("disk"), other + c.record);
        ddl::PathReport r = ddl::examine_path(ddlt::entry(dir_.file("disk")), plugins());
        EXPECT_EQ(r.wwid, c.wwid) << c.what;
        // The missing WWID must not show anywhere else: the result, the error, the messages and
        // the vendor are the same for the page that fails as for the one that is fine.
        EXPECT_EQ(r.result, ddl::Result::not_claimed) << c.what;
        EXPECT_EQ(r.error, "") << c.what;
        EXPECT_TRUE(r.messages.empty()) << c.what;
        EXPECT_EQ(r.vendor, "SEAGATE") << c.what;
    }
}

TEST_F(DiscoverPath, ReleasesWhatItTookOnEveryPath) {
    for (const auto &p : paths()) {
        // Built before the probe starts, so the entry's own strings are not counted against the
        // examination.
        const ddl::PathEntry entry(p);
        int fds = zqt::open_fd_count();
        long leaked;
        {
            zqt::HeapProbe probe;
            { ddl::examine_path(entry, plugins()); }
            // Read while the probe still stands, but after the report of the inner block is
            // destroyed; a report still alive would count as leaked. The expectations follow
            // outside the probe, so that googletest's own allocations stay out of the count.
            leaked = probe.leaked();
        }
        EXPECT_EQ(leaked, 0) << p;
        EXPECT_EQ(zqt::open_fd_count(), fds) << p;
    }
}

TEST_F(DiscoverPath, ReleasesWhatItTookWhenMemoryRunsOut) {
    for (const auto &p : {example("dgc-lun0-spa"), example("lsi-lun0-path1"),
                          example("lsi-vpd-fails"), dir_.file("bad")}) {
        const ddl::PathEntry entry(p);
        int fds = zqt::open_fd_count();
        bool met = true;
        // Each round lets allocation number k fail and goes on to the next. If an examination
        // makes 40 allocations, rounds 1 to 40 meet the failure and round 41 runs through without
        // it, which ends the loop. Every allocation has then failed once.
        for (long k = 1; met && k < 5000; ++k) {
            long leaked;
            {
                zqt::HeapProbe probe(k);
                // The examination may let bad_alloc out or deal with it inside; both are accepted.
                // What counts is that nothing is left behind in either case.
                try {
                    ddl::examine_path(entry, plugins());
                } catch (const std::bad_alloc &) {
                }
                leaked = probe.leaked();
                met = probe.failure_met();
            }
            // ASSERT and not EXPECT: the first leaking k says enough, and later rounds would
            // mostly repeat it.
            ASSERT_EQ(leaked, 0) << p << " failing allocation " << k;
            ASSERT_EQ(zqt::open_fd_count(), fds) << p << " failing allocation " << k;
        }
        // If met is still true the loop stopped at its bound, so some allocations were never made
        // to fail and the test has not shown what it claims.
        EXPECT_FALSE(met) << p << ": more allocations than the test tries";
    }
}

TEST_F(DiscoverPath, CaptureReleasesWhatItTookWhenMemoryRunsOut) {
    for (const auto &p : {example("dgc-lun0-spa"), example("lsi-vpd-fails")}) {
        int fds = zqt::open_fd_count();
        bool met = true;
        // Round 0 runs with no failure asked for, which checks the plain capture for leaks too. As
        // no failure can be met there, the condition below lets k == 0 count as met, or the loop
        // would end after that round.
        for (long k = 0; met && k < 5000; ++k) {
            long leaked;
            {
                zqt::HeapProbe probe(k);
                try {
                    // Declared inside the try block so that both strings are gone, by return or by
                    // exception, before leaked is read.
                    std::string out, err;
                    ddl::capture_profile(p, out, err);
                } catch (const std::bad_alloc &) {
                }
                leaked = probe.leaked();
                met = k == 0 || probe.failure_met();
            }
            ASSERT_EQ(leaked, 0) << p << " failing allocation " << k;
            ASSERT_EQ(zqt::open_fd_count(), fds) << p << " failing allocation " << k;
        }
    }
}

// A capture reads the pages its help names, in that order: the help's
// words are made from the list the capture reads by.
TEST(DiscoverCapture, ReadsThePagesItsHelpNames) {
    // Pins the exact words, so that a change to the list of pages is a deliberate one. The rest of
    // the test then compares these words with what a capture really holds.
    EXPECT_EQ(ddl::capture_page_list(),
              "standard INQUIRY, VPD pages 0x00, 0x80, 0x83, 0xd0 and mode pages 0x26, 0x2b");
    std::string out, err;
    ASSERT_EQ(ddl::capture_profile(example("lsi-vpd-fails"), out, err), 0) << err;
    std::string read, vpd, mode;
    std::size_t eol;
    // Goes through the output line by line; eol is the newline that ends the line, and the next
    // one starts just behind it.
    for (std::size_t at = 0; (eol = out.find('\n', at)) != std::string::npos; at = eol + 1) {
        std::string line = out.substr(at, eol - at);
        // A page that failed was still asked for, so its line counts as read. "fail vpd 0x83 EIO"
        // becomes "vpd 0x83 EIO", and the four characters after the first space give 0x83.
        if (line.starts_with("fail "))
            line.erase(0, 5);
        std::string page = line.substr(line.find(' ') + 1, 4);
        // The standard inquiry has no page number, so fixed words stand for it. Each prefix ends
        // in a space, so a line without one, or of another kind such as the profile's first line,
        // adds nothing.
        if (line.starts_with("inquiry "))
            read = "standard INQUIRY";
        else if (line.starts_with("vpd "))
            vpd += (vpd.empty() ? "" : ", ") + page;
        else if (line.starts_with("mode "))
            mode += (mode.empty() ? "" : ", ") + page;
    }
    // Rebuilds the help's sentence from the lines found. Pages are joined as they come, so a page
    // that is missing, extra or out of order within its kind makes the texts differ.
    EXPECT_EQ(read + ", VPD pages " + vpd + " and mode pages " + mode, ddl::capture_page_list())
        << out;
}

TEST(DiscoverPlugins, UnusablePluginsAreKeptWithTheirReason) {
    int fds = zqt::open_fd_count();
    // The three cases are a library that lacks a needed function, a file that does not exist and a
    // good plug-in. The results keep the order of the arguments, and the bad ones do not stop the
    // good one from loading.
    auto p = ddl::load_plugins({DDL_NO_CLAIM_PLUGIN, "/no/such/libx.so", DDL_WIGEON});
    ASSERT_EQ(p.size(), 3u);
    EXPECT_FALSE(p[0].loaded);
    EXPECT_EQ(p[0].name, "libdiscover_no_claim");
    EXPECT_EQ(p[0].error, "lacks claim_device");
    EXPECT_FALSE(p[1].loaded);
    EXPECT_NE(p[1].error.find("/no/such/libx.so"), std::string::npos) << p[1].error;
    ASSERT_TRUE(p[2].loaded) << p[2].error;
    EXPECT_EQ(p[2].descriptor("ATYPE"), "A/P");
    EXPECT_EQ(p[2].descriptors.size(), 5u);
    // With no path at all, the unusable plug-ins alone are enough for status 1.
    EXPECT_EQ(ddl::scan_status({}, p), 1);
    // The plug-ins in p are still held here, so this shows that neither a loaded plug-in nor a
    // failed one keeps a descriptor open.
    EXPECT_EQ(zqt::open_fd_count(), fds);
}

// Plug-in folders: which files, in which order, from where.  Plain files
// stand for plug-ins here; nothing is loaded.
TEST(DiscoverPlugins, FoldersGiveTheirSoFilesInNameOrder) {
    zqt::TempDir own, extra, other;
    // Only five of these count: names that start with a dot, .so itself included, and names that
    // do not end in .so are passed over. So is the folder dir.so made below, in spite of its name.
    for (const char *n : {"libb.so", "libB.so", "lib10.so", "lib2.so", ".hidden.so", ".so",
                          "notes.txt", "libc.so.1", "liba.so"})
        zqt::write_file(own.file(n), "x");
    mkdir(own.file("dir.so").c_str(), 0755);
    zqt::write_file(extra.file("libz.so"), "x");
    // The same plug-in reached through a second folder counts once.
    ASSERT_EQ(symlink(own.file("liba.so").c_str(), extra.file("liba.so").c_str()), 0);
    zqt::write_file(other.file("libx.so"), "x");
    // Plug-ins are ordered byte by byte, unlike devices: lib10 comes before lib2, and capital B
    // before small a.
    const std::vector<std::string> own_files = {own.file("lib10.so"), own.file("lib2.so"),
                                                own.file("libB.so"), own.file("liba.so"),
                                                own.file("libb.so")};
    // Takes its first list by value, so own_files stays as it is for the rows that follow.
    auto plus = [](std::vector<std::string> a, const std::vector<std::string> &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // Split at the colons this gives an empty entry, extra, an empty one, own and an empty one.
    // Since own is the default folder already and extra's liba.so is a link into it, only libz.so
    // is new.
    const std::string env = ":" + extra.path() + "::" + own.path() + ":";

    struct Case {
        const char *what;
        // The flag of a source is true for a folder and false for a single file.
        std::vector<ddl::PluginSource> sources;
        const char *env;
        std::vector<std::string> files;
    } cases[] = {
        {"default folder", {}, nullptr, own_files},
        {"environment after the default, empty entries and repeats ignored",
         {},
         env.c_str(),
         plus(own_files, {extra.file("libz.so")})},
        {"--plugin-dir after the environment",
         {{other.path(), true}, {own.path() + "/", true}},
         env.c_str(),
         plus(own_files, {extra.file("libz.so"), other.file("libx.so")})},
        {"a named file replaces the default set, folders still add",
         {{other.path(), true}, {"p.so", false}, {own.file("liba.so"), false}},
         env.c_str(),
         {other.file("libx.so"), "p.so", own.file("liba.so")}},
        {"a named file its folder gave, or named twice, counts once",
         {{other.path(), true},
          {other.file("libx.so"), false},
          {own.file("liba.so"), false},
          {extra.file("liba.so"), false}},
         nullptr,
         {other.file("libx.so"), own.file("liba.so")}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // In the rows with a named file neither the default folder nor the environment gives
        // anything; only the folders given as sources do. Of two spellings of one file the first
        // is kept, and p.so passes without an error although it does not exist, as files are not
        // opened here.
        ddl::PluginFiles got = ddl::find_plugins(c.sources, own.path(), c.env);
        EXPECT_EQ(got.files, c.files);
        // front() is evaluated only when the expectation fails, and then the list has an element.
        EXPECT_TRUE(got.errors.empty()) << got.errors.front();
    }
}

TEST(DiscoverPlugins, FoldersThatCannotBeReadAndEmptySetsAreErrors) {
    zqt::TempDir own, empty;
    zqt::write_file(own.file("liba.so"), "x");
    zqt::write_file(own.file("file"), "x");

    // A folder that cannot be read is reported but does not cost the plug-ins found elsewhere: the
    // default folder still gives its file.
    ddl::PluginFiles a = ddl::find_plugins({}, own.path(), "/no/such/dir");
    EXPECT_EQ(a.files, std::vector<std::string>{own.file("liba.so")});
    ASSERT_EQ(a.errors.size(), 1u);
    EXPECT_EQ(a.errors[0], "plug-in folder /no/such/dir: No such file or directory");

    ddl::PluginFiles b = ddl::find_plugins({{own.file("file"), true}}, own.path(), nullptr);
    ASSERT_EQ(b.errors.size(), 1u);
    EXPECT_EQ(b.errors[0], "plug-in folder " + own.file("file") + ": Not a directory");

    // A folder that can be read but gives nothing is an error as well, since no path could be
    // claimed without a plug-in.
    ddl::PluginFiles c = ddl::find_plugins({}, empty.path(), nullptr);
    EXPECT_TRUE(c.files.empty());
    ASSERT_EQ(c.errors.size(), 1u);
    EXPECT_EQ(c.errors[0], "no plug-ins in " + empty.path());
}

TEST(DiscoverScan, WorkersFitTheDescriptorsLeft) {
    // The workers are the jobs asked for, cut down to (limit - open - reserved) / descriptors per
    // worker and never below one. With exactly two workers' worth left the answer is 2; with one
    // descriptor less the division rounds down to 1. A limit of -1 stands for none.
    struct Case {
        unsigned jobs;
        long limit, open;
        unsigned workers;
    } cases[] = {
        {8, -1, 3, 8},    // no limit
        {8, 1024, 10, 8}, // plenty
        {64, 100, 20, (100 - 20 - ddl::kFdsReserved) / ddl::kFdsPerWorker},
        {8, 3 + ddl::kFdsReserved + 2 * ddl::kFdsPerWorker, 3, 2}, // exactly two
        {8, 3 + ddl::kFdsReserved + 2 * ddl::kFdsPerWorker - 1, 3, 1},
        {8, 5, 3, 1}, // none spare: still one, whose failures are errors
        {8, 5, 9, 1}, // more open than the limit (it was lowered)
        {0, 1024, 3, 1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ddl::workers_within(c.jobs, c.limit, c.open), c.workers)
            << c.jobs << " jobs, limit " << c.limit << ", " << c.open << " open";
}

TEST(DiscoverUnits, GroupedByCabinetAndUnitWithOwnersMarked) {
    // A plug-in made by hand is enough, as grouping reads only its name and descriptors. Its ATYPE
    // is the default for units whose paths give none.
    std::vector<ddl::Plugin> plugins(1);
    plugins[0].name = "p";
    plugins[0].loaded = true;
    plugins[0].descriptors = {{"VID", "X"}, {"ATYPE", "A/P"}};
    ddl::PathReport unclaimed = ddlt::report("u");
    std::vector<ddl::PathReport> reports = {
        claimed("a", "p", {{"CAB_SERIAL_NO", "C1"}, {"LUN_SERIAL_NO", "L1"}, {"LUN_OWNER", "N"}}),
        claimed("b", "p",
                {{"CAB_SERIAL_NO", "C2"},
                 {"LUN_SERIAL_NO", "L1"},
                 {"LUN_OWNER", "Y"},
                 {"ATYPE", "A/PF"}}),
        unclaimed,
        claimed("c", "p", {{"CAB_SERIAL_NO", "C1"}, {"LUN_SERIAL_NO", "L1"}, {"LUN_OWNER", "Y"}}),
        claimed("d", "p", {{"CAB_SERIAL_NO", "C1"}, {"LUN_SERIAL_NO", "L1"}, {"LUN_OWNER", "Y"}}),
    };
    // Units are told apart by cabinet and unit serial together and come in the order of their
    // first path: a opens C1, b opens C2 although its unit serial is the same, and c and d join a.
    // The unclaimed u belongs to no unit.
    auto units = ddl::group_units(reports, plugins);
    ASSERT_EQ(units.size(), 2u);
    EXPECT_EQ(units[0].cabinet_serial, "C1");
    EXPECT_EQ(units[0].array_type, "A/P"); // the descriptor's, no attribute
    EXPECT_EQ(named(units[0], true), (std::vector<std::string>{"c", "d"}));
    EXPECT_EQ(named(units[0], false), (std::vector<std::string>{"a"}));
    EXPECT_EQ(units[1].cabinet_serial, "C2"); // same unit serial, other cabinet
    EXPECT_EQ(units[1].array_type, "A/PF");
    EXPECT_EQ(named(units[1], true), (std::vector<std::string>{"b"}));

    std::string table = ddl::format_table(reports, units, plugins);
    EXPECT_NE(table.find("Logical units (2):"), std::string::npos) << table;
}

TEST(DiscoverJson, SerialsStayStringsAndBytesThatAreNotUtf8DoNotFail) {
    // The serials are chosen to be spoiled if treated as numbers: 0012 would lose its zeros and
    // 1e5 would become 100000. Two bytes that are not UTF-8 stand in the path and in an attribute.
    std::vector<ddl::PathReport> reports = {claimed("/dev/\xff", "p",
                                                    {{"CAB_SERIAL_NO", "0012"},
                                                     {"LUN_SERIAL_NO", "1e5"},
                                                     {"LUN_OWNER", "Y"},
                                                     {"ODD", "\xfe"}})};
    ddl::PathReport err = ddlt::report("missing");
    err.result = ddl::Result::error;
    err.error = "No such file or directory";
    reports.push_back(err);
    auto units = ddl::group_units(reports, {});
    std::string text = ddl::format_json(reports, units, {}, 1);
    auto doc = nlohmann::json::parse(text);
    // The last argument of format_json is passed through as the document's exit status.
    EXPECT_EQ(doc["exit_status"], 1);
    EXPECT_EQ(doc["paths"][0]["attributes"]["CAB_SERIAL_NO"], "0012");
    EXPECT_EQ(doc["paths"][0]["attributes"]["LUN_SERIAL_NO"], "1e5");
    EXPECT_EQ(doc["paths"][0]["path"], "/dev/\xef\xbf\xbd"); // replacement character
    EXPECT_EQ(doc["paths"][1]["result"], "error");
    // For a path that failed, what was never learnt is null, not an empty string, so a reader can
    // tell the two apart.
    EXPECT_TRUE(doc["paths"][1]["vendor"].is_null());
    EXPECT_TRUE(doc["paths"][1]["plugin"].is_null());
    EXPECT_EQ(doc["logical_units"][0]["lun_serial"], "1e5");

    // Put together piece by piece, laid out as one whole dump would be.
    auto ordered = nlohmann::ordered_json::parse(text);
    EXPECT_EQ(text, ordered.dump(2) + "\n");
    std::vector<ddl::PathReport> none;
    // With nothing to report the three lists are still there as empty arrays, so a reader can loop
    // over them without a test for null.
    auto empty = nlohmann::ordered_json::parse(ddl::format_json(none, {}, {}, 0));
    EXPECT_TRUE(empty["paths"].is_array() && empty["paths"].empty());
    EXPECT_TRUE(empty["logical_units"].is_array() && empty["plugins"].is_array());
}

// The entries are written without the library, byte for byte as its dump
// (indent 2, bytes that are not UTF-8 replaced) writes the same values:
// escapes, control characters, and each ill-formed sequence of UTF-8
// (a stray continuation, an overlong form, a surrogate, a sequence cut
// short by the next byte or by the end) as one U+FFFD or more.
TEST(DiscoverJson, EntriesAreWhatTheLibrarysDumpWrites) {
    // The fourth text needs its length of 10 spelled out, as it starts with a zero byte that would
    // otherwise end it at once.
    std::vector<std::string> texts = {"",
                                      "plain",
                                      "q\"b\\s/",
                                      std::string("\0\x01\x08\x09\x0a\x0b\x0c\x0d\x1f\x7f", 10),
                                      "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf",
                                      "\x80\xbf\xc0\xaf\xc1\xbf\xf5\x80\xff",
                                      "\xe0\x80\x80 \xe0\x9f\xbf \xed\xa0\x80 \xf0\x8f\xbf\xbf",
                                      "\xf4\x90\x80\x80 \xc3 \xe2\x82 \xf0\x9f\x98 end",
                                      "\xe2\x82\xc3\xa9 \xf0\x9f\x41",
                                      "cut \xe2\x82",
                                      "cut \xf0\x9f\x98"};
    // A fixed seed makes the same 200 strings in each run, so a failure can be repeated. The
    // arithmetic is unsigned and wraps by definition.
    unsigned seed = 7;
    for (int n = 0; n < 200; ++n) {
        std::string s;
        for (int k = 0; k < 12; ++k) {
            seed = seed * 1103515245u + 12345u;
            // Mostly the bytes that start or continue a sequence.
            unsigned b = (seed >> 16) & 0xff;
            // An odd b is moved to the upper half: 0x85 gives 0x80 | 0x42 = 0xc2, a byte that
            // starts a sequence. An even b stays as it is, so plain characters are mixed in.
            s += static_cast<char>(b & 1 ? (0x80 | (b >> 1)) : b);
        }
        texts.push_back(s);
    }
    std::vector<ddl::PathReport> reports;
    using ojson = nlohmann::ordered_json;
    ojson paths = ojson::array();
    for (const auto &t : texts) {
        // The same key is given twice; the expected object below holds only the first value, so a
        // repeated attribute must not replace the earlier one.
        ddl::PathReport r = claimed("/dev/" + t, "p", {{"K" + t, t}, {"K" + t, "again"}});
        r.wwid = t;
        r.error = t;
        r.messages = {t, t + "2"};
        reports.push_back(r);
        // The expected entry is built with the library, its keys in the order the host writes
        // them, since an ordered object is compared as text.
        ojson o = ojson::object();
        o["path"] = r.path();
        // path_escaped is there only when escaping changes the path; a plain path has no such key
        // at all.
        if (std::string e = ddl::escaped(r.path()); e != r.path())
            o["path_escaped"] = e;
        o["names"] = ojson::array({r.path()});
        for (const char *k : {"hctl", "sg_device", "block_device", "device_type"})
            o[k] = nullptr;
        // An empty WWID or error is written as null, while the vendor, product and revision of a
        // claimed path stay empty strings.
        o["wwid"] = t.empty() ? ojson(nullptr) : ojson(t);
        for (const char *k : {"vendor", "product", "revision"})
            o[k] = "";
        o["plugin"] = "p";
        o["result"] = "claimed";
        o["error"] = t.empty() ? ojson(nullptr) : ojson(t);
        o["attributes"] = ojson::object({{"K" + t, t}});
        o["messages"] = r.messages;
        paths.push_back(o);
    }
    std::string text = ddl::format_json(reports, {}, {}, 1);
    const std::string from = "  \"paths\": ", to = ",\n  \"logical_units\"";
    // Checked first, because adding to a failed find would give a meaningless offset.
    ASSERT_NE(text.find(from), std::string::npos);
    const std::size_t at = text.find(from) + from.size();
    std::string want;
    // The list is dumped alone but stands one level deeper in the document, so each line break
    // gets two more spaces. Breaks inside the texts are escaped as \n and not touched. The replace
    // handler is needed since the default throws on bytes that are not UTF-8.
    for (char c : paths.dump(2, ' ', false, ojson::error_handler_t::replace))
        want += c == '\n' ? std::string("\n  ") : std::string(1, c);
    // The end marker holds a real line break, which no JSON string can contain, so the texts
    // cannot end the cut early.
    EXPECT_EQ(text.substr(at, text.find(to, at) - at), want);
}

// A unit's map: groups in the map's order when the kernel gave them, null
// when not; warnings a list, empty when none, as the whole dump lays it out.
TEST(DiscoverJson, TheMapAndTheWarningsOfAUnit) {
    std::vector<ddl::PathReport> reports;
    for (const char *lun : {"L1", "L2", "L3"})
        reports.push_back(claimed(
            lun, "p", {{"CAB_SERIAL_NO", "C"}, {"LUN_SERIAL_NO", lun}, {"LUN_OWNER", "Y"}}));
    auto units = ddl::group_units(reports, {});
    ddl::MultipathMap m;
    m.name = "mpatha";
    m.device = "/dev/dm-0";
    m.wwid = "3600";
    m.groups_known = true;
    // The enabled group is put before the active one on purpose: the order must be kept and not
    // sorted by state.
    m.groups = {{"enabled", {{"sda", "failed"}}},
                {"active", {{"sdb", "active"}, {"sdc", "active"}}}};
    units[0].map = m;
    units[0].warnings = {"w1", "w2"};
    // The same map serves the second unit, now with its groups unknown. The third unit gets no
    // map, so the three units cover groups listed, groups null and the whole map null.
    m.groups_known = false;
    m.groups.clear();
    units[1].map = m;
    std::string text = ddl::format_json(reports, units, {}, 0);
    auto doc = nlohmann::ordered_json::parse(text);
    EXPECT_EQ(text, doc.dump(2) + "\n");
    const auto &lu = doc["logical_units"];
    // Compared as text without spaces, so the order of the keys is checked along with the values.
    EXPECT_EQ(lu[0]["map"].dump(),
              R"({"name":"mpatha","device":"/dev/dm-0","wwid":"3600","groups":[)"
              R"({"state":"enabled","paths":[{"device":"sda","state":"failed"}]},)"
              R"({"state":"active","paths":[{"device":"sdb","state":"active"},)"
              R"({"device":"sdc","state":"active"}]}]})");
    EXPECT_EQ(lu[0]["warnings"].dump(), R"(["w1","w2"])");
    EXPECT_TRUE(lu[1]["map"]["groups"].is_null());
    EXPECT_EQ(lu[1]["warnings"].dump(), "[]");
    EXPECT_TRUE(lu[2]["map"].is_null());
}

// Units found by a grouper told nothing of how many will come move to
// larger rooms as they grow: each path still finds its own unit.
TEST(DiscoverUnits, GrouperWithoutRoomFindsUnitsAfterTheyMove) {
    std::vector<ddl::PathReport> reports;
    // All 300 Y paths come first and open the units; the N paths follow when every unit exists and
    // many have moved. Each N path must then find the unit opened 300 reports before it.
    for (const char *owner : {"Y", "N"})
        for (int i = 0; i < 300; ++i)
            reports.push_back(claimed(
                std::string(owner) + std::to_string(i), "p",
                {{"CAB_SERIAL_NO", "C" + std::to_string(i % 7)},
                 {"LUN_SERIAL_NO", "a long unit serial, not held inline " + std::to_string(i)},
                 {"LUN_OWNER", owner}}));
    const std::vector<ddl::Plugin> plugins;
    ddl::UnitGrouper grouper(plugins);
    for (const auto &r : reports)
        grouper.add(r);
    const std::vector<ddl::LogicalUnit> &units = grouper.units();
    // A lookup broken by a move would open new units for the N paths, and the count would exceed
    // 300.
    ASSERT_EQ(units.size(), 300u);
    for (std::size_t i : {0u, 1u, 128u, 299u}) {
        EXPECT_EQ(units[i].cabinet_serial, "C" + std::to_string(i % 7));
        EXPECT_EQ(named(units[i], true), std::vector<std::string>{"Y" + std::to_string(i)});
        EXPECT_EQ(named(units[i], false), std::vector<std::string>{"N" + std::to_string(i)});
    }
}

TEST(DiscoverJson, ThousandsOfUnitsAreLaidOutAsOneDump) {
    std::vector<ddl::PathReport> reports;
    // Every path has its own unit serial, so path i is the only owner of unit i and the names can
    // be checked by index.
    for (int i = 0; i < 4100; ++i)
        reports.push_back(claimed("p" + std::to_string(i), "p",
                                  {{"CAB_SERIAL_NO", "C"},
                                   {"LUN_SERIAL_NO", "L" + std::to_string(i)},
                                   {"LUN_OWNER", "Y"}}));
    auto units = ddl::group_units(reports, {});
    ASSERT_EQ(units.size(), 4100u);
    std::string text = ddl::format_json(reports, units, {}, 0);
    auto doc = nlohmann::ordered_json::parse(text);
    EXPECT_EQ(text, doc.dump(2) + "\n");
    ASSERT_EQ(doc["logical_units"].size(), 4100u);
    // Besides the first and the last unit, the two on either side of 4096 are looked at, where a
    // slip between pieces of the output could show.
    for (std::size_t i : {0u, 4095u, 4096u, 4099u})
        EXPECT_EQ(doc["logical_units"][i]["owner_paths"][0], "p" + std::to_string(i));
}

TEST(DiscoverStatus, OneFailureMakesTheScanFail) {
    // ok stays as constructed, which shows that a path nobody claimed is no failure. The last
    // report is claimed but has an error text, and that alone makes the scan fail.
    ddl::PathReport ok, fail, claimed_with_error;
    fail.result = ddl::Result::error;
    claimed_with_error.result = ddl::Result::claimed;
    claimed_with_error.error = "p: claim failed";
    EXPECT_EQ(ddl::scan_status({ok}, {}), 0);
    EXPECT_EQ(ddl::scan_status({ok, fail}, {}), 1);
    EXPECT_EQ(ddl::scan_status({claimed_with_error}, {}), 1);
}

} // namespace

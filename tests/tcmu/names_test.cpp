// Names of the configfs objects a serving process makes, and the clean-up
// that finds a dead process's objects by them, on a tree laid out like
// the target's configfs in a scratch folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "tcmu/configfs.h"
#include "tcmu/serve.h"

namespace fs = std::filesystem;
namespace t = zq::target;

namespace {

// HBA names of other programs: only a whole decimal process id above 0,
// written as this program writes it, makes an HBA ours.
const char *const kOthersHbas[] = {
    "user_",    "user_0",  "user_abc",         "user_12abc", "user_-5", "user_+5",
    "user_007", "user_ 5", "user_99999999999", "fileio_5",   "user5"};

TEST(Names, EachNameTellsItsOwner) {
    for (long pid : {1L, 4242L, 4194304L}) {
        EXPECT_EQ(t::owner_of_wwn(t::target_wwn(pid, 0)), pid);
        EXPECT_EQ(t::owner_of_wwn(t::target_wwn(pid, 15)), pid);
        EXPECT_EQ(t::owner_of_device(t::device_name(pid, 3, 1)), pid);
        EXPECT_EQ(t::owner_of_hba(t::hba_name(pid)), pid);
    }
    EXPECT_NE(t::target_wwn(7, 0), t::target_wwn(7, 1));
    EXPECT_NE(t::device_name(7, 0, 1), t::device_name(7, 1, 0));
    for (const char *other :
         {"naa.5001405abcdef012", "naa.5dd1", "iqn.2003-01.org.x:y", "naa.5dd100000007000"})
        EXPECT_EQ(t::owner_of_wwn(other), -1) << other;
    for (const char *other : {"disk0", "ddl-serve-", "ddl-serve-x-0-0", "ddl-serve-12",
                              "ddl-serve-0-0-0", "ddl-serve--1-0-0", "ddl-serve-07-0-0"})
        EXPECT_EQ(t::owner_of_device(other), -1) << other;
    for (const char *other : kOthersHbas)
        EXPECT_EQ(t::owner_of_hba(other), -1) << other;
}

// A process id that no process has: a child's, after it was reaped.
long dead_pid() {
    pid_t p = fork();
    if (p == 0)
        _exit(0);
    waitpid(p, nullptr, 0);
    return p;
}

void make_serve_objects(const fs::path &target, long pid) {
    fs::path dev = target / "core" / t::hba_name(pid) / t::device_name(pid, 0, 0);
    fs::create_directories(dev);
    fs::path lun = target / "loopback" / t::target_wwn(pid, 0) / "tpgt_1" / "lun" / "lun_0";
    fs::create_directories(lun);
    fs::create_directory_symlink(dev, lun / t::device_name(pid, 0, 0));
}

TEST(Cleanup, RemovesWhatDeadServersLeftAndNothingElse) {
    fs::path root = fs::temp_directory_path() / ("zq-cleanup-" + std::to_string(getpid()));
    fs::remove_all(root);
    fs::path target = root / "target";
    long dead = dead_pid(), alive = 1;
    make_serve_objects(target, dead);
    make_serve_objects(target, alive);
    // Another program's objects.
    fs::create_directories(target / "core" / "user_0" / "disk0");
    fs::create_directories(target / "loopback" / "naa.5001405abcdef012" / "tpgt_1");
    // A dead server's device in another program's HBA keeps that HBA.
    fs::create_directories(target / "core" / "user_0" / t::device_name(dead, 1, 0));

    t::ServeOptions opts;
    opts.configfs = root.string();
    std::vector<std::string> removed;
    std::string err;
    ASSERT_TRUE(t::cleanup(opts, removed, err)) << err;
    EXPECT_FALSE(fs::exists(target / "loopback" / t::target_wwn(dead, 0)));
    EXPECT_FALSE(fs::exists(target / "core" / t::hba_name(dead)));
    EXPECT_FALSE(fs::exists(target / "core" / "user_0" / t::device_name(dead, 1, 0)));
    EXPECT_TRUE(fs::exists(target / "loopback" / t::target_wwn(alive, 0) / "tpgt_1" / "lun" /
                           "lun_0" / t::device_name(alive, 0, 0)));
    EXPECT_TRUE(fs::exists(target / "core" / t::hba_name(alive) / t::device_name(alive, 0, 0)));
    EXPECT_TRUE(fs::exists(target / "core" / "user_0" / "disk0"));
    EXPECT_TRUE(fs::exists(target / "loopback" / "naa.5001405abcdef012" / "tpgt_1"));
    // Every object went, the link first.
    ASSERT_FALSE(removed.empty());
    EXPECT_NE(removed.front().find("lun_0/" + t::device_name(dead, 0, 0)), std::string::npos);

    // Again: nothing left to remove.
    removed.clear();
    ASSERT_TRUE(t::cleanup(opts, removed, err)) << err;
    EXPECT_TRUE(removed.empty());
    fs::remove_all(root);
}

// An empty HBA of another program whose name only looks like ours stays.
TEST(Cleanup, LeavesHbasWhoseNamesOnlyLookLikeOurs) {
    fs::path root = fs::temp_directory_path() / ("zq-cleanup-hba-" + std::to_string(getpid()));
    t::ServeOptions opts;
    opts.configfs = root.string();
    for (const char *other : kOthersHbas) {
        fs::remove_all(root);
        fs::create_directories(root / "target" / "core" / other);
        std::vector<std::string> removed;
        std::string err;
        EXPECT_TRUE(t::cleanup(opts, removed, err)) << err;
        EXPECT_TRUE(fs::exists(root / "target" / "core" / other)) << other;
        EXPECT_TRUE(removed.empty()) << other;
    }
    fs::remove_all(root);
}

// A folder whose read fails part-way: the names before the failure (here
// the first in name order, or none) and EIO, for as many reads as fails
// says (-1: every read).
std::string g_failing;
int g_fails = 0;
std::size_t g_kept = 0;

int failing_list(const std::string &p, std::vector<std::string> &names) {
    int e = t::configfs::list_dir(p, names);
    if (e != 0 || p != g_failing || g_fails == 0)
        return e;
    if (g_fails > 0)
        --g_fails;
    std::sort(names.begin(), names.end());
    names.resize(std::min(names.size(), g_kept));
    return EIO;
}

// Clean-up reads a folder again when its read fails part-way, and when it
// keeps failing says so instead of taking what it saw for the whole: what
// it did not see stays, and so does an HBA it could not read whole.
TEST(Cleanup, AFolderReadOnlyInPartIsReadAgainOrReported) {
    fs::path root = fs::temp_directory_path() / ("zq-cleanup-read-" + std::to_string(getpid()));
    fs::path target = root / "target";
    t::ServeOptions opts;
    opts.configfs = root.string();
    long dead = dead_pid(), alive = 1;
    struct Case {
        const char *what;
        fs::path failing;
        int fails;
        std::size_t kept;
        bool ok;
        fs::path stays; // empty when everything of the dead server goes
    };
    const Case cases[] = {
        {"loopback, once", target / "loopback", 1, 1, true, {}},
        {"loopback, every read", target / "loopback", -1, 1, false,
         target / "loopback" / t::target_wwn(dead, 0)},
        {"the dead server's HBA, every read", target / "core" / t::hba_name(dead), -1, 0, false,
         target / "core" / t::hba_name(dead)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(root);
        make_serve_objects(target, dead);
        make_serve_objects(target, alive);
        g_failing = c.failing.string();
        g_fails = c.fails;
        g_kept = c.kept;
        std::vector<std::string> removed;
        std::string err;
        EXPECT_EQ(t::configfs::remove_owned(opts, -1, removed, err, failing_list), c.ok);
        if (c.ok) {
            EXPECT_EQ(g_fails, 0);
            EXPECT_FALSE(fs::exists(target / "loopback" / t::target_wwn(dead, 0)));
            EXPECT_FALSE(fs::exists(target / "core" / t::hba_name(dead)));
        } else {
            EXPECT_EQ(err, "cannot list " + c.failing.string() + ": Input/output error");
            EXPECT_TRUE(fs::exists(c.stays));
        }
        EXPECT_TRUE(fs::exists(target / "core" / t::hba_name(alive) / t::device_name(alive, 0, 0)));
        EXPECT_TRUE(fs::exists(target / "loopback" / t::target_wwn(alive, 0)));
    }
    fs::remove_all(root);
}

} // namespace

// A folder that cannot be read to its end is an error for that folder,
// never a shorter list that looks whole.  readdir is replaced here by one
// that fails with EIO after a given number of entries.
#include "host/discover.h"
#include "test_util.h"

#include <cerrno>
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

namespace {
int entries_before_failure = -1; // -1: never fail
}

extern "C" dirent *readdir(DIR *d) {
    using readdir_fn = dirent *(*)(DIR *);
    static readdir_fn next = reinterpret_cast<readdir_fn>(dlsym(RTLD_NEXT, "readdir"));
    if (entries_before_failure == 0) {
        errno = EIO;
        return nullptr;
    }
    if (entries_before_failure > 0)
        --entries_before_failure;
    return next(d);
}

TEST(DiscoverOrder, FolderReadErrorIsReportedNotTakenForItsEnd) {
    zqt::TempDir dir;
    for (const char *n : {"sg1", "sg2", "sg3"})
        zqt::write_file(dir.file(n), "x");

    entries_before_failure = 2;
    auto entries = ddl::expand_paths({dir.path()});
    entries_before_failure = -1;

    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].path, dir.path());
    EXPECT_EQ(entries[0].error, "cannot list the directory: Input/output error");

    // Unharmed, the same folder lists whole.
    EXPECT_EQ(ddl::expand_paths({dir.path()}).size(), 3u);
}

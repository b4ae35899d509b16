// The output file's commit as the system calls see it: the data flushed
// before the name changes and the folder after it, a run stopped by a
// signal leaving nothing, hidden files of dead processes removed, the old
// file's owner kept.  open, fsync, linkat and rename are replaced here by
// ones that record the calls and can refuse O_TMPFILE, as a file system
// without it does.
#include "host/forms/outfile.h"
#include "test_util.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {
bool refuse_tmpfile = false;
bool recording = false;
std::vector<std::string> calls;
ino_t folder_ino = 0; // the folder whose fsync is recorded as "fsync folder"

template <typename F> F next_fn(const char *name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

int open_with(int (*next)(const char *, int, ...), const char *path, int flags, va_list ap) {
    mode_t mode = 0;
    if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE)
        mode = static_cast<mode_t>(va_arg(ap, int));
    if (refuse_tmpfile && (flags & O_TMPFILE) == O_TMPFILE) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return next(path, flags, mode);
}
} // namespace

// Declared as open64 where the build asks for large files: one definition
// takes the calls under either name.
extern "C" int open(const char *path, int flags, ...) {
#ifdef __USE_FILE_OFFSET64
    static auto next = next_fn<int (*)(const char *, int, ...)>("open64");
#else
    static auto next = next_fn<int (*)(const char *, int, ...)>("open");
#endif
    va_list ap;
    va_start(ap, flags);
    int fd = open_with(next, path, flags, ap);
    va_end(ap);
    return fd;
}

extern "C" int fsync(int fd) {
    static auto next = next_fn<int (*)(int)>("fsync");
    struct stat st;
    if (recording && fstat(fd, &st) == 0)
        calls.push_back(S_ISDIR(st.st_mode)
                            ? (st.st_ino == folder_ino ? "fsync folder" : "fsync another folder")
                            : "fsync file");
    return next(fd);
}

extern "C" int linkat(int from_dir, const char *from, int to_dir, const char *to, int flags) {
    static auto next = next_fn<int (*)(int, const char *, int, const char *, int)>("linkat");
    if (recording)
        calls.push_back("linkat");
    return next(from_dir, from, to_dir, to, flags);
}

extern "C" int rename(const char *from, const char *to) {
    static auto next = next_fn<int (*)(const char *, const char *)>("rename");
    if (recording)
        calls.push_back("rename");
    return next(from, to);
}

namespace {

struct Mode {
    const char *what;
    bool tmpfile; // the file system makes files with no name
};
const Mode kModes[] = {{"O_TMPFILE", true}, {"named hidden file", false}};

class OutputFile : public ::testing::TestWithParam<Mode> {
  protected:
    void SetUp() override { refuse_tmpfile = !GetParam().tmpfile; }
    void TearDown() override {
        refuse_tmpfile = recording = false;
        calls.clear();
    }
};

TEST_P(OutputFile, CommitFlushesTheDataThenNamesItThenFlushesTheFolder) {
    zqt::TempDir dir;
    std::string path = dir.file("ddl.prom");
    zqt::write_file(path, "old\n");
    struct stat st;
    ASSERT_EQ(stat(dir.path().c_str(), &st), 0);
    folder_ino = st.st_ino;
    ddl::AtomicFile f;
    std::string err;
    ASSERT_TRUE(f.begin(path, err)) << err;
    ASSERT_EQ(write(f.fd(), "new\n", 4), 4);
    // With no name, nothing stands beside the file while it is written.
    EXPECT_EQ(zqt::names_in(dir.path()).size(), GetParam().tmpfile ? 1u : 2u);
    recording = true;
    ASSERT_TRUE(f.commit(err)) << err;
    recording = false;
    std::vector<std::string> want = {"fsync file", "rename", "fsync folder"};
    if (GetParam().tmpfile)
        want.insert(want.begin() + 1, "linkat");
    EXPECT_EQ(calls, want);
    EXPECT_EQ(zqt::read_file(path), "new\n");
    EXPECT_EQ(zqt::names_in(dir.path()), std::vector<std::string>{"ddl.prom"});
}

TEST_P(OutputFile, ARunStoppedBySignalLeavesNothing) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        zqt::TempDir dir;
        std::string path = dir.file("ddl.prom");
        zqt::write_file(path, "old\n");
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ddl::AtomicFile f;
            std::string err;
            if (!f.begin(path, err) || write(f.fd(), "half", 4) != 4)
                _exit(98);
            kill(getpid(), sig);
            _exit(99); // not reached: the signal ends the process
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
        EXPECT_EQ(zqt::names_in(dir.path()), std::vector<std::string>{"ddl.prom"});
        EXPECT_EQ(zqt::read_file(path), "old\n");
    }
}

INSTANTIATE_TEST_SUITE_P(Discover, OutputFile, ::testing::ValuesIn(kModes),
                         [](const auto &info) { return info.param.tmpfile ? "tmpfile" : "named"; });

// A process id that no process has: a child's, once reaped.
pid_t dead_pid() {
    pid_t child = fork();
    if (child == 0)
        _exit(0);
    int status;
    waitpid(child, &status, 0);
    return child;
}

TEST(OutputFileStale, HiddenFilesOfDeadProcessesAreRemovedAtTheNextRun) {
    zqt::TempDir dir;
    std::string dead = std::to_string(dead_pid()), live = std::to_string(getppid());
    std::string me = std::to_string(getpid());
    struct Case {
        std::string name;
        bool kept;
    } cases[] = {
        {".ddl.prom." + dead + ".0", false},
        {".ddl.prom." + dead + ".12", false},
        {".ddl.prom." + live + ".0", true}, // its owner may still commit it
        {".ddl.prom." + me + ".0", true},   // this process's own
        {".ddl.prom." + dead + ".x", true}, // not a name the program gives
        {".ddl.prom.0.0", true},
        {".ddl.prom.-" + dead + ".0", true},
        {".other.prom." + dead + ".0", true}, // another file's
        {"ddl.prom." + dead + ".0", true},
    };
    for (const auto &c : cases)
        zqt::write_file(dir.file(c.name), "x");
    std::vector<std::string> want = {"ddl.prom"};
    for (const auto &c : cases)
        if (c.kept)
            want.push_back(c.name);
    std::sort(want.begin(), want.end());
    std::string err;
    ASSERT_TRUE(ddl::write_atomically(dir.file("ddl.prom"), "new\n", err)) << err;
    EXPECT_EQ(zqt::names_in(dir.path()), want);
}

TEST(OutputFileOwner, OwnerAndGroupKeptWhereAllowed) {
    zqt::TempDir dir;
    std::string path = dir.file("ddl.prom");
    zqt::write_file(path, "old\n");
    chmod(path.c_str(), 0640);
    // Root can give the file any owner; another user keeps its own.
    uid_t uid = geteuid() == 0 ? 1 : geteuid();
    gid_t gid = geteuid() == 0 ? 1 : getegid();
    ASSERT_EQ(chown(path.c_str(), uid, gid), 0);
    std::string err;
    ASSERT_TRUE(ddl::write_atomically(path, "new\n", err)) << err;
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, uid);
    EXPECT_EQ(st.st_gid, gid);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

} // namespace

// The pass-through front: open flags, the choice of back end by what the
// descriptor is, and the profile back end on real files.
#include "fault_alloc.h"
#include "passthrough/uscsi.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Of the two pointers in cmd, uscsi_bufaddr stays good because it points into buf, which moves
// along with it. uscsi_cdb pointed at the argument of send and must not be followed afterwards.
struct Sent {
    int rc;
    int err;
    Bytes buf;
    uscsi_cmd cmd;
};

// Sends one command and keeps the block as the back end left it. The buffer starts as 0xEE, so
// bytes that were not written can be told from zeros in the answer.
Sent send(int fd, Bytes cdb, size_t buf_len = 64) {
    Sent s;
    s.buf.assign(buf_len, 0xEE);
    memset(&s.cmd, 0, sizeof s.cmd);
    s.cmd.uscsi_flags = USCSI_READ;
    s.cmd.uscsi_cdb = reinterpret_cast<char *>(cdb.data());
    s.cmd.uscsi_cdblen = static_cast<unsigned char>(cdb.size());
    s.cmd.uscsi_bufaddr = reinterpret_cast<char *>(s.buf.data());
    s.cmd.uscsi_buflen = s.buf.size();
    errno = 0;
    s.rc = uscsi_ioctl(fd, USCSICMD, &s.cmd);
    // Read straight after the call, before anything else can set errno.
    s.err = errno;
    return s;
}

const Bytes kInquiry36 = {0x12, 0, 0, 0, 36, 0};

TEST(UscsiOpen, MapsTheOriginalFlags) {
    zqt::TempDir dir;
    const std::string f = dir.file("f");
    zqt::write_file(f, "x");
    int fds = zqt::open_fd_count();
    // Both flags give a read-only descriptor that is closed on exec. Only USCSI_O_NDELAY adds
    // O_NONBLOCK.
    for (int flags : {USCSI_O_RDONLY, USCSI_O_NDELAY}) {
        int fd = uscsi_open(f.c_str(), flags);
        ASSERT_GE(fd, 0) << flags;
        int fl = fcntl(fd, F_GETFL);
        EXPECT_EQ(fl & O_ACCMODE, O_RDONLY) << flags;
        EXPECT_EQ((fl & O_NONBLOCK) != 0, flags == USCSI_O_NDELAY) << flags;
        EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << flags;
        EXPECT_EQ(uscsi_close(fd), 0);
    }
    // Any other bit, including the Linux values of other flags.
    for (int flags : {1, 2, 8, 4 | 1, O_RDWR, O_WRONLY, O_NONBLOCK, O_CREAT, -1}) {
        // Even O_NONBLOCK is refused, although USCSI_O_NDELAY turns into it: callers must pass the
        // front's own flags.
        errno = 0;
        EXPECT_EQ(uscsi_open(f.c_str(), flags), -1) << flags;
        EXPECT_EQ(errno, EINVAL) << flags;
    }
    errno = 0;
    EXPECT_EQ(uscsi_open(dir.file("none").c_str(), 0), -1);
    EXPECT_EQ(errno, ENOENT);
    // Neither the refused opens nor the one of a missing file may leave a descriptor behind.
    EXPECT_EQ(zqt::open_fd_count(), fds);
}

// A terminal given as the path must not become the controlling terminal
// of a process that has none (a session leader, as a daemon is).
TEST(UscsiOpen, NeverTakesAControllingTerminal) {
    // O_NOCTTY here keeps the test process itself from taking the terminal.
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0)
        GTEST_SKIP() << "no pseudo-terminals here";
    // The slave side can be opened only after both grantpt and unlockpt.
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    // Copied into a string, since ptsname returns a buffer it may use again.
    std::string slave = ptsname(master);
    // The child can become a session leader because a newly forked process does not lead a process
    // group. It reports by exit code: 1 for a terminal taken, 2 for a failed setsid, 3 for a
    // failed open.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The new session starts without a controlling terminal. In that state, opening a terminal
        // without O_NOCTTY would make it the controlling one.
        if (setsid() < 0)
            _exit(2);
        for (int flags : {USCSI_O_RDONLY, USCSI_O_NDELAY}) {
            int fd = uscsi_open(slave.c_str(), flags);
            if (fd < 0)
                _exit(3);
            // With no controlling terminal /dev/tty cannot be opened.
            int tty = open("/dev/tty", O_RDONLY | O_NOCTTY);
            if (tty >= 0)
                _exit(1);
            uscsi_close(fd);
        }
        // _exit leaves at once, without running the exit handlers inherited from the test program.
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    close(master);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the terminal became the controlling one";
}

TEST(UscsiIoctl, RefusesWhatIsNeitherDeviceNorProfile) {
    zqt::TempDir dir;
    // near differs from a profile by one character: the first line must match as a whole, not just
    // begin alike.
    const std::string plain = dir.file("plain"), empty = dir.file("empty"), near = dir.file("near");
    zqt::write_file(plain, "inquiry 00\n");
    zqt::write_file(empty, "");
    zqt::write_file(near, "scsi-profile 1x\ninquiry 00\n");
    for (const std::string &p : {plain, empty, near, dir.path()}) {
        int fd = uscsi_open(p.c_str(), 0);
        // Opening succeeds for all of these, even the directory. What they are is judged only when
        // a command is sent.
        ASSERT_GE(fd, 0) << p;
        Sent s = send(fd, kInquiry36);
        EXPECT_EQ(s.rc, -1) << p;
        EXPECT_EQ(s.err, ENOTTY) << p;
        EXPECT_EQ(s.buf, Bytes(64, 0xEE)) << p;
        uscsi_close(fd);
    }
    int pipefd[2];
    // A descriptor that uscsi_open did not make is judged by what it is, and a pipe is no device.
    ASSERT_EQ(pipe(pipefd), 0);
    Sent s = send(pipefd[0], kInquiry36);
    EXPECT_EQ(s.rc, -1);
    EXPECT_EQ(s.err, ENOTTY);
    close(pipefd[0]);
    close(pipefd[1]);

    // A bad descriptor keeps its own error and is not reported as an unsuitable kind of file.
    s = send(-1, kInquiry36);
    EXPECT_EQ(s.err, EBADF);
    // Only the user SCSI request is known.
    int fd = uscsi_open(plain.c_str(), 0);
    uscsi_cmd cmd{};
    errno = 0;
    EXPECT_EQ(uscsi_ioctl(fd, USCSICMD + 1, &cmd), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(uscsi_ioctl(fd, USCSICMD, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    uscsi_close(fd);
}

TEST(UscsiIoctl, ProfileAnswersAndFillsStatusAndResidual) {
    zqt::TempDir dir;
    const std::string p = dir.file("unit");
    zqt::write_file(p, "scsi-profile 1\ninquiry 00 00 05 12 01 aa\n");
    int fd = uscsi_open(p.c_str(), USCSI_O_NDELAY);
    ASSERT_GE(fd, 0);
    // The CDB allows 36 bytes, the buffer 10, and the record has 6. So 6 are written, 4 keep their
    // filler, and the residual is 4.
    Sent s = send(fd, kInquiry36, 10);
    EXPECT_EQ(s.rc, 0);
    EXPECT_EQ(s.buf, (Bytes{0, 0, 5, 0x12, 1, 0xaa, 0xEE, 0xEE, 0xEE, 0xEE}));
    EXPECT_EQ(s.cmd.uscsi_status, 0);
    EXPECT_EQ(s.cmd.uscsi_resid, 4u);
    // The profile has no page 0x80, so the answer is a CHECK CONDITION: status 2 in the block and
    // EIO for the caller.
    s = send(fd, Bytes{0x12, 1, 0x80, 0, 36, 0});
    EXPECT_EQ(s.rc, -1);
    EXPECT_EQ(s.err, EIO);
    EXPECT_EQ(s.cmd.uscsi_status, 2);
    uscsi_close(fd);

    // A single digit is not a byte, so the profile does not parse. The error comes from the
    // command and not from the open.
    zqt::write_file(p, "scsi-profile 1\ninquiry 0\n");
    fd = uscsi_open(p.c_str(), 0);
    s = send(fd, kInquiry36);
    EXPECT_EQ(s.rc, -1);
    EXPECT_EQ(s.err, EINVAL);
    uscsi_close(fd);
}

TEST(UscsiIoctl, FirstCommandIsCountedPerOpen) {
    zqt::TempDir dir;
    const std::string p = dir.file("unit");
    zqt::write_file(p, "scsi-profile 1\ninquiry 00\nfail inquiry ENXIO first\n");
    // Both are opened before any command is sent, so a count shared between them would show at the
    // first command on b.
    int a = uscsi_open(p.c_str(), 0);
    int b = uscsi_open(p.c_str(), 0);
    EXPECT_EQ(send(a, kInquiry36).err, ENXIO);
    EXPECT_EQ(send(a, kInquiry36).rc, 0);
    EXPECT_EQ(send(a, kInquiry36).rc, 0);
    // A second open starts again, whatever the first one did.
    EXPECT_EQ(send(b, kInquiry36).err, ENXIO);
    EXPECT_EQ(send(b, kInquiry36).rc, 0);
    // Commands that fail count as well.
    int c = uscsi_open(p.c_str(), 0);
    // A refused command uses up the place of the first one, so the INQUIRY after it succeeds.
    EXPECT_EQ(send(c, Bytes{0x28, 0, 0, 0, 0, 0}).err, EIO);
    EXPECT_EQ(send(c, kInquiry36).rc, 0);
    uscsi_close(a);
    uscsi_close(b);
    uscsi_close(c);
}

// Descriptor numbers are reused quickly across the threads. A count left over from an earlier open
// of the same number would make the first command succeed, or the second one fail.
TEST(UscsiIoctl, OpensInSeveralThreadsCountAlone) {
    zqt::TempDir dir;
    const std::string p = dir.file("unit");
    zqt::write_file(p, "scsi-profile 1\ninquiry 00 00 05 12 00\nfail inquiry ENXIO first\n");
    // The workers only count failures; the one assertion is made after all of them have been
    // joined.
    std::atomic<int> wrong{0};
    auto worker = [&p, &wrong] {
        unsigned char cdb[6] = {0x12, 0, 0, 0, 36, 0};
        unsigned char buf[36];
        uscsi_cmd cmd{};
        cmd.uscsi_flags = USCSI_READ;
        cmd.uscsi_cdb = reinterpret_cast<char *>(cdb);
        cmd.uscsi_cdblen = 6;
        cmd.uscsi_bufaddr = reinterpret_cast<char *>(buf);
        cmd.uscsi_buflen = sizeof buf;
        for (int i = 0; i < 200; ++i) {
            int fd = uscsi_open(p.c_str(), 0);
            // errno is looked at only after a return of -1, and before the next call can change
            // it.
            bool first_fails = uscsi_ioctl(fd, USCSICMD, &cmd) == -1 && errno == ENXIO;
            bool later_works = uscsi_ioctl(fd, USCSICMD, &cmd) == 0;
            uscsi_close(fd);
            if (!first_fails || !later_works)
                ++wrong;
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back(worker);
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(UscsiIoctl, LatencyDelaysEveryCommand) {
    zqt::TempDir dir;
    const std::string p = dir.file("slow");
    zqt::write_file(p, "scsi-profile 1\nlatency 20000\ninquiry 00\n");
    int fd = uscsi_open(p.c_str(), 0);
    // The second command asks for a page the profile lacks, so a command that fails is delayed
    // too.
    for (const Bytes &cdb : {kInquiry36, Bytes{0x12, 1, 0x80, 0, 36, 0}}) {
        auto t0 = std::chrono::steady_clock::now();
        send(fd, cdb);
        auto took = std::chrono::steady_clock::now() - t0;
        // Only the lower limit is checked, as a busy machine may take longer than the 20 ms asked
        // for.
        EXPECT_GE(took, std::chrono::microseconds(20000));
    }
    uscsi_close(fd);
}

TEST(UscsiIoctl, ProfileCommandsUseNoHeapUnlessLarge) {
    zqt::TempDir dir;
    const std::string small = dir.file("small"), large = dir.file("large");
    zqt::write_file(small, "scsi-profile 1\ninquiry 00 01 02\n");
    std::string text = "scsi-profile 1\ninquiry 00 01 02\n";
    // Comment lines bring the file to 20000 bytes or more without changing what the profile
    // answers.
    while (text.size() < 20000)
        text += "# padding padding padding padding padding padding padding padding\n";
    zqt::write_file(large, text);
    int fs = uscsi_open(small.c_str(), 0), fl = uscsi_open(large.c_str(), 0);
    ASSERT_GE(fs, 0);
    ASSERT_GE(fl, 0);

    // The block and its buffers are made before counting starts, so only the command's own
    // allocations are seen.
    Bytes cdb = kInquiry36;
    unsigned char buf[36];
    uscsi_cmd cmd{};
    cmd.uscsi_flags = USCSI_READ;
    cmd.uscsi_cdb = reinterpret_cast<char *>(cdb.data());
    cmd.uscsi_cdblen = 6;
    cmd.uscsi_bufaddr = reinterpret_cast<char *>(buf);
    cmd.uscsi_buflen = sizeof buf;

    zqt::fail_alloc_at(0);
    int rc = uscsi_ioctl(fs, USCSICMD, &cmd);
    // Read before the checks, which may allocate memory themselves.
    long allocs = zqt::allocs_seen();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(allocs, 0);

    struct Case {
        long fail_at;
        int rc;
        int err;
    };
    // With 0 no allocation fails and the large profile is answered. With 1 the first one fails,
    // and the command must end with ENOMEM.
    for (Case c : {Case{0, 0, 0}, Case{1, -1, ENOMEM}}) {
        int err;
        long leaked;
        {
            // The probe lives only in this inner block, so it is gone before the checks run. The
            // leak count is taken while it is still there.
            zqt::HeapProbe probe(c.fail_at);
            errno = 0;
            rc = uscsi_ioctl(fl, USCSICMD, &cmd);
            err = errno;
            leaked = probe.leaked();
        }
        EXPECT_EQ(rc, c.rc) << c.fail_at;
        if (c.rc) {
            EXPECT_EQ(err, c.err) << c.fail_at;
        }
        EXPECT_EQ(leaked, 0) << c.fail_at;
    }
    // 36 bytes of buffer less the 3 bytes of the inquiry record.
    EXPECT_EQ(cmd.uscsi_resid, 33u);
    uscsi_close(fs);
    uscsi_close(fl);
}

} // namespace

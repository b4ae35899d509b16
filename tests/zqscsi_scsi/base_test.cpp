// The base layer's helpers: whole reads and writes through short
// transfers and interruptions, and the errno-name table both ways.
#include "base/errno_names.h"
#include "base/io.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "test_util.h"

namespace {

void on_alarm(int) {}

// An interval timer whose signal interrupts slow calls (no SA_RESTART)
// while it lives.
struct Interrupter {
    struct sigaction old_action {};
    Interrupter() {
        struct sigaction sa {};
        sa.sa_handler = on_alarm;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGALRM, &sa, &old_action);
        struct itimerval t {};
        t.it_interval.tv_usec = 1000;
        t.it_value.tv_usec = 1000;
        setitimer(ITIMER_REAL, &t, nullptr);
    }
    ~Interrupter() {
        struct itimerval t {};
        setitimer(ITIMER_REAL, &t, nullptr);
        sigaction(SIGALRM, &old_action, nullptr);
    }
};

// A pipe's far end fed or drained by a thread in small steps, so that
// each call on the near end sees short transfers.
TEST(BaseIo, WholeReadAndWriteThroughAPipe) {
    Interrupter interrupt;
    std::string text(300000, '\0');
    for (size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<char>('a' + i % 26);

    int p[2];
    ASSERT_EQ(pipe(p), 0);
    std::thread writer([&] {
        for (size_t at = 0; at < text.size(); at += 4096) {
            size_t n = std::min<size_t>(4096, text.size() - at);
            ASSERT_EQ(zq::write_full(p[1], text.data() + at, n), 0);
            std::this_thread::yield();
        }
        close(p[1]);
    });
    std::string got(text.size() + 10, '\0');
    ssize_t n = zq::read_full(p[0], got.data(), got.size());
    writer.join();
    close(p[0]);
    ASSERT_EQ(n, static_cast<ssize_t>(text.size())); // stops at the end of the file
    got.resize(static_cast<size_t>(n));
    EXPECT_EQ(got, text);

    // write_full of more than the pipe holds, drained in small reads.
    ASSERT_EQ(pipe(p), 0);
    std::string drained;
    std::thread reader([&] {
        char buf[1000];
        ssize_t k;
        while ((k = read(p[0], buf, sizeof buf)) != 0) {
            if (k < 0 && errno == EINTR)
                continue;
            ASSERT_GT(k, 0);
            drained.append(buf, static_cast<size_t>(k));
        }
    });
    EXPECT_EQ(zq::write_full(p[1], text.data(), text.size()), 0);
    close(p[1]);
    reader.join();
    close(p[0]);
    EXPECT_EQ(drained, text);
}

TEST(BaseIo, ReadFromAnOffsetLeavesTheFileOffset) {
    zqt::TempDir dir;
    zqt::write_file(dir.file("f"), "0123456789");
    int fd = open(dir.file("f").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(lseek(fd, 2, SEEK_SET), 2);
    char buf[16] = {};
    EXPECT_EQ(zq::read_full(fd, buf, sizeof buf, 5), 5);
    EXPECT_STREQ(buf, "56789");
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 2);
    EXPECT_EQ(zq::read_full(fd, buf, 3), 3);
    EXPECT_EQ(std::string(buf, 3), "234");
    close(fd);

    errno = 0;
    EXPECT_EQ(zq::read_full(-1, buf, 1), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(zq::write_full(-1, buf, 1), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST(BaseErrnoNames, EveryNameReadsBackAsItsNumber) {
    for (const zq::ErrnoName &e : zq::kErrnoNames) {
        EXPECT_EQ(zq::errno_value(e.name, strlen(e.name)), e.value) << e.name;
        // A number is written as the first name it has.
        const char *written = zq::errno_name(e.value);
        ASSERT_NE(written, nullptr) << e.name;
        EXPECT_EQ(zq::errno_value(written, strlen(written)), e.value) << e.name;
    }
    struct Case {
        std::string name;
        int value;
    } cases[] = {
        {"EIO", EIO}, {"EIOX", 0}, {"EI", 0}, {"eio", 0}, {"", 0}, {"ETIMEDOUT", ETIMEDOUT},
    };
    for (const Case &c : cases)
        EXPECT_EQ(zq::errno_value(c.name.data(), c.name.size()), c.value) << c.name;
    EXPECT_STREQ(zq::errno_name(EIO), "EIO");
    EXPECT_EQ(zq::errno_name(0), nullptr);
    EXPECT_EQ(zq::errno_name(4000), nullptr);
}

} // namespace

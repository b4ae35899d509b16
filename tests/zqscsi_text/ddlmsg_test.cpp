// The message routine, ddlmsg.
#include "fault_alloc.h"
#include "pipe_watch.h"
#include "test_util.h"
#include "zqscsi/zqscsi.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

TEST(Ddlmsg, WritesTheFormattedTextAsIs) {
    zqt::ScopedEnv env(ZQ_DEBUG_FILE_ENV, nullptr);
    zqt::CaptureFd err(2);
    ddlmsg(DDL_MSG_CLASS, 4418, "%s: %d %x|", "dev", 42, 255);
    ddlmsg(DDL_MSG_CLASS, 0, "no line end");
    EXPECT_EQ(err.text(), "dev: 42 ff|no line end");
}

TEST(Ddlmsg, StandardErrorWhenNoUsableFile) {
    zqt::TempDir dir;
    const std::string missing = dir.file("no/such/dir/msgs");
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string to_fifo = dir.file("to-fifo");
    ASSERT_EQ(symlink(fifo.c_str(), to_fifo.c_str()), 0);
    enum Pipe { kNoPipe, kPipe, kPipeWithReader };
    struct Case {
        const char *what;
        const char *value;
        Pipe pipe;
    } cases[] = {
        {"unset", nullptr, kNoPipe},
        {"empty", "", kNoPipe},
        {"directory that does not exist", missing.c_str(), kNoPipe},
        {"a directory", dir.path().c_str(), kNoPipe},
        {"a device", "/dev/null", kNoPipe},
        {"a named pipe without a reader", fifo.c_str(), kPipe},
        {"a named pipe with a reader", fifo.c_str(), kPipeWithReader},
        {"a link to a named pipe", to_fifo.c_str(), kPipe},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        zqt::ScopedEnv env(ZQ_DEBUG_FILE_ENV, c.value);
        std::optional<zqt::PipeWatch> watch;
        if (c.pipe != kNoPipe)
            watch.emplace(fifo, c.pipe == kPipeWithReader);
        int fds = zqt::open_fd_count();
        std::string text;
        {
            zqt::CaptureFd err(2);
            ddlmsg(DDL_MSG_CLASS, 1, "message %d\n", 7);
            text = err.text();
        }
        EXPECT_EQ(text, "message 7\n");
        EXPECT_EQ(zqt::open_fd_count(), fds);
        if (watch) {
            EXPECT_FALSE(watch->writer_came()) << "the pipe was opened";
        }
    }
    EXPECT_FALSE(zqt::file_exists(dir.file("no")));
}

// The variable may name the file through a symbolic link: the user chose
// that name, so the link is followed to the regular file.
TEST(Ddlmsg, AppendsToTheDebugFile) {
    zqt::TempDir dir;
    const std::string path = dir.file("msgs");
    const std::string link = dir.file("msgs-link");
    ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
    for (const std::string &named : {path, link}) {
        SCOPED_TRACE(named);
        zqt::write_file(path, "earlier\n");
        zqt::ScopedEnv env(ZQ_DEBUG_FILE_ENV, named.c_str());
        int fds = zqt::open_fd_count();
        std::string err_text;
        {
            zqt::CaptureFd err(2);
            ddlmsg(DDL_MSG_CLASS, 4419, "first %s", "one");
            ddlmsg(DDL_MSG_CLASS, 4420, "|second %d\n", 2);
            err_text = err.text();
        }
        EXPECT_EQ(err_text, "");
        EXPECT_EQ(zqt::read_file(path), "earlier\nfirst one|second 2\n");
        EXPECT_EQ(zqt::open_fd_count(), fds); // nothing stays open between messages
    }
}

TEST(Ddlmsg, CreatesAMissingFileAndReadsTheVariableEachTime) {
    zqt::TempDir dir;
    const std::string a = dir.file("a"), b = dir.file("b");
    {
        zqt::ScopedEnv env(ZQ_DEBUG_FILE_ENV, a.c_str());
        ddlmsg(DDL_MSG_CLASS, 0, "to a");
    }
    {
        zqt::ScopedEnv env(ZQ_DEBUG_FILE_ENV, b.c_str());
        ddlmsg(DDL_MSG_CLASS, 0, "to b");
    }
    EXPECT_EQ(zqt::read_file(a), "to a");
    EXPECT_EQ(zqt::read_file(b), "to b");
    struct stat st;
    ASSERT_EQ(stat(a.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST(Ddlmsg, LongMessageArrivesWhole) {
    zqt::TempDir dir;
    const std::string path = dir.file("msgs");
    zqt::ScopedEnv env(ZQ_DEBUG_FILE_ENV, path.c_str());
    const std::string body(20000, 'm');
    {
        zqt::HeapProbe probe;
        ddlmsg(DDL_MSG_CLASS, 0, "<%s>", body.c_str());
        EXPECT_EQ(probe.leaked(), 0);
    }
    // Without memory for it, the message still goes out whole.
    {
        zqt::HeapProbe probe(1);
        ddlmsg(DDL_MSG_CLASS, 0, "[%s]", body.c_str());
        EXPECT_EQ(probe.leaked(), 0);
        EXPECT_TRUE(probe.failure_met());
    }
    EXPECT_EQ(zqt::read_file(path), "<" + body + ">[" + body + "]");
}

TEST(Ddlmsg, ShortMessageNeedsNoHeap) {
    zqt::TempDir dir;
    const std::string path = dir.file("msgs");
    zqt::ScopedEnv env(ZQ_DEBUG_FILE_ENV, path.c_str());
    zqt::HeapProbe probe;
    ddlmsg(DDL_MSG_CLASS, 0, "%s %d\n", "short", 1);
    long seen = zqt::allocs_seen();
    EXPECT_EQ(probe.leaked(), 0);
    EXPECT_EQ(seen, 0);
}

TEST(Ddlmsg, MessagesFromSeveralThreadsDoNotInterleave) {
    zqt::TempDir dir;
    const std::string path = dir.file("msgs");
    zqt::ScopedEnv env(ZQ_DEBUG_FILE_ENV, path.c_str());
    constexpr int kThreads = 8, kEach = 200;
    // Longer than the stack buffer for some messages, so both paths run.
    const std::string pad(1500, 'p');
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t, &pad] {
            for (int k = 0; k < kEach; ++k)
                ddlmsg(DDL_MSG_CLASS, 0, "t%d-%d:%.*s:end\n", t, k, (k % 2) ? 1500 : 40,
                       pad.c_str());
        });
    for (auto &th : threads)
        th.join();

    std::string all = zqt::read_file(path);
    std::set<std::string> seen;
    size_t lines = 0;
    for (size_t at = 0; at < all.size();) {
        size_t nl = all.find('\n', at);
        ASSERT_NE(nl, std::string::npos);
        std::string line = all.substr(at, nl - at);
        at = nl + 1;
        ++lines;
        size_t colon = line.find(':');
        ASSERT_NE(colon, std::string::npos) << line.substr(0, 80);
        std::string tag = line.substr(0, colon);
        int k = std::stoi(tag.substr(tag.find('-') + 1));
        EXPECT_EQ(line, tag + ":" + pad.substr(0, (k % 2) ? 1500 : 40) + ":end");
        seen.insert(tag);
    }
    EXPECT_EQ(lines, size_t{kThreads * kEach});
    EXPECT_EQ(seen.size(), size_t{kThreads * kEach});
}

} // namespace

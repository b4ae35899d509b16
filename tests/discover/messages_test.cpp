// Plug-in messages as the host takes them: each tied to the path whose
// claim sent it, kept exactly as formatted, shown on standard error on a
// line of its own, and still appended to ZQ_DEBUG_FILE's file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "discover_test_util.h"
#include "host/discover.h"
#include "test_util.h"
#include "zqscsi/zqscsi.h"

namespace {

using ddlt::example;
using Texts = std::vector<std::string>;

// Loaded on the first call and kept for the rest of the process, so the returned reference stays
// valid.
const std::vector<ddl::Plugin> &plugins() {
    static const std::vector<ddl::Plugin> p = ddl::load_plugins({DDL_ORTOLAN, DDL_WIGEON});
    return p;
}

TEST(DiscoverMessages, EachGoesToItsPathTheFileOrStandardError) {
    // Comes before the first ddlmsg in each test here. The tests can share one process, so calling
    // it again must do no harm.
    ddl::take_plugin_messages();
    // kept holds the bytes as sent, while standard error shows control bytes as escapes: the byte
    // 0x1b becomes the four characters \x1b. A line end the message brings itself is not doubled.
    // Outside a claim the text goes out bare, with no path and no line end added. With a debug
    // file standard error stays empty, but a claim still keeps its message.
    struct Case {
        const char *name;
        bool in_claim, debug_file;
        std::string sent, on_stderr, in_file;
        Texts kept;
    } cases[] = {
        {"in a claim",
         true,
         false,
         "inquiry failed - x",
         "ddl-discover: p\\x1b: inquiry failed - x\n",
         "",
         {"inquiry failed - x"}},
        {"own line end and control bytes",
         true,
         false,
         "a\x1b[2J\tb\n",
         "ddl-discover: p\\x1b: a\\x1b[2J\\tb\n",
         "",
         {"a\x1b[2J\tb\n"}},
        {"in a claim, debug file", true, true, "m", "", "m", {"m"}},
        {"outside a claim", false, false, "m", "m", "", {}},
        {"outside a claim, debug file", false, true, "m", "", "m", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case, so the file can hold only this case's message.
        zqt::TempDir dir;
        zqt::ScopedEnv env(ZQ_DEBUG_FILE_ENV, c.debug_file ? dir.file("msgs").c_str() : nullptr);
        std::string path = "p\x1b";
        Texts kept;
        zqt::CaptureFd err(2);
        if (c.in_claim) {
            ddl::MessageScope scope(path, kept);
            ddlmsg(DDL_MSG_CLASS, 0, "%s", c.sent.c_str());
        } else {
            ddlmsg(DDL_MSG_CLASS, 0, "%s", c.sent.c_str());
        }
        EXPECT_EQ(err.text(), c.on_stderr);
        // A file that was never made reads as empty here.
        EXPECT_EQ(zqt::file_exists(dir.file("msgs")) ? zqt::read_file(dir.file("msgs")) : "",
                  c.in_file);
        EXPECT_EQ(kept, c.kept);
    }
}

TEST(DiscoverMessages, ProgressLineIsClearedBeforeAMessage) {
    ddl::take_plugin_messages();
    std::string path = "p";
    Texts kept;
    zqt::CaptureFd err(2);
    // The progress line has no line end, so a message has to return to its start and erase it (\r
    // and \033[K) before printing. The second clear_progress() finds nothing shown and writes
    // nothing.
    ddl::show_progress(1, 3);
    {
        ddl::MessageScope scope(path, kept);
        ddlmsg(DDL_MSG_CLASS, 0, "m");
    }
    ddl::show_progress(2, 3);
    ddl::clear_progress();
    ddl::clear_progress(); // once only
    EXPECT_EQ(err.text(), "\rddl-discover: 1 of 3 paths examined\r\033[K"
                          "ddl-discover: p: m\n"
                          "\rddl-discover: 2 of 3 paths examined\r\033[K");
}

TEST(DiscoverMessages, ParallelClaimsKeepTheirOwnMessages) {
    ddl::take_plugin_messages();
    ddlt::TraceLock lock;
    // Paths whose claim sends a message among paths whose claim does not,
    // examined by more workers than there are paths of one kind in a row.
    std::vector<ddl::PathEntry> entries;
    // Every third path, beginning with the first, is the failing one: 8 of the 24.
    for (int i = 0; i < 24; ++i)
        entries.push_back({example(i % 3 == 0 ? "lsi-vpd-fails" : "lsi-lun0-path1"), {}});
    zqt::CaptureFd err(2);
    std::vector<ddl::PathReport> reports = ddl::scan(entries, plugins(), 8);
    std::string shown = err.text();
    ASSERT_EQ(reports.size(), entries.size());
    std::size_t lines = 0;
    for (const auto &r : reports) {
        SCOPED_TRACE(r.path());
        if (r.path() == example("lsi-vpd-fails")) {
            // Exactly one message for each failing path: one that strayed from another worker's
            // claim would show as an extra entry here or as a non-empty list below.
            EXPECT_EQ(r.messages,
                      Texts{"LSIINF claim_device: inquiry failed - Input/output error"});
            ++lines;
        } else {
            EXPECT_EQ(r.messages, Texts{});
        }
    }
    // The failing paths are all the same profile, so their lines are alike and the order in which
    // the workers finish does not matter. Comparing the whole text still catches a line that is
    // lost, doubled or broken up by another.
    std::string line = "ddl-discover: " + example("lsi-vpd-fails") +
                       ": LSIINF claim_device: inquiry failed - Input/output error\n";
    std::string all;
    for (std::size_t i = 0; i < lines; ++i)
        all += line;
    EXPECT_EQ(shown, all);
}

} // namespace

// The built program's command line used against it: paths that are not
// what they should be, folders with nothing in them, numbers that are
// almost numbers.  Each is refused with words that say what is wrong, and
// nothing waits on a named pipe.
#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "discover_test_util.h"
#include "pipe_watch.h"
#include "test_util.h"

namespace {

const std::string kHost = DDL_DISCOVER;
const std::string kExamples = DDL_EXAMPLES_DIR;

enum Stream { kErr, kOut };

struct Case {
    std::vector<std::string> args;
    int status;
    Stream where;
    std::string text; // a part of that stream
};

TEST(HostileCommandLine, RefusedWithWhatIsWrong) {
    ddlt::TraceLock lock;
    zqt::TempDir dir;
    const std::string fifo = dir.file("fifo"), loop = dir.file("loop"), empty = dir.file("empty");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(symlink("loop", loop.c_str()), 0);
    ASSERT_EQ(mkdir(empty.c_str(), 0755), 0);
    const std::string pipe_dev = fifo + ": is a named pipe, not a device\n";
    const std::string looped = "Too many levels of symbolic links";
    const Case cases[] = {
        // Neither a device nor a file: refused by every subcommand, at once.
        {{"mode-sense", "--page", "0x26", fifo}, 1, kErr, "ddl-discover: " + pipe_dev},
        {{"mode-sense", "--dbd", "--page", "0x3f", fifo}, 1, kErr, "ddl-discover: " + pipe_dev},
        {{"inquiry", fifo}, 1, kErr, "ddl-discover: " + pipe_dev},
        {{"inquiry", "--vpd", "0x80", fifo}, 1, kErr, "ddl-discover: " + pipe_dev},
        {{"capture", fifo}, 1, kErr, "ddl-discover: " + pipe_dev},
        {{fifo}, 1, kOut, "error: is a named pipe, not a device\n"},
        {{"--json", dir.path()}, 1, kOut, "\"error\": \"is a named pipe, not a device\""},
        {{"check", fifo}, 1, kOut, fifo + ": is a named pipe, not a device profile\n"},
        {{"--plugin", fifo, "--list-plugins"}, 1, kOut, "error: is a named pipe, not a plug-in"},
        {{"--plugin", "/dev/null", "--list-plugins"},
         1,
         kOut,
         "is a character device, not a plug-in"},
        // A symlink loop: the system's own reason.
        {{"inquiry", loop}, 1, kErr, "ddl-discover: " + loop + ": " + looped + "\n"},
        {{"mode-sense", "--page", "1", loop}, 1, kErr, looped},
        {{"capture", loop}, 1, kErr, looped},
        {{loop}, 1, kOut, "error: " + looped + "\n"},
        {{"check", loop}, 1, kOut, loop + ": cannot read: " + looped + "\n"},
        {{"--plugin", loop, "--list-plugins"}, 1, kOut, looped},
        // Nothing to do is not success; a path where none belongs is a
        // usage error.
        {{"check", empty},
         1,
         kErr,
         "ddl-discover: nothing to check: the folders given hold no files\n"},
        {{"check", empty, empty}, 1, kErr, "nothing to check"},
        {{empty}, 1, kErr, "ddl-discover: nothing to examine: the folders given hold no files\n"},
        {{"--json", empty}, 1, kErr, "nothing to examine"},
        {{"--list-plugins", "/nonexistent"},
         2,
         kErr,
         "--list-plugins scans nothing: no PATH with it"},
        {{"--list-plugins", "--json", empty}, 2, kErr, "--list-plugins"},
        // Numbers: decimal where decimal is documented, the whole word.
        {{"-j", " 4", kExamples},
         2,
         kErr,
         "ddl-discover: -j: ' 4' is not a number from 1 to 1024\n"},
        {{"-j", "+4", kExamples}, 2, kErr, "-j: '+4' is not"},
        {{"-j", "0x10", kExamples}, 2, kErr, "-j: '0x10' is not"},
        {{"--jobs", "4 ", kExamples}, 2, kErr, "--jobs: '4 ' is not a number from 1 to 1024"},
        {{"--jobs=1e3", kExamples}, 2, kErr, "--jobs: '1e3' is not"},
        {{"inquiry", "--vpd", "+0x80", fifo},
         2,
         kErr,
         "--vpd: '+0x80' is not a page from 0x00 to 0xff"},
        {{"mode-sense", "--page", "0x26 ", fifo},
         2,
         kErr,
         "--page: '0x26 ' is not a page from 0x00 to 0x3f"},
        {{"-j"}, 2, kErr, "ddl-discover: -j needs a value\n"},
        {{"--json=yes", kExamples}, 2, kErr, "ddl-discover: --json takes no value\n"},
        {{"--bogus", kExamples}, 2, kErr, "ddl-discover: unknown option '--bogus'\n"},
    };
    for (const auto &c : cases) {
        std::string shown;
        for (const auto &a : c.args)
            shown += " '" + a + "'";
        SCOPED_TRACE(shown);
        std::vector<std::string> argv = c.args;
        argv.insert(argv.begin(), kHost);
        zqt::PipeReadWatch watch(fifo);
        ddlt::RunResult r = ddlt::run(argv);
        EXPECT_FALSE(watch.reader_came()) << "the program waited on the named pipe";
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        const std::string &stream = c.where == kErr ? r.err : r.out;
        EXPECT_NE(stream.find(c.text), std::string::npos) << "out: " << r.out << "err: " << r.err;
        if (c.status == 2) {
            // With --json the usage error is a document too.
            bool json = std::find(c.args.begin(), c.args.end(), "--json") != c.args.end();
            if (json) {
                EXPECT_NE(r.out.find("\"error_code\": \"usage\""), std::string::npos) << r.out;
            } else {
                EXPECT_TRUE(r.out.empty()) << r.out;
            }
            std::string sub = c.args[0][0] == '-' ? "" : c.args[0] + " ";
            EXPECT_NE(r.err.find("Try 'ddl-discover " + sub + "--help'."), std::string::npos);
        }
    }
}

// The INQUIRY columns of the table: '-' says INQUIRY could not be read, ""
// that the device answered with the field blank.
TEST(HostileCommandLine, BlankInquiryFieldsAreNotUnreadOnes) {
    ddlt::TraceLock lock;
    zqt::TempDir dir;
    struct Case {
        const char *name, *inquiry;
        std::vector<std::string> shown; // VENDOR, PRODUCT, REV
    } cases[] = {
        {"a-blank-rev",
         "00 00 05 12 2b 00 00 02 \"ACME    \" \"DISK            \" \"    \"",
         {"ACME", "DISK", "\"\""}},
        {"b-all-blank",
         "00 00 05 12 2b 00 00 02 \"        \" \"                \" 00 00 00 00",
         {"\"\"", "\"\"", "\"\""}},
        {"c-short", "00 00 05 12 03 00 00 02", {"\"\"", "\"\"", "\"\""}},
        {"d-no-inquiry", nullptr, {"-", "-", "-"}},
        {"e-full",
         "00 00 05 12 2b 00 00 02 \"ACME    \" \"DISK            \" \"0001\"",
         {"ACME", "DISK", "0001"}},
    };
    for (const auto &c : cases)
        zqt::write_file(dir.file(c.name),
                        c.inquiry ? std::string("scsi-profile 1\ninquiry ") + c.inquiry + "\n"
                                  : "scsi-profile 1\nfail inquiry EIO\n");
    ddlt::RunResult r = ddlt::run({kHost, "-j", "1", dir.path()});
    for (const auto &c : cases) {
        std::size_t at = r.out.find("  " + dir.file(c.name) + " ");
        ASSERT_NE(at, std::string::npos) << c.name << "\n" << r.out;
        std::istringstream row(r.out.substr(at, r.out.find('\n', at) - at));
        std::vector<std::string> words;
        for (std::string w; row >> w && words.size() < 4;)
            words.push_back(w);
        // The path, then the INQUIRY columns: HCTL, SG and DEVICE are
        // left out, none of the profiles has them.
        words.erase(words.begin());
        EXPECT_EQ(words, c.shown) << c.name << "\n" << r.out;
    }
}

std::string stdout_on_terminal(std::vector<std::string> args, int &status) {
    args.insert(args.begin(), kHost);
    return ddlt::run_on_terminal(args, 1, status);
}

// A device whose answers would drive a terminal: an OSC title sequence,
// BEL, a C1 CSI byte in the vendor field, a terminal reset in the serial
// number page, a clear-screen in a mode page.
const char kRudeProfile[] = "scsi-profile 1\n"
                            "inquiry 00 00 05 12 2b 00 00 02 1b 5d 30 3b 58 07 9b 41\n"
                            "        \"PRODUCT         \" \"0001\"\n"
                            "vpd 0x80 00 80 00 04 1b 63 07 41\n"
                            "mode 0x26 26 06 1b 5b 32 4a 07 00\n";

TEST(HostileCommandLine, DeviceBytesNeverDriveTheTerminal) {
    zqt::TempDir dir;
    const std::string rude = dir.file("rude");
    zqt::write_file(rude, kRudeProfile);
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> on_terminal; // parts of what the terminal shows
        bool raw_when_piped;                  // the printers write the bytes themselves
    } cases[] = {
        {{"inquiry", rude}, {"Byte  8 : 0x1b\t.\r\n", "Byte 14 : 0x9b\t.\r\n", ".]0;X..A"}, true},
        {{"inquiry", "--vpd", "0x80", rude},
         {"Byte  4 : 0x1b\t.\r\n", "Byte  6 : 0x7\t.\r\n"},
         true},
        {{"mode-sense", "--page", "0x26", rude}, {"Byte #14 : 0x1b\r\n"}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        int status = -1;
        std::string seen = stdout_on_terminal(c.args, status);
        for (char ch : seen) {
            auto u = static_cast<unsigned char>(ch);
            EXPECT_TRUE(ch == '\n' || ch == '\r' || ch == '\t' || (u >= 0x20 && u < 0x7f))
                << "byte " << int(u) << " reached the terminal";
        }
        for (const auto &part : c.on_terminal)
            EXPECT_NE(seen.find(part), std::string::npos) << part << "\n" << seen;

        // Piped, the same run keeps the device's bytes as they are.
        std::vector<std::string> argv = c.args;
        argv.insert(argv.begin(), kHost);
        ddlt::RunResult piped = ddlt::run(argv);
        EXPECT_EQ(piped.status, status);
        if (c.raw_when_piped) {
            EXPECT_NE(piped.out.find("\x1b"), std::string::npos);
            EXPECT_NE(piped.out.find('\a'), std::string::npos);
        }
    }
    int status = -1;
    std::string seen = stdout_on_terminal({"inquiry", rude}, status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(seen.find("Vendor Identification : .]0;X..A\r\n"), std::string::npos) << seen;
}

// serve as a user other than root says so before it tries anything (a
// modprobe, configfs).  Run as it is when the tests are not root, else as
// nobody through setpriv.
TEST(HostileCommandLine, ServeSaysItNeedsRootFirst) {
    std::vector<std::string> as_user;
    if (geteuid() == 0)
        as_user = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    if (!as_user.empty() && access(as_user[0].c_str(), X_OK) != 0)
        GTEST_SKIP() << "root, and no setpriv to run as another user";
    for (std::vector<std::string> args :
         {std::vector<std::string>{"serve", kExamples + "/dgc-lun0-spa"},
          std::vector<std::string>{"serve", "--cleanup"}}) {
        std::vector<std::string> argv = as_user;
        argv.push_back(kHost);
        argv.insert(argv.end(), args.begin(), args.end());
        ddlt::RunResult r = ddlt::run(argv, "/");
        SCOPED_TRACE(args.back());
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("ddl-discover: serve needs root"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("modprobe"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("configfs:"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

} // namespace

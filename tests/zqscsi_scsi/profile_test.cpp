// Device profiles: the parser (every record kind and every error) and the
// device model that answers commands from a parsed profile in memory.
#include "fault_alloc.h"
#include "passthrough/scsi_profile.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

std::string profile(const std::string &body) {
    return "scsi-profile 1\n" + body;
}

// Returns the parser's message, or "ok" when it accepts the text. The buffer starts full of 0x7f,
// so "ok" also proves that success stores an empty string: a buffer left as it was would come back
// as "ok with message".
std::string check(const std::string &text, size_t size = 256) {
    std::string msg(size, '\x7f');
    int rc = scsi_profile_check_buffer("dev.prof", text.data(), text.size(), msg.data(), size);
    if (rc == 0)
        return msg.c_str()[0] == '\0' ? "ok" : "ok with message";
    return msg.c_str();
}

// ---- parsing --------------------------------------------------------------

TEST(ProfileParse, AcceptsEveryRecordKind) {
    // The bodies touch the edges of the grammar: hexadecimal digits in either case, an empty
    // string that adds no bytes, a page written with one digit, an error number instead of a name,
    // and the largest count and latency allowed. A record goes on over lines that begin with white
    // space, even when its first line holds only its name.
    const char *bodies[] = {
        "",
        "inquiry 00 00 05 12 1f 00 00 00 \"DGC     \"\n",
        "inquiry 00 0A Ff \"\" \"a b#c\"   # comment after a string with a hash\n",
        "vpd 0x80 00 80 00 04 \"ABCD\"\nvpd 0x83 00 83 00 00\nvpd 0xff 00\n",
        "mode 0x26 26 0a 00 00 00 00 00 12 5c 00 00 00\nmode 0x3e 3e 00\nmode 0x0 00 00\n",
        "fail inquiry EIO\nfail vpd 0xd0 ENXIO first\nfail mode 0x2b EACCES later\n"
        "fail mode 0x3f 5\nfail vpd 0x00 ETIMEDOUT\n",
        "short inquiry 0\nshort vpd 0x83 10\nshort mode 0x3f 4294967295\n",
        "latency 0\n",
        "latency 1500\n",
        "latency 60000000\n",
        "# only comments\n\n   \n\t# indented comment\n",
        "inquiry 00 00\n  01 02 # continued\n\n# comment between\n\t\"xyz\"\nvpd 0x80\n 00 80 00 "
        "00\n",
        "fail\n  vpd 0x80\n  EIO\n  first\n",
        "inquiry 00\r\n",
    };
    for (const char *b : bodies)
        EXPECT_EQ(check(profile(b)), "ok") << b;
    // The magic line alone, without its newline.
    EXPECT_EQ(check("scsi-profile 1"), "ok");
}

// A text to parse and the complete message expected, with file name and line number.
struct ErrorCase {
    std::string text;
    const char *msg;
};

TEST(ProfileParse, ReportsTheFirstErrorWithItsLine) {
    const ErrorCase cases[] = {
        {"", "dev.prof:1: first line is not \"scsi-profile 1\""},
        {"scsi-profile 2\n", "dev.prof:1: first line is not \"scsi-profile 1\""},
        {"scsi-profile 1 \n", "dev.prof:1: first line is not \"scsi-profile 1\""},
        {"# scsi-profile 1\n", "dev.prof:1: first line is not \"scsi-profile 1\""},
        {profile("bogus 00\n"), "dev.prof:2: unknown record \"bogus\""},
        {profile("  inquiry 00\n"), "dev.prof:2: continued line with no record above"},
        {profile("\"inquiry\" 00\n"),
         "dev.prof:2: a record must begin with its name, not a string"},
        {profile("inquiry\n"), "dev.prof:2: no bytes given"},
        {profile("inquiry \"\"\n"), "dev.prof:2: no bytes given"},
        {profile("inquiry 00 0\n"), "dev.prof:2: bad byte \"0\" (expected two hexadecimal digits)"},
        {profile("inquiry 00\n  123\n"),
         "dev.prof:3: bad byte \"123\" (expected two hexadecimal digits)"},
        {profile("inquiry 0g\n"), "dev.prof:2: bad byte \"0g\" (expected two hexadecimal digits)"},
        // Bytes over continued lines: the line of the error is counted
        // through them, blank and CR LF lines too.
        {profile("inquiry 00 01\n  02 03\n\t04\n  \n  05 0\n"),
         "dev.prof:6: bad byte \"0\" (expected two hexadecimal digits)"},
        {profile("inquiry 00\r\n  01\r\n \r\n  0g\r\n"),
         "dev.prof:5: bad byte \"0g\" (expected two hexadecimal digits)"},
        {profile("inquiry 00\n  01\n# c\n  02\nbogus\n"), "dev.prof:6: unknown record \"bogus\""},
        {profile("inquiry 00\n  01 \"ab\n"), "dev.prof:3: unterminated string"},
        {profile("inquiry 00 01#c\n    02   # d \"\n  # e\n    0g\n"),
         "dev.prof:5: bad byte \"0g\" (expected two hexadecimal digits)"},
        {profile("inquiry 00 # c\nbogus\n"), "dev.prof:3: unknown record \"bogus\""},
        {profile("inquiry 00\ninquiry 01\n"), "dev.prof:3: inquiry given twice"},
        {profile("inquiry \"abc\n"), "dev.prof:2: unterminated string"},
        {profile("inquiry \"ab\"cd\n"), "dev.prof:2: tokens must be separated by white space"},
        {profile("inquiry 00\"ab\"\n"), "dev.prof:2: tokens must be separated by white space"},
        {profile("inquiry \"a\x01\"\n"),
         "dev.prof:2: string holds a byte that is not printable ASCII"},
        {profile("inquiry \"\xc3\xa9\"\n"),
         "dev.prof:2: string holds a byte that is not printable ASCII"},
        {profile("vpd 80 00\n"), "dev.prof:2: bad page \"80\" (expected 0x00 to 0xff)"},
        {profile("vpd 0x100 00\n"), "dev.prof:2: bad page \"0x100\" (expected 0x00 to 0xff)"},
        {profile("vpd 0X80 00\n"), "dev.prof:2: bad page \"0X80\" (expected 0x00 to 0xff)"},
        {profile("vpd\n"), "dev.prof:2: missing page after \"vpd\""},
        {profile("vpd 0x80\n"), "dev.prof:2: no bytes given"},
        {profile("vpd 0x80 00\nvpd 0x80 01\n"), "dev.prof:3: vpd page 0x80 given twice"},
        {profile("mode 0x3f 3f 00\n"), "dev.prof:2: bad page \"0x3f\" (expected 0x00 to 0x3e)"},
        {profile("mode 0x26 26 00\nmode 0x26 26 00\n"), "dev.prof:3: mode page 0x26 given twice"},
        {profile("fail\n"), "dev.prof:2: missing command after \"fail\""},
        {profile("fail disk EIO\n"),
         "dev.prof:2: bad command \"disk\" (expected inquiry, vpd PAGE or mode PAGE)"},
        {profile("fail mode 0x40 EIO\n"), "dev.prof:2: bad page \"0x40\" (expected 0x00 to 0x3f)"},
        {profile("fail inquiry\n"), "dev.prof:2: missing error number"},
        {profile("fail inquiry EFOO\n"),
         "dev.prof:2: bad error number \"EFOO\" (expected a name such as EIO, or 1 to 4095)"},
        {profile("fail inquiry 0\n"),
         "dev.prof:2: bad error number \"0\" (expected a name such as EIO, or 1 to 4095)"},
        {profile("fail inquiry 4096\n"),
         "dev.prof:2: bad error number \"4096\" (expected a name such as EIO, or 1 to 4095)"},
        {profile("fail inquiry EIO sometimes\n"),
         "dev.prof:2: expected first or later, not \"sometimes\""},
        {profile("fail inquiry EIO first later\n"), "dev.prof:2: unexpected \"later\""},
        {profile("short inquiry\n"), "dev.prof:2: missing byte count"},
        {profile("short inquiry -1\n"), "dev.prof:2: bad byte count \"-1\""},
        {profile("short inquiry 4294967296\n"), "dev.prof:2: bad byte count \"4294967296\""},
        {profile("short vpd 0x80 4 4\n"), "dev.prof:2: unexpected \"4\""},
        {profile("latency\n"), "dev.prof:2: missing microseconds"},
        {profile("latency 1.5\n"), "dev.prof:2: bad microseconds \"1.5\""},
        {profile("latency 10\nlatency 10\n"), "dev.prof:3: latency given twice"},
        {profile("latency 60000001\n"),
         "dev.prof:2: latency 60000001 microseconds is longer than 60000000 (60 s)"},
        {profile("latency\n 3600000000\n"),
         "dev.prof:3: latency 3600000000 microseconds is longer than 60000000 (60 s)"},
        {profile("latency 10 20\n"), "dev.prof:2: unexpected \"20\""},
        // The first error wins, later lines are not looked at.
        {profile("inquiry 00\n\n# c\nbogus\nalso bogus\n"), "dev.prof:5: unknown record \"bogus\""},
    };
    for (const ErrorCase &c : cases)
        EXPECT_EQ(check(c.text), c.msg) << c.text;
}

// The buffer is the parser's only limit when it writes a message; the return value still tells of
// the error when little or nothing of the message fits.
TEST(ProfileParse, MessageIsCutToSize) {
    std::string text = profile("bogus\n");
    char msg[12];
    // Filled with a visible character, so that a missing terminator would show in the comparison.
    memset(msg, 'x', sizeof msg);
    EXPECT_EQ(scsi_profile_check_buffer("dev.prof", text.data(), text.size(), msg, sizeof msg), -1);
    // "dev.prof:2:" is 11 characters, which with the terminator fill the 12 bytes.
    EXPECT_STREQ(msg, "dev.prof:2:");
    // No room at all: nothing is written.
    EXPECT_EQ(scsi_profile_check_buffer("dev.prof", text.data(), text.size(), msg, 0), -1);
    // A null pointer is allowed when the size is 0.
    EXPECT_EQ(scsi_profile_check_buffer("dev.prof", text.data(), text.size(), nullptr, 0), -1);
}

TEST(ProfileParse, LongTokensAreCutInMessages) {
    std::string word(300, 'w');
    // Only the first 40 of the 300 characters are quoted, so a long word cannot push the rest of
    // the message out of the buffer.
    EXPECT_EQ(check(profile(word + "\n")),
              "dev.prof:2: unknown record \"" + std::string(40, 'w') + "\"");
}

TEST(ProfileFile, CheckAndIsProfile) {
    zqt::TempDir dir;
    const std::string good = dir.file("good"), bad = dir.file("bad"), plain = dir.file("plain");
    zqt::write_file(good, profile("inquiry 00\n"));
    zqt::write_file(bad, profile("inquiry 00\nvpd 0x80\n"));
    // Begins with the whole magic text but has one more digit, so it tells a comparison of the
    // full line from one of a prefix.
    zqt::write_file(plain, "scsi-profile 10\n");
    char msg[256];
    // Taken before the first check and compared at the very end, so a descriptor left open on any
    // path in between shows, the failing ones included.
    int fds = zqt::open_fd_count();
    {
        // The results go into locals and the leak is read before the assertions, so that memory
        // the assertions use is not counted.
        zqt::HeapProbe probe;
        int rc_good = scsi_profile_check(good.c_str(), msg, sizeof msg);
        int rc_bad = scsi_profile_check(bad.c_str(), msg, sizeof msg);
        long leaked = probe.leaked();
        EXPECT_EQ(rc_good, 0);
        EXPECT_EQ(rc_bad, -1);
        EXPECT_EQ(leaked, 0);
    }
    EXPECT_EQ(std::string(msg), bad + ":3: no bytes given");
    EXPECT_EQ(scsi_profile_check(plain.c_str(), msg, sizeof msg), -1);
    EXPECT_EQ(std::string(msg), plain + ":1: first line is not \"scsi-profile 1\"");
    EXPECT_EQ(scsi_profile_check(dir.file("none").c_str(), msg, sizeof msg), -1);
    EXPECT_EQ(std::string(msg), dir.file("none") + ": cannot read: No such file or directory");
    // A profile too large for the stack takes a block of its own.
    const std::string big = dir.file("big");
    // One comment of 20000 characters makes the file large without adding data, so it parses as
    // easily as the small one.
    zqt::write_file(big, profile("inquiry 00\n" + std::string(20000, '#') + "\n"));
    EXPECT_EQ(scsi_profile_check(big.c_str(), msg, sizeof msg), 0) << msg;
    {
        // The same file passed just above, so the failure here comes from the allocation.
        // failure_met shows that the allocation was really reached; without it the test could pass
        // for another reason.
        zqt::HeapProbe probe(1);
        int rc = scsi_profile_check(big.c_str(), msg, sizeof msg);
        bool met = probe.failure_met();
        long leaked = probe.leaked();
        EXPECT_EQ(rc, -1);
        EXPECT_TRUE(met);
        EXPECT_EQ(leaked, 0);
    }
    EXPECT_EQ(std::string(msg), big + ": cannot read: Cannot allocate memory");

    // Only the first line decides whether a file is a profile, so one with an error further down
    // still counts. What cannot be read as a file, missing or a directory, is simply no profile.
    EXPECT_EQ(scsi_profile_is_profile(good.c_str()), 1);
    EXPECT_EQ(scsi_profile_is_profile(bad.c_str()), 1);
    EXPECT_EQ(scsi_profile_is_profile(plain.c_str()), 0);
    EXPECT_EQ(scsi_profile_is_profile(dir.file("none").c_str()), 0);
    EXPECT_EQ(scsi_profile_is_profile(dir.path().c_str()), 0);
    EXPECT_EQ(zqt::open_fd_count(), fds);
}

// What check says of a file that is no profile as it stands, by what the
// file is; none of them is waited on.
TEST(ProfileFile, CheckSaysWhatTheFileIs) {
    zqt::TempDir dir;
    // No process has this pipe open for writing, so a plain blocking open for reading would hang.
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    zqt::write_file(dir.file("crlf"), "scsi-profile 1\r\ninquiry 00\r\n");
    zqt::write_file(dir.file("bom"), "\xEF\xBB\xBFscsi-profile 1\ninquiry 00\n");
    // The magic line is 15 bytes, so the file is exactly 1 MiB and the last size accepted. The
    // filling is one comment without a newline at its end.
    zqt::write_file(dir.file("at-limit"), profile(std::string(1024 * 1024 - 15, '#')));
    zqt::write_file(dir.file("past-limit"), "scsi-profile 1\n");
    // truncate extends the file with zero bytes to one byte past the limit. The message expected
    // names the size, not those zeros.
    ASSERT_EQ(truncate(dir.file("past-limit").c_str(), 1024 * 1024 + 1), 0);
    struct Case {
        std::string path, msg;
    } cases[] = {
        {dir.path(), ": is a directory, not a device profile"},
        {dir.file("fifo"), ": is a named pipe, not a device profile"},
        {"/dev/null", ": is a character device, not a device profile"},
        {dir.file("crlf"), ":1: first line is not \"scsi-profile 1\": its lines end in CR LF"},
        {dir.file("bom"),
         ":1: first line is not \"scsi-profile 1\": it begins with a UTF-8 byte-order mark"},
        {dir.file("at-limit"), ""},
        {dir.file("past-limit"), ": device profile larger than 1 MiB"},
    };
    for (const Case &c : cases) {
        char msg[256];
        int rc = scsi_profile_check(c.path.c_str(), msg, sizeof msg);
        // An empty msg in the table stands for a file that is accepted, and then the message must
        // be empty too.
        EXPECT_EQ(rc, c.msg.empty() ? 0 : -1) << c.path;
        EXPECT_EQ(std::string(msg), c.msg.empty() ? "" : c.path + c.msg);
    }
}

TEST(ProfileFile, NamedPipeIsRefusedWithoutWaiting) {
    zqt::TempDir dir;
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // launch::async gives the calls a thread of their own; a deferred task would run only inside
    // get and could not be timed. The lambda refers to fifo, which is declared before the future
    // and so outlives it.
    auto run = std::async(std::launch::async, [&] {
        char msg[256];
        int check = scsi_profile_check(fifo.c_str(), msg, sizeof msg);
        return std::make_pair(check, scsi_profile_is_profile(fifo.c_str()));
    });
    // The destructor of a future from std::async waits for its task. Opening the pipe for writing
    // lets a blocked reader go on, without which leaving the test here would hang as well.
    if (run.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        // Free the blocked open before failing, so the test ends.
        int w = open(fifo.c_str(), O_WRONLY);
        close(w);
        FAIL() << "opening a named pipe waited for a writer";
    }
    auto [check, is_profile] = run.get();
    EXPECT_EQ(check, -1);
    EXPECT_EQ(is_profile, 0);
}

// ---- answering ------------------------------------------------------------

struct Answer {
    // What the call returned: 0 for a command that ended well, otherwise an errno value.
    int rc;
    // One of the SCSI_PROFILE_ outcomes. It tells apart endings that share an rc, such as a
    // refused command and a fail record of EIO.
    int outcome;
    // The error number of the fail record that ended the command, 0 for the other endings.
    int fail_errno;
    // The SCSI status byte: 0 for good, 2 (CHECK CONDITION) for a command the profile cannot
    // answer.
    unsigned char status;
    Bytes data; // the transferred bytes
    Bytes buf;  // the whole buffer afterwards
    unsigned long latency_us;
};

// Sends cdb against text into a buffer of buf_len bytes of 0xEE; flags 1
// (true) for the first command, 0 (false) for a later one.
Answer ask(const std::string &text, Bytes cdb, size_t buf_len = 255,
           int flags = SCSI_PROFILE_FIRST) {
    Answer a;
    // 0xEE marks the bytes the call has not written, so tests can check that a refused command
    // leaves the buffer alone.
    a.buf.assign(buf_len, 0xEE);
    // Not initialised here: the fields copied below are meaningful only because the call fills the
    // reply on failure as well as on success.
    scsi_profile_reply r;
    a.rc = scsi_profile_answer(text.data(), text.size(), flags, cdb.data(), cdb.size(),
                               a.buf.data(), a.buf.size(), &r);
    a.outcome = r.outcome;
    a.fail_errno = r.fail_errno;
    a.status = r.status;
    a.latency_us = r.latency_us;
    // Copies the part that was transferred; this relies on transferred being no more than buf_len.
    a.data.assign(a.buf.begin(), a.buf.begin() + static_cast<long>(r.transferred));
    return a;
}

// A six-byte INQUIRY for the standard data. The allocation length goes into byte 4 alone, so it
// ends at 255; tests that need more write out the CDB.
Bytes inquiry(unsigned char alloc) {
    return {0x12, 0, 0, 0, alloc, 0};
}
// Bit 0 of byte 1 (EVPD) asks for the page in byte 2 instead of the standard data.
Bytes vpd(unsigned char page, unsigned char alloc) {
    return {0x12, 1, page, 0, alloc, 0};
}
// MODE SENSE(6). dbd sets bit 3 of byte 1, which asks for the pages without block descriptors.
Bytes mode(unsigned char page, unsigned char alloc, bool dbd = false) {
    return {0x1A, static_cast<unsigned char>(dbd ? 0x08 : 0), page, 0, alloc, 0};
}

// The unit most answers are taken from. Its pages are listed in descending order, 0x83 before 0x80
// and 0x2b before 0x26, so an ascending answer shows that they were sorted. It ends in a newline,
// which lets tests append records to it directly.
const std::string kUnit = profile(R"(
inquiry 05 80 04 12 "#" 00 00 "AB"  # the string holds a hash
vpd 0x83 00 83 00 02 aa bb
vpd 0x80 00 80 00 01 "S"
mode 0x2b 2b 02 01 02
mode 0x26 26 01 ff
latency 7
)");

// Text that ends where readable memory ends: two pages mapped, the
// second made unreadable, the text copied to the end of the first.  A
// read one byte past the text stops the test in every build, not only
// under AddressSanitizer.
class GuardedText {
  public:
    // Any failure, or a text longer than a page, leaves data() null. The constructor cannot fail a
    // test, so the user has to check for that.
    explicit GuardedText(const std::string &text) {
        page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        if (text.size() > page_)
            return;
        void *m =
            mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED)
            return;
        base_ = static_cast<char *>(m);
        // With pages of 4096 bytes a text of 50 starts at offset 4046, and its last byte is the
        // last readable one. No terminating zero follows it.
        data_ = base_ + page_ - text.size();
        std::memcpy(data_, text.data(), text.size());
        // Only after the copy, with the text complete in the first page. If the call fails there
        // is no guard, so the text is withheld, while base_ stays set for the destructor to unmap.
        if (mprotect(base_ + page_, page_, PROT_NONE) != 0)
            data_ = nullptr;
    }
    ~GuardedText() {
        if (base_)
            munmap(base_, 2 * page_);
    }
    // A copy would unmap the same two pages a second time.
    GuardedText(const GuardedText &) = delete;
    GuardedText &operator=(const GuardedText &) = delete;
    const char *data() const { return data_; }

  private:
    size_t page_ = 0;
    char *base_ = nullptr, *data_ = nullptr;
};

// The lexer's fast path over bytes written " 00" stops at the text's end
// whatever the text ends with: a byte, a byte and a blank, a line end.
TEST(ProfileParse, TextEndingAgainstUnreadableMemoryIsReadNoFurther) {
    // The texts end behind a byte, a blank, a newline and a string, and differ in length, so that
    // a reader taking several characters at a time meets the end at different places in its step.
    const std::string texts[] = {
        profile("inquiry 00 00 05 12 00 00 00 00 00"),
        profile("inquiry 00 00 05 12 00 00 00 00 00 00"),
        profile("inquiry 00 00 05\n  12 00"),
        profile("inquiry 00 00 05 12 00 "),
        profile("inquiry 00 00 05 12 00\n"),
        profile("inquiry 00 00 05 12 \"AB\" 00"),
        profile("vpd 0x80 00 80 00 00"),
    };
    for (const std::string &text : texts) {
        SCOPED_TRACE(text);
        GuardedText g(text);
        ASSERT_NE(g.data(), nullptr);
        char msg[256];
        // The size is all that marks the end of the text, since the byte after it cannot be read.
        EXPECT_EQ(scsi_profile_check_buffer("dev.prof", g.data(), text.size(), msg, sizeof msg), 0)
            << msg;
        Bytes buf(255, 0xEE);
        scsi_profile_reply r;
        // The commands ask for the record the text holds: page 0x80 for the vpd text, the standard
        // data for the others.
        Bytes cdb = text.find("vpd") != std::string::npos ? Bytes{0x12, 1, 0x80, 0, 255, 0}
                                                          : Bytes{0x12, 0, 0, 0, 255, 0};
        EXPECT_EQ(scsi_profile_answer(g.data(), text.size(), 1, cdb.data(), cdb.size(), buf.data(),
                                      buf.size(), &r),
                  0);
        // The shortest record here has four bytes, so this shows that it was read up to its end
        // and not given up early.
        EXPECT_GT(r.transferred, 3u);
    }
}

TEST(ProfileAnswer, StandardInquiry) {
    Answer a = ask(kUnit, inquiry(255));
    EXPECT_EQ(a.rc, 0);
    EXPECT_EQ(a.status, 0);
    // The bytes come as written in the profile. Byte 4 is '#', 35, and would announce 40 bytes in
    // all, yet the nine that were given are what is transferred.
    EXPECT_EQ(a.data, (Bytes{0x05, 0x80, 0x04, 0x12, '#', 0, 0, 'A', 'B'}));
    EXPECT_EQ(a.latency_us, 7u);
    // The allocation length and the buffer cap the transfer; the rest of
    // the buffer keeps its bytes.
    a = ask(kUnit, inquiry(4));
    EXPECT_EQ(a.data, (Bytes{0x05, 0x80, 0x04, 0x12}));
    EXPECT_EQ(a.buf[4], 0xEE);
    // The allocation length allows 255 bytes but the buffer has room for 3: the smaller of the two
    // counts.
    a = ask(kUnit, inquiry(255), 3);
    EXPECT_EQ(a.data, (Bytes{0x05, 0x80, 0x04}));
    // An allocation length of 0 is a valid request that transfers nothing, not an error.
    a = ask(kUnit, inquiry(0));
    EXPECT_EQ(a.rc, 0);
    EXPECT_TRUE(a.data.empty());
    // Bytes 3-4 are one allocation length.
    a = ask(kUnit, Bytes{0x12, 0, 0, 1, 0, 0});
    // 0x0100 is 256, enough for all nine bytes. Taken from byte 4 alone the length would be 0 and
    // nothing would come.
    EXPECT_EQ(a.data.size(), 9u);
    // Another page code without EVPD is refused.
    a = ask(kUnit, Bytes{0x12, 0, 0x80, 0, 255, 0});
    EXPECT_EQ(a.rc, EIO);
    EXPECT_EQ(a.status, 2);
    EXPECT_EQ(a.buf, Bytes(255, 0xEE));
    // No inquiry record: refused too.
    a = ask(profile("vpd 0x80 00 80 00 00\n"), inquiry(36));
    EXPECT_EQ(a.rc, EIO);
    // Bytes continued over lines, among comments, blank and CR LF lines.
    a = ask(profile("inquiry 05 80#c\r\n  04 12   # \"c\n\n  \n# c\n\t\"#\" 00\n 00 41 42 # c"),
            inquiry(255));
    // The same nine bytes as above, spelt differently: a hash right behind a byte starts a
    // comment, one inside a string is data, and 41 42 stand for "AB".
    EXPECT_EQ(a.data, (Bytes{0x05, 0x80, 0x04, 0x12, '#', 0, 0, 'A', 'B'}));
}

TEST(ProfileAnswer, VitalProductDataPages) {
    Answer a = ask(kUnit, vpd(0x83, 255));
    EXPECT_EQ(a.rc, 0);
    EXPECT_EQ(a.data, (Bytes{0x00, 0x83, 0x00, 0x02, 0xaa, 0xbb}));
    a = ask(kUnit, vpd(0x80, 5));
    EXPECT_EQ(a.data, (Bytes{0x00, 0x80, 0x00, 0x01, 'S'}));
    // The profile has no record for page 0xd0, so the command is refused as a device without that
    // page would do.
    a = ask(kUnit, vpd(0xd0, 255));
    EXPECT_EQ(a.rc, EIO);
    EXPECT_EQ(a.status, 2);
    // Page 0x00 made from the pages given, ascending, with the device type
    // of the standard data.
    a = ask(kUnit, vpd(0x00, 255));
    EXPECT_EQ(a.rc, 0);
    // Byte 0 is the 05 that begins the inquiry record. The length 3 counts the list behind it, in
    // which page 0x00 names itself besides the two pages given.
    EXPECT_EQ(a.data, (Bytes{0x05, 0x00, 0x00, 0x03, 0x00, 0x80, 0x83}));
    a = ask(profile(""), vpd(0x00, 255));
    // With no records at all the device type is 0 and the list holds page 0x00 alone.
    EXPECT_EQ(a.data, (Bytes{0x00, 0x00, 0x00, 0x01, 0x00}));
    a = ask(profile("vpd 0x00 00 00 00 01 00\nvpd 0x80 00 80 00 00\n"), vpd(0x00, 255));
    // A page 0x00 written in the profile is used as it stands, so 0x80 is missing from the list
    // although the profile has it.
    EXPECT_EQ(a.data, (Bytes{0x00, 0x00, 0x00, 0x01, 0x00}));
    // Every page given: 256 entries do not fit one length byte.
    std::string all;
    // Pages 0x01 to 0xff are 255, and with page 0x00 the list has 256 entries, so its length is
    // 0x0100 in bytes 2 and 3.
    for (int p = 1; p < 256; ++p) {
        char line[32];
        snprintf(line, sizeof line, "vpd 0x%x 00\n", p);
        all += line;
    }
    // The allocation length 0x0110 is 272, and both it and the 300-byte buffer exceed the 4 + 256
    // = 260 bytes expected, so neither cuts the answer.
    a = ask(profile(all), Bytes{0x12, 1, 0, 0x01, 0x10, 0}, 300);
    ASSERT_EQ(a.data.size(), 260u);
    EXPECT_EQ(a.data[2], 0x01);
    EXPECT_EQ(a.data[3], 0x00);
    EXPECT_EQ(a.data[259], 0xff);
}

TEST(ProfileAnswer, ModeSense) {
    // DBD clear: header, one block descriptor of zeros, the page.
    Answer a = ask(kUnit, mode(0x2b, 255));
    EXPECT_EQ(a.rc, 0);
    // 4 header bytes, 8 of descriptor and 4 of page make 16. The first byte does not count itself,
    // so it is 15; without the descriptor below it is 8 - 1 = 7.
    EXPECT_EQ(a.data, (Bytes{15, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0x2b, 0x02, 0x01, 0x02}));
    a = ask(kUnit, mode(0x2b, 255, true));
    EXPECT_EQ(a.data, (Bytes{7, 0, 0, 0, 0x2b, 0x02, 0x01, 0x02}));
    // The sizing command's four bytes.
    a = ask(kUnit, mode(0x2b, 4));
    // The length byte gives the size of the whole answer even when the transfer is cut, so a
    // caller can size its second command by it.
    EXPECT_EQ(a.data, (Bytes{15, 0, 0, 8}));
    // All pages, ascending; page control bits do not change the answer.
    a = ask(kUnit, mode(0x3f, 255, true));
    EXPECT_EQ(a.data, (Bytes{10, 0, 0, 0, 0x26, 0x01, 0xff, 0x2b, 0x02, 0x01, 0x02}));
    // 0xff is page 0x3f with both page control bits set.
    EXPECT_EQ(ask(kUnit, mode(0xff, 255, true)).data, a.data);
    // Asking for all pages of a profile that has none succeeds with a bare header, whereas asking
    // for one absent page is refused.
    a = ask(profile(""), mode(0x3f, 255, true));
    EXPECT_EQ(a.data, (Bytes{3, 0, 0, 0}));
    a = ask(kUnit, mode(0x08, 255));
    EXPECT_EQ(a.rc, EIO);
    EXPECT_EQ(a.status, 2);
    // Mode data length is at most 255.
    std::string big = "mode 0x20 20 fe";
    for (int i = 0; i < 254; ++i)
        big += " 00";
    a = ask(profile(big + "\n"), mode(0x20, 255));
    EXPECT_EQ(a.rc, 0);
    EXPECT_EQ(a.data.size(), 255u);
    EXPECT_EQ(a.data[0], 255);
    // MODE SENSE(10): the same pages behind an eight-byte header with
    // two-byte lengths; the allocation length is bytes 7-8.
    a = ask(kUnit, Bytes{0x5A, 0x08, 0x2b, 0, 0, 0, 0, 0, 255, 0});
    // 8 + 4 = 12 bytes, and the length leaves out its own two bytes: 10.
    EXPECT_EQ(a.data, (Bytes{0, 10, 0, 0, 0, 0, 0, 0, 0x2b, 0x02, 0x01, 0x02}));
    a = ask(kUnit, Bytes{0x5A, 0x00, 0x26, 0, 0, 0, 0, 0x01, 0x00, 0}, 300);
    // 8 + 8 + 3 = 19 bytes give the length 17. The 8 in bytes 6 and 7 is the length of the block
    // descriptor that follows.
    EXPECT_EQ(a.data, (Bytes{0, 17, 0, 0, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0x26, 0x01, 0xff}));
    a = ask(kUnit, Bytes{0x5A, 0x08, 0x3f, 0, 0, 0, 0, 0, 8, 0});
    // The allocation length 8 cuts the answer to its header, which still tells the whole size: 8 +
    // 3 + 4 - 2 = 13.
    EXPECT_EQ(a.data, (Bytes{0, 13, 0, 0, 0, 0, 0, 0}));
    a = ask(profile(big + "\n"), Bytes{0x5A, 0x08, 0x20, 0, 0, 0, 0, 0x01, 0x10, 0}, 300);
    EXPECT_EQ(a.data.size(), 264u);
    // The page that overflowed the six-byte command's length fits here: 8 + 256 = 264 bytes, less
    // 2 is 262, sent as 0x01 0x06.
    EXPECT_EQ(a.data[0] << 8 | a.data[1], 262);
    a = ask(kUnit, Bytes{0x5A, 0x08, 0x08, 0, 0, 0, 0, 0, 255, 0});
    EXPECT_EQ(a.rc, EIO);
    // A CDB too short for its operation code is not a MODE SENSE(10).
    EXPECT_EQ(ask(kUnit, Bytes{0x5A, 0x08, 0x2b, 0, 0, 0}).rc, EIO);
    // Other commands are refused.
    a = ask(kUnit, Bytes{0x00, 0, 0, 0, 0, 0});
    EXPECT_EQ(a.rc, EIO);
    EXPECT_EQ(a.status, 2);
    // An INQUIRY cut to three bytes has no allocation length and is refused too.
    a = ask(kUnit, Bytes{0x12, 0, 0});
    EXPECT_EQ(a.rc, EIO);
}

TEST(ProfileAnswer, ShortCapsTheTransfer) {
    // Of two short records for the same page the first holds, so page 0x83 is cut to 3 bytes and
    // not to 1. The record for 0x3f concerns requests for all pages and leaves a request for page
    // 0x26 whole.
    std::string text = kUnit + "short vpd 0x83 3\nshort vpd 0x83 1\nshort mode 0x3f 5\n";
    EXPECT_EQ(ask(text, vpd(0x83, 255)).data, (Bytes{0x00, 0x83, 0x00}));
    EXPECT_EQ(ask(text, vpd(0x80, 255)).data.size(), 5u);
    // The length byte is that of the uncut answer, 4 + 8 + 3 + 4 - 1 = 18, although only five
    // bytes are transferred.
    EXPECT_EQ(ask(text, mode(0x3f, 255)).data, (Bytes{18, 0, 0, 8, 0}));
    EXPECT_EQ(ask(text, mode(0x26, 255)).data.size(), 15u);
    // A count of 0 is a success without data, unlike a fail record.
    Answer a = ask(kUnit + "short inquiry 0\n", inquiry(36));
    EXPECT_EQ(a.rc, 0);
    EXPECT_TRUE(a.data.empty());
}

TEST(ProfileAnswer, FailFirstLaterOrBoth) {
    struct Case {
        const char *record;
        Bytes cdb;
        int first_rc;
        int later_rc;
    };
    // The first record that applies decides. In the row with two records a first command passes
    // over the "later" one and gets EBUSY, while a later command meets it first and gets EIO. A
    // fail record also goes before the refusal of an absent page, as 0xd0 shows, and one for page
    // 0x3f or 0x26 matches only a request for that very page.
    const Case cases[] = {
        {"fail inquiry ENXIO\n", inquiry(36), ENXIO, ENXIO},
        {"fail inquiry EACCES first\n", inquiry(36), EACCES, 0},
        {"fail inquiry ETIMEDOUT later\n", inquiry(36), 0, ETIMEDOUT},
        {"fail inquiry 42\n", inquiry(36), 42, 42},
        {"fail vpd 0x83 EIO later\nfail vpd 0x83 EBUSY\n", vpd(0x83, 255), EBUSY, EIO},
        {"fail vpd 0x80 EIO\n", vpd(0x83, 255), 0, 0},
        {"fail vpd 0xd0 ENODEV\n", vpd(0xd0, 255), ENODEV, ENODEV},
        {"fail mode 0x26 EIO first\n", mode(0x26, 255), EIO, 0},
        {"fail mode 0x26 EIO\n", mode(0x3f, 255), 0, 0},
        {"fail mode 0x3f EPERM\n", mode(0x3f, 255), EPERM, EPERM},
    };
    for (const Case &c : cases) {
        std::string text = kUnit + c.record;
        Answer first = ask(text, c.cdb, 255, true);
        Answer later = ask(text, c.cdb, 255, false);
        EXPECT_EQ(first.rc, c.first_rc) << c.record;
        EXPECT_EQ(later.rc, c.later_rc) << c.record;
        if (c.first_rc) {
            // A command that fails by a record must leave the buffer as it was.
            EXPECT_EQ(first.buf, Bytes(255, 0xEE)) << c.record;
        }
    }
}

TEST(ProfileAnswer, ProfileThatDoesNotParseFailsEveryCommand) {
    // The second record for page 0x80 comes after everything the commands ask for. They fail all
    // the same, because the whole text has to parse before anything is answered.
    const std::string bad = kUnit + "vpd 0x80 00\n";
    for (const Bytes &cdb :
         {inquiry(36), vpd(0x83, 255), mode(0x26, 255), Bytes{0, 0, 0, 0, 0, 0}}) {
        Answer a = ask(bad, cdb);
        EXPECT_EQ(a.rc, EINVAL);
        EXPECT_EQ(a.buf, Bytes(255, 0xEE));
        // The profile gives a latency of 7 before the error, but a text that does not parse
        // imposes none.
        EXPECT_EQ(a.latency_us, 0u);
    }
    EXPECT_EQ(ask("not a profile\n", inquiry(36)).rc, EINVAL);
    // No CDB, or a buffer length without a buffer.
    scsi_profile_reply r;
    // A valid INQUIRY, so that each refusal below is due to the one argument that is wrong. The
    // last call shows that a null buffer of length 0 is allowed: the command succeeds and
    // transfers nothing.
    unsigned char cdb[6] = {0x12, 0, 0, 0, 36, 0};
    EXPECT_EQ(scsi_profile_answer(kUnit.data(), kUnit.size(), 1, nullptr, 6, nullptr, 0, &r),
              EINVAL);
    EXPECT_EQ(scsi_profile_answer(kUnit.data(), kUnit.size(), 1, cdb, 0, nullptr, 0, &r), EINVAL);
    EXPECT_EQ(scsi_profile_answer(kUnit.data(), kUnit.size(), 1, cdb, 6, nullptr, 36, &r), EINVAL);
    EXPECT_EQ(scsi_profile_answer(kUnit.data(), kUnit.size(), 1, cdb, 6, nullptr, 0, &r), 0);
    EXPECT_EQ(r.transferred, 0u);
}

// The reply says how the command ended, whatever error number that
// outcome shares with another.
TEST(ProfileAnswer, ReplySaysHowTheCommandEnded) {
    struct Case {
        const char *what;
        std::string text;
        Bytes cdb;
        int rc;
        int outcome;
        int fail_errno;
    };
    // The rows pair equal error numbers from different causes: EIO from a refusal and from a fail
    // record, EINVAL from a parse error and from a fail record. Only outcome and fail_errno tell
    // them apart.
    const Case cases[] = {
        {"good", kUnit, inquiry(36), 0, SCSI_PROFILE_GOOD, 0},
        {"page absent", kUnit, vpd(0xd0, 255), EIO, SCSI_PROFILE_CHECK_CONDITION, 0},
        {"other command", kUnit, Bytes{0, 0, 0, 0, 0, 0}, EIO, SCSI_PROFILE_CHECK_CONDITION, 0},
        {"does not parse", kUnit + "vpd 0x80 00\n", inquiry(36), EINVAL, SCSI_PROFILE_PARSE_ERROR,
         0},
        {"not a profile", "hello\n", inquiry(36), EINVAL, SCSI_PROFILE_PARSE_ERROR, 0},
        {"fail record", kUnit + "fail inquiry ENXIO\n", inquiry(36), ENXIO,
         SCSI_PROFILE_FAIL_RECORD, ENXIO},
        {"fail record of EIO", kUnit + "fail inquiry EIO\n", inquiry(36), EIO,
         SCSI_PROFILE_FAIL_RECORD, EIO},
        {"fail record of EINVAL", kUnit + "fail inquiry EINVAL\n", inquiry(36), EINVAL,
         SCSI_PROFILE_FAIL_RECORD, EINVAL},
    };
    for (const Case &c : cases) {
        Answer a = ask(c.text, c.cdb);
        EXPECT_EQ(a.rc, c.rc) << c.what;
        EXPECT_EQ(a.outcome, c.outcome) << c.what;
        EXPECT_EQ(a.fail_errno, c.fail_errno) << c.what;
    }
    scsi_profile_reply r;
    EXPECT_EQ(scsi_profile_answer(kUnit.data(), kUnit.size(), 1, nullptr, 6, nullptr, 0, &r),
              EINVAL);
    // The reply is filled even when the arguments are refused before any command is looked at.
    EXPECT_EQ(r.outcome, SCSI_PROFILE_BAD_CALL);
}

// With fault records ignored a profile answers as the same profile without
// them, continuation lines and all; they are still checked.
TEST(ProfileAnswer, NoFaultsAnswersAsTheProfileWithoutItsFaultRecords) {
    // Each pair is a profile with fault records and the same one without them. A record has to go
    // together with its continued lines, or these would attach to the record before. The word
    // "fail" in a string on a continued line is data and has to stay.
    const std::pair<std::string, std::string> cases[] = {
        {"inquiry 00 01\nlatency 5\n", "inquiry 00 01\n"},
        {"inquiry 00 01\nlatency 5", "inquiry 00 01\n"},
        {"fail vpd\n  0x80 EIO\nvpd 0x80 00 80 00 00\n", "vpd 0x80 00 80 00 00\n"},
        // A comment or blank line between a record and its continuation.
        {"short vpd 0x80\n\n# note\n  1\nvpd 0x80 00 80 00 00\n", "vpd 0x80 00 80 00 00\n"},
        {"inquiry 00 01\n  \"fail\"\nfail inquiry EIO first\n", "inquiry 00 01\n  \"fail\"\n"},
        {"fail# comment\n  inquiry EIO\ninquiry 00 01\n", "inquiry 00 01\n"},
        {"mode 0x26 26 01 ff\nfail mode 0x3f EIO\nshort mode 0x26 2\nfail vpd 0x00 EIO later\n",
         "mode 0x26 26 01 ff\n"},
    };
    // Some of these commands ask for what a profile does not have, so refusals are compared as
    // well as answers.
    const Bytes cdbs[] = {inquiry(36), vpd(0x80, 255), vpd(0x00, 255), mode(0x26, 255),
                          mode(0x3f, 255, true)};
    for (const auto &[faulty, plain] : cases) {
        // Run as a first and as a later command, since a fail record may apply to only one of
        // them.
        for (int first : {0, SCSI_PROFILE_FIRST}) {
            for (const Bytes &cdb : cdbs) {
                SCOPED_TRACE(faulty);
                Answer got = ask(profile(faulty), cdb, 255, first | SCSI_PROFILE_NO_FAULTS);
                Answer want = ask(profile(plain), cdb, 255, first);
                EXPECT_EQ(got.rc, want.rc);
                EXPECT_EQ(got.outcome, want.outcome);
                // Compares the whole buffer, so the bytes left untouched must agree too.
                EXPECT_EQ(got.buf, want.buf);
                // The latency record counts as a fault here and is dropped with the others.
                EXPECT_EQ(got.latency_us, 0u);
            }
        }
    }
    // The latency is not a number. Ignoring fault records does not excuse an error in one.
    EXPECT_EQ(ask(profile("inquiry 00\nlatency x\n"), inquiry(36), 255, SCSI_PROFILE_NO_FAULTS).rc,
              EINVAL);
}

TEST(ProfileInfo, TellsTheLatencyAndTheFaultRecords) {
    scsi_profile_summary i;
    ASSERT_EQ(scsi_profile_info(kUnit.data(), kUnit.size(), &i), 0);
    EXPECT_EQ(i.latency_us, 7u);
    EXPECT_EQ(i.fail_records, 0u);
    EXPECT_EQ(i.short_records, 0u);
    // The second fail record runs over two lines and counts once, so there are two, with one short
    // record.
    const std::string faults =
        kUnit + "fail inquiry EIO first\nfail vpd 0x80\n  EIO\nshort mode 0x26 2\n";
    ASSERT_EQ(scsi_profile_info(faults.data(), faults.size(), &i), 0);
    EXPECT_EQ(i.latency_us, 7u);
    EXPECT_EQ(i.fail_records, 2u);
    EXPECT_EQ(i.short_records, 1u);
    // kUnit has a latency already, so this second one is a parse error.
    const std::string bad = kUnit + "latency 8\n";
    // Filled with a pattern, so the zeros expected afterwards show that the call cleared the
    // summary on failure.
    memset(&i, 0x5a, sizeof i);
    EXPECT_EQ(scsi_profile_info(bad.data(), bad.size(), &i), -1);
    EXPECT_EQ(i.latency_us, 0u);
    EXPECT_EQ(i.fail_records, 0u);
}

// ---- writing --------------------------------------------------------------

// What one writer call formats, as the host takes it: sized, then written.
template <typename Format> std::string formatted(Format format) {
    // A call without a buffer returns the length of the text, not counting the terminator, hence
    // the n + 1 bytes below. The second call has to return the same number, or the first could not
    // be used for sizing.
    size_t n = format(nullptr, 0);
    std::string out(n + 1, '\x7f');
    EXPECT_EQ(format(out.data(), out.size()), n);
    EXPECT_EQ(out[n], '\0');
    // Drops the terminator, so that results can be joined into one profile.
    out.resize(n);
    return out;
}

// Whatever the bytes, the records written read back as the same bytes,
// and the record is laid out 16 bytes to a line with their text beside.
TEST(ProfileWrite, RecordsReadBackAsTheirBytes) {
    Bytes bytes;
    // 37 is odd, so the 255 values are all different modulo 256 and the record meets nearly every
    // byte value.
    for (int i = 0; i < 255; ++i)
        bytes.push_back(static_cast<unsigned char>(i * 37 + 11));
    // The three characters that would end or change a record if written raw: the start of a
    // comment, the end of a string and the end of a line.
    bytes[3] = '#';
    bytes[4] = '"';
    bytes[5] = '\n';
    // The sizes lie around the 16 bytes of a line: a short line, a full one, and one that spills a
    // single byte onto the next.
    for (size_t n : {size_t{1}, size_t{15}, size_t{16}, size_t{17}, size_t{255}}) {
        SCOPED_TRACE(n);
        std::string text = formatted(scsi_profile_format_magic) + formatted([&](char *b, size_t s) {
                               return scsi_profile_format_comment(b, s, "made by a test");
                           });
        // All three kinds of record go into one profile, so each has to end properly for the next
        // to be read.
        for (int command : {SCSI_PROFILE_INQUIRY, SCSI_PROFILE_VPD, SCSI_PROFILE_MODE})
            text += formatted([&](char *b, size_t s) {
                return scsi_profile_format_data(b, s, command, 0x2b, bytes.data(), n);
            });
        ASSERT_EQ(check(text), "ok") << text;
        Bytes want(bytes.begin(), bytes.begin() + static_cast<long>(n));
        EXPECT_EQ(ask(text, inquiry(255)).data, want);
        EXPECT_EQ(ask(text, vpd(0x2b, 255)).data, want);
        // MODE SENSE(6) brings 255 bytes at most, its 4-byte header first.
        Bytes page = ask(text, mode(0x2b, 255, true)).data;
        // With n = 255 the answer would be 259 bytes and is cut to 255, which leaves 251 bytes of
        // the page to compare.
        ASSERT_EQ(page.size(), std::min<size_t>(n + 4, 255));
        EXPECT_EQ(Bytes(page.begin() + 4, page.end()),
                  Bytes(want.begin(), want.begin() + static_cast<long>(page.size() - 4)));
    }
    const unsigned char page0[] = {0x00, 0x00, 0x00, 0x02, 0x00, 0x83};
    // None of the six bytes is printable, so each stands as a dot in the comment. The padding in
    // front of it is part of the expected text.
    EXPECT_EQ(formatted([&](char *b, size_t s) {
                  return scsi_profile_format_data(b, s, SCSI_PROFILE_VPD, 0x00, page0,
                                                  sizeof page0);
              }),
              "vpd 0x00 00 00 00 02 00 83                                # ......\n");
}

TEST(ProfileWrite, FailRecordsAndCommentsReadBack) {
    struct Case {
        int command;
        unsigned page;
        int err;
        std::string line;
        Bytes cdb;
    };
    // An error number without a name is written as a number, which the parser takes as well. An
    // inquiry record carries no page, whatever is passed for it.
    const Case cases[] = {
        {SCSI_PROFILE_VPD, 0x80, EIO, "fail vpd 0x80 EIO   # Input/output error\n", vpd(0x80, 255)},
        {SCSI_PROFILE_MODE, 0x3f, ENOMEDIUM, "fail mode 0x3f ENOMEDIUM   # No medium found\n",
         mode(0x3f, 255)},
        {SCSI_PROFILE_INQUIRY, 0, 200, "fail inquiry 200   # Unknown error 200\n", inquiry(36)},
    };
    for (const Case &c : cases) {
        std::string line = formatted([&](char *b, size_t s) {
            return scsi_profile_format_fail(b, s, c.command, c.page, c.err);
        });
        EXPECT_EQ(line, c.line);
        // The line is parsed again and the command sent. The profile holds no data, so the outcome
        // shows that the fail record was met before the page was missed.
        Answer a = ask(profile(line), c.cdb);
        EXPECT_EQ(a.outcome, SCSI_PROFILE_FAIL_RECORD) << line;
        EXPECT_EQ(a.fail_errno, c.err) << line;
    }
    // A comment's line breaks start comment lines: no text makes a record.
    std::string text = profile(formatted([](char *b, size_t s) {
        return scsi_profile_format_comment(b, s, "one\nvpd 0x80 00 80 00 00\n");
    }));
    // The text has two line breaks and so makes three comment lines, the last of them empty.
    EXPECT_EQ(text, profile("# one\n# vpd 0x80 00 80 00 00\n# \n"));
    text += formatted([](char *b, size_t s) {
        return scsi_profile_format_note(b, s, SCSI_PROFILE_MODE, 0x26, "none\nvpd 0x80 00");
    });
    EXPECT_EQ(check(text), "ok");
    // Had either the comment or the note let its second line through as a record, page 0x80 would
    // exist or the text would not parse; instead the page is refused as absent.
    EXPECT_EQ(ask(text, vpd(0x80, 255)).outcome, SCSI_PROFILE_CHECK_CONDITION);
}

// As snprintf: cut to the size given, terminated, the whole length told.
TEST(ProfileWrite, CutToTheBufferAsSnprintf) {
    char buf[8];
    memset(buf, 0x7f, sizeof buf);
    // The magic line is 15 characters with its newline. A size of 5 leaves room for four of them
    // and the terminator, and the byte at index 5 keeps its 0x7f.
    EXPECT_EQ(scsi_profile_format_magic(buf, 5), 15u);
    EXPECT_STREQ(buf, "scsi");
    EXPECT_EQ(buf[5], 0x7f);
    // A size of 1 holds just the terminator, and the length returned stays the same.
    EXPECT_EQ(scsi_profile_format_magic(buf, 1), 15u);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(scsi_profile_format_fail(nullptr, 0, SCSI_PROFILE_INQUIRY, 0, EIO),
              strlen("fail inquiry EIO   # Input/output error\n"));
}

} // namespace

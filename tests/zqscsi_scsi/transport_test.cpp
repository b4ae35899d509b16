// The pass-through's transport: which back end answers what, the result
// each command leaves on its thread, the errno taken from it, and the one
// line of text made from it.
#include "fault_alloc.h"
#include "passthrough/transport_internal.h"
#include "passthrough/uscsi.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// The default name shows up only in texts that name the path, such as "dev:3:" for a profile
// error. Texts over 255 characters would be cut here.
std::string text_of(const uscsi_result &r, const char *name = "dev") {
    char buf[256];
    uscsi_result_text(&r, name, buf, sizeof buf);
    return buf;
}

// Everything not set here is zero: no sense, no statuses, no message, no line. Opcode 0x12 is why
// most expected texts start with INQUIRY.
uscsi_result result(int outcome) {
    uscsi_result r;
    memset(&r, 0, sizeof r);
    r.outcome = outcome;
    r.opcode = 0x12;
    r.timeout_s = 60;
    return r;
}

// Works on results built by hand, so neither a descriptor nor a back end is involved and each
// field's effect can be seen alone.
TEST(TransportResult, ErrnoAndTextOfEachOutcome) {
    struct Case {
        const char *what;
        uscsi_result r;
        int err;
        std::string text;
    };
    // Takes a fresh result, lets the case change the fields it is about and hands back a copy, so
    // no case sees another's changes.
    auto with = [](int outcome, auto f) {
        uscsi_result r = result(outcome);
        f(r);
        return r;
    };
    // Failures that come before a command is sent, such as a failed open or a path not served, are
    // told without the command's name. A system call failure with no errno still gives EIO,
    // because an errno of 0 would read as success.
    const Case cases[] = {
        {"good", result(USCSI_OK), 0, "INQUIRY: GOOD"},
        {"open failed", with(USCSI_OPEN_FAILED, [](uscsi_result &r) { r.os_error = ELOOP; }), ELOOP,
         "Too many levels of symbolic links"},
        {"bad request", result(USCSI_BAD_REQUEST), EINVAL,
         "INQUIRY: a command block that cannot be sent"},
        {"not served",
         with(USCSI_NOT_SERVED,
              [](uscsi_result &r) { strcpy(r.message, "is a named pipe, not a device"); }),
         ENOTTY, "is a named pipe, not a device"},
        {"profile error at a line",
         with(USCSI_PROFILE_ERROR,
              [](uscsi_result &r) {
                  r.line = 3;
                  strcpy(r.message, "no bytes given");
              }),
         EINVAL, "profile does not parse: dev:3: no bytes given"},
        {"profile error of the whole file",
         with(USCSI_PROFILE_ERROR,
              [](uscsi_result &r) { strcpy(r.message, "device profile larger than 1 MiB"); }),
         EINVAL, "device profile larger than 1 MiB"},
        {"system call", with(USCSI_OS_ERROR, [](uscsi_result &r) { r.os_error = ENXIO; }), ENXIO,
         "INQUIRY failed: No such device or address"},
        {"system call without errno", result(USCSI_OS_ERROR), EIO,
         "INQUIRY failed: Input/output error"},
        {"timed out", with(USCSI_TIMED_OUT, [](uscsi_result &r) { r.timeout_s = 5; }), ETIMEDOUT,
         "INQUIRY: no answer within the timeout of 5 s"},
        {"host status", with(USCSI_TRANSPORT, [](uscsi_result &r) { r.host_status = 0x01; }), EIO,
         "INQUIRY: host status DID_NO_CONNECT (0x01)"},
        {"unknown host status",
         with(USCSI_TRANSPORT, [](uscsi_result &r) { r.host_status = 0x42; }), EIO,
         "INQUIRY: host status 0x42"},
        {"host and driver status",
         with(USCSI_TRANSPORT,
              [](uscsi_result &r) {
                  // With both statuses set, one text names both, the host's first. A value without
                  // a known name is given in hex only, as 0x42 is above and the driver's 0x20
                  // below, whose low four bits are 0.
                  r.host_status = 0x07;
                  r.driver_status = 0x04;
              }),
         EIO, "INQUIRY: host status DID_ERROR (0x07), driver status DRIVER_ERROR (0x04)"},
        {"driver suggestion bits only",
         with(USCSI_TRANSPORT, [](uscsi_result &r) { r.driver_status = 0x20; }), EIO,
         "INQUIRY: driver status 0x20"},
        {"check condition with known sense",
         with(USCSI_STATUS,
              [](uscsi_result &r) {
                  // The sense codes are told only with has_sense set. The ASCQ stays 0 from
                  // result(), which gives the 24h/00h in the text.
                  r.scsi_status = 2;
                  r.has_sense = 1;
                  r.sense_key = 5;
                  r.asc = 0x24;
              }),
         EIO, "INQUIRY: CHECK CONDITION, ILLEGAL REQUEST, INVALID FIELD IN CDB (24h/00h)"},
        {"check condition with unknown sense",
         with(USCSI_STATUS,
              [](uscsi_result &r) {
                  // The pair 99h/01h has no text, so both numbers are printed, while the sense key
                  // is still named.
                  r.opcode = 0x1a;
                  r.scsi_status = 2;
                  r.has_sense = 1;
                  r.sense_key = 2;
                  r.asc = 0x99;
                  r.ascq = 0x01;
              }),
         EIO, "MODE SENSE: CHECK CONDITION, NOT READY, ASC 0x99, ASCQ 0x01"},
        {"check condition, ASCQ told apart",
         with(USCSI_STATUS,
              [](uscsi_result &r) {
                  // ASC 04h covers many conditions. The ASCQ 0Bh has to take part in the lookup to
                  // tell the standby state from the others.
                  r.scsi_status = 2;
                  r.has_sense = 1;
                  r.sense_key = 2;
                  r.asc = 0x04;
                  r.ascq = 0x0b;
              }),
         EIO,
         "INQUIRY: CHECK CONDITION, NOT READY, LOGICAL UNIT NOT ACCESSIBLE, TARGET PORT IN "
         "STANDBY STATE (04h/0Bh)"},
        {"check condition without sense",
         with(USCSI_STATUS, [](uscsi_result &r) { r.scsi_status = 2; }), EIO,
         "INQUIRY: CHECK CONDITION"},
        {"busy", with(USCSI_STATUS, [](uscsi_result &r) { r.scsi_status = 8; }), EIO,
         "INQUIRY: BUSY"},
        {"unknown status, unknown command",
         with(USCSI_STATUS,
              [](uscsi_result &r) {
                  // An opcode and a status without names both fall back to hex, so the text still
                  // says what was sent and what came back.
                  r.opcode = 0xc1;
                  r.scsi_status = 0x7e;
              }),
         EIO, "command 0xc1: status 0x7e"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(uscsi_result_errno(&c.r), c.err) << c.what;
        EXPECT_EQ(text_of(c.r), c.text) << c.what;
    }
}

// The buffer size includes the terminating null: 12 bytes hold the 11 characters "INQUIRY: CH".
TEST(TransportResult, TextIsCutToItsBuffer) {
    uscsi_result r = result(USCSI_STATUS);
    r.scsi_status = 2;
    r.has_sense = 1;
    r.sense_key = 5;
    r.asc = 0x24;
    char buf[12];
    // Filled with a letter first, so that a missing terminator would show in the comparison.
    memset(buf, 'x', sizeof buf);
    uscsi_result_text(&r, "dev", buf, sizeof buf);
    EXPECT_STREQ(buf, "INQUIRY: CH");
    // Room for one byte is room for the terminator alone, so the text is empty.
    uscsi_result_text(&r, "dev", buf, 1);
    EXPECT_STREQ(buf, "");
    uscsi_result_text(&r, "dev", nullptr, 0); // nothing to write to
}

// Feeds raw sense bytes to the decoder, including data that stops early. A code past the end of
// the data must read as 0 and not be taken from beyond it.
TEST(TransportSense, DecodesFixedAndDescriptorFormats) {
    struct Case {
        const char *what;
        Bytes sense;
        bool has;
        unsigned char key, asc, ascq;
    };
    // Byte 0 picks the format once its top bit, the valid bit, is masked off: 0xf1 counts as 0x71.
    // In fixed format only the low four bits of byte 2 are the key, so 0x36 gives 6. Data too
    // short to hold a key, or with an unknown response code, yields no sense at all.
    const Case cases[] = {
        {"fixed, current",
         {0x70, 0, 0x05, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x24, 0x00},
         true,
         5,
         0x24,
         0},
        {"fixed, deferred, valid bit",
         {0xf1, 0, 0x36, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x29, 0x02},
         true,
         6,
         0x29,
         2},
        {"fixed, ends before ASC", {0x70, 0, 0x02}, true, 2, 0, 0},
        {"fixed, ends before ASCQ",
         {0x70, 0, 0x02, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x3a},
         true,
         2,
         0x3a,
         0},
        {"descriptor", {0x72, 0x04, 0x44, 0x00, 0, 0, 0, 0}, true, 4, 0x44, 0},
        {"descriptor, deferred", {0x73, 0x0b, 0x4b, 0x01}, true, 0xb, 0x4b, 1},
        {"descriptor, ends after the key", {0x72, 0x06}, true, 6, 0, 0},
        {"fixed, too short for a key", {0x70, 0}, false, 0, 0, 0},
        {"unknown response code", {0x7f, 0x05, 0x24, 0x00}, false, 0, 0, 0},
        {"none", {}, false, 0, 0, 0},
    };
    for (const Case &c : cases) {
        // A zeroed result for each case, so the zeros expected after a refusal or a short block
        // are those the decoder left alone.
        uscsi_result r = result(USCSI_STATUS);
        // For the empty case data() may be null, with a length of 0.
        uscsi_sense_decode(c.sense.data(), c.sense.size(), &r);
        EXPECT_EQ(r.has_sense != 0, c.has) << c.what;
        EXPECT_EQ(r.sense_key, c.key) << c.what;
        EXPECT_EQ(r.asc, c.asc) << c.what;
        EXPECT_EQ(r.ascq, c.ascq) << c.what;
    }
}

// What one INQUIRY (or the given CDB) through the real front leaves
// behind, for a path of each kind.
struct Sent {
    // last is a copy, because the thread's own result is overwritten by its next open or command.
    // After a failed open, sense stays empty.
    int rc, err;
    uscsi_result last;
    Bytes sense;
};

// Opens, sends one command and closes. A failed open returns early with the result the open itself
// left.
Sent send_to(const std::string &path, Bytes cdb = {0x12, 0, 0, 0, 36, 0}) {
    Sent s{};
    // Without the no-delay flag, opening the named pipe for reading would wait for a writer that
    // never comes.
    int fd = uscsi_open(path.c_str(), USCSI_O_NDELAY);
    if (fd < 0) {
        s.rc = -1;
        // errno is taken before any further call can change it.
        s.err = errno;
        s.last = *uscsi_last_result();
        return s;
    }
    // The filler 0xEE marks sense bytes that no back end wrote.
    Bytes data(36), sense(18, 0xEE);
    uscsi_cmd cmd{};
    cmd.uscsi_flags = USCSI_READ;
    cmd.uscsi_cdb = reinterpret_cast<char *>(cdb.data());
    cmd.uscsi_cdblen = static_cast<unsigned char>(cdb.size());
    cmd.uscsi_bufaddr = reinterpret_cast<char *>(data.data());
    cmd.uscsi_buflen = data.size();
    cmd.uscsi_rqbuf = reinterpret_cast<char *>(sense.data());
    cmd.uscsi_rqlen = static_cast<unsigned char>(sense.size());
    errno = 0;
    s.rc = uscsi_ioctl(fd, USCSICMD, &cmd);
    s.err = errno;
    // Copied before the close, so that it is the command's result that is kept.
    s.last = *uscsi_last_result();
    s.sense = sense;
    uscsi_close(fd);
    return s;
}

TEST(TransportFront, EachKindOfPathEndsWithItsOwnResult) {
    zqt::TempDir dir;
    // Writes a file and returns its path, so a case can make its file in place. All files exist by
    // the time the table is built.
    auto put = [&](const std::string &name, const std::string &text) {
        zqt::write_file(dir.file(name), text);
        return dir.file(name);
    };
    const std::string unit = "scsi-profile 1\ninquiry 00 00 05 12 1f\n";
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    // A link that points to itself, which makes the open fail with ELOOP.
    ASSERT_EQ(symlink("loop", dir.file("loop").c_str()), 0);
    const std::string big = put("big", "scsi-profile 1\n");
    // One byte over the limit of 1 MiB. Growing the file with truncate keeps its first line.
    ASSERT_EQ(truncate(big.c_str(), 1024 * 1024 + 1), 0);
    // The same size without the profile's first line. It must be reported as no profile rather
    // than as too large a one, so the first line is judged before the size.
    const std::string big_text = put("big-text", "hello\n");
    ASSERT_EQ(truncate(big_text.c_str(), 1024 * 1024 + 1), 0);

    struct Case {
        std::string path;
        Bytes cdb;
        int err;
        int outcome;
        std::string text; // "@" stands for the path
    };
    const Bytes inq = {0x12, 0, 0, 0, 36, 0};
    // A missing VPD page and a missing mode page both end as INVALID FIELD IN CDB, while a command
    // the profile does not know, here READ(10), ends as INVALID COMMAND OPERATION CODE. All three
    // are answers from the unit, so the outcome is USCSI_STATUS and the errno EIO.
    const Case cases[] = {
        {dir.file("missing"), inq, ENOENT, USCSI_OPEN_FAILED, "No such file or directory"},
        {dir.file("loop"), inq, ELOOP, USCSI_OPEN_FAILED, "Too many levels of symbolic links"},
        {dir.path(), inq, ENOTTY, USCSI_NOT_SERVED, "is a directory, not a device"},
        {dir.file("fifo"), inq, ENOTTY, USCSI_NOT_SERVED, "is a named pipe, not a device"},
        {put("text", "hello\n"), inq, ENOTTY, USCSI_NOT_SERVED,
         "neither a device nor a device profile (first line is not \"scsi-profile 1\")"},
        {put("crlf", "scsi-profile 1\r\ninquiry 00\r\n"), inq, ENOTTY, USCSI_NOT_SERVED,
         "neither a device nor a device profile (first line is not \"scsi-profile 1\": its "
         "lines end in CR LF)"},
        {put("bom", "\xEF\xBB\xBFscsi-profile 1\ninquiry 00\n"), inq, ENOTTY, USCSI_NOT_SERVED,
         "neither a device nor a device profile (first line is not \"scsi-profile 1\": it "
         "begins with a UTF-8 byte-order mark)"},
        {big, inq, EINVAL, USCSI_PROFILE_ERROR, "device profile larger than 1 MiB"},
        {big_text, inq, ENOTTY, USCSI_NOT_SERVED,
         "neither a device nor a device profile (first line is not \"scsi-profile 1\")"},
        {put("bad", unit + "vpd 0x80\n"), inq, EINVAL, USCSI_PROFILE_ERROR,
         "profile does not parse: @:3: no bytes given"},
        {put("fails", unit + "fail inquiry ENXIO\n"), inq, ENXIO, USCSI_OS_ERROR,
         "INQUIRY failed: No such device or address"},
        // The number a bad request also ends with: still the record's failure.
        {put("fails-einval", unit + "fail inquiry EINVAL\n"), inq, EINVAL, USCSI_OS_ERROR,
         "INQUIRY failed: Invalid argument"},
        {put("good", unit), inq, 0, USCSI_OK, "INQUIRY: GOOD"},
        {put("no-page", unit),
         {0x12, 1, 0x80, 0, 36, 0},
         EIO,
         USCSI_STATUS,
         "INQUIRY: CHECK CONDITION, ILLEGAL REQUEST, INVALID FIELD IN CDB (24h/00h)"},
        {put("no-mode-page", unit),
         {0x1a, 0, 0x26, 0, 36, 0},
         EIO,
         USCSI_STATUS,
         "MODE SENSE: CHECK CONDITION, ILLEGAL REQUEST, INVALID FIELD IN CDB (24h/00h)"},
        {put("other-command", unit),
         {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0},
         EIO,
         USCSI_STATUS,
         "READ(10): CHECK CONDITION, ILLEGAL REQUEST, INVALID COMMAND OPERATION CODE (20h/00h)"},
    };
    // Counted after the files are made and before the first open, so any difference at the end
    // comes from the commands.
    int fds = zqt::open_fd_count();
    for (const Case &c : cases) {
        Sent s = send_to(c.path, c.cdb);
        EXPECT_EQ(s.rc, c.err ? -1 : 0) << c.path;
        EXPECT_EQ(s.err, c.err) << c.path;
        EXPECT_EQ(s.last.outcome, c.outcome) << c.path;
        // The errno worked out again from the kept result must match the one the caller saw.
        EXPECT_EQ(uscsi_result_errno(&s.last), c.err) << c.path;
        std::string want = c.text;
        // Only the profile's parse error names the file, whose path is not known until the test
        // runs.
        if (auto at = want.find('@'); at != std::string::npos)
            want.replace(at, 1, c.path);
        EXPECT_EQ(text_of(s.last, c.path.c_str()), want) << c.path;
    }
    EXPECT_EQ(zqt::open_fd_count(), fds);

    // A CHECK CONDITION hands its sense data to a caller that asks.
    Sent s = send_to(dir.file("no-page"), {0x12, 1, 0x80, 0, 36, 0});
    // Compares the 14 bytes that reach up to the ASC and ASCQ in bytes 12 and 13; the buffer
    // itself has 18.
    EXPECT_EQ(Bytes(s.sense.begin(), s.sense.begin() + 14),
              (Bytes{0x70, 0, 0x05, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x24, 0x00}));
}

// A failure in one thread must not replace the result another thread has yet to read.
TEST(TransportFront, LastResultBelongsToItsThread) {
    zqt::TempDir dir;
    zqt::write_file(dir.file("unit"), "scsi-profile 1\ninquiry 00\n");
    // The profile has no page 0x83, so this thread's result is a CHECK CONDITION with ASC 24h.
    Sent mine = send_to(dir.file("unit"), {0x12, 1, 0x83, 0, 36, 0});
    ASSERT_EQ(mine.last.outcome, USCSI_STATUS);
    // This open fails and leaves a failed-open result, but on the other thread. The join makes
    // sure it has happened before the checks below.
    std::thread other([&] { send_to(dir.file("none")); });
    other.join();
    EXPECT_EQ(uscsi_last_result()->outcome, USCSI_STATUS);
    EXPECT_EQ(uscsi_last_result()->asc, 0x24);
    // A new open starts the thread's result afresh.
    int fd = uscsi_open(dir.file("unit").c_str(), 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(uscsi_last_result()->outcome, USCSI_OK);
    uscsi_close(fd);
}

// A back end put in place of the table answers every descriptor, and the
// front still takes the errno from its result.
void busy_execute(int, const struct stat *, const struct timespec *, uscsi_cmd *cmd,
                  uscsi_result *res) {
    // The status goes into both the caller's block and the result. errno is not touched, so the
    // EIO seen by the test can only come from the front.
    cmd->uscsi_status = 8;
    res->outcome = USCSI_STATUS;
    res->scsi_status = 8;
}
const uscsi_backend kBusy = {"busy", busy_execute};

TEST(TransportFront, OverrideServesEveryDescriptor) {
    // The call returns the override that was in place, null when the table is in use. Handing that
    // value back restores it.
    const uscsi_backend *before = uscsi_backend_override(&kBusy);
    EXPECT_EQ(before, nullptr);
    // The file is really opened, but the busy back end ignores the descriptor, so nothing reaches
    // /dev/null.
    Sent s = send_to("/dev/null");
    // Put back before the other checks. Left in place, it would go on answering later commands.
    EXPECT_EQ(uscsi_backend_override(before), &kBusy);
    EXPECT_EQ(s.err, EIO);
    EXPECT_EQ(text_of(s.last), "INQUIRY: BUSY");
    // Back to the table: /dev/null is a character device, SG_IO refuses it.
    s = send_to("/dev/null");
    EXPECT_EQ(s.last.outcome, USCSI_OS_ERROR);
}

// The observer sees each command once, after its result is kept, with the
// CDB as sent, the sense bytes the device returned, and a duration; a
// refused request too.
struct Seen {
    // Cleared by the test before each step. The count tells a command that was not reported from
    // one reported with zero values.
    int calls = 0;
    Bytes cdb, sense;
    int outcome = -1;
    unsigned char status = 0;
};
// One per thread, as the observer writes it without a lock.
thread_local Seen t_seen;

void note_command(int, const unsigned char *cdb, size_t cdb_len, const uscsi_result *r,
                  const unsigned char *sense, size_t sense_len, unsigned long long) {
    // Counted up rather than set, so a command reported twice would show as 2.
    ++t_seen.calls;
    // The bytes are copied because the test reads them after the command has returned. A length of
    // 0 gives an empty vector.
    t_seen.cdb.assign(cdb, cdb + cdb_len);
    t_seen.sense.assign(sense, sense + sense_len);
    t_seen.outcome = r->outcome;
    t_seen.status = r->scsi_status;
}

void check_condition_execute(int, const struct stat *, const struct timespec *, uscsi_cmd *cmd,
                             uscsi_result *res) {
    // NOT READY, 04h/1Bh. The last 4 of the 18 bytes are zero, and the test expects the observer
    // to get the full 18.
    const unsigned char sense[18] = {0x70, 0, 0x02, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x04, 0x1b};
    // Hands the raw bytes to the block, while the next call puts the decoded codes into the
    // result. The outcome and the status are then set here.
    uscsi_sense_to_block(sense, sizeof sense, cmd);
    uscsi_sense_decode(sense, sizeof sense, res);
    res->outcome = USCSI_STATUS;
    res->scsi_status = 2;
}
const uscsi_backend kCheckCondition = {"check", check_condition_execute};

TEST(TransportObserver, SeesEachCommandWithItsCdbResultAndSense) {
    uscsi_set_command_observer(note_command);
    t_seen = {};
    const uscsi_backend *before = uscsi_backend_override(&kCheckCondition);
    // The allocation length 0xfc differs from the usual 36, so the CDB check below cannot pass on
    // the default command.
    Sent s = send_to("/dev/null", {0x12, 1, 0x83, 0, 0xfc, 0});
    // Restored before the checks, so an assertion that ends the test early does not leave the
    // override behind.
    uscsi_backend_override(before);
    EXPECT_EQ(s.err, EIO);
    EXPECT_EQ(t_seen.calls, 1);
    EXPECT_EQ(t_seen.cdb, (Bytes{0x12, 1, 0x83, 0, 0xfc, 0}));
    EXPECT_EQ(t_seen.outcome, USCSI_STATUS);
    EXPECT_EQ(t_seen.status, 2);
    ASSERT_EQ(t_seen.sense.size(), 18u);
    EXPECT_EQ(t_seen.sense[12], 0x04);
    EXPECT_EQ(t_seen.sense[13], 0x1b);

    // A request that cannot be sent is seen too, with no CDB.
    t_seen = {};
    // Both the request number and the block are wrong. The observer is still called once, although
    // there is no CDB to show.
    EXPECT_EQ(uscsi_ioctl(0, USCSICMD + 1, nullptr), -1);
    EXPECT_EQ(t_seen.calls, 1);
    EXPECT_EQ(t_seen.outcome, USCSI_BAD_REQUEST);
    EXPECT_TRUE(t_seen.cdb.empty());

    // Removed, it sees nothing.
    uscsi_set_command_observer(nullptr);
    t_seen = {};
    send_to("/dev/null");
    EXPECT_EQ(t_seen.calls, 0);
}

} // namespace

namespace {

// The timeout a command is given, from the environment the host sets.
TEST(TransportTimeout, TakenFromTheEnvironmentWhenTheBlockHasNone) {
    // The block sent by send_to has no timeout of its own, which is what lets the environment
    // decide.
    zqt::TempDir dir;
    zqt::write_file(dir.file("unit"), "scsi-profile 1\ninquiry 00\n");
    // A plain whole number from 1 to 3600 is taken. Anything else gives 60: 3601 is one too many,
    // and 0, an empty value, a leading space, a unit, a sign or a number too large to hold are
    // refused rather than partly read.
    struct Case {
        const char *value; // null: unset
        unsigned timeout_s;
    } cases[] = {
        {nullptr, 60}, {"5", 5},   {"3600", 3600}, {"3601", 60}, {"0", 60},
        {"", 60},      {" 5", 60}, {"5s", 60},     {"-5", 60},   {"99999999999999999999", 60},
    };
    for (const Case &c : cases) {
        // Set for one round only, and read by the command sent within it.
        zqt::ScopedEnv env(USCSI_TIMEOUT_ENV, c.value);
        Sent s = send_to(dir.file("unit"));
        // A bad value changes only the timeout; the command itself must still succeed.
        EXPECT_EQ(s.rc, 0) << (c.value ? c.value : "unset");
        EXPECT_EQ(s.last.timeout_s, c.timeout_s) << (c.value ? c.value : "unset");
    }
}

// A latency past the timeout ends the command at the timeout.
TEST(TransportTimeout, ProfileLatencyPastTheTimeoutTimesOut) {
    // Latency is in microseconds and the timeout in seconds: 60000000 is 60 s against a timeout of
    // 1 s, and 1000000 is exactly 1 s.
    zqt::TempDir dir;
    zqt::write_file(dir.file("slow"), "scsi-profile 1\ninquiry 00\nlatency 60000000\n");
    zqt::write_file(dir.file("at-limit"), "scsi-profile 1\ninquiry 00\nlatency 1000000\n");
    zqt::ScopedEnv env(USCSI_TIMEOUT_ENV, "1");
    Sent s = send_to(dir.file("slow"));
    // The text names the timeout of 1 s, not the 60 s of the latency.
    EXPECT_EQ(s.err, ETIMEDOUT);
    EXPECT_EQ(s.last.outcome, USCSI_TIMED_OUT);
    EXPECT_EQ(text_of(s.last), "INQUIRY: no answer within the timeout of 1 s");
    // A latency equal to the timeout is still an answer.
    s = send_to(dir.file("at-limit"));
    EXPECT_EQ(s.rc, 0);
    EXPECT_EQ(s.last.outcome, USCSI_OK);
}

} // namespace

/*
 * Turns fuzz bytes into a device profile and holds the answers of claim_device to its contract.
 * decode reads the input once from front to back, giving INQUIRY data and profile text;
 * encode_from_profile goes the other way by asking the profile model, and both must keep the same
 * byte order. A target writes the decoded text to a ProfileFile, points the device at its path and
 * hands it to claim_and_check, whose value checks use the INQUIRY helpers here. A broken rule ends
 * in abort, which the fuzzer sees as a crash.
 */
#include "claim_input.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "passthrough/scsi_profile.h"

namespace fuzzin {

namespace {

// Past the end byte() gives 0 and pos stays put, so pos never exceeds n and n - pos cannot wrap.
// more() tells a real zero from the end of the input.
struct Reader {
    const uint8_t *p;
    size_t n;
    size_t pos = 0;
    bool more() const { return pos < n; }
    uint8_t byte() { return pos < n ? p[pos++] : 0; }
};

std::string hex(const uint8_t *b, size_t n) {
    std::string s;
    char two[4];
    for (size_t i = 0; i < n; ++i) {
        snprintf(two, sizeof two, " %02x", b[i]);
        s += two;
    }
    return s;
}

std::string command_text(const Command &c) {
    char t[16];
    snprintf(t, sizeof t, "%s 0x%02x", c.kind == Kind::vpd ? "vpd" : "mode", c.page);
    return t;
}

const char *const kErrors[] = {"EIO", "ENXIO", "EACCES", "ETIMEDOUT"};
// Indexed by control bits 0-1. Value 3 has no suffix, so the failure is not limited to some calls;
// value 0 is never looked up, as decode writes no fail record for it.
const char *const kWhen[] = {"", " first", " later", ""};

} // namespace

// Commands carry no tag in the input: the n-th answer belongs to the n-th entry of commands, so
// reordering that list changes the meaning of existing inputs. For mode page 0x26 a control byte
// of 0x05 gives "fail mode 0x26 ENXIO first".
Decoded decode(const uint8_t *data, size_t size, const std::vector<Command> &commands) {
    Reader r{data, size};
    Decoded d;
    d.options = r.byte();
    for (uint8_t &b : d.inq)
        b = r.byte();

    std::string &p = d.profile;
    p = "scsi-profile 1\n";
    if (d.options & kInquiryRecord)
        p += "inquiry" + hex(d.inq, sizeof d.inq) + "\n";
    for (const Command &c : commands) {
        if (!r.more())
            break;
        const uint8_t ctl = r.byte();
        const std::string what = command_text(c);
        if (ctl & 0x03)
            p += "fail " + what + " " + kErrors[(ctl >> 2) & 3] + kWhen[ctl & 3] + "\n";
        if (ctl & 0x10)
            p += "short " + what + " " + std::to_string(r.byte()) + "\n";
        size_t len = r.byte();
        // A length beyond the input is cut to what remains: L = 200 with 10 bytes left gives a
        // 10-byte page.
        size_t avail = r.n - r.pos;
        if (len > avail)
            len = avail;
        // Bit 5 drops only the record. The page bytes are still skipped below, so the next control
        // byte is found at the same place either way.
        if (len && !(ctl & 0x20))
            p += what + hex(r.p + r.pos, len) + "\n";
        r.pos += len;
    }
    if ((d.options & kRawTail) && r.more()) {
        std::string tail(reinterpret_cast<const char *>(r.p + r.pos), r.n - r.pos);
        // A latency record only makes the device slow (it is there for
        // benchmarks); spoilt, it still tests a profile that does not parse.
        for (size_t at = tail.find("latency"); at != std::string::npos;
             at = tail.find("latency", at))
            tail[at] = 'L';
        p += tail;
    }
    return d;
}

// The profile is queried through real CDBs, so the seed holds what the model answers and not a
// copy of its records.
std::vector<uint8_t> encode_from_profile(const std::string &profile,
                                         const std::vector<Command> &commands, uint8_t options) {
    std::vector<uint8_t> out;
    out.push_back(options);

    auto ask = [&](const unsigned char cdb[6], uint8_t *buf, size_t &got) {
        scsi_profile_reply reply{};
        int rc = scsi_profile_answer(profile.data(), profile.size(), 1, cdb, 6, buf, 255, &reply);
        got = reply.transferred;
        return rc;
    };

    uint8_t buf[255];
    size_t got = 0;
    const unsigned char std_inq[6] = {0x12, 0, 0, 0, kInqLen, 0};
    memset(buf, 0, sizeof buf);
    // The result is not looked at: the buffer was zeroed and 48 bytes go out regardless, which
    // keeps the first control byte at offset 49.
    ask(std_inq, buf, got);
    out.insert(out.end(), buf, buf + kInqLen);

    for (const Command &c : commands) {
        unsigned char cdb[6] = {};
        if (c.kind == Kind::vpd) {
            cdb[0] = 0x12;
            cdb[1] = 1;
            cdb[2] = static_cast<unsigned char>(c.page);
        } else {
            cdb[0] = 0x1a;
            cdb[1] = 1 << 3; // no block descriptors
            cdb[2] = static_cast<unsigned char>(c.page);
        }
        cdb[4] = 255;
        memset(buf, 0, sizeof buf);
        const uint8_t *page = buf;
        size_t len = 0;
        if (ask(cdb, buf, got) == 0) {
            len = got;
            if (c.kind == Kind::mode) {
                // A MODE SENSE(6) answer starts with a 4-byte header, which the input format
                // leaves out: 28 bytes received give a page of 24, and 4 or fewer give none.
                len = got > 4 ? got - 4 : 0;
                page = buf + 4;
            }
        }
        out.push_back(len ? 0x00 : 0x20);
        out.push_back(static_cast<uint8_t>(len));
        out.insert(out.end(), page, page + len);
    }
    return out;
}

} // namespace fuzzin

#include <cstdlib>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "zqscsi/zqscsi.h"

namespace fuzzin {

ProfileFile::ProfileFile() {
    fd_ = memfd_create("profile", MFD_CLOEXEC);
    if (fd_ < 0) {
        perror("memfd_create");
        abort();
    }
    // The path names this process's own descriptor, so it works only while fd_ stays open.
    snprintf(path_, sizeof path_, "/proc/self/fd/%d", fd_);
}

void ProfileFile::write(const std::string &text) {
    // Emptying the file first keeps the end of a longer earlier profile from trailing a shorter
    // new one.
    if (ftruncate(fd_, 0) != 0 ||
        pwrite(fd_, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
        perror("profile write");
        abort();
    }
}

// The lowest descriptor number free now: a descriptor left open by a call
// shows as a higher number afterwards.
int lowest_free_fd() {
    int fd = fcntl(0, F_DUPFD, 0);
    if (fd < 0) {
        perror("F_DUPFD");
        abort();
    }
    close(fd);
    return fd;
}

namespace {

[[noreturn]] void fail(const char *what, int rc) {
    fprintf(stderr, "claim_device contract broken: %s (result %d)\n", what, rc);
    abort();
}

} // namespace

void expect(bool ok, const char *what) {
    if (!ok) {
        fprintf(stderr, "claimed attribute wrong: %s\n", what);
        abort();
    }
}

std::string revision_of(const uint8_t *inq) {
    std::string r;
    for (int i = 32; i < 36 && !isspace(inq[i]) && inq[i] != 0; ++i)
        r += static_cast<char>(inq[i]);
    return r;
}

std::string scsi_version_of(const uint8_t *inq) {
    return std::string(1, static_cast<char>('0' + (inq[2] & 7)));
}

// With len 3, "AB" and a NUL give "AB", while 41 00 42 gives "410042", since its NUL is not last.
std::string field_text(const uint8_t *field, size_t len) {
    size_t printable = 0;
    while (printable < len && field[printable] >= 0x20 && field[printable] <= 0x7e)
        ++printable;
    if (printable == len || (printable + 1 == len && field[printable] == 0))
        return std::string(reinterpret_cast<const char *>(field), printable);
    std::string hex;
    char two[3];
    for (size_t i = 0; i < len; ++i) {
        snprintf(two, sizeof two, "%02X", field[i]);
        hex += two;
    }
    return hex;
}

// An empty string passes, so callers check the length as well.
bool is_hex(const std::string &s, bool upper) {
    for (char c : s)
        if (!isdigit(static_cast<unsigned char>(c)) &&
            !(upper ? (c >= 'A' && c <= 'F') : (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

void claim_and_check(int (*claim)(ddl_device *, char ***), ddl_device &dev,
                     const char *const keys[6],
                     void (*check_values)(const Values &, const uint8_t *inq)) {
    // Taken before the call and compared right after it, ahead of the other checks, so a leak is
    // caught on refusals and errors too.
    const int fd_before = lowest_free_fd();
    char *untouched_target = nullptr;
    // The address of a local serves as a mark: storing even a null pointer in list changes it and
    // is noticed.
    char **const untouched = &untouched_target;
    char **list = untouched;
    const int rc = claim(&dev, &list);
    if (lowest_free_fd() != fd_before)
        fail("a descriptor left open", rc);
    if (rc != DDL_CLAIMED && rc != DDL_NOT_CLAIMED && rc != DDL_CLAIM_ERROR)
        fail("unknown result", rc);
    if (rc != DDL_CLAIMED) {
        if (list != untouched)
            fail("host pointer written without DDL_CLAIMED", rc);
        return;
    }
    const uint8_t *inq = dev.inq_data;
    if (list == untouched || list == nullptr)
        fail("no list stored with DDL_CLAIMED", rc);
    for (int i = 0; i < DDL_ATTR_COUNT; ++i) {
        const char *s = list[i];
        // The '=' must follow directly, or a longer key that merely begins with the expected one
        // would pass.
        size_t k = strlen(keys[i]);
        if (!s || strncmp(s, keys[i], k) != 0 || s[k] != '=')
            fail("attribute list out of order", rc);
    }
    if (list[DDL_ATTR_COUNT] != nullptr)
        fail("attribute list not ended after six strings", rc);
    if (check_values) {
        Values v;
        for (int i = 0; i < DDL_ATTR_COUNT; ++i)
            v.emplace_back(list[i] + strlen(keys[i]) + 1);
        check_values(v, inq);
    }
    nv_free(list);
}

} // namespace fuzzin

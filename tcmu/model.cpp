// Answers for a served unit.  The profile decides what INQUIRY and MODE
// SENSE return; the medium is zeros, so that the kernel can size it and
// read its partition table, and nothing is stored.
#include "tcmu/model.h"

#include <cerrno>
#include <cstring>

#include "base/scsi.h"
#include "passthrough/scsi_profile.h"

namespace zq::target {

namespace {

namespace s = zq::scsi;

constexpr unsigned char kRead6 = 0x08;
constexpr unsigned char kRead12 = 0xA8;
constexpr unsigned char kRead16 = 0x88;
constexpr unsigned char kReadCapacity16Action = 0x10;

const ErrnoSense kTable[] = {
    {EIO, {s::kSenseHardwareError, 0x44, 0x00}},
    {EFAULT, {s::kSenseHardwareError, 0x44, 0x00}},
    {EMEDIUMTYPE, {s::kSenseMediumError, 0x30, 0x00}},
    {EAGAIN, {s::kSenseNotReady, 0x04, 0x01}},
    {EBUSY, {s::kSenseNotReady, 0x04, 0x00}},
    {EHOSTDOWN, {s::kSenseNotReady, 0x04, 0x0C}},
    {ENOMEDIUM, {s::kSenseNotReady, 0x3A, 0x00}},
    {EINVAL, {s::kSenseIllegalRequest, 0x24, 0x00}},
    {ENOENT, {s::kSenseIllegalRequest, 0x24, 0x00}},
    {EBADF, {s::kSenseIllegalRequest, 0x24, 0x00}},
    {EOVERFLOW, {s::kSenseIllegalRequest, 0x21, 0x00}},
    {ENXIO, {s::kSenseIllegalRequest, 0x25, 0x00}},
    {ENODEV, {s::kSenseIllegalRequest, 0x25, 0x00}},
    {ENOTTY, {s::kSenseIllegalRequest, 0x20, 0x00}},
    {ENOSYS, {s::kSenseIllegalRequest, 0x20, 0x00}},
    {EOPNOTSUPP, {s::kSenseIllegalRequest, 0x20, 0x00}},
    {ECONNRESET, {s::kSenseUnitAttention, 0x29, 0x00}},
    {ESTALE, {s::kSenseUnitAttention, 0x3F, 0x0E}},
    {EPERM, {s::kSenseDataProtect, 0x20, 0x02}},
    {EACCES, {s::kSenseDataProtect, 0x20, 0x02}},
    {EROFS, {s::kSenseDataProtect, 0x27, 0x00}},
    {ENOSPC, {s::kSenseDataProtect, 0x27, 0x07}},
    {EINTR, {s::kSenseAbortedCommand, 0x00, 0x00}},
    {ECANCELED, {s::kSenseAbortedCommand, 0x00, 0x00}},
    {ETIMEDOUT, {s::kSenseAbortedCommand, 0x2E, 0x00}},
    {ENOMEM, {s::kSenseAbortedCommand, 0x55, 0x00}},
    {EPIPE, {s::kSenseAbortedCommand, 0x47, 0x00}},
    {ENOLINK, {s::kSenseAbortedCommand, 0x08, 0x00}},
    {EREMOTEIO, {s::kSenseAbortedCommand, 0x08, 0x00}},
};

constexpr SenseCode kOtherErrno = {s::kSenseHardwareError, 0x44, 0x00};
constexpr SenseCode kInvalidOpcode = {s::kSenseIllegalRequest, 0x20, 0x00};
constexpr SenseCode kLbaOutOfRange = {s::kSenseIllegalRequest, 0x21, 0x00};

void check_condition(Reply &r, SenseCode c) {
    unsigned long latency = r.latency_us;
    r = check_condition_reply(c);
    r.latency_us = latency;
}

std::uint32_t be32(const unsigned char *p) {
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}
std::uint64_t be64(const unsigned char *p) {
    return std::uint64_t(be32(p)) << 32 | be32(p + 4);
}
void put_be32(unsigned char *p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>(v >> (24 - 8 * i));
}
void put_be64(unsigned char *p, std::uint64_t v) {
    put_be32(p, static_cast<std::uint32_t>(v >> 32));
    put_be32(p + 4, static_cast<std::uint32_t>(v));
}

// Copies an answer made in full into buf, cut to the allocation length and
// the buffer.
std::size_t put_capped(const unsigned char *answer, std::size_t n, std::size_t alloc,
                       unsigned char *buf, std::size_t buf_len) {
    std::size_t cap = alloc < buf_len ? alloc : buf_len;
    if (n > cap)
        n = cap;
    if (n)
        std::memcpy(buf, answer, n);
    return n;
}

// The first word of a record line: what kind of record begins there.
bool is_fault_record(const std::string &line) {
    std::size_t end = 0;
    while (end < line.size() && line[end] != ' ' && line[end] != '\t' && line[end] != '#' &&
           line[end] != '\r')
        ++end;
    std::string word = line.substr(0, end);
    return word == "fail" || word == "short" || word == "latency";
}

// A key per command kind for telling a repeated command: the operation
// (both MODE SENSE sizes count as one), the EVPD bit and the page.
std::uint32_t command_key(const unsigned char *cdb, std::size_t cdb_len) {
    unsigned op = cdb[0] == s::kModeSense10 ? s::kModeSense6 : cdb[0];
    unsigned b1 = cdb_len > 1 && op == s::kInquiry ? (cdb[1] & 1u) : 0u;
    unsigned page = cdb_len > 2 ? cdb[2] : 0u;
    if (op == s::kModeSense6)
        page &= 0x3Fu;
    return op << 16 | b1 << 8 | page;
}

} // namespace

Reply check_condition_reply(SenseCode c) {
    Reply r;
    r.status = s::kStatusCheckCondition;
    r.sense[0] = 0x70; // current error, fixed format
    r.sense[2] = c.key;
    r.sense[7] = kSenseLen - 8;
    r.sense[12] = c.asc;
    r.sense[13] = c.ascq;
    r.sense_len = kSenseLen;
    return r;
}

const ErrnoSense *errno_sense_table(std::size_t *rows) {
    *rows = sizeof kTable / sizeof kTable[0];
    return kTable;
}

SenseCode sense_for_errno(int err) {
    for (const ErrnoSense &e : kTable)
        if (e.err == err)
            return e.sense;
    return kOtherErrno;
}

std::string plain_profile(const std::string &text) {
    std::string out;
    bool dropping = false;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t nl = text.find('\n', at);
        std::size_t end = nl == std::string::npos ? text.size() : nl + 1;
        std::string line = text.substr(at, end - at);
        at = end;
        char c = line.empty() ? '\n' : line[0];
        bool indented = c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
        bool blank_or_comment = c == '\n' || c == '#';
        // A continuation line belongs to the record above, even past blank
        // lines and comments.
        if (!indented && !blank_or_comment)
            dropping = is_fault_record(line);
        if (!dropping || (!indented && blank_or_comment))
            out += line;
    }
    return out;
}

UnitModel::UnitModel(std::string text, std::uint64_t blocks, std::uint32_t block_size)
    : text_(std::move(text)), plain_(plain_profile(text_)), blocks_(blocks),
      block_size_(block_size) {
    // Every command of the profile takes its latency; a command the profile
    // does not know reports it too.
    const unsigned char tur[6] = {s::kTestUnitReady, 0, 0, 0, 0, 0};
    scsi_profile_reply r;
    scsi_profile_answer(text_.data(), text_.size(), 1, tur, sizeof tur, nullptr, 0, &r);
    latency_us_ = r.latency_us;
}

Reply UnitModel::from_profile(const unsigned char *cdb, std::size_t cdb_len, unsigned char *buf,
                              std::size_t buf_len) {
    Reply r;
    std::uint32_t key = command_key(cdb, cdb_len);
    bool first = key != last_key_;
    last_key_ = key;
    const std::string &text = faults() ? text_ : plain_;
    scsi_profile_reply pr;
    int err = scsi_profile_answer(text.data(), text.size(), first, cdb, cdb_len, buf, buf_len, &pr);
    if (err == 0) {
        r.transferred = pr.transferred;
    } else if (pr.status == s::kStatusCheckCondition) {
        // The device model's own sense for what the profile lacks: a page,
        // or a field.
        check_condition(r, {pr.sense_key, pr.asc, pr.ascq});
    } else {
        check_condition(r, sense_for_errno(err));
    }
    return r;
}

Reply UnitModel::answer(const unsigned char *cdb, std::size_t cdb_len, unsigned char *buf,
                        std::size_t buf_len) {
    Reply r;
    if (!buf)
        buf_len = 0;
    if (cdb_len == 0) {
        check_condition(r, kInvalidOpcode);
        return r;
    }
    unsigned char op = cdb[0];
    if (op == s::kInquiry || op == s::kModeSense6 || op == s::kModeSense10) {
        r = from_profile(cdb, cdb_len, buf, buf_len);
    } else {
        last_key_ = command_key(cdb, cdb_len);
        unsigned char data[32] = {};
        std::uint64_t lba = 0, count = 0;
        bool read = false;
        if (op == s::kTestUnitReady && cdb_len >= 6) {
            // Ready, nothing to transfer.
        } else if (op == s::kRequestSense && cdb_len >= 6) {
            // Every condition went out with its command (autosense): there
            // is none pending.
            std::size_t n = 0;
            if (cdb[1] & 1) {
                data[0] = 0x72;
                n = 8;
            } else {
                data[0] = 0x70;
                data[7] = kSenseLen - 8;
                n = kSenseLen;
            }
            r.transferred = put_capped(data, n, cdb[4], buf, buf_len);
        } else if (op == s::kReadCapacity10 && cdb_len >= 10) {
            std::uint64_t last = blocks_ - 1;
            put_be32(data, last > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(last));
            put_be32(data + 4, block_size_);
            r.transferred = put_capped(data, 8, 8, buf, buf_len);
        } else if (op == s::kServiceActionIn16 && cdb_len >= 16 &&
                   (cdb[1] & 0x1F) == kReadCapacity16Action) {
            put_be64(data, blocks_ - 1);
            put_be32(data + 8, block_size_);
            r.transferred = put_capped(data, 32, be32(cdb + 10), buf, buf_len);
        } else if (op == kRead6 && cdb_len >= 6) {
            read = true;
            lba = (std::uint64_t(cdb[1] & 0x1F) << 16) | std::uint64_t(cdb[2]) << 8 | cdb[3];
            count = cdb[4] ? cdb[4] : 256;
        } else if (op == s::kRead10 && cdb_len >= 10) {
            read = true;
            lba = be32(cdb + 2);
            count = std::uint64_t(cdb[7]) << 8 | cdb[8];
        } else if (op == kRead12 && cdb_len >= 12) {
            read = true;
            lba = be32(cdb + 2);
            count = be32(cdb + 6);
        } else if (op == kRead16 && cdb_len >= 16) {
            read = true;
            lba = be64(cdb + 2);
            count = be32(cdb + 10);
        } else {
            check_condition(r, kInvalidOpcode);
        }
        if (read) {
            if (lba > blocks_ || count > blocks_ - lba) {
                check_condition(r, kLbaOutOfRange);
            } else {
                std::uint64_t want = count * block_size_;
                std::size_t n = want < buf_len ? static_cast<std::size_t>(want) : buf_len;
                if (n)
                    std::memset(buf, 0, n);
                r.transferred = n;
            }
        }
    }
    if (faults())
        r.latency_us = latency_us_;
    return r;
}

} // namespace zq::target

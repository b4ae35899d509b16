// Answers for a served unit.  The profile decides what INQUIRY and MODE
// SENSE return; the medium is zeros, so that the kernel can size it and
// read its partition table, and nothing is stored.
#include "tcmu/model.h"

#include <cerrno>
#include <cstring>

#include "base/bytes.h"
#include "base/scsi.h"
#include "passthrough/scsi_profile.h"

namespace zq::target {

namespace {

namespace s = zq::scsi;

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
constexpr SenseCode kInvalidOpcode = {s::kSenseIllegalRequest, s::kAscInvalidOpcode, 0x00};
constexpr SenseCode kLbaOutOfRange = {s::kSenseIllegalRequest, s::kAscLbaOutOfRange, 0x00};

void check_condition(Reply &r, SenseCode c) {
    unsigned long latency = r.latency_us;
    r = check_condition_reply(c);
    r.latency_us = latency;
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
    s::fixed_sense(r.sense, c.key, c.asc, c.ascq);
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

UnitModel::UnitModel(std::string text, std::uint64_t blocks, std::uint32_t block_size)
    : text_(std::move(text)), blocks_(blocks), block_size_(block_size) {
    // Every command of the profile takes its latency; a command the profile
    // does not know reports it too.
    scsi_profile_summary info;
    scsi_profile_info(text_.data(), text_.size(), &info);
    latency_us_ = info.latency_us;
}

Reply UnitModel::from_profile(const unsigned char *cdb, std::size_t cdb_len, unsigned char *buf,
                              std::size_t buf_len) {
    Reply r;
    std::uint32_t key = command_key(cdb, cdb_len);
    int flags = key != last_key_ ? SCSI_PROFILE_FIRST : 0;
    last_key_ = key;
    if (!faults())
        flags |= SCSI_PROFILE_NO_FAULTS;
    scsi_profile_reply pr;
    scsi_profile_answer(text_.data(), text_.size(), flags, cdb, cdb_len, buf, buf_len, &pr);
    switch (pr.outcome) {
    case SCSI_PROFILE_GOOD:
        r.transferred = pr.transferred;
        break;
    case SCSI_PROFILE_CHECK_CONDITION:
        // The device model's own sense for what the profile lacks: a page,
        // or a field.
        check_condition(r, {pr.sense_key, pr.asc, pr.ascq});
        break;
    case SCSI_PROFILE_FAIL_RECORD:
        check_condition(r, sense_for_errno(pr.fail_errno));
        break;
    default:
        // The text parses (the constructor's contract) and the call is
        // whole: not reached, answered as a field the unit refuses.
        check_condition(r, sense_for_errno(EINVAL));
        break;
    }
    return r;
}

namespace {

// The blocks a READ of any size asks for; false for another command, or a
// CDB too short for its command.
bool read_extent(const unsigned char *cdb, std::size_t cdb_len, std::uint64_t *lba,
                 std::uint64_t *count) {
    switch (cdb[0]) {
    case s::kRead6:
        if (cdb_len < 6)
            return false;
        *lba = load_be24(cdb + 1) & 0x1FFFFFu;
        *count = cdb[4] ? cdb[4] : 256;
        return true;
    case s::kRead10:
        if (cdb_len < 10)
            return false;
        *lba = load_be32(cdb + 2);
        *count = load_be16(cdb + 7);
        return true;
    case s::kRead12:
        if (cdb_len < 12)
            return false;
        *lba = load_be32(cdb + 2);
        *count = load_be32(cdb + 6);
        return true;
    case s::kRead16:
        if (cdb_len < 16)
            return false;
        *lba = load_be64(cdb + 2);
        *count = load_be32(cdb + 10);
        return true;
    default:
        return false;
    }
}

} // namespace

Reply UnitModel::from_medium(const unsigned char *cdb, std::size_t cdb_len, unsigned char *buf,
                             std::size_t buf_len) {
    Reply r;
    unsigned char data[32] = {};
    unsigned char op = cdb[0];
    std::uint64_t lba = 0, count = 0;
    if (op == s::kTestUnitReady && cdb_len >= 6) {
        // Ready, nothing to transfer.
    } else if (op == s::kRequestSense && cdb_len >= 6) {
        // Every condition went out with its command (autosense): there is
        // none pending.
        std::size_t n = 0;
        if (cdb[1] & 1) {
            data[0] = s::kSenseDescriptorCurrent;
            n = 8;
        } else {
            s::fixed_sense(data, s::kSenseNoSense, 0, 0);
            n = kSenseLen;
        }
        r.transferred = put_capped(data, n, cdb[4], buf, buf_len);
    } else if (op == s::kReadCapacity10 && cdb_len >= 10) {
        std::uint64_t last = blocks_ - 1;
        store_be32(data, last > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(last));
        store_be32(data + 4, block_size_);
        r.transferred = put_capped(data, 8, 8, buf, buf_len);
    } else if (op == s::kServiceActionIn16 && cdb_len >= 16 &&
               (cdb[1] & 0x1F) == s::kReadCapacity16Action) {
        store_be64(data, blocks_ - 1);
        store_be32(data + 8, block_size_);
        r.transferred = put_capped(data, 32, load_be32(cdb + 10), buf, buf_len);
    } else if (read_extent(cdb, cdb_len, &lba, &count)) {
        if (lba > blocks_ || count > blocks_ - lba) {
            check_condition(r, kLbaOutOfRange);
        } else {
            std::uint64_t want = count * block_size_;
            std::size_t n = want < buf_len ? static_cast<std::size_t>(want) : buf_len;
            if (n)
                std::memset(buf, 0, n);
            r.transferred = n;
        }
    } else {
        check_condition(r, kInvalidOpcode);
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
        r = from_medium(cdb, cdb_len, buf, buf_len);
    }
    if (faults())
        r.latency_us = latency_us_;
    return r;
}

} // namespace zq::target

// Serving one command ring.  Entries are taken as soon as the head moves,
// so that a task-management entry behind a slow command is seen while the
// command still waits; completions go out in ring order.
#include "tcmu/ring.h"

#include <cerrno>
#include <cstring>

#include "tcmu/tcmu_abi.h"

namespace zq::target {

namespace {

// Bytes of a CDB by its operation code's group.
std::size_t cdb_length(const unsigned char *cdb, std::size_t avail) {
    std::size_t n;
    // The top three bits of the operation code are its group: 0x28 >> 5 is 1, so 10 bytes; 0x88 >>
    // 5 is 4, so 16; 0xA8 >> 5 is 5, so 12.
    switch (cdb[0] >> 5) {
    case 0:
        n = 6;
        break;
    case 1:
    case 2:
        n = 10;
        break;
    case 4:
        n = 16;
        break;
    case 5:
        n = 12;
        break;
    case 3: // variable length: byte 7 counts what follows the first 8
        n = avail > 7 ? 8u + cdb[7] : 8u;
        break;
    default:
        n = 10;
        break;
    }
    // A CDB near the end of the region is cut to the bytes that are there, so a reader must still
    // check the length against its command.
    return n < avail ? n : avail;
}

// Copying through memcpy lets a field be read at any alignment.
template <typename T> T load(const unsigned char *p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <typename T> void store(unsigned char *p, T v) {
    std::memcpy(p, &v, sizeof v);
}

using namespace abi;

} // namespace

// Serving resumes at the tail, so entries queued before this object existed are taken first. A
// region too small for the mailbox is not read at all; valid() reports it and must be asked before
// the first step().
RingServer::RingServer(unsigned char *base, std::size_t size, UnitModel &model)
    : base_(base), size_(size), model_(model) {
    if (size_ >= kMbSize) {
        ring_off_ = load<std::uint32_t>(base_ + kMbCmdrOff);
        ring_size_ = load<std::uint32_t>(base_ + kMbCmdrSize);
        next_ = load_tail();
    }
}

bool RingServer::valid(std::string *why) const {
    const char *what = nullptr;
    if (size_ < kMbSize)
        what = "region smaller than the mailbox";
    else if (load<std::uint16_t>(base_) != kMailboxVersion && load<std::uint16_t>(base_) != 1)
        what = "mailbox version not known";
    else if (ring_size_ < kHdrSize || !in_region(ring_off_, ring_size_))
        what = "command ring outside the region";
    else if (next_ >= ring_size_ || next_ % kOpAlign)
        what = "tail outside the ring";
    if (what && why)
        *why = what;
    return !what;
}

// Acquire order: entry bytes written before the head moved are visible once the new head is seen.
std::uint32_t RingServer::load_head() const {
    auto *p = reinterpret_cast<std::uint32_t *>(base_ + kMbCmdHead);
    return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}

std::uint32_t RingServer::load_tail() const {
    auto *p = reinterpret_cast<std::uint32_t *>(base_ + kMbCmdTail);
    return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}

// Release order: the reply written into an entry is visible before the tail that hands the entry
// back.
void RingServer::store_tail(std::uint32_t v) {
    auto *p = reinterpret_cast<std::uint32_t *>(base_ + kMbCmdTail);
    __atomic_store_n(p, v, __ATOMIC_RELEASE);
}

// Subtracting instead of adding keeps a huge off or len from wrapping. With size_ 4096, off 4000
// and len 100, 100 > 96 refuses the range.
bool RingServer::in_region(std::uint64_t off, std::uint64_t len) const {
    return off <= size_ && len <= size_ - off;
}

void RingServer::take(Clock::time_point now) {
    std::uint32_t head = load_head();
    while (!broken_ && next_ != head) {
        // A bad head or length leaves no way to find the next entry, so broken_ stays set and
        // nothing more is taken; what is already pending still completes.
        if (head >= ring_size_ || next_ + kHdrSize > ring_size_) {
            broken_ = true;
            return;
        }
        unsigned char *entry = base_ + ring_off_ + next_;
        std::uint32_t len_op = load<std::uint32_t>(entry);
        // Operation and length share one word: the operation sits in the low bits, which an
        // aligned length leaves zero.
        std::uint32_t len = (len_op & ~kOpMask);
        if (len < kHdrSize || len % kOpAlign || len > ring_size_ - next_) {
            broken_ = true;
            return;
        }
        Pending p{next_,
                  len,
                  load<std::uint16_t>(entry + kHdrCmdId),
                  static_cast<int>((len_op & kOpMask)),
                  now,
                  Reply{}};
        if (p.op == kOpCmd) {
            answer(p, entry);
            // The answer is made now and only its completion is held back for the latency.
            p.due = now + std::chrono::microseconds(p.reply.latency_us);
        } else if (p.op == kOpTmr) {
            abort_ids(entry, len, now);
        }
        // Padding and task-management entries are queued too, because the tail has to pass over
        // them in order. Queued after abort_ids, a task-management entry reaches only commands
        // ahead of it.
        pending_.push_back(p);
        next_ = (next_ + len) % ring_size_;
    }
}

void RingServer::answer(Pending &p, unsigned char *entry) {
    ++commands_;
    // An entry whose buffers lie outside the region cannot be answered
    // with data: internal target failure.
    auto fail = [&p] { p.reply = check_condition_reply(sense_for_errno(EIO)); };
    if (p.len < kReqIov) {
        fail();
        return;
    }
    std::uint32_t iov_cnt = load<std::uint32_t>(entry + kReqIovCnt);
    std::uint64_t cdb_off = load<std::uint64_t>(entry + kReqCdbOff);
    // Dividing the room left in the entry avoids the overflow that multiplying iov_cnt could
    // cause.
    if (iov_cnt > (p.len - kReqIov) / kIovSize || cdb_off >= size_) {
        fail();
        return;
    }
    const unsigned char *cdb = base_ + cdb_off;
    std::size_t cdb_len = cdb_length(cdb, size_ - cdb_off);

    std::size_t total = 0;
    for (std::uint32_t i = 0; i < iov_cnt; ++i) {
        const unsigned char *v = entry + kReqIov + i * kIovSize;
        std::uint64_t off = load<std::uint64_t>(v), len = load<std::uint64_t>(v + 8);
        // The running total never exceeds size_, even when buffers overlap, which bounds data_ and
        // keeps the subtraction from wrapping.
        if (!in_region(off, len) || len > size_ - total) {
            fail();
            return;
        }
        total += static_cast<std::size_t>(len);
    }
    data_.resize(total);
    p.reply = model_.answer(cdb, cdb_len, data_.data(), total);
    if (on_answer)
        on_answer(cdb, cdb_len, p.reply);
    // Only the bytes the answer holds go out to the buffers.
    std::size_t left = p.reply.transferred;
    for (std::uint32_t i = 0; i < iov_cnt && left; ++i) {
        const unsigned char *v = entry + kReqIov + i * kIovSize;
        std::uint64_t off = load<std::uint64_t>(v), len = load<std::uint64_t>(v + 8);
        std::size_t n = len < left ? static_cast<std::size_t>(len) : left;
        // The source offset is what has already gone out: 36 bytes into buffers of 16 and 64 copy
        // 16 from offset 0, then 20 from offset 16.
        std::memcpy(base_ + off, data_.data() + (p.reply.transferred - left), n);
        left -= n;
    }
}

void RingServer::abort_ids(unsigned char *entry, std::uint32_t len, Clock::time_point now) {
    constexpr std::size_t kIds = kTmrCmdIds;
    if (len < kIds)
        return;
    std::uint32_t n = load<std::uint32_t>(entry + kTmrCmdCnt);
    // Ids are two bytes each; a count larger than the entry can hold is cut to what fits.
    std::uint32_t room = (len - static_cast<std::uint32_t>(kIds)) / 2;
    if (n > room)
        n = room;
    for (std::uint32_t i = 0; i < n; ++i) {
        std::uint16_t id = load<std::uint16_t>(entry + kIds + 2 * i);
        // A command the kernel gave up on is answered at once: its answer
        // is thrown away, but its entry is only free once answered.
        for (Pending &p : pending_)
            if (p.op == kOpCmd && p.cmd_id == id && p.due > now) {
                // Being due does not let it overtake: it still waits for the entries ahead of it.
                // The due > now test also keeps a repeated id from being counted twice.
                p.due = now;
                ++aborted_;
            }
    }
}

void RingServer::complete(const Pending &p) {
    unsigned char *entry = base_ + ring_off_ + p.pos;
    if (p.op == kOpCmd) {
        if (p.len >= kCmdEntrySize) {
            // Zero-filled first, so that no old entry bytes remain behind a short or absent sense.
            unsigned char sense[kSenseBufferSize] = {};
            std::memcpy(sense, p.reply.sense, p.reply.sense_len);
            store<std::uint8_t>(entry + kRspStatus, p.reply.status);
            store<std::uint32_t>(entry + kRspReadLen,
                                 static_cast<std::uint32_t>(p.reply.transferred));
            std::memcpy(entry + kRspSense, sense, sizeof sense);
        }
        std::uint8_t uflags = load<std::uint8_t>(entry + kHdrUflags);
        // The true transfer length: the kernel reports the residual.
        store<std::uint8_t>(entry + kHdrUflags, uflags | kUflagReadLen);
    } else if (p.op != kOpPad && p.op != kOpTmr) {
        std::uint8_t uflags = load<std::uint8_t>(entry + kHdrUflags);
        // An unknown operation is flagged and passed over by its length, so the ring keeps going.
        store<std::uint8_t>(entry + kHdrUflags, uflags | kUflagUnknownOp);
    }
    // This must come last: once the tail has passed the entry, the kernel may reuse its space.
    store_tail((p.pos + p.len) % ring_size_);
}

bool RingServer::step(Clock::time_point now) {
    take(now);
    bool moved = false;
    // Only the front is tested. If the first command is due in 5 ms and the second now, both wait
    // 5 ms. A true result means the tail moved and the kernel needs a notification.
    while (!pending_.empty() && pending_.front().due <= now) {
        complete(pending_.front());
        pending_.pop_front();
        moved = true;
    }
    return moved;
}

std::optional<RingServer::Clock::time_point> RingServer::next_due() const {
    if (pending_.empty())
        return std::nullopt;
    // Nothing can complete before the front does, so its time is the only one worth waking for;
    // with nothing pending there is no deadline.
    return pending_.front().due;
}

} // namespace zq::target

// The command ring of one user-space backed unit of the kernel's SCSI
// target: a mailbox, a ring of command entries and a data area, all in
// one region mapped from the unit's uio device (linux/target_core_user.h).
// The kernel adds entries and moves the head; the handler answers them in
// ring order and moves the tail.
#ifndef ZQ_TARGET_RING_H
#define ZQ_TARGET_RING_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tcmu/model.h"

namespace zq::target {

class RingServer {
  public:
    using Clock = std::chrono::steady_clock;

    // base: the mapped region of size bytes.  The model answers the
    // commands.
    RingServer(unsigned char *base, std::size_t size, UnitModel &model);

    // Whether the mailbox describes a ring this handler can serve; why not
    // in why.
    bool valid(std::string *why) const;

    // Takes every entry the kernel added and answers its command; then
    // completes, in ring order, every entry whose time has come.  Returns
    // true when the tail moved (the kernel is to be told).
    bool step(Clock::time_point now);

    // When the oldest entry not yet completed is due, if there is one.
    std::optional<Clock::time_point> next_due() const;

    std::size_t pending() const { return pending_.size(); }

    // Called with every command answered, for a trace.
    std::function<void(const unsigned char *cdb, std::size_t cdb_len, const Reply &)> on_answer;

    // Counts since the start, for the map and the tests.
    std::uint64_t commands() const { return commands_; }
    std::uint64_t aborted() const { return aborted_; }

  private:
    struct Pending {
        std::uint32_t pos; // offset in the ring
        std::uint32_t len;
        std::uint16_t cmd_id;
        int op;
        Clock::time_point due;
        Reply reply;
    };

    std::uint32_t load_head() const;
    std::uint32_t load_tail() const;
    void store_tail(std::uint32_t v);
    bool in_region(std::uint64_t off, std::uint64_t len) const;
    void take(Clock::time_point now);
    void answer(Pending &p, unsigned char *entry);
    void abort_ids(unsigned char *entry, std::uint32_t len, Clock::time_point now);
    void complete(const Pending &p);

    unsigned char *base_;
    std::size_t size_;
    UnitModel &model_;
    std::uint32_t ring_off_ = 0;
    std::uint32_t ring_size_ = 0;
    std::uint32_t next_ = 0; // the first entry not yet taken
    bool broken_ = false;    // an entry made no sense: the ring is left alone
    std::deque<Pending> pending_;
    std::vector<unsigned char> data_;
    std::uint64_t commands_ = 0;
    std::uint64_t aborted_ = 0;
};

} // namespace zq::target

#endif // ZQ_TARGET_RING_H

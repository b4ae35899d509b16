// The device model of a served unit: answers every SCSI command the kernel
// hands over for one path, from a device profile.  INQUIRY and MODE SENSE
// come from the profile (passthrough/scsi_profile.h); the rest (TEST UNIT
// READY, REQUEST SENSE, READ CAPACITY, READ) from a small medium of zeros.
#ifndef ZQ_TARGET_MODEL_H
#define ZQ_TARGET_MODEL_H

#include "base/errno_names.h"
#include "base/scsi.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace zq::target {

// Fixed-format sense data length.
inline constexpr std::size_t kSenseLen = zq::scsi::kFixedSenseLen;

struct SenseCode {
    unsigned char key;
    unsigned char asc;
    unsigned char ascq;
};

// One row of the table that turns a profile's error number into the sense
// a CHECK CONDITION carries.
struct ErrnoSense {
    int err;
    SenseCode sense;
    // The name profiles give it, from the one errno-name table.
    const char *name() const { return zq::errno_name(err); }
};

// The table, in the order the manual page shows it.
const ErrnoSense *errno_sense_table(std::size_t *rows);

// The sense for an error number; numbers the table lacks get HARDWARE
// ERROR, internal target failure.
SenseCode sense_for_errno(int err);

struct Reply {
    unsigned char status = 0; // SCSI status
    unsigned char sense[kSenseLen] = {};
    std::size_t sense_len = 0;
    std::size_t transferred = 0; // data bytes written into the buffer
    unsigned long latency_us = 0;
};

// A CHECK CONDITION reply with fixed-format sense data.
Reply check_condition_reply(SenseCode c);

class UnitModel {
  public:
    // text must be a profile that parses.  The medium has blocks blocks of
    // block_size bytes.
    UnitModel(std::string text, std::uint64_t blocks, std::uint32_t block_size);

    // Until faults are switched on, answers ignore the fail, short and
    // latency records: the kernel's own scan of a new unit sees none.  Another thread may switch
    // them.  (Builtins, not std::atomic: the tests' allocator, built without sanitizers, must not
    // share an instrumented std::atomic<bool> with this code.)
    void set_faults(bool on) { __atomic_store_n(&faults_, on, __ATOMIC_RELAXED); }
    bool faults() const { return __atomic_load_n(&faults_, __ATOMIC_RELAXED); }

    // Answers one command.  At most buf_len bytes, and never more than the
    // CDB's allocation or transfer length, are written to buf.
    Reply answer(const unsigned char *cdb, std::size_t cdb_len, unsigned char *buf,
                 std::size_t buf_len);

    std::uint64_t blocks() const { return blocks_; }
    std::uint32_t block_size() const { return block_size_; }

  private:
    Reply from_profile(const unsigned char *cdb, std::size_t cdb_len, unsigned char *buf,
                       std::size_t buf_len);
    // The commands of the zero medium: TEST UNIT READY, REQUEST SENSE, READ
    // CAPACITY, READ.
    Reply from_medium(const unsigned char *cdb, std::size_t cdb_len, unsigned char *buf,
                      std::size_t buf_len);

    std::string text_;
    std::uint64_t blocks_;
    std::uint32_t block_size_;
    unsigned long latency_us_ = 0;
    bool faults_ = false;
    // Which command came last, so that a read's second command (the same
    // command again) is told from its first one.
    std::uint32_t last_key_ = 0xFFFFFFFFu;
};

} // namespace zq::target

#endif // ZQ_TARGET_MODEL_H

// The input of the claim_device targets, and its encoding for seeds.
//
// One input describes one disk path: the host's standard INQUIRY data and
// the device's answer to every command the plug-in may send.  The answers
// become a device profile, which the plug-in reads through the ordinary
// pass-through, so that the whole road from claim_device to the profile
// model is exercised.
//
// Layout, every part optional (an input that ends early leaves the rest at
// its default):
//   byte 0       options (kForceMatch, kUnterminatedName, kInquiryRecord,
//                kRawTail)
//   48 bytes     standard INQUIRY data
//   per command, in the plug-in's order:
//     control    bits 0-1 fail (0 never, 1 first, 2 later, 3 both),
//                bits 2-3 error number (EIO, ENXIO, EACCES, ETIMEDOUT),
//                bit 4 a "short" record follows, bit 5 no page at all
//     [N]        the short count, when bit 4 is set
//     L, L bytes the page (vpd: whole; mode: without the header); L = 0
//                gives no page
//   rest         with kRawTail: appended to the profile as text, with any
//                latency record spoilt
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "zqscsi/ddl_plugin.h"

namespace fuzzin {

constexpr int kInqLen = 48;

enum Option : uint8_t {
    kForceMatch = 1 << 0,       // vendor (and product) set to what the plug-in serves
    kUnterminatedName = 1 << 1, // dev_name filled to its end with no NUL
    kInquiryRecord = 1 << 2,    // the profile holds the INQUIRY data too
    kRawTail = 1 << 3,          // the input's rest is profile text
};

enum class Kind { vpd, mode };

struct Command {
    Kind kind;
    unsigned page;
};

struct Decoded {
    uint8_t options = 0;
    uint8_t inq[kInqLen] = {};
    std::string profile;
};

Decoded decode(const uint8_t *data, size_t size, const std::vector<Command> &commands);

// The seed that answers each command as the profile text does, with no
// fail or short records: a page the profile refuses is left out.
std::vector<uint8_t> encode_from_profile(const std::string &profile,
                                         const std::vector<Command> &commands, uint8_t options);

} // namespace fuzzin

namespace fuzzin {

// A device profile in a memory file, opened by path like any device node.
// Each open of the path is a descriptor of its own, as with a device.
class ProfileFile {
  public:
    ProfileFile();
    const char *path() const { return path_; }
    void write(const std::string &text);

  private:
    int fd_ = -1;
    char path_[64] = {};
};

// The values of a claimed disk's list, in its order.
using Values = std::vector<std::string>;

// Calls claim once with dev and aborts unless it answers as the contract
// says: a known result, the host's pointer written only with DDL_CLAIMED,
// and then a list of the six keys in order and a null pointer, whose values
// check_values (when given) accepts; no descriptor left open.  Releases a
// claimed list.
void claim_and_check(int (*claim)(ddl_device *, char ***), ddl_device &dev,
                     const char *const keys[6],
                     void (*check_values)(const Values &, const uint8_t *inq) = nullptr);

// What both plug-ins take from the INQUIRY data alone.
std::string revision_of(const uint8_t *inq);     // bytes 32-35 up to white space
std::string scsi_version_of(const uint8_t *inq); // "0" + byte 2 bits 0-2
// A field as text: as it stands when printable, without a NUL that is its
// only unprintable byte and its last, else upper-case hexadecimal.
std::string field_text(const uint8_t *field, size_t len);
bool is_hex(const std::string &s, bool upper);

// Aborts with the reason when ok is false.
void expect(bool ok, const char *what);

} // namespace fuzzin

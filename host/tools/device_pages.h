// The device pages the diagnostic subcommands show, decoded from the bytes
// as an administrator of sg_inq and sg_vpd reads them: the standard
// INQUIRY data, the vital-product-data pages 0x00, 0x80 and 0x83, and
// MODE SENSE(6) data with its header, block descriptors and pages.  The
// names of codes (device types, designator types, code sets,
// associations, sense keys, additional sense codes) are libsgutils2's.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <vector>

#include "passthrough/uscsi.h"

namespace ddl {

using Bytes = std::span<const unsigned char>;

// sg3_utils' -H form: 16 bytes a line, the offset first, the bytes printable
// as ASCII ('.' for others) on the right.
std::string hex_dump(Bytes data);

// One designation descriptor of VPD page 0x83.
struct Designator {
    int protocol = 0;    // protocol identifier, meaningful when piv
    bool piv = false;    //
    int code_set = 0;    // 1 binary, 2 ASCII, 3 UTF-8
    int association = 0; // 0 logical unit, 1 target port, 2 target device
    int type = 0;        // 0 vendor specific ... 3 NAA ... 8 SCSI name string
    std::string value;   // text for an ASCII or UTF-8 code set, else 0x and hex
};

// Every designator of a page 0x83 (header included); a descriptor that
// runs past the page's end ends the list and sets truncated.
std::vector<Designator> designators(Bytes page, bool &truncated);

// The decoded forms, as text lines and as the "decoded" member of the
// --json document.  evpd 0: the standard data; else page is the VPD
// page's code.  Text from the device comes through escaped().
std::string decode_inquiry_text(Bytes data, bool evpd, int page);
nlohmann::ordered_json decode_inquiry_json(Bytes data, bool evpd, int page);

std::string decode_mode_sense_text(Bytes data);
nlohmann::ordered_json decode_mode_sense_json(Bytes data);

} // namespace ddl

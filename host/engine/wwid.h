// A logical unit's world-wide identifier: the designator the kernel
// chooses from the Device Identification VPD page (0x83) and shows as
// sysfs device/wwid, and the form multipath-tools names its maps with
// (udev's ID_SERIAL).
//
// The kernel and udev do not choose alike.  The kernel prefers a SCSI name
// string, then NAA registered extended, EUI-64 of 16 and 12 bytes, NAA
// registered, NAA "extended" (it reads NAA 4 so, and never takes NAA 2),
// EUI-64 of 8 bytes, and last T10 and NAA locally assigned; udev's
// ID_SERIAL (which multipath-tools names its maps by) prefers NAA
// registered extended, registered, extended (NAA 2), EUI-64, SCSI name
// string, T10, NAA locally assigned.  They agree for a unit with an NAA
// registered or registered extended designator and no SCSI name string or
// EUI-64 of 12 or 16 bytes of its own, as arrays' and the kernel's own
// target's units have; this program follows the kernel.
#pragma once

#include <cstddef>
#include <string>

namespace ddl {

enum class DesignatorKind { none, t10, eui64, naa, name };

struct LunDesignator {
    DesignatorKind kind = DesignatorKind::none;
    // As the kernel writes it to device/wwid, without the line end:
    // "naa.6006...", "eui.0011...", "t10.VENDOR ..." (non-printable bytes
    // escaped), or the SCSI name string itself (with its NUL padding).
    std::string text;
};

// The designator the kernel chooses for the logical unit from page, a VPD
// page 0x83 answer of size bytes; kind none when it has none that the
// kernel would take (or the answer is no page 0x83).
LunDesignator kernel_lun_designator(const unsigned char *page, std::size_t size);

// The WWID in multipath's form ("3" and the NAA designator in lower-case
// hex, "2" and the EUI-64 one, "1" and the T10 vendor identification as
// udev encodes it, "8" and the SCSI name string); empty for none.
std::string multipath_wwid(const LunDesignator &d);

// The same from the text of sysfs device/wwid (a line end allowed);
// empty when the text is empty.
std::string multipath_wwid_of_kernel_text(const std::string &text);

} // namespace ddl

// Where libortolan finds its fields in the pages it reads: one block a
// page.  The page codes are base/scsi.h's; multi-byte fields are
// big-endian.  Constants only, usable without the C++ runtime.
#ifndef CLARIION_PAGES_H
#define CLARIION_PAGES_H

#include "base/scsi.h"

namespace clariion {

// Mode data offsets count from the start of the data, the 4-byte mode
// parameter header included; the page follows it directly.
inline constexpr int kModePage = zq::scsi::kModeHeader6Len;

// SP Report (mode page 0x26).
inline constexpr int kSpNumber = kModePage + 3; // page byte 3: the storage processor, 0 for SP A
inline constexpr int kSpModel = kModePage + 4;  // page bytes 4-7: its model number
inline constexpr int kSpModelLen = 4;
inline constexpr int kSpReportNeed = kSpModel + kSpModelLen;

// Unit Configuration (mode page 0x2B).
inline constexpr int kUnitLun = kModePage + 2;   // page byte 2: the logical-unit number
inline constexpr int kUnitFlags = kModePage + 4; // page byte 4: the flags below
inline constexpr unsigned char kUnitCOwn = 0x40; // the unit is owned by this SP now
inline constexpr unsigned char kUnitAt = 0x08;   // auto-trespass is enabled
inline constexpr int kUnitDOwn = kModePage + 10; // page byte 10: non-zero for the default owner
inline constexpr int kUnitConfigNeed = kUnitDOwn + 1;

// Device identification (VPD page 0x83), offsets from the page's first byte.
inline constexpr int kIdLunSerial = 8; // bytes 8-23: the first designator's identifier, the WWN
inline constexpr int kIdLunSerialLen = 16;
inline constexpr int kIdVlu = 28; // bytes 28-29: the VLU number
inline constexpr int kIdLu = 36;  // bytes 36-37: the LU number
inline constexpr int kDevIdNeed = kIdLu + 2;

// Unit serial number (VPD page 0x80).
inline constexpr int kSnLength = 3; // byte 3: the serial's length
inline constexpr int kSnSerial = 4; // bytes 4 on: the serial

} // namespace clariion

#endif // CLARIION_PAGES_H

// The layout of the shared region of a user-space backed unit, as the
// kernel's linux/target_core_user.h defines it.  That header does not
// compile as C++ (it redefines struct iovec and converts integers to an
// enum), so the offsets are written out here; a C test compiles the
// kernel's header and checks every one of them.
#ifndef ZQ_TARGET_TCMU_ABI_H
#define ZQ_TARGET_TCMU_ABI_H

#include <cstddef>
#include <cstdint>

namespace zq::target::abi {

// Mailbox, at offset 0 of the region.
inline constexpr std::size_t kMbVersion = 0; // u16
inline constexpr std::size_t kMbFlags = 2;   // u16
inline constexpr std::size_t kMbCmdrOff = 4; // u32
inline constexpr std::size_t kMbCmdrSize = 8;
inline constexpr std::size_t kMbCmdHead = 12;
inline constexpr std::size_t kMbCmdTail = 64; // on its own cache line
inline constexpr std::size_t kMbSize = 128;
inline constexpr std::uint16_t kMailboxVersion = 2;
inline constexpr std::uint16_t kCapReadLen = 1u << 1;

// Entry header, at the start of every ring entry.
inline constexpr std::size_t kHdrLenOp = 0;  // u32: length | opcode
inline constexpr std::size_t kHdrCmdId = 4;  // u16
inline constexpr std::size_t kHdrUflags = 7; // u8
inline constexpr std::size_t kHdrSize = 8;
inline constexpr std::uint32_t kOpMask = 0x7;
inline constexpr std::uint32_t kOpAlign = 8;
inline constexpr int kOpPad = 0;
inline constexpr int kOpCmd = 1;
inline constexpr int kOpTmr = 2;
inline constexpr std::uint8_t kUflagUnknownOp = 0x1;
inline constexpr std::uint8_t kUflagReadLen = 0x2;

// Command entry: the request as the kernel writes it...
inline constexpr std::size_t kReqIovCnt = 8;  // u32
inline constexpr std::size_t kReqCdbOff = 24; // u64, from the region's start
inline constexpr std::size_t kReqIov = 48;    // iovec[]: u64 offset, u64 length
inline constexpr std::size_t kIovSize = 16;
// ...and, over it, the response the handler writes.
inline constexpr std::size_t kRspStatus = 8;   // u8
inline constexpr std::size_t kRspReadLen = 12; // u32
inline constexpr std::size_t kRspSense = 16;   // 96 bytes
inline constexpr std::size_t kSenseBufferSize = 96;
inline constexpr std::size_t kCmdEntrySize = 112;

// Task-management entry.
inline constexpr std::size_t kTmrCmdCnt = 12; // u32
inline constexpr std::size_t kTmrCmdIds = 32; // u16[]

} // namespace zq::target::abi

#endif // ZQ_TARGET_TCMU_ABI_H

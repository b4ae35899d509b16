// SCSI numbers that more than one layer speaks: operation codes, status
// values, sense keys, the pages the plug-ins read.  The one home of each;
// constants only, usable without the C++ runtime.
#ifndef ZQ_BASE_SCSI_H
#define ZQ_BASE_SCSI_H

namespace zq::scsi {

// Operation codes.
inline constexpr unsigned char kTestUnitReady = 0x00;
inline constexpr unsigned char kRequestSense = 0x03;
inline constexpr unsigned char kInquiry = 0x12;
inline constexpr unsigned char kModeSense6 = 0x1A;
inline constexpr unsigned char kReadCapacity10 = 0x25;
inline constexpr unsigned char kRead10 = 0x28;
inline constexpr unsigned char kModeSense10 = 0x5A;
inline constexpr unsigned char kServiceActionIn16 = 0x9E; // READ CAPACITY(16) is action 0x10

// Lengths of the 6-byte commands the support library sends.
inline constexpr int kCdb6Len = 6;

// Status values.
inline constexpr unsigned char kStatusGood = 0x00;
inline constexpr unsigned char kStatusCheckCondition = 0x02;
inline constexpr unsigned char kStatusBusy = 0x08;

// Sense keys.
inline constexpr unsigned char kSenseNoSense = 0x0;
inline constexpr unsigned char kSenseRecoveredError = 0x1;
inline constexpr unsigned char kSenseNotReady = 0x2;
inline constexpr unsigned char kSenseMediumError = 0x3;
inline constexpr unsigned char kSenseHardwareError = 0x4;
inline constexpr unsigned char kSenseIllegalRequest = 0x5;
inline constexpr unsigned char kSenseUnitAttention = 0x6;
inline constexpr unsigned char kSenseDataProtect = 0x7;
inline constexpr unsigned char kSenseAbortedCommand = 0xB;

// Standard INQUIRY data: where its fields lie.
inline constexpr int kInqVersionByte = 2; // bits 2-0: the version of the standard claimed
inline constexpr int kInqVendor = 8;      // vendor identification, 8 bytes, blank-padded
inline constexpr int kInqVendorLen = 8;
inline constexpr int kInqProduct = 16; // product identification, 16 bytes, blank-padded
inline constexpr int kInqProductLen = 16;
inline constexpr int kInqRevision = 32; // product revision level, 4 bytes, blank-padded
inline constexpr int kInqRevisionLen = 4;
inline constexpr unsigned char kInqVersionMask = 0x07;

// MODE SENSE(6) data begin with a 4-byte mode parameter header, whose byte
// 3 gives the length of the block descriptors that follow it; with block
// descriptors disabled the page follows the header directly.
inline constexpr int kModeHeader6Len = 4;

// Vital-product-data pages.
inline constexpr unsigned char kVpdSupportedPages = 0x00;
inline constexpr unsigned char kVpdUnitSerial = 0x80;
inline constexpr unsigned char kVpdDeviceId = 0x83;
inline constexpr unsigned char kVpdLsiCabinet = 0xD0; // vendor page: LSI cabinet serial

// Mode pages.
inline constexpr unsigned char kModeSpReport = 0x26;   // vendor page: DGC SP Report
inline constexpr unsigned char kModeUnitConfig = 0x2B; // vendor page: DGC Unit Configuration
inline constexpr unsigned char kModeAllPages = 0x3F;

// Where the pages of MODE SENSE(6) data of len bytes begin: after the
// header and the whole 8-byte block descriptors it announces; -1 when the
// data ends before that.
constexpr int mode_pages_offset(const unsigned char *data, int len) {
    if (len < kModeHeader6Len)
        return -1;
    int offset = kModeHeader6Len + data[3] / 8 * 8;
    return offset <= len ? offset : -1;
}

} // namespace zq::scsi

#endif // ZQ_BASE_SCSI_H

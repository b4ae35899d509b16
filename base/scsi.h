// SCSI numbers that more than one layer speaks: operation codes, status
// values, sense keys, the pages the plug-ins read, the layout of fixed-format
// sense data.  The one home of each; usable without the C++ runtime.
#ifndef ZQ_BASE_SCSI_H
#define ZQ_BASE_SCSI_H

namespace zq::scsi {

// Operation codes.
inline constexpr unsigned char kTestUnitReady = 0x00;
inline constexpr unsigned char kRequestSense = 0x03;
inline constexpr unsigned char kRead6 = 0x08;
inline constexpr unsigned char kInquiry = 0x12;
inline constexpr unsigned char kModeSense6 = 0x1A;
inline constexpr unsigned char kReadCapacity10 = 0x25;
inline constexpr unsigned char kRead10 = 0x28;
inline constexpr unsigned char kModeSense10 = 0x5A;
inline constexpr unsigned char kRead16 = 0x88;
inline constexpr unsigned char kServiceActionIn16 = 0x9E;
inline constexpr unsigned char kRead12 = 0xA8;

// The service action of SERVICE ACTION IN(16) that is READ CAPACITY(16).
inline constexpr unsigned char kReadCapacity16Action = 0x10;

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

// Additional sense codes of ILLEGAL REQUEST (ASCQ 0).
inline constexpr unsigned char kAscInvalidOpcode = 0x20;   // INVALID COMMAND OPERATION CODE
inline constexpr unsigned char kAscLbaOutOfRange = 0x21;   // LOGICAL BLOCK ADDRESS OUT OF RANGE
inline constexpr unsigned char kAscInvalidFieldCdb = 0x24; // INVALID FIELD IN CDB

// Sense data: the response codes of current errors, and the fixed
// format's length when it carries no more than sense key and ASC/ASCQ.
inline constexpr unsigned char kSenseFixedCurrent = 0x70;
inline constexpr unsigned char kSenseDescriptorCurrent = 0x72;
inline constexpr int kFixedSenseLen = 18;

// Fixed-format sense data of a current error into the kFixedSenseLen
// bytes at out: response code, sense key, additional length, ASC, ASCQ,
// every other byte 0.
constexpr void fixed_sense(unsigned char *out, unsigned char key, unsigned char asc,
                           unsigned char ascq) {
    for (int i = 0; i < kFixedSenseLen; ++i)
        out[i] = 0;
    out[0] = kSenseFixedCurrent;
    out[2] = key;
    out[7] = kFixedSenseLen - 8; // additional sense length
    out[12] = asc;
    out[13] = ascq;
}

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

// libwigeon: claims the logical units of LSI arrays that report the vendor
// "LSI" and the product "INF-01-00".
//
// The support routines called here (do_inquiry, the nv_ routines,
// bascii_copy, strcpy_nb, ddlmsg) are not linked in: they are bound by name
// against the process that loads the plug-in.  Everything a claim holds
// lives in the call's own storage and is released before it returns.
#include "base/owned_array.h"
#include "base/raii.h"
#include "base/scsi.h"
#include "zqscsi/zqscsi.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

// The descriptor list the host reads through vendor_info.  Not exported.
extern "C" {
static char vid[] = "VID=LSI";
static char pid[] = "PID=INF-01-00";
static char atype[] = "ATYPE=A/P";
static char aname[] = "ANAME=LSI-INF";
static char asl_version[] = "ASL_VERSION=rk-3.5-rev-1";
char *lsiinf_info[] = {vid, pid, atype, aname, asl_version, nullptr};
}

namespace {

// The standard INQUIRY fields (base/scsi.h), and two this vendor gives
// meaning to: byte 6's bits 6-4 all set when the other controller owns the
// unit, and the unit's serial number in the vendor-specific bytes 36-47.
using zq::scsi::kInqProduct;
using zq::scsi::kInqRevision;
using zq::scsi::kInqVendor;
using zq::scsi::kInqVersionByte;
using zq::scsi::kInqVersionMask;
constexpr int kInqOwnerByte = 6;
constexpr unsigned char kInqOwnerOther = 0x70;
constexpr int kInqSerial = 36;
constexpr int kInqSerialLen = 12;

// The two pages read: device identification and the vendor's cabinet page.
using zq::scsi::kVpdDeviceId;
using zq::scsi::kVpdLsiCabinet;

// Page 0x83: a 4-byte header whose byte 3 is the page length's low byte,
// then designators, each a 4-byte header whose byte 3 is the length of the
// identifier that follows it.
constexpr int kIdPageLenLow = 3;
constexpr int kIdFirstDesignator = 4;
constexpr int kDesignatorHeader = 4;
constexpr int kDesignatorLen = 3;

// A page whose page length (low byte) is at most this is short: it carries
// no third designator worth reading.
constexpr int kShortPageLimit = 20;

// Page 0xD0: the cabinet serial number's 16 raw bytes.
constexpr int kCabSerialOffset = 8;
constexpr int kCabSerialLen = 16;

// The pairs of one claim, in list order.  A slot stays null when its pair
// was not made; the made ones are released in list order.
enum { kAtype, kCabSerial, kLunSerial, kRevision, kScsiVersion, kLunOwner };
using Pairs = zq::OwnedArray<char, DDL_ATTR_COUNT, nv_free>;

// Identifier bytes 0 and 1 of page 0x83's third designator.  False for a
// short page, and when a byte the walk needs lies beyond the len bytes
// returned.  Designator offsets wrap at 256, as the one-byte lengths that
// make them do.
bool third_designator(const unsigned char *page, int len, unsigned char *id0, unsigned char *id1) {
    // The byte after a designator: its header, then its identifier.
    auto after = [page](unsigned at) {
        return static_cast<unsigned char>(at + kDesignatorHeader + page[at + kDesignatorLen]);
    };
    if (len <= kIdFirstDesignator + kDesignatorLen || page[kIdPageLenLow] <= kShortPageLimit)
        return false;
    const unsigned second = after(kIdFirstDesignator);
    if (static_cast<int>(second) + kDesignatorLen >= len)
        return false;
    const unsigned third = after(second);
    if (static_cast<int>(third) + kDesignatorHeader + 1 >= len)
        return false;
    *id0 = page[third + kDesignatorHeader];
    *id1 = page[third + kDesignatorHeader + 1];
    return true;
}

int list_failed() {
    ddlmsg(DDL_MSG_CLASS, DDL_MSG_LSI_LIST_FAILED,
           "LSIINF claim_device: nv_create_list() fails \n");
    return DDL_CLAIM_ERROR;
}

} // namespace

extern "C" ZQ_EXPORT void vendor_info(char ***descriptors) {
    *descriptors = lsiinf_info;
}

extern "C" ZQ_EXPORT int claim_device(ddl_device *dev, char ***attributes) {
    const unsigned char *inq = dev->inq_data;

    char vendor[zq::scsi::kInqVendorLen + 1];
    char product[zq::scsi::kInqProductLen + 1];
    strcpy_nb(inq + kInqVendor, vendor, sizeof vendor);
    strcpy_nb(inq + kInqProduct, product, sizeof product);
    if (strcmp(vendor, "LSI") != 0 || strcmp(product, "INF-01-00") != 0)
        return DDL_NOT_CLAIMED;

    char lun_serial[33];
    if (bascii_copy(lun_serial, inq + kInqSerial, kInqSerialLen, sizeof lun_serial) != 0) {
        ddlmsg(DDL_MSG_CLASS, DDL_MSG_LSI_SERIAL_INVALID,
               "LSIINF claim_device: lun_serial_no invalid\n");
        return DDL_CLAIM_ERROR;
    }

    char revision[zq::scsi::kInqRevisionLen + 1];
    strcpy_nb(inq + kInqRevision, revision, sizeof revision);
    char scsi_version[2] = {static_cast<char>('0' + (inq[kInqVersionByte] & kInqVersionMask)),
                            '\0'};
    char owner[2] = {'\0', '\0'};

    Pairs pairs;
    {
        int len = 0;
        unsigned char *data = nullptr;
        int err = do_inquiry(dev->dev_path, 1, kVpdDeviceId, ZQ_O_RDONLY, &len, &data);
        if (err != 0) {
            ddlmsg(DDL_MSG_CLASS, DDL_MSG_LSI_83_FAILED,
                   "LSIINF claim_device: x83 inquiry failed - %s", strerror(err));
            return DDL_NOT_CLAIMED;
        }
        zq::MallocPtr<unsigned char> page(data);
        unsigned char id0 = 0;
        unsigned char id1 = 0;
        const char *type;
        if (third_designator(page.get(), len, &id0, &id1)) {
            type = id0 == 3 ? "A/PF" : "A/P";
            owner[0] = id1 == 0 ? 'Y' : 'N';
        } else {
            type = "A/P";
            owner[0] = (inq[kInqOwnerByte] & kInqOwnerOther) == kInqOwnerOther ? 'N' : 'Y';
        }
        if (nv_set_value(pairs.slot(kAtype), DDL_ATTR_ATYPE, type) != 0)
            return list_failed();
    }

    char cab_serial[2 * kCabSerialLen + 1];
    {
        int len = 0;
        unsigned char *data = nullptr;
        int err = do_inquiry(dev->dev_path, 1, kVpdLsiCabinet, ZQ_O_RDONLY, &len, &data);
        zq::MallocPtr<unsigned char> page(err == 0 ? data : nullptr);
        // A page too short to hold the serial number is as good as unreadable.
        if (err == 0 && len < kCabSerialOffset + kCabSerialLen)
            err = EIO;
        if (err != 0) {
            ddlmsg(DDL_MSG_CLASS, DDL_MSG_LSI_D0_FAILED, "LSIINF claim_device: inquiry failed - %s",
                   strerror(err));
            return DDL_NOT_CLAIMED;
        }
        for (int i = 0; i < kCabSerialLen; ++i)
            sprintf(cab_serial + 2 * i, "%02x", page.get()[kCabSerialOffset + i]);
    }

    if (nv_set_value(pairs.slot(kCabSerial), DDL_ATTR_CAB_SERIAL_NO, cab_serial) != 0 ||
        nv_set_value(pairs.slot(kLunSerial), DDL_ATTR_LUN_SERIAL_NO, lun_serial) != 0 ||
        nv_set_value(pairs.slot(kRevision), DDL_ATTR_REVISION, revision) != 0 ||
        nv_set_value(pairs.slot(kScsiVersion), DDL_ATTR_SCSI_VERSION, scsi_version) != 0 ||
        nv_set_value(pairs.slot(kLunOwner), DDL_ATTR_LUN_OWNER, owner) != 0)
        return list_failed();

    // Made into a local first, so that the host's pointer is written only
    // on success whatever the list routine does on failure.
    char **list = nullptr;
    if (nv_create_list(&list, pairs[kAtype], pairs[kCabSerial], pairs[kLunSerial], pairs[kRevision],
                       pairs[kScsiVersion], pairs[kLunOwner], static_cast<char *>(nullptr)) < 0)
        return list_failed();
    *attributes = list;
    return DDL_CLAIMED;
}

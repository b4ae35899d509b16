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

bool is_lsi_inf(const unsigned char *inq) {
    char vendor[zq::scsi::kInqVendorLen + 1];
    char product[zq::scsi::kInqProductLen + 1];
    strcpy_nb(inq + kInqVendor, vendor, sizeof vendor);
    strcpy_nb(inq + kInqProduct, product, sizeof product);
    return strcmp(vendor, "LSI") == 0 && strcmp(product, "INF-01-00") == 0;
}

// The texts the host's standard INQUIRY data give the claim.
struct InquiryTexts {
    char lun_serial[33];
    char revision[zq::scsi::kInqRevisionLen + 1];
    char scsi_version[2]; // one digit
};

// False when the unit's serial number is no text bascii_copy can make.
bool inquiry_texts(const unsigned char *inq, InquiryTexts *out) {
    if (bascii_copy(out->lun_serial, inq + kInqSerial, kInqSerialLen, sizeof out->lun_serial) != 0)
        return false;
    strcpy_nb(inq + kInqRevision, out->revision, sizeof out->revision);
    out->scsi_version[0] = static_cast<char>('0' + (inq[kInqVersionByte] & kInqVersionMask));
    out->scsi_version[1] = '\0';
    return true;
}

// One page of the unit's vital product data, held by page: 0, or the errno
// of the failed read.
int read_vpd_page(const ddl_device *dev, unsigned char code, zq::MallocPtr<unsigned char> *page,
                  int *len) {
    unsigned char *data = nullptr;
    int err = do_inquiry(dev->dev_path, 1, code, ZQ_O_RDONLY, len, &data);
    if (err == 0)
        page->reset(data);
    return err;
}

// The array type and the unit's owner ('Y' when this controller owns it):
// from page 0x83's third designator when the page has one, else the type
// A/P and the owner from the standard INQUIRY data.  0, or the errno of a
// failed read.
int read_type_and_owner(const ddl_device *dev, const char **type, char *owner) {
    zq::MallocPtr<unsigned char> page;
    int len = 0;
    if (int err = read_vpd_page(dev, kVpdDeviceId, &page, &len); err != 0)
        return err;
    unsigned char id0 = 0;
    unsigned char id1 = 0;
    if (third_designator(page.get(), len, &id0, &id1)) {
        *type = id0 == 3 ? "A/PF" : "A/P";
        *owner = id1 == 0 ? 'Y' : 'N';
    } else {
        *type = "A/P";
        *owner = (dev->inq_data[kInqOwnerByte] & kInqOwnerOther) == kInqOwnerOther ? 'N' : 'Y';
    }
    return 0;
}

// The cabinet serial number as hex text, from page 0xD0.  0, or the errno
// of a failed read.
int read_cab_serial(const ddl_device *dev, char (&text)[2 * kCabSerialLen + 1]) {
    zq::MallocPtr<unsigned char> page;
    int len = 0;
    int err = read_vpd_page(dev, kVpdLsiCabinet, &page, &len);
    // A page too short to hold the serial number is as good as unreadable.
    if (err == 0 && len < kCabSerialOffset + kCabSerialLen)
        err = EIO;
    if (err != 0)
        return err;
    for (int i = 0; i < kCabSerialLen; ++i)
        sprintf(text + 2 * i, "%02x", page.get()[kCabSerialOffset + i]);
    return 0;
}

// The pairs after the array type's, then the list of all six.  Made into
// a local first, so that the host's pointer is written only on success
// whatever the list routine does on failure.
int list_attributes(Pairs &pairs, const char *cab_serial, const InquiryTexts &texts,
                    const char *owner, char ***attributes) {
    if (nv_set_value(pairs.slot(kCabSerial), DDL_ATTR_CAB_SERIAL_NO, cab_serial) != 0 ||
        nv_set_value(pairs.slot(kLunSerial), DDL_ATTR_LUN_SERIAL_NO, texts.lun_serial) != 0 ||
        nv_set_value(pairs.slot(kRevision), DDL_ATTR_REVISION, texts.revision) != 0 ||
        nv_set_value(pairs.slot(kScsiVersion), DDL_ATTR_SCSI_VERSION, texts.scsi_version) != 0 ||
        nv_set_value(pairs.slot(kLunOwner), DDL_ATTR_LUN_OWNER, owner) != 0)
        return list_failed();
    char **list = nullptr;
    if (nv_create_list(&list, pairs[kAtype], pairs[kCabSerial], pairs[kLunSerial], pairs[kRevision],
                       pairs[kScsiVersion], pairs[kLunOwner], static_cast<char *>(nullptr)) < 0)
        return list_failed();
    *attributes = list;
    return DDL_CLAIMED;
}

} // namespace

extern "C" ZQ_EXPORT void vendor_info(char ***descriptors) {
    *descriptors = lsiinf_info;
}

// Each pair is made once what it holds is known: the array type's before
// page 0xD0 is read.
extern "C" ZQ_EXPORT int claim_device(ddl_device *dev, char ***attributes) {
    if (!is_lsi_inf(dev->inq_data))
        return DDL_NOT_CLAIMED;
    InquiryTexts texts;
    if (!inquiry_texts(dev->inq_data, &texts)) {
        ddlmsg(DDL_MSG_CLASS, DDL_MSG_LSI_SERIAL_INVALID,
               "LSIINF claim_device: lun_serial_no invalid\n");
        return DDL_CLAIM_ERROR;
    }

    Pairs pairs;
    const char *type = nullptr;
    char owner[2] = {'\0', '\0'};
    if (int err = read_type_and_owner(dev, &type, owner); err != 0) {
        ddlmsg(DDL_MSG_CLASS, DDL_MSG_LSI_83_FAILED, "LSIINF claim_device: x83 inquiry failed - %s",
               strerror(err));
        return DDL_NOT_CLAIMED;
    }
    if (nv_set_value(pairs.slot(kAtype), DDL_ATTR_ATYPE, type) != 0)
        return list_failed();

    char cab_serial[2 * kCabSerialLen + 1];
    if (int err = read_cab_serial(dev, cab_serial); err != 0) {
        ddlmsg(DDL_MSG_CLASS, DDL_MSG_LSI_D0_FAILED, "LSIINF claim_device: inquiry failed - %s",
               strerror(err));
        return DDL_NOT_CLAIMED;
    }
    return list_attributes(pairs, cab_serial, texts, owner, attributes);
}

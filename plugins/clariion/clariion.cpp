// libortolan: claims the logical units of "DGC" arrays.  A disk is taken
// when its storage-processor model is served and auto-trespass is on; its
// serial numbers come from the device-identification and unit-serial-number
// pages.  Every step is traced (dbg_trace.cpp); tracing never changes a
// result.
#include "clariion.h"

#include <errno.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "base/owned_array.h"
#include "base/raii.h"
#include "base/scsi.h"

namespace {

// Descriptor list handed to the host; it never writes or releases it.
char *Clariion_info[] = {
    const_cast<char *>("VID=DGC"),
    const_cast<char *>("PID=CLARiiON"),
    const_cast<char *>("ATYPE=A/P"),
    const_cast<char *>("ANAME=EMC_CLARiiON"),
    nullptr,
};

// Storage-processor models not served, ended by -1 (never compared).
const int32_t UnsupportedModels[] = {5200, 5400, 5600, 5603, 7305, 7310, 7317, 7340,
                                     7197, 7345, 7350, 7355, 7427, 7624, -1};

constexpr int kTraceSize = 255; // one trace line with its terminator
constexpr int kSerialSize = 33; // serial texts: 32 characters at most
constexpr int kPortSize = 128;  // port serial: cabinet serial and a letter
constexpr int kVidSize = zq::scsi::kInqVendorLen + 1;
constexpr int kRevisionSize = zq::scsi::kInqRevisionLen + 1;

// The six pairs of one claim, in list order.
using Pairs = zq::OwnedArray<char, DDL_ATTR_COUNT, nv_free>;

// dev_name is printed bounded: a host record whose 128 bytes hold no
// terminator must not make a trace line read past the field.
#define DEV "%.127s"

// The trace of one claim, gathered so that it reaches the file in one
// write, after the claim's last device command: lines of claims that run at
// the same time never interleave.  A trace too long for the buffer goes out
// in pieces of whole lines.  Lines are dropped while no trace file is open,
// as xDbgPrint would drop them.
class ClaimTrace {
  public:
    ClaimTrace() = default;
    ~ClaimTrace() { flush(); }
    ClaimTrace(const ClaimTrace &) = delete;
    ClaimTrace &operator=(const ClaimTrace &) = delete;

    // One trace line, formatted as into a field of kTraceSize bytes.
    ZQ_PRINTF(2, 3) void line(const char *format, ...) {
        if (__atomic_load_n(&DbgFd, __ATOMIC_RELAXED) < 0)
            return;
        if (sizeof text_ - len_ < kTraceSize)
            flush();
        va_list ap;
        va_start(ap, format);
        const int n = vsnprintf(text_ + len_, kTraceSize, format, ap);
        va_end(ap);
        if (n < 0) {
            text_[len_] = '\0';
            return;
        }
        len_ += n < kTraceSize ? static_cast<size_t>(n) : kTraceSize - 1;
    }

    void flush() {
        if (len_ == 0)
            return;
        xDbgPrint(1, text_);
        len_ = 0;
        text_[0] = '\0';
    }

  private:
    char text_[16 * kTraceSize] = {};
    size_t len_ = 0;
};

bool name_terminated(const ddl_device *dev) {
    return memchr(dev->dev_name, '\0', sizeof dev->dev_name) != nullptr;
}

// One SCSI answer, or an empty block when the read failed.  An answer that
// ends before byte need - 1 counts as a failed read, so that no byte beyond
// the returned data is ever read.
struct Answer {
    zq::MallocPtr<unsigned char> data;
    int len = 0;
    const unsigned char *get() const { return data.get(); }
    explicit operator bool() const { return static_cast<bool>(data); }
};

Answer checked(int rc, unsigned char *buf, int len, int need) {
    Answer a;
    if (rc != 0)
        return a;
    a.data.reset(buf);
    a.len = len;
    if (len < need)
        a.data.reset();
    return a;
}

// An unterminated dev_name is no path the device could be opened by.
Answer read_mode_page(const ddl_device *dev, int page, int need) {
    unsigned char *buf = nullptr;
    int len = 0;
    int rc = name_terminated(dev) ? do_mode_sense_raw(dev->dev_name, 1, 0, page, &len, &buf)
                                  : ENAMETOOLONG;
    return checked(rc, buf, len, need);
}

Answer read_vpd_page(const ddl_device *dev, int page, int need) {
    unsigned char *buf = nullptr;
    int len = 0;
    int rc = name_terminated(dev) ? do_inquiry(dev->dev_name, 1, page, ZQ_O_NDELAY, &len, &buf)
                                  : ENAMETOOLONG;
    return checked(rc, buf, len, need);
}

uint32_t be32(const unsigned char *p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

unsigned be16(const unsigned char *p) {
    return (unsigned{p[0]} << 8) | p[1];
}

// The host's standard INQUIRY data: the fields this plug-in takes.
struct Identity {
    char vendor[kVidSize];
    char revision[kRevisionSize];
    char scsi_version[2]; // one digit
};

Identity identity_of(const unsigned char *inq) {
    Identity id;
    strcpy_nb(inq + zq::scsi::kInqVendor, id.vendor, sizeof id.vendor);
    strcpy_nb(inq + zq::scsi::kInqRevision, id.revision, sizeof id.revision);
    id.scsi_version[0] =
        static_cast<char>('0' + (inq[zq::scsi::kInqVersionByte] & zq::scsi::kInqVersionMask));
    id.scsi_version[1] = '\0';
    return id;
}

// Mode data offsets count from the start of the data, the 4-byte mode
// parameter header included; the page follows it directly.
constexpr int kModePage = zq::scsi::kModeHeader6Len;

// SP Report (mode page 0x26).
constexpr int kSpNumber = kModePage + 3; // page byte 3: the storage processor, 0 for SP A
constexpr int kSpModel = kModePage + 4;  // page bytes 4-7: its model number, big-endian
constexpr int kSpModelLen = 4;
constexpr int kSpReportNeed = kSpModel + kSpModelLen;

struct SpReport {
    unsigned sp;
    unsigned char model_bytes[kSpModelLen];
    int32_t model; // the four bytes as a signed word
};

bool read_sp_report(const ddl_device *dev, SpReport *out) {
    Answer a = read_mode_page(dev, zq::scsi::kModeSpReport, kSpReportNeed);
    if (!a)
        return false;
    out->sp = a.get()[kSpNumber];
    memcpy(out->model_bytes, a.get() + kSpModel, kSpModelLen);
    out->model = static_cast<int32_t>(be32(out->model_bytes));
    return true;
}

// Unit Configuration (mode page 0x2B).
constexpr int kUnitLun = kModePage + 2;   // page byte 2: the logical-unit number
constexpr int kUnitFlags = kModePage + 4; // page byte 4: the flags below
constexpr unsigned char kUnitCOwn = 0x40; // the unit is owned by this SP now
constexpr unsigned char kUnitAt = 0x08;   // auto-trespass is enabled
constexpr int kUnitDOwn =
    kModePage + 10; // page byte 10: non-zero when this SP is the default owner
constexpr int kUnitConfigNeed = kUnitDOwn + 1;

struct UnitConfig {
    unsigned lun;
    unsigned cown; // 1 or 0
    unsigned at;   // 1 or 0
    unsigned down;
};

bool read_unit_config(const ddl_device *dev, UnitConfig *out) {
    Answer a = read_mode_page(dev, zq::scsi::kModeUnitConfig, kUnitConfigNeed);
    if (!a)
        return false;
    const unsigned char *d = a.get();
    out->lun = d[kUnitLun];
    out->cown = (d[kUnitFlags] & kUnitCOwn) ? 1 : 0;
    out->at = (d[kUnitFlags] & kUnitAt) ? 1 : 0;
    out->down = d[kUnitDOwn];
    return true;
}

// Device identification (VPD page 0x83), offsets from the page's first byte.
constexpr int kIdLunSerial = 8; // bytes 8-23: the first designator's identifier, the unit's WWN
constexpr int kIdLunSerialLen = 16;
constexpr int kIdVlu = 28; // bytes 28-29: the VLU number, big-endian
constexpr int kIdLu = 36;  // bytes 36-37: the LU number, big-endian
constexpr int kDevIdNeed = kIdLu + 2;

struct DevId {
    unsigned char lun_serial[kIdLunSerialLen]; // raw, for bascii_copy
    unsigned vlu;
    unsigned lu;
};

bool read_dev_id(const ddl_device *dev, DevId *out) {
    Answer a = read_vpd_page(dev, zq::scsi::kVpdDeviceId, kDevIdNeed);
    if (!a)
        return false;
    memcpy(out->lun_serial, a.get() + kIdLunSerial, kIdLunSerialLen);
    out->vlu = be16(a.get() + kIdVlu);
    out->lu = be16(a.get() + kIdLu);
    return true;
}

// Unit serial number (VPD page 0x80): byte 3 gives the serial's length,
// bytes 4 on hold it.
constexpr int kSnLength = 3;
constexpr int kSnSerial = 4;

struct UnitSerial {
    enum { kRead, kUnreadable, kTooLong } outcome;
    int len;
    unsigned char bytes[kSerialSize - 1]; // a longer serial is kTooLong
};

// The serial must lie inside the answer; one too long for the text is
// kTooLong wherever it ends, since it fails as an invalid serial anyway.
UnitSerial read_unit_serial(const ddl_device *dev) {
    UnitSerial s{UnitSerial::kUnreadable, 0, {}};
    Answer a = read_vpd_page(dev, zq::scsi::kVpdUnitSerial, kSnSerial);
    if (!a)
        return s;
    s.len = a.get()[kSnLength];
    if (s.len >= kSerialSize)
        s.outcome = UnitSerial::kTooLong;
    else if (kSnSerial + s.len <= a.len) {
        s.outcome = UnitSerial::kRead;
        memcpy(s.bytes, a.get() + kSnSerial, s.len);
    }
    return s;
}

// Every step of one claim but the opening and closing trace lines.
int claim(const ddl_device *dev, char ***attributes, ClaimTrace &trace) {
    const char *name = dev->dev_name;
    const Identity identity = identity_of(dev->inq_data);

    if (strcmp(identity.vendor, "DGC") != 0) {
        trace.line("not claiming: " DEV "\n\n", name);
        return DDL_NOT_CLAIMED;
    }
    trace.line("DGC inquiry match : trying to claim: " DEV "\n", name);

    SpReport report;
    if (!read_sp_report(dev, &report)) {
        trace.line("K10 claim_device: can't get SP Report Mode Page");
        return DDL_CLAIM_ERROR;
    }
    const int32_t model = report.model;
    if (!SupportedClariion(model)) {
        const unsigned char *b = report.model_bytes;
        trace.line("K10 claim_device: unsupported Clariion: %d : %02x %02x %02x %02x\n", model,
                   b[0], b[1], b[2], b[3]);
        return DDL_NOT_CLAIMED;
    }
    char model_text[12]; // "%4d" of any 32-bit value
    snprintf(model_text, sizeof model_text, "%4d", model);
    trace.line("MODEL: [%s]\n", model_text);

    UnitConfig unit;
    if (!read_unit_config(dev, &unit)) {
        trace.line("K10 claim_device: can't get Unit Conf Mode Page");
        return DDL_CLAIM_ERROR;
    }
    if (!unit.at) {
        trace.line(DEV " Not Claimed: AutoTrespass not previously enabled for Model %d\n", name,
                   model);
        return DDL_NOT_CLAIMED;
    }
    const char *owner = unit.down ? "Y" : "N";
    trace.line("claimed " DEV ": Lun:0x%02x  SP:%2x  DOwn:%2x  COwn:%2x  SpMdl:%4d  AT:%2x\n", name,
               unit.lun, report.sp, unit.down, unit.cown, model, unit.at);

    char lun_serial[kSerialSize];
    {
        DevId id;
        if (!read_dev_id(dev, &id)) {
            trace.line("K10 claim_device: can't get Dev ID VPD Page");
            return DDL_CLAIM_ERROR;
        }
        trace.line(DEV ": VLU: 0x%02x  LU: 0x%02x\n", name, id.vlu, id.lu);
        if (bascii_copy(lun_serial, id.lun_serial, kIdLunSerialLen, sizeof lun_serial) != 0) {
            trace.line("K10 claim_device: lun_serial_no (aka WWN) invalid");
            return DDL_CLAIM_ERROR;
        }
    }

    char cab_serial[kSerialSize] = {};
    {
        const UnitSerial sn = read_unit_serial(dev);
        if (sn.outcome == UnitSerial::kUnreadable) {
            trace.line("K10 claim_device: can't get Unit SN VPD Page");
            return DDL_CLAIM_ERROR;
        }
        if (sn.outcome == UnitSerial::kTooLong ||
            bascii_copy(cab_serial, sn.bytes, sn.len, sizeof cab_serial) != 0) {
            trace.line("K10 claim_device: cab_serial_no invalid");
            return DDL_CLAIM_ERROR;
        }
    }

    // Port serial: the cabinet serial up to its first white space, then the
    // storage processor's letter ("A" for SP 0).
    char port_serial[kPortSize];
    strcpy_nb(cab_serial, port_serial, sizeof cab_serial);
    const size_t n = strlen(port_serial);
    if (n + 2 >= sizeof port_serial) {
        trace.line("K10 claim_device: port_serial_no too large");
        return DDL_CLAIM_ERROR;
    }
    port_serial[n] = static_cast<char>(static_cast<unsigned char>('A' + report.sp));
    port_serial[n + 1] = '\0';
    trace.line("port SN: [%d] %s\n", static_cast<int>(n), port_serial);

    // Built into a local so that the host's pointer changes only on success.
    char **list = nullptr;
    int listed = -1;
    {
        // A pair that cannot be made ends the claim as a list that cannot
        // be built does; pairs not made stay null and are not released.
        const char *const keys[DDL_ATTR_COUNT] = {DDL_ATTR_CAB_SERIAL_NO, DDL_ATTR_LUN_SERIAL_NO,
                                                  DDL_ATTR_REVISION,      DDL_ATTR_SCSI_VERSION,
                                                  DDL_ATTR_LUN_OWNER,     DDL_ATTR_PORT_SERIAL_NO};
        const char *const values[DDL_ATTR_COUNT] = {
            cab_serial, lun_serial, identity.revision, identity.scsi_version, owner, port_serial};
        Pairs pairs;
        bool all_made = true;
        for (int i = 0; i < DDL_ATTR_COUNT && all_made; ++i)
            all_made = nv_set_value(pairs.slot(i), keys[i], values[i]) == 0;

        trace.line("LunSn: %s  LunId: %3x\n", lun_serial, unit.lun);
        trace.line("cab: %s  port: %s  owner: %s  rev: %s  scsi: %s\n", cab_serial, port_serial,
                   owner, identity.revision, identity.scsi_version);

        if (all_made)
            listed = nv_create_list(&list, pairs[0], pairs[1], pairs[2], pairs[3], pairs[4],
                                    pairs[5], static_cast<char *>(nullptr));
    } // the pairs are released here, in the order made
    if (listed < 0) {
        trace.line("K10 claim_device: nv_create_list() fails \n");
        return DDL_CLAIM_ERROR;
    }
    *attributes = list;
    trace.line("\n");
    return DDL_CLAIMED;
}

} // namespace

extern "C" int SupportedClariion(int model) {
    for (const int32_t *m = UnsupportedModels; *m != -1; ++m)
        if (*m == model)
            return 0;
    return 1;
}

extern "C" void vendor_info(char ***descriptors) {
    OpenDbgTempFile();
    xDbgPrint(1, "Vendor Info\n\n");
    *descriptors = Clariion_info;
}

extern "C" int claim_device(ddl_device *dev, char ***attributes) {
    OpenDbgTempFile();
    ClaimTrace trace;
    trace.line("\nclaim_device for " DEV "\n", dev->dev_name);
    const int result = claim(dev, attributes, trace);
    trace.line(DEV " : retval %d  ", dev->dev_name, result);
    trace.line("%s", result == DDL_CLAIMED ? "(Claimed)\n" : "\n");
    return result;
}

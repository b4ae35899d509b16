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

#include "base/bytes.h"
#include "base/owned_array.h"
#include "base/raii.h"
#include "base/scsi.h"
#include "clariion_pages.h"

namespace {

using namespace clariion;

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
    out->model = static_cast<int32_t>(zq::load_be32(out->model_bytes));
    return true;
}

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
    out->vlu = zq::load_be16(a.get() + kIdVlu);
    out->lu = zq::load_be16(a.get() + kIdLu);
    return true;
}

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

// What one claim has found so far, filled in by its steps in turn.
struct Claim {
    const ddl_device *dev;
    const char *name; // dev->dev_name, printed with DEV
    ClaimTrace &trace;
    Identity identity;
    SpReport report;
    UnitConfig unit;
    char lun_serial[kSerialSize];
    char cab_serial[kSerialSize];
    char port_serial[kPortSize];
};

// A step's result when the claim goes on; the DDL_ results end it.
constexpr int kGoOn = 2;
static_assert(kGoOn != DDL_CLAIMED && kGoOn != DDL_NOT_CLAIMED && kGoOn != DDL_CLAIM_ERROR);

int match_vendor(Claim &c) {
    if (strcmp(c.identity.vendor, "DGC") != 0) {
        c.trace.line("not claiming: " DEV "\n\n", c.name);
        return DDL_NOT_CLAIMED;
    }
    c.trace.line("DGC inquiry match : trying to claim: " DEV "\n", c.name);
    return kGoOn;
}

// The storage processor's model, from the SP Report: one not served is
// not claimed.
int check_model(Claim &c) {
    if (!read_sp_report(c.dev, &c.report)) {
        c.trace.line("K10 claim_device: can't get SP Report Mode Page");
        return DDL_CLAIM_ERROR;
    }
    const int32_t model = c.report.model;
    if (!SupportedClariion(model)) {
        const unsigned char *b = c.report.model_bytes;
        c.trace.line("K10 claim_device: unsupported Clariion: %d : %02x %02x %02x %02x\n", model,
                     b[0], b[1], b[2], b[3]);
        return DDL_NOT_CLAIMED;
    }
    char model_text[12]; // "%4d" of any 32-bit value
    snprintf(model_text, sizeof model_text, "%4d", model);
    c.trace.line("MODEL: [%s]\n", model_text);
    return kGoOn;
}

// The unit's configuration: a unit without auto-trespass is not claimed.
int check_unit(Claim &c) {
    if (!read_unit_config(c.dev, &c.unit)) {
        c.trace.line("K10 claim_device: can't get Unit Conf Mode Page");
        return DDL_CLAIM_ERROR;
    }
    const UnitConfig &u = c.unit;
    if (!u.at) {
        c.trace.line(DEV " Not Claimed: AutoTrespass not previously enabled for Model %d\n", c.name,
                     c.report.model);
        return DDL_NOT_CLAIMED;
    }
    c.trace.line("claimed " DEV ": Lun:0x%02x  SP:%2x  DOwn:%2x  COwn:%2x  SpMdl:%4d  AT:%2x\n",
                 c.name, u.lun, c.report.sp, u.down, u.cown, c.report.model, u.at);
    return kGoOn;
}

// The unit's WWN, from the device-identification page.
int read_lun_serial(Claim &c) {
    DevId id;
    if (!read_dev_id(c.dev, &id)) {
        c.trace.line("K10 claim_device: can't get Dev ID VPD Page");
        return DDL_CLAIM_ERROR;
    }
    c.trace.line(DEV ": VLU: 0x%02x  LU: 0x%02x\n", c.name, id.vlu, id.lu);
    if (bascii_copy(c.lun_serial, id.lun_serial, kIdLunSerialLen, sizeof c.lun_serial) != 0) {
        c.trace.line("K10 claim_device: lun_serial_no (aka WWN) invalid");
        return DDL_CLAIM_ERROR;
    }
    return kGoOn;
}

// The cabinet's serial, from the unit-serial-number page.
int read_cab_serial(Claim &c) {
    const UnitSerial sn = read_unit_serial(c.dev);
    if (sn.outcome == UnitSerial::kUnreadable) {
        c.trace.line("K10 claim_device: can't get Unit SN VPD Page");
        return DDL_CLAIM_ERROR;
    }
    if (sn.outcome == UnitSerial::kTooLong ||
        bascii_copy(c.cab_serial, sn.bytes, sn.len, sizeof c.cab_serial) != 0) {
        c.trace.line("K10 claim_device: cab_serial_no invalid");
        return DDL_CLAIM_ERROR;
    }
    return kGoOn;
}

// Port serial: the cabinet serial up to its first white space, then the
// storage processor's letter ("A" for SP 0).
int make_port_serial(Claim &c) {
    char *port = c.port_serial;
    strcpy_nb(c.cab_serial, port, sizeof c.cab_serial);
    const size_t n = strlen(port);
    if (n + 2 >= sizeof c.port_serial) {
        c.trace.line("K10 claim_device: port_serial_no too large");
        return DDL_CLAIM_ERROR;
    }
    port[n] = static_cast<char>(static_cast<unsigned char>('A' + c.report.sp));
    port[n + 1] = '\0';
    c.trace.line("port SN: [%d] %s\n", static_cast<int>(n), port);
    return kGoOn;
}

// The six pairs as one list, handed to the host.  Built into a local so
// that the host's pointer changes only on success.
int list_attributes(Claim &c, char ***attributes) {
    const char *owner = c.unit.down ? "Y" : "N";
    char **list = nullptr;
    int listed = -1;
    {
        // A pair that cannot be made ends the claim as a list that cannot
        // be built does; pairs not made stay null and are not released.
        const char *const keys[DDL_ATTR_COUNT] = {DDL_ATTR_CAB_SERIAL_NO, DDL_ATTR_LUN_SERIAL_NO,
                                                  DDL_ATTR_REVISION,      DDL_ATTR_SCSI_VERSION,
                                                  DDL_ATTR_LUN_OWNER,     DDL_ATTR_PORT_SERIAL_NO};
        const Identity &id = c.identity;
        const char *const values[DDL_ATTR_COUNT] = {c.cab_serial,    c.lun_serial, id.revision,
                                                    id.scsi_version, owner,        c.port_serial};
        Pairs pairs;
        bool all_made = true;
        for (int i = 0; i < DDL_ATTR_COUNT && all_made; ++i)
            all_made = nv_set_value(pairs.slot(i), keys[i], values[i]) == 0;

        c.trace.line("LunSn: %s  LunId: %3x\n", c.lun_serial, c.unit.lun);
        c.trace.line("cab: %s  port: %s  owner: %s  rev: %s  scsi: %s\n", c.cab_serial,
                     c.port_serial, owner, id.revision, id.scsi_version);

        if (all_made)
            listed = nv_create_list(&list, pairs[0], pairs[1], pairs[2], pairs[3], pairs[4],
                                    pairs[5], static_cast<char *>(nullptr));
    } // the pairs are released here, in the order made
    if (listed < 0) {
        c.trace.line("K10 claim_device: nv_create_list() fails \n");
        return DDL_CLAIM_ERROR;
    }
    *attributes = list;
    c.trace.line("\n");
    return DDL_CLAIMED;
}

// Every step of one claim but the opening and closing trace lines, in the
// order of the device commands they send.
int claim(const ddl_device *dev, char ***attributes, ClaimTrace &trace) {
    Claim c{dev, dev->dev_name, trace, identity_of(dev->inq_data), {}, {}, {}, {}, {}};
    int (*const steps[])(Claim &) = {match_vendor,    check_model,     check_unit,
                                     read_lun_serial, read_cab_serial, make_port_serial};
    for (int (*step)(Claim &) : steps) {
        const int result = step(c);
        if (result != kGoOn)
            return result;
    }
    return list_attributes(c, attributes);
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

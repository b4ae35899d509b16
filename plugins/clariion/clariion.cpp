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

#include "base/raii.h"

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

constexpr int kTraceSize = 255;  // one trace line with its terminator
constexpr int kSerialSize = 33;  // serial texts: 32 characters at most
constexpr int kPortSize = 128;   // port serial: cabinet serial and a letter
constexpr int kVidSize = 9;      // vendor identification: 8 characters
constexpr int kRevisionSize = 5; // revision: 4 characters

// dev_name is printed bounded: a host record whose 128 bytes hold no
// terminator must not make a trace line read past the field.
#define DEV "%.127s"

ZQ_PRINTF(2, 3) void trace(int level, const char *format, ...) {
    char text[kTraceSize];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    if (n >= 0)
        xDbgPrint(level, text);
}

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

// Every step of one claim but the opening and closing trace lines.
int claim(const ddl_device *dev, char ***attributes) {
    const char *name = dev->dev_name;
    const unsigned char *inq = dev->inq_data;

    char vid[kVidSize];
    strcpy_nb(inq + 8, vid, sizeof vid);
    if (strcmp(vid, "DGC") != 0) {
        trace(2, "not claiming: " DEV "\n\n", name);
        return DDL_NOT_CLAIMED;
    }
    trace(2, "DGC inquiry match : trying to claim: " DEV "\n", name);

    // SP Report: the mode header, then the page; bytes 7 to 11 are read.
    unsigned sp;
    unsigned char model_bytes[4];
    {
        Answer report = read_mode_page(dev, 0x26, 12);
        if (!report) {
            trace(2, "K10 claim_device: can't get SP Report Mode Page");
            return DDL_CLAIM_ERROR;
        }
        sp = report.get()[7];
        memcpy(model_bytes, report.get() + 8, sizeof model_bytes);
    }
    const int32_t model = static_cast<int32_t>(be32(model_bytes));
    if (!SupportedClariion(model)) {
        trace(2, "K10 claim_device: unsupported Clariion: %d : %02x %02x %02x %02x\n", model,
              model_bytes[0], model_bytes[1], model_bytes[2], model_bytes[3]);
        return DDL_NOT_CLAIMED;
    }
    char model_text[12]; // "%4d" of any 32-bit value
    snprintf(model_text, sizeof model_text, "%4d", model);
    trace(2, "MODEL: [%s]\n", model_text);

    // Unit Configuration: bytes 6 to 14 are read.
    unsigned lun;
    const char *owner;
    {
        Answer unit = read_mode_page(dev, 0x2B, 15);
        if (!unit) {
            trace(2, "K10 claim_device: can't get Unit Conf Mode Page");
            return DDL_CLAIM_ERROR;
        }
        const unsigned char *d = unit.get();
        const unsigned cown = (d[8] & 0x40) ? 1 : 0;
        const unsigned at = (d[8] & 0x08) ? 1 : 0;
        if (!at) {
            unit.data.reset();
            trace(2, DEV " Not Claimed: AutoTrespass not previously enabled for Model %d\n", name,
                  model);
            return DDL_NOT_CLAIMED;
        }
        lun = d[6];
        const unsigned down = d[14];
        owner = down ? "Y" : "N";
        trace(2, "claimed " DEV ": Lun:0x%02x  SP:%2x  DOwn:%2x  COwn:%2x  SpMdl:%4d  AT:%2x\n",
              name, lun, sp, down, cown, model, at);
    }

    // Device identification: bytes 8 to 37 are read.
    char lun_serial[kSerialSize];
    {
        Answer id = read_vpd_page(dev, 0x83, 38);
        if (!id) {
            trace(2, "K10 claim_device: can't get Dev ID VPD Page");
            return DDL_CLAIM_ERROR;
        }
        trace(2, DEV ": VLU: 0x%02x  LU: 0x%02x\n", name, be16(id.get() + 28), be16(id.get() + 36));
        int rc = bascii_copy(lun_serial, id.get() + 8, 16, sizeof lun_serial);
        id.data.reset();
        if (rc != 0) {
            trace(2, "K10 claim_device: lun_serial_no (aka WWN) invalid");
            return DDL_CLAIM_ERROR;
        }
    }

    // Unit serial number: byte 3 gives the serial's length, bytes 4 on hold
    // it.  The serial must lie inside the answer; one too long for the text
    // fails as an invalid serial wherever it ends.
    char cab_serial[kSerialSize] = {};
    {
        Answer sn = read_vpd_page(dev, 0x80, 4);
        const int serial_len = sn ? sn.get()[3] : 0;
        const bool inside = sn && 4 + serial_len <= sn.len;
        if (!sn || (!inside && serial_len < kSerialSize)) {
            trace(2, "K10 claim_device: can't get Unit SN VPD Page");
            return DDL_CLAIM_ERROR;
        }
        int rc = inside ? bascii_copy(cab_serial, sn.get() + 4, serial_len, sizeof cab_serial) : -1;
        sn.data.reset();
        if (rc != 0) {
            trace(2, "K10 claim_device: cab_serial_no invalid");
            return DDL_CLAIM_ERROR;
        }
    }

    // Port serial: the cabinet serial up to its first white space, then the
    // storage processor's letter ("A" for SP 0).
    char port_serial[kPortSize];
    strcpy_nb(cab_serial, port_serial, sizeof cab_serial);
    const size_t n = strlen(port_serial);
    if (n + 2 >= sizeof port_serial) {
        trace(2, "K10 claim_device: port_serial_no too large");
        return DDL_CLAIM_ERROR;
    }
    port_serial[n] = static_cast<char>(static_cast<unsigned char>('A' + sp));
    port_serial[n + 1] = '\0';
    trace(2, "port SN: [%d] %s\n", static_cast<int>(n), port_serial);

    char revision[kRevisionSize];
    strcpy_nb(inq + 32, revision, sizeof revision);
    const char scsi_version[2] = {static_cast<char>('0' + (inq[2] & 0x07)), '\0'};

    // A pair that cannot be made ends the claim as a list that cannot be
    // built does; pairs not made stay null, so nv_free skips them.
    const char *const keys[DDL_ATTR_COUNT] = {DDL_ATTR_CAB_SERIAL_NO, DDL_ATTR_LUN_SERIAL_NO,
                                              DDL_ATTR_REVISION,      DDL_ATTR_SCSI_VERSION,
                                              DDL_ATTR_LUN_OWNER,     DDL_ATTR_PORT_SERIAL_NO};
    const char *const values[DDL_ATTR_COUNT] = {cab_serial,   lun_serial, revision,
                                                scsi_version, owner,      port_serial};
    char *pairs[DDL_ATTR_COUNT] = {};
    bool all_made = true;
    for (int i = 0; i < DDL_ATTR_COUNT && all_made; ++i)
        all_made = nv_set_value(&pairs[i], keys[i], values[i]) == 0;

    trace(2, "LunSn: %s  LunId: %3x\n", lun_serial, lun);
    trace(2, "cab: %s  port: %s  owner: %s  rev: %s  scsi: %s\n", cab_serial, port_serial, owner,
          revision, scsi_version);

    // Built into a local so that the host's pointer changes only on success.
    char **list = nullptr;
    int listed = -1;
    if (all_made)
        listed = nv_create_list(&list, pairs[0], pairs[1], pairs[2], pairs[3], pairs[4], pairs[5],
                                static_cast<char *>(nullptr));
    for (char *pair : pairs)
        nv_free(pair);
    if (listed < 0) {
        trace(2, "K10 claim_device: nv_create_list() fails \n");
        return DDL_CLAIM_ERROR;
    }
    *attributes = list;
    trace(2, "\n");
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
    trace(2, "\nclaim_device for " DEV "\n", dev->dev_name);
    const int result = claim(dev, attributes);
    trace(1, DEV " : retval %d  ", dev->dev_name, result);
    xDbgPrint(1, result == DDL_CLAIMED ? "(Claimed)\n" : "\n");
    return result;
}

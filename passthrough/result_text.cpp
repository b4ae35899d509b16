// Reading sense data and saying in one line how a command ended: the
// status, the sense key and the additional sense code as their standard
// names, the transport's host and driver status as Linux names them.
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "base/errno_text.h"
#include "base/scsi.h"
#include "passthrough/transport_internal.h"
#include "passthrough/uscsi.h"

namespace {

struct Name {
    unsigned code;
    const char *text;
};

const Name kCommands[] = {
    {zq::scsi::kTestUnitReady, "TEST UNIT READY"},
    {zq::scsi::kRequestSense, "REQUEST SENSE"},
    {zq::scsi::kInquiry, "INQUIRY"},
    {zq::scsi::kModeSense6, "MODE SENSE"},
    {zq::scsi::kReadCapacity10, "READ CAPACITY"},
    {zq::scsi::kRead10, "READ(10)"},
    {zq::scsi::kModeSense10, "MODE SENSE(10)"},
    {zq::scsi::kServiceActionIn16, "SERVICE ACTION IN(16)"},
};

const Name kStatuses[] = {
    {0x00, "GOOD"},       {0x02, "CHECK CONDITION"},      {0x04, "CONDITION MET"},
    {0x08, "BUSY"},       {0x18, "RESERVATION CONFLICT"}, {0x28, "TASK SET FULL"},
    {0x30, "ACA ACTIVE"}, {0x40, "TASK ABORTED"},
};

const char *const kSenseKeys[16] = {
    "NO SENSE",       "RECOVERED ERROR", "NOT READY",      "MEDIUM ERROR",
    "HARDWARE ERROR", "ILLEGAL REQUEST", "UNIT ATTENTION", "DATA PROTECT",
    "BLANK CHECK",    "VENDOR SPECIFIC", "COPY ABORTED",   "ABORTED COMMAND",
    "EQUAL",          "VOLUME OVERFLOW", "MISCOMPARE",     "COMPLETED",
};

// The additional sense codes a discovery run meets most; the others are
// shown by number.
struct AscName {
    unsigned char asc, ascq;
    const char *text;
};
const AscName kAscs[] = {
    {0x00, 0x00, "NO ADDITIONAL SENSE INFORMATION"},
    {0x04, 0x00, "LOGICAL UNIT NOT READY, CAUSE NOT REPORTABLE"},
    {0x04, 0x01, "LOGICAL UNIT IS IN PROCESS OF BECOMING READY"},
    {0x04, 0x02, "LOGICAL UNIT NOT READY, INITIALIZING COMMAND REQUIRED"},
    {0x04, 0x03, "LOGICAL UNIT NOT READY, MANUAL INTERVENTION REQUIRED"},
    {0x04, 0x0A, "LOGICAL UNIT NOT ACCESSIBLE, ASYMMETRIC ACCESS STATE TRANSITION"},
    {0x04, 0x0B, "LOGICAL UNIT NOT ACCESSIBLE, TARGET PORT IN STANDBY STATE"},
    {0x04, 0x0C, "LOGICAL UNIT NOT ACCESSIBLE, TARGET PORT IN UNAVAILABLE STATE"},
    {0x05, 0x00, "LOGICAL UNIT DOES NOT RESPOND TO SELECTION"},
    {0x08, 0x00, "LOGICAL UNIT COMMUNICATION FAILURE"},
    {0x11, 0x00, "UNRECOVERED READ ERROR"},
    {0x1A, 0x00, "PARAMETER LIST LENGTH ERROR"},
    {0x20, 0x00, "INVALID COMMAND OPERATION CODE"},
    {0x21, 0x00, "LOGICAL BLOCK ADDRESS OUT OF RANGE"},
    {0x24, 0x00, "INVALID FIELD IN CDB"},
    {0x25, 0x00, "LOGICAL UNIT NOT SUPPORTED"},
    {0x26, 0x00, "INVALID FIELD IN PARAMETER LIST"},
    {0x28, 0x00, "NOT READY TO READY CHANGE, MEDIUM MAY HAVE CHANGED"},
    {0x29, 0x00, "POWER ON, RESET, OR BUS DEVICE RESET OCCURRED"},
    {0x2A, 0x01, "MODE PARAMETERS CHANGED"},
    {0x2A, 0x06, "ASYMMETRIC ACCESS STATE CHANGED"},
    {0x3A, 0x00, "MEDIUM NOT PRESENT"},
    {0x3F, 0x0E, "REPORTED LUNS DATA HAS CHANGED"},
    {0x44, 0x00, "INTERNAL TARGET FAILURE"},
    {0x47, 0x00, "SCSI PARITY ERROR"},
    {0x4B, 0x00, "DATA PHASE ERROR"},
    {0x5D, 0x00, "FAILURE PREDICTION THRESHOLD EXCEEDED"},
};

const Name kHostStatuses[] = {
    {0x01, "DID_NO_CONNECT"},
    {0x02, "DID_BUS_BUSY"},
    {0x03, "DID_TIME_OUT"},
    {0x04, "DID_BAD_TARGET"},
    {0x05, "DID_ABORT"},
    {0x06, "DID_PARITY"},
    {0x07, "DID_ERROR"},
    {0x08, "DID_RESET"},
    {0x09, "DID_BAD_INTR"},
    {0x0A, "DID_PASSTHROUGH"},
    {0x0B, "DID_SOFT_ERROR"},
    {0x0C, "DID_IMM_RETRY"},
    {0x0D, "DID_REQUEUE"},
    {0x0E, "DID_TRANSPORT_DISRUPTED"},
    {0x0F, "DID_TRANSPORT_FAILFAST"},
};

const Name kDriverStatuses[] = {
    {0x01, "DRIVER_BUSY"},  {0x02, "DRIVER_SOFT"},    {0x03, "DRIVER_MEDIA"},
    {0x04, "DRIVER_ERROR"}, {0x05, "DRIVER_INVALID"}, {0x06, "DRIVER_TIMEOUT"},
    {0x07, "DRIVER_HARD"},  {0x08, "DRIVER_SENSE"},
};

template <size_t N> const char *find(const Name (&table)[N], unsigned code) {
    for (const Name &n : table)
        if (n.code == code)
            return n.text;
    return nullptr;
}

// Appends to a buffer that is always NUL-terminated and cut to its size.
struct Text {
    char *buf;
    size_t size;
    size_t len;

    __attribute__((format(printf, 2, 3))) void add(const char *fmt, ...) {
        if (len + 1 >= size)
            return;
        va_list ap;
        va_start(ap, fmt);
        int n = vsnprintf(buf + len, size - len, fmt, ap);
        va_end(ap);
        if (n > 0)
            len = len + static_cast<size_t>(n) < size ? len + static_cast<size_t>(n) : size - 1;
    }
};

void add_command(Text &t, unsigned char opcode) {
    if (const char *name = find(kCommands, opcode))
        t.add("%s", name);
    else
        t.add("command 0x%02x", opcode);
}

void add_status(Text &t, const struct uscsi_result *r) {
    if (const char *name = find(kStatuses, r->scsi_status))
        t.add("%s", name);
    else
        t.add("status 0x%02x", r->scsi_status);
    if (!r->has_sense)
        return;
    t.add(", %s", kSenseKeys[r->sense_key & 0x0F]);
    for (const AscName &a : kAscs) {
        if (a.asc == r->asc && a.ascq == r->ascq) {
            t.add(", %s (%02Xh/%02Xh)", a.text, r->asc, r->ascq);
            return;
        }
    }
    t.add(", ASC 0x%02x, ASCQ 0x%02x", r->asc, r->ascq);
}

void add_transport(Text &t, const char *what, const char *name, unsigned code) {
    if (name)
        t.add("%s status %s (0x%02x)", what, name, code);
    else
        t.add("%s status 0x%02x", what, code);
}

void add_errno(Text &t, int err) {
    t.add("%s", zq::errno_text(err).c_str());
}

} // namespace

extern "C" {

void uscsi_sense_decode(const unsigned char *sense, size_t len, struct uscsi_result *res) {
    if (!sense || len < 1)
        return;
    unsigned code = sense[0] & 0x7F;
    if ((code == zq::scsi::kSenseFixedCurrent || code == 0x71) && len >= 3) {
        res->has_sense = 1;
        res->sense_key = sense[2] & 0x0F;
        res->asc = len > 12 ? sense[12] : 0;
        res->ascq = len > 13 ? sense[13] : 0;
    } else if ((code == zq::scsi::kSenseDescriptorCurrent || code == 0x73) && len >= 2) {
        res->has_sense = 1;
        res->sense_key = sense[1] & 0x0F;
        res->asc = len > 2 ? sense[2] : 0;
        res->ascq = len > 3 ? sense[3] : 0;
    }
}

void uscsi_sense_to_block(const unsigned char *sense, size_t len, struct uscsi_cmd *cmd) {
    if (!cmd->uscsi_rqbuf || !cmd->uscsi_rqlen)
        return;
    size_t n = len < cmd->uscsi_rqlen ? len : cmd->uscsi_rqlen;
    if (n)
        memcpy(cmd->uscsi_rqbuf, sense, n);
    cmd->uscsi_rqresid = static_cast<unsigned char>(cmd->uscsi_rqlen - n);
}

void uscsi_result_text(const struct uscsi_result *r, const char *name, char *buf, size_t size) {
    if (!buf || size == 0)
        return;
    buf[0] = '\0';
    Text t{buf, size, 0};
    switch (r->outcome) {
    case USCSI_OPEN_FAILED:
        add_errno(t, r->os_error);
        return;
    case USCSI_NOT_SERVED:
        t.add("%s", r->message);
        return;
    case USCSI_PROFILE_ERROR:
        if (r->line)
            t.add("profile does not parse: %s:%u: %s", name ? name : "", r->line, r->message);
        else
            t.add("%s", r->message);
        return;
    default:
        break;
    }
    add_command(t, r->opcode);
    switch (r->outcome) {
    case USCSI_OK:
        t.add(": GOOD");
        break;
    case USCSI_BAD_REQUEST:
        t.add(": a command block that cannot be sent");
        break;
    case USCSI_OS_ERROR:
        t.add(" failed: ");
        add_errno(t, r->os_error ? r->os_error : EIO);
        break;
    case USCSI_TIMED_OUT:
        t.add(": no answer within the timeout of %u s", r->timeout_s);
        break;
    case USCSI_TRANSPORT: {
        t.add(": ");
        unsigned driver = r->driver_status & 0x0Fu;
        if (r->host_status)
            add_transport(t, "host", find(kHostStatuses, r->host_status), r->host_status);
        if (r->host_status && driver)
            t.add(", ");
        // Only the driver byte's suggestion bits: shown as they are.
        if (driver || !r->host_status)
            add_transport(t, "driver", find(kDriverStatuses, driver), r->driver_status);
        break;
    }
    default: // USCSI_STATUS
        t.add(": ");
        add_status(t, r);
        break;
    }
    if (r->message[0] && r->outcome != USCSI_STATUS)
        t.add(" (%s)", r->message);
}

} // extern "C"

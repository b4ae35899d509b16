// SG_IO back end: one user SCSI command block sent to a Linux SCSI device.
#include <errno.h>
#include <limits.h>
#include <scsi/sg.h>
#include <string.h>
#include <sys/ioctl.h>

#include "base/scsi.h"
#include "passthrough/transport_internal.h"

namespace {

constexpr unsigned short kDriverSense = 0x08; // sense data came back with the status
constexpr unsigned short kDriverMask = 0x0F;  // the driver byte's suggestion bits lie above
constexpr unsigned short kDriverTimeout = 0x06;
constexpr unsigned short kHostTimeOut = 0x03; // DID_TIME_OUT

int real_ioctl(int fd, unsigned long request, void *arg) {
    return ioctl(fd, request, arg);
}

void execute(int fd, const struct stat *, const struct timespec *, struct uscsi_cmd *cmd,
             struct uscsi_result *res) {
    uscsi_sg_execute(fd, cmd, nullptr, res);
}

} // namespace

extern "C" {

const struct uscsi_backend uscsi_sg_backend = {"SG_IO", execute};

void uscsi_sg_execute(int fd, struct uscsi_cmd *cmd, uscsi_sg_ioctl_fn send,
                      struct uscsi_result *res) {
    if (!send)
        send = real_ioctl;
    // Only data-in commands are used; a buffer to send from is refused.
    bool data_in = cmd->uscsi_flags & USCSI_READ;
    if (!cmd->uscsi_cdb || cmd->uscsi_cdblen == 0 || cmd->uscsi_cdblen > 16 ||
        static_cast<unsigned long long>(cmd->uscsi_buflen) > UINT_MAX ||
        (cmd->uscsi_buflen && (!data_in || !cmd->uscsi_bufaddr))) {
        res->outcome = USCSI_BAD_REQUEST;
        return;
    }
    unsigned timeout_s = res->timeout_s ? res->timeout_s : USCSI_DEFAULT_TIMEOUT;

    // A target reports UNIT ATTENTION once after a reset or a change; the
    // command itself was not carried out, so it is sent again, a few times.
    for (int attempt = 0;; ++attempt) {
        unsigned char sense[USCSI_SG_SENSE_LEN];
        memset(sense, 0, sizeof sense);
        sg_io_hdr_t h;
        memset(&h, 0, sizeof h);
        h.interface_id = 'S';
        h.dxfer_direction = cmd->uscsi_buflen ? SG_DXFER_FROM_DEV : SG_DXFER_NONE;
        h.cmd_len = cmd->uscsi_cdblen;
        h.mx_sb_len = sizeof sense;
        h.dxfer_len = static_cast<unsigned>(cmd->uscsi_buflen);
        h.dxferp = cmd->uscsi_bufaddr;
        h.cmdp = reinterpret_cast<unsigned char *>(cmd->uscsi_cdb);
        h.sbp = sense;
        h.timeout = timeout_s > UINT_MAX / 1000 ? UINT_MAX : timeout_s * 1000;

        if (send(fd, SG_IO, &h) < 0) {
            res->outcome = USCSI_OS_ERROR;
            res->os_error = errno;
            return;
        }

        cmd->uscsi_status = h.status;
        cmd->uscsi_resid = h.resid > 0 ? static_cast<size_t>(h.resid) : 0;
        size_t sb_len = h.sb_len_wr < sizeof sense ? h.sb_len_wr : sizeof sense;
        uscsi_sense_to_block(sense, sb_len, cmd);

        res->scsi_status = h.status;
        res->host_status = h.host_status;
        res->driver_status = h.driver_status;
        res->resid = cmd->uscsi_resid;
        res->has_sense = 0;
        uscsi_sense_decode(sense, sb_len, res);

        // info & SG_INFO_OK_MASK would also flag GOOD status that merely
        // carries sense data (DRIVER_SENSE), which is success.
        unsigned short driver = h.driver_status & kDriverMask;
        if (h.host_status == kHostTimeOut || driver == kDriverTimeout) {
            res->outcome = USCSI_TIMED_OUT;
            return;
        }
        if (h.host_status != 0 || (h.driver_status & ~kDriverSense) != 0) {
            res->outcome = USCSI_TRANSPORT;
            return;
        }
        if (h.status == zq::scsi::kStatusGood) {
            res->outcome = USCSI_OK;
            return;
        }
        res->outcome = USCSI_STATUS;
        if (h.status == zq::scsi::kStatusCheckCondition && res->has_sense &&
            res->sense_key == zq::scsi::kSenseUnitAttention && attempt < USCSI_SG_UA_RETRIES)
            continue;
        return;
    }
}

} // extern "C"

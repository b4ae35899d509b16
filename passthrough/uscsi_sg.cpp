// SG_IO back end: one user SCSI command block sent to a Linux SCSI device.
#include "uscsi_sg.h"

#include <errno.h>
#include <limits.h>
#include <scsi/sg.h>
#include <string.h>
#include <sys/ioctl.h>

namespace {

constexpr unsigned char kStatusGood = 0x00;
constexpr unsigned char kStatusCheckCondition = 0x02;
constexpr unsigned short kDriverSense = 0x08; // sense data came back with the status
constexpr unsigned char kUnitAttention = 0x6;

int real_ioctl(int fd, unsigned long request, void *arg) {
    return ioctl(fd, request, arg);
}

// The sense key of fixed or descriptor format sense data, -1 when there
// is none.
int sense_key(const unsigned char *sense, unsigned len) {
    if (len < 1)
        return -1;
    unsigned code = sense[0] & 0x7F;
    if ((code == 0x70 || code == 0x71) && len >= 3)
        return sense[2] & 0x0F;
    if ((code == 0x72 || code == 0x73) && len >= 2)
        return sense[1] & 0x0F;
    return -1;
}

} // namespace

extern "C" int uscsi_sg_command(int fd, struct uscsi_cmd *cmd, uscsi_sg_ioctl_fn send) {
    if (!send)
        send = real_ioctl;
    // Only data-in commands are used; a buffer to send from is refused.
    bool data_in = cmd->uscsi_flags & USCSI_READ;
    if (!cmd->uscsi_cdb || cmd->uscsi_cdblen == 0 || cmd->uscsi_cdblen > 16 ||
        static_cast<unsigned long long>(cmd->uscsi_buflen) > UINT_MAX ||
        (cmd->uscsi_buflen && (!data_in || !cmd->uscsi_bufaddr))) {
        errno = EINVAL;
        return -1;
    }
    unsigned timeout_s = cmd->uscsi_timeout > 0 ? static_cast<unsigned>(cmd->uscsi_timeout)
                                                : USCSI_SG_DEFAULT_TIMEOUT;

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
        h.timeout = timeout_s * 1000;

        if (send(fd, SG_IO, &h) < 0)
            return -1;

        cmd->uscsi_status = h.status;
        cmd->uscsi_resid = h.resid > 0 ? static_cast<size_t>(h.resid) : 0;
        unsigned sb_len = h.sb_len_wr < sizeof sense ? h.sb_len_wr : sizeof sense;
        if (cmd->uscsi_rqbuf && cmd->uscsi_rqlen) {
            unsigned n = sb_len < cmd->uscsi_rqlen ? sb_len : cmd->uscsi_rqlen;
            memcpy(cmd->uscsi_rqbuf, sense, n);
            cmd->uscsi_rqresid = static_cast<unsigned char>(cmd->uscsi_rqlen - n);
        }

        // info & SG_INFO_OK_MASK would also flag GOOD status that merely
        // carries sense data (DRIVER_SENSE), which is success.
        bool transport_error = h.host_status != 0 || (h.driver_status & ~kDriverSense) != 0;
        if (transport_error) {
            errno = EIO;
            return -1;
        }
        if (h.status == kStatusGood)
            return 0;
        if (h.status == kStatusCheckCondition && sense_key(sense, sb_len) == kUnitAttention &&
            attempt < USCSI_SG_UA_RETRIES)
            continue;
        errno = EIO;
        return -1;
    }
}

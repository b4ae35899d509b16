/*
 * User SCSI command pass-through: send one CDB on an open descriptor and
 * let data flow back from the device.
 *
 * This stands in for the user SCSI command interface of the system the
 * plug-ins were written for.  The block and the flag values are the ones
 * its callers expect; behind uscsi_ioctl the descriptor decides who
 * answers: a Linux SCSI device (SG_IO), or a device profile file that
 * answers as a device would.
 */
#ifndef ZQ_PLATFORM_USCSI_H
#define ZQ_PLATFORM_USCSI_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Request code of the user SCSI command ioctl. */
#define USCSICMD 0x4C9

/* uscsi_flags: data flows from the device. */
#define USCSI_READ 8

/* Open flags of the original platform that callers pass to uscsi_open. */
#define USCSI_O_RDONLY 0
#define USCSI_O_NDELAY 4

struct uscsi_cmd {
    int uscsi_flags;              /* USCSI_READ                          */
    short uscsi_status;           /* SCSI status, not read by callers    */
    short uscsi_timeout;          /* seconds; 0 means the default (60 s) */
    char *uscsi_cdb;              /* the CDB                             */
    char *uscsi_bufaddr;          /* data buffer                         */
    size_t uscsi_buflen;          /* at most this many bytes flow back   */
    size_t uscsi_resid;           /* residual count, not read by callers */
    unsigned char uscsi_cdblen;   /* bytes of uscsi_cdb sent             */
    unsigned char uscsi_rqlen;    /* request-sense buffer size           */
    unsigned char uscsi_rqstatus; /* request-sense status                */
    unsigned char uscsi_rqresid;  /* request-sense residual              */
    char *uscsi_rqbuf;            /* request-sense buffer, may be null   */
};

/*
 * Open a device path with the original platform's flags (USCSI_O_RDONLY,
 * optionally with USCSI_O_NDELAY).  Other bits fail with EINVAL.  The
 * descriptor is always close-on-exec.  Returns the descriptor, or -1 with
 * errno set.
 */
int uscsi_open(const char *path, int flags);

/*
 * Send cmd on fd.  request must be USCSICMD.  Returns 0 when the command
 * completed with GOOD status, -1 with errno set otherwise (EIO for a
 * command the device refused, ENOTTY for a descriptor that is neither a
 * SCSI device nor a device profile).
 */
int uscsi_ioctl(int fd, int request, struct uscsi_cmd *cmd);

/* Close a descriptor from uscsi_open. */
int uscsi_close(int fd);

#ifdef __cplusplus
}
#endif

#endif /* ZQ_PLATFORM_USCSI_H */

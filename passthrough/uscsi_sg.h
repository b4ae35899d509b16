/*
 * The Linux back end of uscsi_ioctl: SG_IO on a SCSI device node.  Kept
 * apart so that tests can put a fake in place of the ioctl and check how
 * outcomes map onto results.
 */
#ifndef ZQ_USCSI_SG_H
#define ZQ_USCSI_SG_H

#include "uscsi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Sends one SG_IO request (arg is a struct sg_io_hdr). */
typedef int (*uscsi_sg_ioctl_fn)(int fd, unsigned long request, void *arg);

/* Sense buffer the back end hands the driver. */
#define USCSI_SG_SENSE_LEN 32
/* Timeout when the block leaves it 0, in seconds. */
#define USCSI_SG_DEFAULT_TIMEOUT 60
/* How often a command that meets UNIT ATTENTION is sent again. */
#define USCSI_SG_UA_RETRIES 3

/*
 * Send cmd on fd through send (the real ioctl when null).  0 on GOOD
 * status; -1 with errno: the ioctl's own errno when it fails, EIO when the
 * command ends in another status or with a host or driver error, EINVAL
 * for a block that cannot be sent.
 */
int uscsi_sg_command(int fd, struct uscsi_cmd *cmd, uscsi_sg_ioctl_fn send);

#ifdef __cplusplus
}
#endif

#endif /* ZQ_USCSI_SG_H */

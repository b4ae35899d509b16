// The pass-through's back ends behind uscsi_ioctl, one entry point each,
// and the helpers they share.  Internal to the pass-through (and its
// tests).
#ifndef ZQ_TRANSPORT_INTERNAL_H
#define ZQ_TRANSPORT_INTERNAL_H

#include <stddef.h>
#include <sys/stat.h>
#include <time.h>

#include "passthrough/uscsi.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * One way of answering commands.  execute sends cmd on fd (st is its
 * fstat, sent the CLOCK_MONOTONIC time uscsi_ioctl was called) and fills res, which the caller has
 * cleared and stamped with the opcode and timeout; it also fills the block's status, residual and
 * request-sense fields.  The errno that uscsi_ioctl reports comes from
 * res alone.
 */
struct uscsi_backend {
    const char *name;
    void (*execute)(int fd, const struct stat *st, const struct timespec *sent,
                    struct uscsi_cmd *cmd, struct uscsi_result *res);
};

/* SG_IO on a SCSI device node. */
extern const struct uscsi_backend uscsi_sg_backend;
/* A regular file that begins with the device-profile magic line. */
extern const struct uscsi_backend uscsi_profile_backend;

/*
 * Serves every descriptor in place of the table while set (the tests'
 * fake), without looking at what the descriptor is; null restores the
 * table.  Returns the one it replaces.
 */
const struct uscsi_backend *uscsi_backend_override(const struct uscsi_backend *b);

/* Sends one SG_IO request (arg is a struct sg_io_hdr). */
typedef int (*uscsi_sg_ioctl_fn)(int fd, unsigned long request, void *arg);

/* Sense buffer the SG_IO back end hands the driver. */
#define USCSI_SG_SENSE_LEN 32
/* How often a command that meets UNIT ATTENTION is sent again. */
#define USCSI_SG_UA_RETRIES 3

/* The SG_IO back end with send in place of the ioctl (the real one when null). */
void uscsi_sg_execute(int fd, struct uscsi_cmd *cmd, uscsi_sg_ioctl_fn send,
                      struct uscsi_result *res);

/*
 * Notes the sense key and ASC/ASCQ of fixed or descriptor format sense
 * data in res (has_sense stays 0 when there is none to read).
 */
void uscsi_sense_decode(const unsigned char *sense, size_t len, struct uscsi_result *res);

/* Copies len bytes of sense data into the block's request-sense buffer, when it has one. */
void uscsi_sense_to_block(const unsigned char *sense, size_t len, struct uscsi_cmd *cmd);

/* The result slot of the calling thread (what uscsi_last_result shows). */
struct uscsi_result *uscsi_result_slot(void);

#ifdef __cplusplus
}
#endif

#endif // ZQ_TRANSPORT_INTERNAL_H

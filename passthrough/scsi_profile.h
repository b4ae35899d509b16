/*
 * Device profiles: a text file that describes what a SCSI logical unit
 * answers to INQUIRY and MODE SENSE(6) and (10), so that a path can be served
 * without hardware.
 *
 *   scsi-profile 1
 *   inquiry BYTES              standard INQUIRY data
 *   vpd PAGE BYTES             one vital-product-data page, header included
 *   mode PAGE BYTES            one mode page, without the parameter header
 *   fail COMMAND ERRNO [first|later]
 *   short COMMAND N            transfer at most N bytes of that answer
 *   latency MICROSECONDS       every command takes that long (at most
 *                              SCSI_PROFILE_MAX_LATENCY_US)
 *
 * COMMAND is "inquiry", "vpd PAGE" or "mode PAGE"; PAGE is hexadecimal
 * with 0x; BYTES are two-digit hexadecimal bytes and double-quoted ASCII
 * strings.  A line that begins with white space continues the record
 * above, '#' starts a comment (outside a string), blank lines are ignored.
 *
 * The parser needs no C++ runtime and keeps no state: every call parses
 * the text it is given.
 */
#ifndef ZQ_SCSI_PROFILE_H
#define ZQ_SCSI_PROFILE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The first line of every profile, without its newline. */
#define SCSI_PROFILE_MAGIC "scsi-profile 1"

/* Profiles larger than this are refused, with the message below. */
#define SCSI_PROFILE_MAX_SIZE (1024 * 1024)
#define SCSI_PROFILE_TOO_LARGE "device profile larger than 1 MiB"

/* The longest latency a profile may give: 60 s. */
#define SCSI_PROFILE_MAX_LATENCY_US 60000000ul

/*
 * 1 when the file at path begins with the magic line (followed by a
 * newline or the end of the file), else 0 (also when it cannot be read).
 */
int scsi_profile_is_profile(const char *path);

/* The same test on text in memory. */
int scsi_profile_is_profile_buffer(const char *data, size_t len);

/*
 * Parse the profile at path.  Returns 0 when it parses.  Otherwise -1,
 * with "FILE:LINE: what is wrong" for the first error in msg (cut to
 * size, always NUL-terminated when size > 0); a file whose first line is
 * not the magic line is reported as line 1, a file that cannot be read as
 * "FILE: cannot read: reason", one that is no regular file as "FILE: is a
 * named pipe, not a device profile" (or what else it is), one larger than
 * SCSI_PROFILE_MAX_SIZE as "FILE: device profile larger than
 * 1 MiB".  Never waits: a
 * named pipe is not opened for reading.
 */
int scsi_profile_check(const char *path, char *msg, size_t size);

/* The same on text in memory; name stands for FILE in the message. */
int scsi_profile_check_buffer(const char *name, const char *data, size_t len, char *msg,
                              size_t size);

/* What scsi_profile_answer reports besides its result. */
struct scsi_profile_reply {
    size_t transferred;       /* bytes written into the data buffer          */
    unsigned char status;     /* SCSI status: 0 GOOD, 2 CHECK CONDITION       */
    unsigned char sense_key;  /* with CHECK CONDITION: the sense key,         */
    unsigned char asc, ascq;  /* and the additional sense code                */
    unsigned long latency_us; /* how long the command is to take            */
    unsigned error_line;      /* EINVAL for text that does not parse: the     */
    char error[128];          /* line (0: not a profile) and what is wrong    */
};

/*
 * Answer one command from the profile text in data, as the device would.
 * first tells whether it is the first command sent on its descriptor.
 * At most buf_len bytes (and at most the CDB's allocation length) are
 * written to buf; bytes not transferred keep their value.
 *
 * Returns 0 when the command completed with GOOD status; else the error
 * number the pass-through reports: EIO for CHECK CONDITION (status 2,
 * ILLEGAL REQUEST with INVALID FIELD IN CDB for what the profile does not
 * give, INVALID COMMAND OPERATION CODE for other commands), EINVAL for
 * text that is not a profile or does not parse, or the error number of a
 * matching "fail" record.
 */
int scsi_profile_answer(const char *data, size_t len, int first, const unsigned char *cdb,
                        size_t cdb_len, unsigned char *buf, size_t buf_len,
                        struct scsi_profile_reply *reply);

#ifdef __cplusplus
}
#endif

#endif /* ZQ_SCSI_PROFILE_H */

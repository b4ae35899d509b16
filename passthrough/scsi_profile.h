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
 * The reader and the writer below are the format's one home.  They need
 * no C++ runtime and keep no state: every call parses the text it is
 * given.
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

/* The commands a profile's records name. */
enum scsi_profile_command {
    SCSI_PROFILE_INQUIRY = 1, /* standard INQUIRY data       */
    SCSI_PROFILE_VPD,         /* a vital-product-data page   */
    SCSI_PROFILE_MODE         /* a mode page                 */
};

/* How scsi_profile_answer ended. */
enum scsi_profile_outcome {
    SCSI_PROFILE_GOOD = 0,        /* GOOD status                                 */
    SCSI_PROFILE_CHECK_CONDITION, /* status 2: sense_key, asc and ascq           */
    SCSI_PROFILE_PARSE_ERROR,     /* not a profile, or does not parse: error_line,
                                     error                                       */
    SCSI_PROFILE_FAIL_RECORD,     /* a matching "fail" record: fail_errno        */
    SCSI_PROFILE_BAD_CALL         /* no CDB, or a length without its buffer      */
};

/* What scsi_profile_answer reports besides its result. */
struct scsi_profile_reply {
    int outcome;              /* enum scsi_profile_outcome                    */
    int fail_errno;           /* SCSI_PROFILE_FAIL_RECORD: the record's number */
    size_t transferred;       /* bytes written into the data buffer          */
    unsigned char status;     /* SCSI status: 0 GOOD, 2 CHECK CONDITION       */
    unsigned char sense_key;  /* with CHECK CONDITION: the sense key,         */
    unsigned char asc, ascq;  /* and the additional sense code                */
    unsigned long latency_us; /* how long the command is to take            */
    unsigned error_line;      /* SCSI_PROFILE_PARSE_ERROR: the line (0: not   */
    char error[128];          /* a profile) and what is wrong                 */
};

/*
 * scsi_profile_answer's flags: the command is the first sent on its
 * descriptor; answer as if the profile had no fail, short or latency
 * record.
 */
#define SCSI_PROFILE_FIRST 1
#define SCSI_PROFILE_NO_FAULTS 2

/*
 * Answer one command from the profile text in data, as the device would.
 * flags holds SCSI_PROFILE_FIRST, SCSI_PROFILE_NO_FAULTS or both (so 1
 * and 0 say whether the command is the first).  At most buf_len bytes
 * (and at most the CDB's allocation length) are written to buf; bytes not
 * transferred keep their value.  Fault records are read, and checked, with
 * SCSI_PROFILE_NO_FAULTS too.
 *
 * reply->outcome tells how the command ended.  The result is the error
 * number the pass-through reports for it: 0 for GOOD status, EIO for
 * CHECK CONDITION (ILLEGAL REQUEST with INVALID FIELD IN CDB for what the
 * profile does not give, INVALID COMMAND OPERATION CODE for other
 * commands), EINVAL for text that is not a profile or does not parse and
 * for a bad call, or the error number of a matching "fail" record.
 */
int scsi_profile_answer(const char *data, size_t len, int flags, const unsigned char *cdb,
                        size_t cdb_len, unsigned char *buf, size_t buf_len,
                        struct scsi_profile_reply *reply);

/* What a profile says of the unit as a whole. */
struct scsi_profile_summary {
    unsigned long latency_us; /* the latency record's, 0 without one */
    unsigned fail_records;    /* how many "fail" records it has      */
    unsigned short_records;   /* how many "short" records it has     */
};

/*
 * Reads what the profile text in data says of the unit.  0 when it
 * parses; else -1 and info cleared (scsi_profile_check_buffer says why).
 */
int scsi_profile_info(const char *data, size_t len, struct scsi_profile_summary *info);

/*
 * The writer: each call formats one line or record of a profile as
 * snprintf does, into buf (cut to size, NUL-terminated when size > 0),
 * and returns the length of the whole text, its NUL not counted; buf may
 * be null when size is 0.  A profile is its magic line, then records and
 * comments in any order.  page is the VPD or mode page; it is not read
 * for SCSI_PROFILE_INQUIRY.
 */
size_t scsi_profile_format_magic(char *buf, size_t size);

/* "# text", a line each for the lines of text. */
size_t scsi_profile_format_comment(char *buf, size_t size, const char *text);

/*
 * The record of command's answer, the n (at least 1) bytes at bytes: 16
 * to a line, each line followed by its printable ASCII as a comment.
 */
size_t scsi_profile_format_data(char *buf, size_t size, int command, unsigned page,
                                const unsigned char *bytes, size_t n);

/* A "fail" record: command fails with err, named when it has a name. */
size_t scsi_profile_format_fail(char *buf, size_t size, int command, unsigned page, int err);

/* A comment about command: "# COMMAND: text". */
size_t scsi_profile_format_note(char *buf, size_t size, int command, unsigned page,
                                const char *text);

#ifdef __cplusplus
}
#endif

#endif /* ZQ_SCSI_PROFILE_H */

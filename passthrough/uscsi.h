/*
 * User SCSI command pass-through: send one CDB on an open descriptor and
 * let data flow back from the device.
 *
 * This stands in for the user SCSI command interface of the system the
 * plug-ins were written for.  The block and the flag values are the ones
 * its callers expect; behind uscsi_ioctl the descriptor decides who
 * answers: a Linux SCSI device (SG_IO), or a device profile file that
 * answers as a device would.  What became of the last open or command of
 * the calling thread is kept as a structured result, for a caller that
 * wants to say more than the error number.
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

/*
 * Open flags of the original platform that callers pass to uscsi_open.
 * The SDK's zqscsi.h, which stands alone when installed, gives callers the
 * same numbers as ZQ_O_*; the support library checks that they agree.
 */
#define USCSI_O_RDONLY 0
#define USCSI_O_NDELAY 4

/*
 * The command timeout when a block leaves it 0, in seconds: the decimal
 * number in the environment variable USCSI_TIMEOUT_ENV when it holds one
 * from 1 to USCSI_MAX_TIMEOUT, else USCSI_DEFAULT_TIMEOUT.  Read at each
 * command, so that every copy of the pass-through in a process (the
 * host's, a plug-in's own) keeps the one the host set.
 */
#define USCSI_DEFAULT_TIMEOUT 60
#define USCSI_MAX_TIMEOUT 3600
#define USCSI_TIMEOUT_ENV "ZQ_SCSI_TIMEOUT"

struct uscsi_cmd {
    int uscsi_flags;              /* USCSI_READ                          */
    short uscsi_status;           /* SCSI status, not read by callers    */
    short uscsi_timeout;          /* seconds; 0 means the default        */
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
 * descriptor is always close-on-exec and never becomes a controlling
 * terminal.  Returns the descriptor, or -1 with errno set.
 */
int uscsi_open(const char *path, int flags);

/*
 * Send cmd on fd.  request must be USCSICMD.  Returns 0 when the command
 * completed with GOOD status, -1 with errno set otherwise (EIO for a
 * command the device refused, ENOTTY for a descriptor that is neither a
 * SCSI device nor a device profile, ETIMEDOUT for one that ran past its
 * timeout).
 */
int uscsi_ioctl(int fd, int request, struct uscsi_cmd *cmd);

/* Close a descriptor from uscsi_open. */
int uscsi_close(int fd);

/* How a call ended. */
enum uscsi_outcome {
    USCSI_OK = 0,        /* GOOD status                                     */
    USCSI_OPEN_FAILED,   /* uscsi_open failed: os_error                     */
    USCSI_BAD_REQUEST,   /* a request or block that cannot be sent          */
    USCSI_NOT_SERVED,    /* neither a SCSI device nor a device profile      */
    USCSI_PROFILE_ERROR, /* a device profile that cannot answer: message    */
    USCSI_OS_ERROR,      /* the system call (or a "fail" record): os_error  */
    USCSI_TIMED_OUT,     /* the command ran past its timeout                */
    USCSI_TRANSPORT,     /* host or driver status: the command was not done */
    USCSI_STATUS         /* the device ended it with another status         */
};

/* The result of one open or command, as the back end saw it. */
struct uscsi_result {
    int outcome;                  /* enum uscsi_outcome                      */
    int os_error;                 /* USCSI_OPEN_FAILED, USCSI_OS_ERROR       */
    unsigned char opcode;         /* the command's operation code            */
    unsigned char scsi_status;    /* SCSI status                             */
    unsigned char has_sense;      /* sense data came back with the status    */
    unsigned char sense_key;      /* when has_sense                          */
    unsigned char asc, ascq;      /* when has_sense                          */
    unsigned short host_status;   /* SG_IO's host status, 0 for none         */
    unsigned short driver_status; /* SG_IO's driver status, 0 for none       */
    unsigned timeout_s;           /* the timeout the command was given       */
    unsigned line;                /* a profile's line the message is about   */
    size_t resid;                 /* bytes asked for that did not flow back  */
    char message[128];            /* what the back end adds, or ""           */
};

/* The errno the contract reports for a result: 0 for USCSI_OK. */
int uscsi_result_errno(const struct uscsi_result *r);

/*
 * The last result of the calling thread: its last uscsi_open, or the
 * last uscsi_ioctl after it.  Read it right after the call that failed.
 */
const struct uscsi_result *uscsi_last_result(void);

/*
 * A line of text for a result, for a message about the path name (which
 * stands for FILE in a profile's "FILE:LINE: message"), e.g.
 * "INQUIRY: CHECK CONDITION, ILLEGAL REQUEST, INVALID FIELD IN CDB
 * (24h/00h)".  Cut to size, always NUL-terminated when size > 0.
 */
void uscsi_result_text(const struct uscsi_result *r, const char *name, char *buf, size_t size);

/*
 * Called once for each uscsi_ioctl that reached a back end or was refused,
 * on the calling thread, after its result is kept: the CDB as sent (cdb
 * may be null when the block had none), the result, the sense bytes that
 * came back (sense_len 0 for none) and how long the command took in
 * nanoseconds.  For a tracing host; nothing may be kept past the call.
 */
typedef void uscsi_command_observer_fn(int fd, const unsigned char *cdb, size_t cdb_len,
                                       const struct uscsi_result *r, const unsigned char *sense,
                                       size_t sense_len, unsigned long long ns);

/*
 * Sets the observer of this copy of the pass-through (null removes it);
 * safe while commands run.  A copy carried by a plug-in (linked into it,
 * bound inside it) has no observer of its own: when USCSI_TRACE_ENV is "1"
 * it looks up, once, the variable USCSI_OBSERVER_SYMBOL that the loading
 * program exports, which holds the program's observer (or null).  So the
 * host sees every command of every copy.
 */
void uscsi_set_command_observer(uscsi_command_observer_fn *observer);
#define USCSI_OBSERVER_SYMBOL "uscsi_host_command_observer"
#define USCSI_TRACE_ENV "ZQ_SCSI_TRACE"

#ifdef __cplusplus
}
#endif

#endif /* ZQ_PLATFORM_USCSI_H */

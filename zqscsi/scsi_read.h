// The read that every SCSI routine of the library makes: one open, a
// sizing command that learns how much data the device holds, the full
// command that fetches it (at most ZQ_SCSI_MAX_LEN bytes), one close.
// Internal to the library.
#ifndef ZQ_SCSI_READ_H
#define ZQ_SCSI_READ_H

namespace zq {

struct ScsiRead {
    const char *path;
    int open_flags;            // ZQ_O_RDONLY, or ZQ_O_NDELAY for no-delay
    unsigned char cdb[6];      // the command; byte 4, the allocation length, is set here
    int sizing_len;            // bytes the sizing command asks for
    int length_byte;           // the sizing answer's byte that holds the data length
    int length_add;            // full length = that byte + length_add
    const char *alloc_failure; // printed on standard output when the full buffer
                               // cannot be had; null for nothing
};

// 0 with the full buffer (malloc'd, zero-filled before the full command)
// in *buf and its length in *len; otherwise the error number of the step
// that failed (ENOMEM for memory), *buf untouched.  Every other block and
// the descriptor are released on every path.
int scsi_read(const ScsiRead &read, int *len, unsigned char **buf);

} // namespace zq

#endif // ZQ_SCSI_READ_H

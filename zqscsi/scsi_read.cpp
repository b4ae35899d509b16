#include "scsi_read.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "base/raii.h"
#include "host_hooks.h"
#include "passthrough/uscsi.h"
#include "zqscsi.h"

namespace zq {
namespace {

// Callers' open flags go to the pass-through as they are: the SDK header,
// which must stand alone, states the pass-through's numbers again.
static_assert(ZQ_O_RDONLY == USCSI_O_RDONLY && ZQ_O_NDELAY == USCSI_O_NDELAY,
              "the open flags of zqscsi.h and uscsi.h differ");

constexpr int kCdbArea = 16;
constexpr int kCdbLen = 6;

// Error number of the call that just failed; never 0, so that a failure
// cannot read as success.
int last_error() {
    return errno ? errno : EIO;
}

// The loading process's sink for opens that fail for want of a descriptor.
zq_descriptor_shortage_fn *shortage_sink = nullptr;

// The block is cleared for each command: the pass-through writes status
// and residual into it, and every field but these stays zero.
void build(const ScsiRead &read, struct uscsi_cmd *cmd, unsigned char *cdb, unsigned char *data,
           int data_len) {
    memset(cdb, 0, kCdbArea);
    memcpy(cdb, read.cdb, kCdbLen);
    cdb[4] = static_cast<unsigned char>(data_len);
    memset(cmd, 0, sizeof *cmd);
    cmd->uscsi_flags = USCSI_READ;
    cmd->uscsi_cdb = reinterpret_cast<char *>(cdb);
    cmd->uscsi_cdblen = kCdbLen;
    cmd->uscsi_bufaddr = reinterpret_cast<char *>(data);
    cmd->uscsi_buflen = static_cast<size_t>(data_len);
}

} // namespace

int scsi_read(const ScsiRead &read, int *len, unsigned char **buf) {
    // Declared first, so closed last: after the blocks, with the error
    // number already taken as the result.
    UniqueFd<uscsi_close> fd(uscsi_open(read.path, read.open_flags));
    if (!fd.valid()) {
        int err = last_error();
        if (err == EMFILE || err == ENFILE)
            if (auto *sink = __atomic_load_n(&shortage_sink, __ATOMIC_ACQUIRE))
                sink(err);
        return err;
    }
    auto cmd = MallocPtr<struct uscsi_cmd>::zeroed(1);
    if (!cmd)
        return ENOMEM;
    auto cdb = MallocPtr<unsigned char>::zeroed(kCdbArea);
    if (!cdb)
        return ENOMEM;
    auto sizing = MallocPtr<unsigned char>::zeroed(static_cast<size_t>(read.sizing_len));
    if (!sizing)
        return ENOMEM;

    *len = read.sizing_len;
    build(read, cmd.get(), cdb.get(), sizing.get(), read.sizing_len);
    if (uscsi_ioctl(fd.get(), USCSICMD, cmd.get()) == -1)
        return last_error();

    // The length the device holds, limited to what the one-byte allocation
    // length carries, before anything is built from it.
    int full_len = sizing.get()[read.length_byte] + read.length_add;
    if (full_len > ZQ_SCSI_MAX_LEN)
        full_len = ZQ_SCSI_MAX_LEN;
    *len = full_len;

    sizing.reset();
    auto full = MallocPtr<unsigned char>::zeroed(static_cast<size_t>(full_len));
    if (!full) {
        if (read.alloc_failure)
            printf("%s", read.alloc_failure);
        return ENOMEM;
    }
    build(read, cmd.get(), cdb.get(), full.get(), full_len);
    if (uscsi_ioctl(fd.get(), USCSICMD, cmd.get()) == -1)
        return last_error();

    *buf = full.release();
    return 0;
}

} // namespace zq

extern "C" void zq_set_descriptor_shortage_sink(zq_descriptor_shortage_fn *sink) {
    __atomic_store_n(&zq::shortage_sink, sink, __ATOMIC_RELEASE);
}

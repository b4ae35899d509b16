// MODE SENSE(6) pass-through and the mode-sense printers.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "uscsi.h"
#include "zq_raii.h"
#include "zqscsi.h"

namespace {

constexpr int kCdbArea = 16;
constexpr int kCdbLen = 6;
constexpr int kHeaderLen = 4; // the mode parameter header
constexpr unsigned char kModeSense6 = 0x1A;

int last_error() {
    return errno ? errno : EIO;
}

void build_mode_sense(struct uscsi_cmd *cmd, unsigned char *cdb, int dbd, int page_control,
                      int page_code, unsigned char *data, int data_len) {
    memset(cdb, 0, kCdbArea);
    cdb[0] = kModeSense6;
    cdb[1] = static_cast<unsigned char>(static_cast<unsigned>(dbd) << 3);
    // The page code is not masked: callers pass six bits.
    cdb[2] = static_cast<unsigned char>(static_cast<unsigned>(page_control) << 6 |
                                        static_cast<unsigned>(page_code));
    cdb[4] = static_cast<unsigned char>(data_len);
    memset(cmd, 0, sizeof *cmd);
    cmd->uscsi_flags = USCSI_READ;
    cmd->uscsi_cdb = reinterpret_cast<char *>(cdb);
    cmd->uscsi_cdblen = kCdbLen;
    cmd->uscsi_bufaddr = reinterpret_cast<char *>(data);
    cmd->uscsi_buflen = static_cast<size_t>(data_len);
}

// The whole mode data: header, block descriptors, pages.
int generic_mode_sense(const char *path, int dbd, int page_control, int page_code, int *len,
                       unsigned char **buf) {
    zq::UniqueFd<uscsi_close> fd(uscsi_open(path, USCSI_O_RDONLY));
    if (!fd.valid())
        return last_error();
    auto cmd = zq::MallocPtr<struct uscsi_cmd>::zeroed(1);
    if (!cmd)
        return ENOMEM;
    auto cdb = zq::MallocPtr<unsigned char>::zeroed(kCdbArea);
    if (!cdb)
        return ENOMEM;
    auto sizing = zq::MallocPtr<unsigned char>::zeroed(kHeaderLen);
    if (!sizing)
        return ENOMEM;

    *len = kHeaderLen;
    build_mode_sense(cmd.get(), cdb.get(), dbd, page_control, page_code, sizing.get(), kHeaderLen);
    if (uscsi_ioctl(fd.get(), USCSICMD, cmd.get()) == -1)
        return last_error();

    int full_len = sizing.get()[0] + 1;
    if (full_len > ZQ_SCSI_MAX_LEN)
        full_len = ZQ_SCSI_MAX_LEN;
    *len = full_len;

    sizing.reset();
    auto full = zq::MallocPtr<unsigned char>::zeroed(static_cast<size_t>(full_len));
    if (!full)
        return ENOMEM;
    build_mode_sense(cmd.get(), cdb.get(), dbd, page_control, page_code, full.get(), full_len);
    if (uscsi_ioctl(fd.get(), USCSICMD, cmd.get()) == -1)
        return last_error();

    *buf = full.release();
    return 0;
}

// Cuts the page part (after the header and the whole block descriptors)
// out of mode data into a block of its own.
int get_mode_page_info(const unsigned char *data, int data_len, unsigned char **page,
                       int *page_len) {
    if (data_len < kHeaderLen) {
        *page = nullptr;
        return ENOMEM;
    }
    int offset = kHeaderLen + data[3] / 8 * 8;
    int part_len = data_len - offset;
    if (part_len < 0) {
        *page = nullptr;
        return ENOMEM;
    }
    // A page part of no bytes still gets a block of its own.
    *page = zq::MallocPtr<unsigned char>::zeroed(static_cast<size_t>(part_len)).release();
    if (!*page)
        return ENOMEM;
    memcpy(*page, data + offset, static_cast<size_t>(part_len));
    *page_len = part_len;
    return 0;
}

} // namespace

extern "C" {

int do_mode_sense_raw(const char *path, int dbd, int page_control, int page_code, int *len,
                      unsigned char **buf) {
    int raw_len = 0;
    unsigned char *raw = nullptr;
    int err = generic_mode_sense(path, dbd, page_control, page_code, &raw_len, &raw);
    if (err == 0) {
        *buf = raw;
        *len = raw_len;
    }
    return err;
}

int do_mode_sense(const char *path, int dbd, int page_control, int page_code, int *len,
                  unsigned char **buf) {
    int raw_len = 0;
    unsigned char *raw_block = nullptr;
    int err = generic_mode_sense(path, dbd, page_control, page_code, &raw_len, &raw_block);
    if (err)
        return err;
    zq::MallocPtr<unsigned char> raw(raw_block);
    return get_mode_page_info(raw.get(), raw_len, buf, len);
}

void dump_mode_sense_data(const unsigned char *data, int len) {
    printf("\n--------- Mode Sense Data (in raw format)\n\n");
    for (int i = 0; i < len; ++i)
        printf("Byte #%2d : 0x%x\n", i, data[i]);
}

// Data shorter than what it announces: "Byte" lines are printed only for
// bytes within len.  Where a section (the header, a block descriptor, a
// page) runs past len it is cut after its last byte within len, and
// nothing after it is printed; a page whose length byte lies past len
// shows its heading and its first byte only.
void decode_mode_sense_data(const unsigned char *data, int len) {
    printf("\n--------- Mode Sense Information\n\n");
    printf("\n-------- Mode Sense Header\n");
    for (int b = 0; b < kHeaderLen; ++b) {
        if (b >= len)
            return;
        printf("Byte %2d (#%2d) : 0x%x\n", b, b, data[b]);
    }
    int n = data[3] / 8;
    printf("\t\t\t...... Number of block descriptors = %d\n", n);
    for (int d = 0; d < n; ++d) {
        int start = kHeaderLen + 8 * d;
        if (start >= len)
            return;
        printf("\n-------- Block Descriptor #%d\n", d);
        for (int j = 0; j < 8; ++j) {
            if (start + j >= len)
                return;
            printf("Byte %2d (#%2d) : 0x%x\n", j, start + j, data[start + j]);
        }
    }
    int pos = kHeaderLen + 8 * n;
    for (int page = 0; pos < len; ++page) {
        printf("\n--------- Mode page : #%d (page code : 0x%x)\n", page, data[pos] & 0x3F);
        int lines = pos + 1 < len ? data[pos + 1] + 2 : 1;
        for (int j = 0; j < lines; ++j) {
            if (pos + j >= len)
                return;
            printf("Byte %2d (#%2d) : 0x%x\n", j, pos + j, data[pos + j]);
        }
        if (pos + 1 >= len)
            return;
        pos += data[pos + 1] + 2;
    }
}

} // extern "C"

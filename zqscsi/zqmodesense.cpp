// MODE SENSE(6) pass-through and the mode-sense printers.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "base/raii.h"
#include "base/scsi.h"
#include "passthrough/uscsi.h"
#include "scsi_read.h"
#include "zqscsi.h"

namespace {

constexpr int kHeaderLen = zq::scsi::kModeHeader6Len;

// The whole mode data: header, block descriptors, pages.  The header's
// byte 0 is the mode data length, the bytes after it.
int generic_mode_sense(const char *path, int dbd, int page_control, int page_code, int *len,
                       unsigned char **buf) {
    const zq::ScsiRead read = {
        .path = path,
        .open_flags = USCSI_O_RDONLY,
        // The page code is not masked: callers pass six bits.
        .cdb = {zq::scsi::kModeSense6, static_cast<unsigned char>(static_cast<unsigned>(dbd) << 3),
                static_cast<unsigned char>(static_cast<unsigned>(page_control) << 6 |
                                           static_cast<unsigned>(page_code))},
        .sizing_len = kHeaderLen,
        .length_byte = 0,
        .length_add = 1,
        .alloc_failure = nullptr,
    };
    return zq::scsi_read(read, len, buf);
}

// Cuts the page part (after the header and the whole block descriptors)
// out of mode data into a block of its own.
int get_mode_page_info(const unsigned char *data, int data_len, unsigned char **page,
                       int *page_len) {
    int offset = zq::scsi::mode_pages_offset(data, data_len);
    if (offset < 0) {
        *page = nullptr;
        return ENOMEM;
    }
    int part_len = data_len - offset;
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

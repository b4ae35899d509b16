// INQUIRY pass-through and the INQUIRY printers.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "base/scsi.h"
#include "scsi_read.h"
#include "zqscsi.h"

extern "C" {

int do_inquiry(const char *path, int evpd, int page_code, int open_flags, int *len,
               unsigned char **buf) {
    // Standard data holds its additional length in byte 4 (full length
    // + 5); a vital-product-data page its page length in byte 3 (+ 4).
    const zq::ScsiRead read = {
        .path = path,
        .open_flags = open_flags,
        .cdb = {zq::scsi::kInquiry, static_cast<unsigned char>(evpd),
                static_cast<unsigned char>(page_code)},
        .sizing_len = 36,
        .length_byte = evpd ? 3 : 4,
        .length_add = evpd ? 4 : 5,
        .alloc_failure = "malloc failed for inquiry buffer\n",
    };
    return zq::scsi_read(read, len, buf);
}

void dump_inquiry_data(const unsigned char *data, int len) {
    printf("\n--------- Inquiry Data (in raw format)\n\n");
    for (int i = 0; i < len; ++i)
        printf("Byte %2d : 0x%x\t%c\n", i, data[i], data[i]);
}

// Data shorter than the fields shown: the lines are printed in order
// while every byte a line shows lies within len; the first line that would
// read past len, and all after it, are left out.
void decode_inquiry_data(const unsigned char *data, int len) {
    struct Field {
        const char *name;
        int byte;
        int shift;
        unsigned mask;
    };
    static const Field kFields[] = {
        {"Peripheral Qualifier/Device Type", 0, 0, 0xFF},
        {"Removable bit", 1, 7, 0x1},
        {"Device type modifier", 1, 0, 0x7F},
        {"ISO Version", 2, 6, 0x3},
        {"ECMA Version", 2, 3, 0x7},
        {"ANSI Version", 2, 0, 0x7},
        {"AEN Capability", 3, 7, 0x1},
        {"Terminate I/O Capability", 3, 6, 0x1},
        {"Additional Length", 4, 0, 0xFF},
        {"Relative Addressing", 7, 7, 0x1},
        {"32 bit I/O", 7, 6, 0x1},
        {"16 bit I/O", 7, 5, 0x1},
        {"Sync capabilities", 7, 4, 0x1},
        {"Linked command", 7, 3, 0x1},
        {"Command Queuing", 7, 1, 0x1},
        {"Soft Reset", 7, 0, 0x1},
    };
    struct Text {
        const char *name;
        int first;
        int last;
    };
    static const Text kTexts[] = {
        {"Vendor Identification", 8, 15},
        {"Product Identification", 16, 31},
        {"Revision Number", 32, 35},
    };
    static const Text kSerial = {"Serial Number", 36, 47};

    printf("\n--------- Inquiry Information\n\n");
    for (const Field &f : kFields) {
        if (f.byte >= len)
            return;
        printf("%s : %x\n", f.name, (data[f.byte] >> f.shift) & f.mask);
    }
    auto print_text = [data, len](const Text &t) {
        if (t.last >= len)
            return false;
        printf("%s : ", t.name);
        for (int i = t.first; i <= t.last; ++i)
            printf("%c", data[i]);
        printf("\n");
        return true;
    };
    for (const Text &t : kTexts)
        if (!print_text(t))
            return;
    if (len > 36)
        print_text(kSerial);
}

} // extern "C"

// INQUIRY pass-through and the INQUIRY printers.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "uscsi.h"
#include "zq_raii.h"
#include "zqscsi.h"

namespace {

constexpr int kCdbArea = 16;
constexpr int kCdbLen = 6;
constexpr int kSizingLen = 36;
constexpr unsigned char kInquiry = 0x12;

// Error number of the call that just failed; never 0, so that a failure
// cannot read as success.
int last_error() {
    return errno ? errno : EIO;
}

void build_inquiry(struct uscsi_cmd *cmd, unsigned char *cdb, int evpd, int page_code,
                   unsigned char *data, int data_len) {
    memset(cdb, 0, kCdbArea);
    cdb[0] = kInquiry;
    cdb[1] = static_cast<unsigned char>(evpd);
    cdb[2] = static_cast<unsigned char>(page_code);
    cdb[4] = static_cast<unsigned char>(data_len);
    memset(cmd, 0, sizeof *cmd);
    cmd->uscsi_flags = USCSI_READ;
    cmd->uscsi_cdb = reinterpret_cast<char *>(cdb);
    cmd->uscsi_cdblen = kCdbLen;
    cmd->uscsi_bufaddr = reinterpret_cast<char *>(data);
    cmd->uscsi_buflen = static_cast<size_t>(data_len);
}

} // namespace

extern "C" {

int do_inquiry(const char *path, int evpd, int page_code, int open_flags, int *len,
               unsigned char **buf) {
    zq::UniqueFd<uscsi_close> fd(uscsi_open(path, open_flags));
    if (!fd.valid())
        return last_error();
    auto cmd = zq::MallocPtr<struct uscsi_cmd>::zeroed(1);
    if (!cmd)
        return ENOMEM;
    auto cdb = zq::MallocPtr<unsigned char>::zeroed(kCdbArea);
    if (!cdb)
        return ENOMEM;
    auto sizing = zq::MallocPtr<unsigned char>::zeroed(kSizingLen);
    if (!sizing)
        return ENOMEM;

    *len = kSizingLen;
    build_inquiry(cmd.get(), cdb.get(), evpd, page_code, sizing.get(), kSizingLen);
    if (uscsi_ioctl(fd.get(), USCSICMD, cmd.get()) == -1)
        return last_error();

    // The length the device holds, limited to what the one-byte allocation
    // length carries, before anything is built from it.
    int full_len = evpd ? sizing.get()[3] + 4 : sizing.get()[4] + 5;
    if (full_len > ZQ_SCSI_MAX_LEN)
        full_len = ZQ_SCSI_MAX_LEN;
    *len = full_len;

    sizing.reset();
    auto full = zq::MallocPtr<unsigned char>::zeroed(static_cast<size_t>(full_len));
    if (!full) {
        printf("malloc failed for inquiry buffer\n");
        return ENOMEM;
    }
    build_inquiry(cmd.get(), cdb.get(), evpd, page_code, full.get(), full_len);
    if (uscsi_ioctl(fd.get(), USCSICMD, cmd.get()) == -1)
        return last_error();

    *buf = full.release();
    return 0;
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
        {"Terminat I/O Capability", 3, 6, 0x1},
        {"Additional Length", 4, 0, 0xFF},
        {"Relative Addressing", 7, 7, 0x1},
        {"32 bit I/O", 7, 6, 0x1},
        {"16 bit I/O", 7, 5, 0x1},
        {"Sync capabilities", 7, 4, 0x1},
        {"Linked command", 7, 3, 0x1},
        {"Command Queing", 7, 1, 0x1},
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

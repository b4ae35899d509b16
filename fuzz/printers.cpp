// The diagnostic printers on arbitrary data and lengths.  The data lie in a
// block of exactly len bytes, so that any read past the data is caught.
//
// Input: byte 0 picks the printer (bits 0-1) and, with bit 2, a negative
// length; the rest is the data.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zqscsi/zqscsi.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // What they print is not looked at; only how they read.
    if (!freopen("/dev/null", "w", stdout))
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    const uint8_t op = data[0];
    const size_t n = size - 1;
    unsigned char *block = static_cast<unsigned char *>(malloc(n ? n : 1));
    memcpy(block, data + 1, n);
    int len = static_cast<int>(n);
    if (op & 4)
        len = -1 - static_cast<int>(n);
    switch (op & 3) {
    case 0:
        dump_inquiry_data(block, len);
        break;
    case 1:
        decode_inquiry_data(block, len);
        break;
    case 2:
        dump_mode_sense_data(block, len);
        break;
    default:
        decode_mode_sense_data(block, len);
        break;
    }
    free(block);
    return 0;
}

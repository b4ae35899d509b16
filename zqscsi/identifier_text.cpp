// Identifier text helpers: the fields of SCSI answers as C strings.
#include "zqscsi.h"

#include <ctype.h>
#include <stdint.h>
#include <string.h>

namespace {

bool printable(unsigned char c) {
    return isprint(c) != 0;
}
bool white(unsigned char c) {
    return isspace(c) != 0;
}

} // namespace

extern "C" {

int bascii_copy(char *dst, const unsigned char *field, int field_len, int dst_size) {
    if (field_len < 0 || field_len >= dst_size)
        return -1;

    // Decide the form before writing, so that a refusal leaves dst alone.
    int first_bad = 0;
    while (first_bad < field_len && printable(field[first_bad]))
        ++first_bad;
    bool text = first_bad == field_len || (first_bad == field_len - 1 && field[first_bad] == 0);
    if (text) {
        if (first_bad > 0) // an empty field may come with no address
            memcpy(dst, field, static_cast<size_t>(first_bad));
        dst[first_bad] = '\0';
        return 0;
    }

    if (2 * static_cast<int64_t>(field_len) >= dst_size)
        return -1;
    static const char digits[] = "0123456789ABCDEF";
    for (int i = 0; i < field_len; ++i) {
        dst[2 * i] = digits[field[i] >> 4];
        dst[2 * i + 1] = digits[field[i] & 0x0f];
    }
    dst[2 * field_len] = '\0';
    return 0;
}

void strcpy_nb(const void *src, char *dst, int dst_size) {
    // A size of 0 leaves no room even for the terminator.
    if (dst_size <= 0)
        return;
    const unsigned char *s = static_cast<const unsigned char *>(src);
    int n = 0;
    while (n < dst_size - 1 && !white(s[n])) {
        dst[n] = static_cast<char>(s[n]);
        ++n;
    }
    dst[n] = '\0';
}

} // extern "C"

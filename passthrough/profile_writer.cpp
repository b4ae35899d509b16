// Device profile writer: the magic line, records and comments, formatted
// as the parser reads them.  Runs inside plug-ins: no C++ runtime, no
// heap; every call formats into the caller's buffer as snprintf does.
#include <stdio.h>
#include <string.h>

#include "base/errno_names.h"
#include "base/errno_text.h"
#include "passthrough/profile_internal.h"
#include "passthrough/scsi_profile.h"

using namespace zq::profile;

namespace {

// Writes what fits of the text into buf, always NUL-terminated when size
// > 0, and counts all of it.
struct Line {
    char *buf;
    size_t size;
    size_t len;

    void put(char c) {
        if (len + 1 < size)
            buf[len] = c;
        ++len;
    }
    void put(const char *s) {
        while (*s)
            put(*s++);
    }
    void put_hex(unsigned char b) {
        static const char kDigits[] = "0123456789abcdef";
        put(kDigits[b >> 4]);
        put(kDigits[b & 0xF]);
    }
    // Comment text: a line break in it starts another comment line, so
    // that no text can begin a record.
    void put_comment(const char *s) {
        for (; *s; ++s) {
            put(*s);
            if (*s == '\n')
                put("# ");
        }
    }
    size_t done() {
        if (size)
            buf[len < size ? len : size - 1] = '\0';
        return len;
    }
};

// Bytes a line of BYTES holds.
constexpr size_t kBytesPerLine = 16;

// "inquiry", "vpd 0xNN" or "mode 0xNN".
void put_command(Line &l, int command, unsigned page) {
    bool known = command >= Q_INQUIRY && command < kCommandKinds;
    l.put(known ? kCommandWords[command] : "?");
    if (command == Q_VPD || command == Q_MODE) {
        l.put(" 0x");
        l.put_hex(static_cast<unsigned char>(page));
    }
}

} // namespace

extern "C" {

size_t scsi_profile_format_magic(char *buf, size_t size) {
    Line l{buf, size, 0};
    l.put(SCSI_PROFILE_MAGIC);
    l.put('\n');
    return l.done();
}

size_t scsi_profile_format_comment(char *buf, size_t size, const char *text) {
    Line l{buf, size, 0};
    l.put("# ");
    l.put_comment(text);
    l.put('\n');
    return l.done();
}

// Each line: the bytes in hexadecimal, padded to the width of a whole
// line, then "  # " and the bytes as ASCII, '.' for what is not printable.
// Lines after the first are indented, which continues the record.
size_t scsi_profile_format_data(char *buf, size_t size, int command, unsigned page,
                                const unsigned char *bytes, size_t n) {
    Line l{buf, size, 0};
    put_command(l, command, page);
    for (size_t i = 0; i < n; i += kBytesPerLine) {
        size_t row = n - i < kBytesPerLine ? n - i : kBytesPerLine;
        if (i)
            l.put("\n   ");
        for (size_t k = 0; k < row; ++k) {
            l.put(' ');
            l.put_hex(bytes[i + k]);
        }
        for (size_t k = row; k < kBytesPerLine; ++k)
            l.put("   ");
        l.put("  # ");
        for (size_t k = 0; k < row; ++k) {
            unsigned char c = bytes[i + k];
            l.put(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '.');
        }
    }
    l.put('\n');
    return l.done();
}

size_t scsi_profile_format_fail(char *buf, size_t size, int command, unsigned page, int err) {
    Line l{buf, size, 0};
    l.put(kFailWord);
    l.put(' ');
    put_command(l, command, page);
    l.put(' ');
    if (const char *name = zq::errno_name(err)) {
        l.put(name);
    } else {
        char number[16];
        snprintf(number, sizeof number, "%d", err);
        l.put(number);
    }
    l.put("   # ");
    l.put(zq::errno_text(err).c_str());
    l.put('\n');
    return l.done();
}

size_t scsi_profile_format_note(char *buf, size_t size, int command, unsigned page,
                                const char *text) {
    Line l{buf, size, 0};
    l.put("# ");
    put_command(l, command, page);
    l.put(": ");
    l.put_comment(text);
    l.put('\n');
    return l.done();
}

} // extern "C"

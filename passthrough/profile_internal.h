// The device-profile format's parts that its reader, its writer and the
// device model share: the words of the grammar, what each byte is, and
// what one pass over a profile learns.  Internal to the pass-through; no
// C++ runtime.
#ifndef ZQ_PROFILE_INTERNAL_H
#define ZQ_PROFILE_INTERNAL_H

#include <stddef.h>
#include <sys/types.h>

#include "base/raii.h"

#include "passthrough/scsi_profile.h"

namespace zq::profile {

constexpr size_t kMagicLen = sizeof(SCSI_PROFILE_MAGIC) - 1;
constexpr unsigned kMaxModePage = 0x3E; // 0x3F asks for all pages
constexpr unsigned kAllModePages = 0x3F;
constexpr unsigned kMaxVpdPage = 0xFF;

// ---- words ----------------------------------------------------------------

// The commands a record names, by enum scsi_profile_command.
inline constexpr const char *kCommandWords[] = {nullptr, "inquiry", "vpd", "mode"};
constexpr int kCommandKinds = sizeof kCommandWords / sizeof kCommandWords[0];

inline constexpr char kFailWord[] = "fail";
inline constexpr char kShortWord[] = "short";
inline constexpr char kLatencyWord[] = "latency";
inline constexpr char kFirstWord[] = "first";
inline constexpr char kLaterWord[] = "later";

// ---- characters -----------------------------------------------------------

// What a byte can be in a profile: one table look-up where a chain of
// comparisons would stand in the loops that read every byte.
enum CharClass : unsigned char {
    C_BLANK = 1,      // space, tab, CR, VT, FF: white space within a line
    C_NEWLINE = 2,    // ends a line
    C_HASH = 4,       // starts a comment
    C_QUOTE = 8,      // starts and ends a string
    C_HEX = 16,       // a hexadecimal digit
    C_IN_STRING = 32, // may stand in a string: tab and printable ASCII but the quote
};
// What ends a word (a quote also ends it, but then the word is in error).
constexpr unsigned C_ENDS_TOKEN = C_BLANK | C_NEWLINE | C_HASH;

struct CharTable {
    unsigned char cls[256];
    signed char hex[256]; // the digit's value, -1 for other bytes
};

constexpr CharTable make_char_table() {
    CharTable t{};
    for (unsigned c = 0; c < 256; ++c) {
        unsigned char k = 0;
        if (c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f')
            k |= C_BLANK;
        if (c == '\n')
            k |= C_NEWLINE;
        if (c == '#')
            k |= C_HASH;
        if (c == '"')
            k |= C_QUOTE;
        if ((c == '\t' || (c >= 0x20 && c < 0x7F)) && c != '"')
            k |= C_IN_STRING;
        int h = -1;
        if (c >= '0' && c <= '9')
            h = static_cast<int>(c - '0');
        else if (c >= 'a' && c <= 'f')
            h = static_cast<int>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            h = static_cast<int>(c - 'A' + 10);
        if (h >= 0)
            k |= C_HEX;
        t.cls[c] = k;
        t.hex[c] = static_cast<signed char>(h);
    }
    return t;
}
inline constexpr CharTable kChars = make_char_table();

inline unsigned char_class(char c) {
    return kChars.cls[static_cast<unsigned char>(c)];
}
inline int hex_value(char c) {
    return kChars.hex[static_cast<unsigned char>(c)];
}

// ---- one pass over a profile ----------------------------------------------

enum QueryKind {
    Q_NONE = 0,
    Q_INQUIRY = SCSI_PROFILE_INQUIRY,
    Q_VPD = SCSI_PROFILE_VPD,
    Q_MODE = SCSI_PROFILE_MODE
};

// Where a BYTES list lies in the text (from its first token to just past
// its last) and how many bytes it gives.
struct Span {
    size_t begin;
    size_t end;
    size_t bytes;
};

// What one pass over the text learns: the records the queried command needs
// and the first error.
struct Scan {
    int qkind;
    unsigned qpage;
    bool no_faults; // fail, short and latency records are checked, not noted

    bool has_inquiry;
    Span inquiry;
    unsigned char vpd_given[32];
    bool has_vpd_query;
    Span vpd_query;
    unsigned char mode_given[8];
    bool has_latency;
    unsigned long latency_us;

    int fail_first; // error number, 0 for none
    int fail_later;
    bool has_short;
    unsigned long short_len;
    unsigned fail_records;
    unsigned short_records;

    unsigned err_line;
    char err[128];

    // Last, and not cleared for a pass: most of the struct, and read
    // only for the pages mode_given holds.
    Span mode[64];
};

inline bool bit_get(const unsigned char *set, unsigned i) {
    return (set[i / 8] >> (i % 8)) & 1;
}
inline void bit_set(unsigned char *set, unsigned i) {
    set[i / 8] |= static_cast<unsigned char>(1u << (i % 8));
}

// Clears s for a pass that notes the records of command qkind, page qpage
// (and, unless no_faults, the fault records).
void scan_init(Scan *s, int qkind, unsigned qpage, bool no_faults = false);

// One pass over the whole text.  false with s->err_line/err set on the
// first error.
bool scan_profile(const char *data, size_t len, Scan *s);

// Why text that does not begin with the magic line may still have been
// meant as a profile ("its lines end in CR LF"), or null.
const char *magic_hint(const char *data, size_t len);

// A profile's text read whole: on the stack when it is small, else in a
// block of its own.
struct Text {
    char stack[8192];
    zq::MallocPtr<char> heap;
    const char *data = stack;
    size_t len = 0;
};

// Reads the regular file on fd, of size bytes, into t.  0, EFBIG when it
// is larger than SCSI_PROFILE_MAX_SIZE (nothing read), ENOMEM, or the
// errno of the read.  The size is compared as the file system gives it,
// before it is narrowed to what memory can hold.
int read_text(int fd, off_t size, Text *t);

} // namespace zq::profile

#endif // ZQ_PROFILE_INTERNAL_H

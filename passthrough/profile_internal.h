// The device-profile reader's parts that the parser and the device model
// share: the lexer and what one pass over a profile learns.  Internal to
// the pass-through; no C++ runtime.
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

int hex_value(char c);

// ---- tokens ---------------------------------------------------------------

enum TokKind { T_END, T_WORD, T_STRING, T_ERROR };

struct Token {
    TokKind kind;
    size_t begin;    // first byte of the token (the quote of a string)
    size_t start;    // first byte of its text (inside the quotes)
    size_t len;      // bytes of text
    size_t end;      // just past the token
    unsigned line;   // line number, from 1
    bool line_start; // first token on its line
    bool indented;   // its line begins with white space
    const char *error;
};

struct Lexer {
    const char *p;
    size_t n;
    size_t pos;
    unsigned line;
    bool at_line_start;
    bool indented;
};

void lex_init(Lexer &lx, const char *p, size_t n, size_t pos, unsigned line);
void lex_next(Lexer &lx, Token &t);

// ---- one pass over a profile ----------------------------------------------

enum QueryKind { Q_NONE, Q_INQUIRY, Q_VPD, Q_MODE };

struct Span {
    size_t begin;
    size_t end;
};

// What one pass over the text learns: the records the queried command needs
// and the first error.
struct Scan {
    int qkind;
    unsigned qpage;

    bool has_inquiry;
    Span inquiry;
    unsigned char vpd_given[32];
    bool has_vpd_query;
    Span vpd_query;
    unsigned char mode_given[8];
    Span mode[64];
    bool has_latency;
    unsigned long latency_us;

    int fail_first; // error number, 0 for none
    int fail_later;
    bool has_short;
    unsigned long short_len;

    unsigned err_line;
    char err[128];
};

inline bool bit_get(const unsigned char *set, unsigned i) {
    return (set[i / 8] >> (i % 8)) & 1;
}
inline void bit_set(unsigned char *set, unsigned i) {
    set[i / 8] |= static_cast<unsigned char>(1u << (i % 8));
}

// Clears s for a pass that notes the records of command qkind, page qpage.
void scan_init(Scan *s, int qkind, unsigned qpage);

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

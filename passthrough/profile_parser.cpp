// Device profile lexer and parser: checks a profile and, in the same one
// pass, notes where the records a command needs lie.  Runs inside
// plug-ins: no C++ runtime, no heap except to read a whole file in
// scsi_profile_check, no state between calls.
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/errno_names.h"
#include "base/file_kind.h"
#include "base/io.h"
#include "base/raii.h"
#include "passthrough/profile_internal.h"
#include "passthrough/scsi_profile.h"

namespace zq::profile {

namespace {

constexpr unsigned long kMaxNumber = 0xFFFFFFFFul;

bool is_blank(char c) {
    return char_class(c) & C_BLANK;
}
bool ends_token(char c) {
    return char_class(c) & C_ENDS_TOKEN;
}
bool is_hex(char c) {
    return char_class(c) & C_HEX;
}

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

void lex_init(Lexer &lx, const char *p, size_t n, size_t pos, unsigned line) {
    lx.p = p;
    lx.n = n;
    lx.pos = pos;
    lx.line = line;
    lx.at_line_start = true;
    lx.indented = pos < n && is_blank(p[pos]);
}

// The position is kept in a local while the bytes are read: stores to the
// token could otherwise alias the lexer and make each step reload it.
void lex_next(Lexer &lx, Token &t) {
    const char *p = lx.p;
    const size_t n = lx.n;
    size_t pos = lx.pos;
    for (;;) {
        if (pos >= n) {
            lx.pos = pos;
            t.kind = T_END;
            t.line = lx.line;
            t.line_start = true;
            t.indented = false;
            t.begin = t.start = t.end = pos;
            t.len = 0;
            return;
        }
        unsigned cls = char_class(p[pos]);
        if (cls & C_BLANK) {
            ++pos;
        } else if (cls & C_NEWLINE) {
            ++pos;
            ++lx.line;
            lx.at_line_start = true;
            lx.indented = pos < n && is_blank(p[pos]);
        } else if (cls & C_HASH) {
            const void *nl = memchr(p + pos, '\n', n - pos);
            pos = nl ? static_cast<size_t>(static_cast<const char *>(nl) - p) : n;
        } else {
            break;
        }
    }
    lx.pos = pos;
    t.line = lx.line;
    t.line_start = lx.at_line_start;
    t.indented = lx.indented;
    t.error = nullptr;
    t.begin = pos;
    lx.at_line_start = false;
    if (p[pos] == '"') {
        size_t q = pos + 1;
        while (q < n && (char_class(p[q]) & C_IN_STRING))
            ++q;
        if (q >= n || p[q] == '\n') {
            t.kind = T_ERROR;
            t.error = "unterminated string";
            return;
        }
        if (p[q] != '"') {
            t.kind = T_ERROR;
            t.error = "string holds a byte that is not printable ASCII";
            return;
        }
        t.kind = T_STRING;
        t.start = pos + 1;
        t.len = q - t.start;
        pos = q + 1;
    } else {
        size_t s = pos;
        while (pos < n && !(char_class(p[pos]) & (C_ENDS_TOKEN | C_QUOTE)))
            ++pos;
        t.kind = T_WORD;
        t.start = s;
        t.len = pos - s;
    }
    lx.pos = pos;
    t.end = pos;
    if (pos < n && !ends_token(p[pos])) {
        t.kind = T_ERROR;
        t.error = "tokens must be separated by white space";
    }
}

// ---- parsing --------------------------------------------------------------

struct Parser {
    Lexer lx;
    Token la;
    bool have_la;
    Scan *s;
};

__attribute__((format(printf, 3, 4))) bool fail_at(Parser &ps, unsigned line, const char *fmt,
                                                   ...) {
    ps.s->err_line = line;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(ps.s->err, sizeof ps.s->err, fmt, ap);
    va_end(ap);
    return false;
}

// Tokens are quoted in messages, cut to keep the message short.
int shown_len(const Token &t) {
    return t.len > 40 ? 40 : static_cast<int>(t.len);
}
const char *text_of(const Parser &ps, const Token &t) {
    return ps.lx.p + t.start;
}

Token &peek(Parser &ps) {
    if (!ps.have_la) {
        lex_next(ps.lx, ps.la);
        ps.have_la = true;
    }
    return ps.la;
}

// The next token of the current record: 1, 0 at the end of the record, -1
// on a lexical error (recorded).
int rec_next(Parser &ps, Token &t) {
    Token &la = peek(ps);
    if (la.kind == T_ERROR) {
        fail_at(ps, la.line, "%s", la.error);
        return -1;
    }
    if (la.kind == T_END || (la.line_start && !la.indented))
        return 0;
    t = la;
    ps.have_la = false;
    return 1;
}

bool word_is(const Parser &ps, const Token &t, const char *w) {
    size_t n = strlen(w);
    return t.kind == T_WORD && t.len == n && memcmp(text_of(ps, t), w, n) == 0;
}

bool parse_number(const Parser &ps, const Token &t, unsigned long max, unsigned long *out) {
    if (t.kind != T_WORD || t.len == 0)
        return false;
    unsigned long v = 0;
    const char *p = text_of(ps, t);
    for (size_t i = 0; i < t.len; ++i) {
        if (p[i] < '0' || p[i] > '9')
            return false;
        // Checked before the step: where long is 32 bits, v * 10 would wrap
        // past the largest value and let a too-large number through.
        unsigned long d = static_cast<unsigned long>(p[i] - '0');
        if (v > (max - d) / 10)
            return false;
        v = v * 10 + d;
    }
    *out = v;
    return true;
}

bool parse_page_word(const Parser &ps, const Token &t, unsigned max, unsigned *out) {
    if (t.kind != T_WORD || t.len < 3)
        return false;
    const char *p = text_of(ps, t);
    if (p[0] != '0' || p[1] != 'x')
        return false;
    unsigned v = 0;
    for (size_t i = 2; i < t.len; ++i) {
        int h = hex_value(p[i]);
        if (h < 0)
            return false;
        v = v * 16 + static_cast<unsigned>(h);
        if (v > max)
            return false;
    }
    *out = v;
    return true;
}

bool expect_page(Parser &ps, const Token &head, unsigned max, unsigned *out) {
    Token t;
    int r = rec_next(ps, t);
    if (r < 0)
        return false;
    if (r == 0)
        return fail_at(ps, head.line, "missing page after \"%.*s\"", shown_len(head),
                       text_of(ps, head));
    if (!parse_page_word(ps, t, max, out))
        return fail_at(ps, t.line, "bad page \"%.*s\" (expected 0x00 to 0x%02x)", shown_len(t),
                       text_of(ps, t), max);
    return true;
}

// The token that most of a profile is made of, two hexadecimal digits:
// the run of them that comes next in the record, taken without a Token,
// and the white space, comments and line breaks before continued lines
// between them, all as the lexer would take them.  Returns how many, with
// the first one's position and the end of the last.  Stops before
// anything else, for the lexer to read: a string, a word in error, a line
// that does not continue the record.
size_t plain_bytes(Parser &ps, size_t *first, size_t *end) {
    Lexer &lx = ps.lx;
    if (ps.have_la || (lx.at_line_start && !lx.indented))
        return 0;
    const char *p = lx.p;
    const size_t n = lx.n;
    size_t q = lx.pos;
    size_t taken = 0;
    for (;;) {
        // The bytes on this line.
        size_t before = taken, last = 0;
        for (;;) {
            // Bytes as profiles are mostly written, one blank before each
            // and a blank or line end after it: three bytes of text a
            // step, with one test for the end of the text.
            size_t from = q;
            if (n - q >= 4) {
                const char *s = p + q;
                const char *const stop = p + n - 3;
                while (s < stop && is_blank(s[0]) &&
                       (char_class(s[1]) & char_class(s[2]) & C_HEX) && ends_token(s[3]))
                    s += 3;
                q = static_cast<size_t>(s - p);
            }
            if (q > from) {
                if (taken == 0)
                    *first = from + 1;
                taken += (q - from) / 3;
                last = q;
            }
            while (q < n && is_blank(p[q]))
                ++q;
            if (n - q < 2 || !is_hex(p[q]) || !is_hex(p[q + 1]))
                break;
            if (q + 2 < n && !ends_token(p[q + 2]))
                break;
            if (taken++ == 0)
                *first = q;
            q += 2;
            last = q;
        }
        if (taken > before) {
            *end = last;
            lx.at_line_start = false;
        }
        // A comment, as written after each line of bytes: to the line end.
        if (q < n && p[q] == '#') {
            const void *nl = memchr(p + q, '\n', n - q);
            q = nl ? static_cast<size_t>(static_cast<const char *>(nl) - p) : n;
        }
        // A line break before a line that continues the record.
        if (q + 1 >= n || p[q] != '\n' || !is_blank(p[q + 1]))
            break;
        ++q;
        ++lx.line;
        lx.at_line_start = lx.indented = true;
    }
    lx.pos = q;
    return taken;
}

// BYTES: validates them and notes where they lie and how many there are.
bool parse_bytes(Parser &ps, const Token &head, Span *span) {
    Token t;
    size_t count = 0;
    bool any = false;
    int r;
    for (;;) {
        size_t begin = 0, end = 0;
        if (size_t run = plain_bytes(ps, &begin, &end)) {
            count += run;
        } else {
            r = rec_next(ps, t);
            if (r <= 0)
                break;
            if (t.kind == T_WORD) {
                const char *p = text_of(ps, t);
                if (t.len != 2 || !is_hex(p[0]) || !is_hex(p[1]))
                    return fail_at(ps, t.line,
                                   "bad byte \"%.*s\" (expected two hexadecimal digits)",
                                   shown_len(t), p);
                ++count;
            } else {
                count += t.len;
            }
            begin = t.begin;
            end = t.end;
        }
        if (!any)
            span->begin = begin;
        span->end = end;
        any = true;
    }
    if (r < 0)
        return false;
    if (count == 0)
        return fail_at(ps, head.line, "no bytes given");
    span->bytes = count;
    return true;
}

struct Command {
    int kind;
    unsigned page;
};

bool parse_command(Parser &ps, const Token &head, Command *c) {
    Token t;
    int r = rec_next(ps, t);
    if (r < 0)
        return false;
    if (r == 0)
        return fail_at(ps, head.line, "missing command after \"%.*s\"", shown_len(head),
                       text_of(ps, head));
    c->page = 0;
    if (word_is(ps, t, "inquiry")) {
        c->kind = Q_INQUIRY;
        return true;
    }
    if (word_is(ps, t, "vpd")) {
        c->kind = Q_VPD;
        return expect_page(ps, t, 0xFF, &c->page);
    }
    if (word_is(ps, t, "mode")) {
        c->kind = Q_MODE;
        return expect_page(ps, t, kAllModePages, &c->page);
    }
    return fail_at(ps, t.line, "bad command \"%.*s\" (expected inquiry, vpd PAGE or mode PAGE)",
                   shown_len(t), text_of(ps, t));
}

bool matches(const Scan &s, const Command &c) {
    return c.kind == s.qkind && c.page == s.qpage;
}

bool parse_errno(const Parser &ps, const Token &t, int *out) {
    unsigned long v;
    if (parse_number(ps, t, 4095, &v)) {
        if (v == 0)
            return false;
        *out = static_cast<int>(v);
        return true;
    }
    *out = t.kind == T_WORD ? zq::errno_value(text_of(ps, t), t.len) : 0;
    return *out != 0;
}

bool expect_record_end(Parser &ps) {
    Token t;
    int r = rec_next(ps, t);
    if (r < 0)
        return false;
    if (r > 0)
        return fail_at(ps, t.line, "unexpected \"%.*s\"", shown_len(t), text_of(ps, t));
    return true;
}

// The command of a fail or short record and the word after it.
bool command_and_argument(Parser &ps, const Token &head, Command *c, Token *t,
                          const char *missing) {
    if (!parse_command(ps, head, c))
        return false;
    int r = rec_next(ps, *t);
    if (r < 0)
        return false;
    if (r == 0)
        return fail_at(ps, head.line, "%s", missing);
    return true;
}

bool parse_fail(Parser &ps, const Token &head) {
    Command c;
    Token t;
    if (!command_and_argument(ps, head, &c, &t, "missing error number"))
        return false;
    int err;
    if (!parse_errno(ps, t, &err))
        return fail_at(ps, t.line,
                       "bad error number \"%.*s\" (expected a name such as EIO, or 1 to 4095)",
                       shown_len(t), text_of(ps, t));
    bool first = true, later = true;
    Token w;
    int r = rec_next(ps, w);
    if (r < 0)
        return false;
    if (r > 0) {
        if (word_is(ps, w, "first"))
            later = false;
        else if (word_is(ps, w, "later"))
            first = false;
        else
            return fail_at(ps, w.line, "expected first or later, not \"%.*s\"", shown_len(w),
                           text_of(ps, w));
        if (!expect_record_end(ps))
            return false;
    }
    // The first matching record decides.
    Scan &s = *ps.s;
    if (matches(s, c)) {
        if (first && !s.fail_first)
            s.fail_first = err;
        if (later && !s.fail_later)
            s.fail_later = err;
    }
    return true;
}

bool parse_short(Parser &ps, const Token &head) {
    Command c;
    Token t;
    if (!command_and_argument(ps, head, &c, &t, "missing byte count"))
        return false;
    unsigned long n;
    if (!parse_number(ps, t, kMaxNumber, &n))
        return fail_at(ps, t.line, "bad byte count \"%.*s\"", shown_len(t), text_of(ps, t));
    if (!expect_record_end(ps))
        return false;
    Scan &s = *ps.s;
    if (matches(s, c) && !s.has_short) {
        s.has_short = true;
        s.short_len = n;
    }
    return true;
}

bool parse_latency(Parser &ps, const Token &head) {
    Scan &s = *ps.s;
    if (s.has_latency)
        return fail_at(ps, head.line, "latency given twice");
    Token t;
    int r = rec_next(ps, t);
    if (r < 0)
        return false;
    if (r == 0)
        return fail_at(ps, head.line, "missing microseconds");
    if (!parse_number(ps, t, kMaxNumber, &s.latency_us))
        return fail_at(ps, t.line, "bad microseconds \"%.*s\"", shown_len(t), text_of(ps, t));
    if (s.latency_us > SCSI_PROFILE_MAX_LATENCY_US)
        return fail_at(ps, t.line, "latency %lu microseconds is longer than %lu (60 s)",
                       s.latency_us, SCSI_PROFILE_MAX_LATENCY_US);
    s.has_latency = true;
    return expect_record_end(ps);
}

bool parse_record(Parser &ps, const Token &head) {
    Scan &s = *ps.s;
    if (word_is(ps, head, "inquiry")) {
        if (s.has_inquiry)
            return fail_at(ps, head.line, "inquiry given twice");
        s.has_inquiry = true;
        return parse_bytes(ps, head, &s.inquiry);
    }
    if (word_is(ps, head, "vpd")) {
        unsigned page;
        if (!expect_page(ps, head, 0xFF, &page))
            return false;
        if (bit_get(s.vpd_given, page))
            return fail_at(ps, head.line, "vpd page 0x%02x given twice", page);
        bit_set(s.vpd_given, page);
        Span sp;
        if (!parse_bytes(ps, head, &sp))
            return false;
        if (s.qkind == Q_VPD && s.qpage == page) {
            s.has_vpd_query = true;
            s.vpd_query = sp;
        }
        return true;
    }
    if (word_is(ps, head, "mode")) {
        unsigned page;
        if (!expect_page(ps, head, kMaxModePage, &page))
            return false;
        if (bit_get(s.mode_given, page))
            return fail_at(ps, head.line, "mode page 0x%02x given twice", page);
        bit_set(s.mode_given, page);
        return parse_bytes(ps, head, &s.mode[page]);
    }
    if (word_is(ps, head, "fail"))
        return parse_fail(ps, head);
    if (word_is(ps, head, "short"))
        return parse_short(ps, head);
    if (word_is(ps, head, "latency"))
        return parse_latency(ps, head);
    return fail_at(ps, head.line, "unknown record \"%.*s\"", shown_len(head), text_of(ps, head));
}

// One pass over the whole text.  false with s->err_line/err set on the
// first error.

} // namespace

// Why text that does not begin with the magic line may still have been
// meant as a profile, or null.
const char *magic_hint(const char *data, size_t len) {
    static const char kBom[] = "\xEF\xBB\xBF";
    if (len >= 3 && memcmp(data, kBom, 3) == 0)
        return "it begins with a UTF-8 byte-order mark";
    if (len > kMagicLen && memcmp(data, SCSI_PROFILE_MAGIC, kMagicLen) == 0 &&
        data[kMagicLen] == '\r')
        return "its lines end in CR LF";
    return nullptr;
}

bool scan_profile(const char *data, size_t len, Scan *s) {
    Parser ps;
    ps.s = s;
    ps.have_la = false;
    s->err_line = 0;
    s->err[0] = '\0';
    if (!scsi_profile_is_profile_buffer(data, len)) {
        const char *hint = data ? magic_hint(data, len) : nullptr;
        if (hint)
            return fail_at(ps, 1, "first line is not \"%s\": %s", SCSI_PROFILE_MAGIC, hint);
        return fail_at(ps, 1, "first line is not \"%s\"", SCSI_PROFILE_MAGIC);
    }
    size_t pos = len > kMagicLen ? kMagicLen + 1 : kMagicLen;
    lex_init(ps.lx, data, len, pos, 2);
    for (;;) {
        Token &t = peek(ps);
        if (t.kind == T_END)
            return true;
        if (t.kind == T_ERROR)
            return fail_at(ps, t.line, "%s", t.error);
        Token head = t;
        ps.have_la = false;
        if (head.indented)
            return fail_at(ps, head.line, "continued line with no record above");
        if (head.kind != T_WORD)
            return fail_at(ps, head.line, "a record must begin with its name, not a string");
        if (!parse_record(ps, head))
            return false;
    }
}

void scan_init(Scan *s, int qkind, unsigned qpage) {
    memset(s, 0, offsetof(Scan, mode));
    s->qkind = qkind;
    s->qpage = qpage;
}

} // namespace zq::profile

using namespace zq::profile;

extern "C" {

int scsi_profile_is_profile_buffer(const char *data, size_t len) {
    return data && len >= kMagicLen && memcmp(data, SCSI_PROFILE_MAGIC, kMagicLen) == 0 &&
           (len == kMagicLen || data[kMagicLen] == '\n');
}

// O_NONBLOCK: a named pipe at the path must not stall the caller; on a
// regular file it changes nothing.
int scsi_profile_is_profile(const char *path) {
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char head[kMagicLen + 1];
    ssize_t n = pread(fd, head, sizeof head, 0);
    close(fd);
    return n > 0 && scsi_profile_is_profile_buffer(head, static_cast<size_t>(n));
}

int scsi_profile_check_buffer(const char *name, const char *data, size_t len, char *msg,
                              size_t size) {
    Scan s;
    scan_init(&s, Q_NONE, 0);
    if (scan_profile(data, len, &s)) {
        if (msg && size)
            msg[0] = '\0';
        return 0;
    }
    if (msg && size)
        snprintf(msg, size, "%s:%u: %s", name ? name : "", s.err_line, s.err);
    return -1;
}

int scsi_profile_check(const char *path, char *msg, size_t size) {
    Text text;
    char what[64] = "";
    int err = 0;
    {
        // O_NONBLOCK: a named pipe at the path must not stall the caller.
        zq::UniqueFd<> fd(open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
        struct stat st;
        if (!fd.valid() || fstat(fd.get(), &st) != 0)
            err = errno;
        else if (!S_ISREG(st.st_mode))
            snprintf(what, sizeof what, "is %s, not a device profile", zq::file_kind(st.st_mode));
        else
            err = read_text(fd.get(), st.st_size, &text);
    }
    if (what[0] || err) {
        if (msg && size) {
            char reason[128];
            if (what[0])
                snprintf(msg, size, "%s: %s", path, what);
            else if (err == EFBIG)
                snprintf(msg, size, "%s: %s", path, SCSI_PROFILE_TOO_LARGE);
            else
                snprintf(msg, size, "%s: cannot read: %s", path,
                         strerror_r(err, reason, sizeof reason));
        }
        return -1;
    }
    return scsi_profile_check_buffer(path, text.data, text.len, msg, size);
}

} // extern "C"

// Device profile parser and the device model that answers commands from a
// profile.  Runs inside plug-ins: no C++ runtime, no heap except to read a
// whole file in scsi_profile_check, no state between calls.
//
// Nothing is kept between calls, so every command parses the text again.
// Profiles are small, and one pass that only notes where the records the
// command needs lie is cheaper than building a table: the bytes are decoded
// straight into the caller's buffer once the whole text has been checked.
#include "scsi_profile.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/raii.h"

namespace {

constexpr size_t kMagicLen = sizeof(SCSI_PROFILE_MAGIC) - 1;
constexpr unsigned char kGood = 0x00;
constexpr unsigned char kCheckCondition = 0x02;
constexpr unsigned kMaxModePage = 0x3E; // 0x3F asks for all pages
constexpr unsigned kAllModePages = 0x3F;
constexpr unsigned long kMaxNumber = 0xFFFFFFFFul;

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}
bool ends_token(char c) {
    return is_blank(c) || c == '\n' || c == '#';
}

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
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

void lex_next(Lexer &lx, Token &t) {
    const char *p = lx.p;
    for (;;) {
        if (lx.pos >= lx.n) {
            t.kind = T_END;
            t.line = lx.line;
            t.line_start = true;
            t.indented = false;
            t.begin = t.start = t.end = lx.pos;
            t.len = 0;
            return;
        }
        char c = p[lx.pos];
        if (c == '\n') {
            ++lx.pos;
            ++lx.line;
            lx.at_line_start = true;
            lx.indented = lx.pos < lx.n && is_blank(p[lx.pos]);
        } else if (is_blank(c)) {
            ++lx.pos;
        } else if (c == '#') {
            while (lx.pos < lx.n && p[lx.pos] != '\n')
                ++lx.pos;
        } else {
            break;
        }
    }
    t.line = lx.line;
    t.line_start = lx.at_line_start;
    t.indented = lx.indented;
    t.error = nullptr;
    t.begin = lx.pos;
    lx.at_line_start = false;
    if (p[lx.pos] == '"') {
        size_t q = lx.pos + 1;
        while (q < lx.n && p[q] != '"' && p[q] != '\n') {
            unsigned char b = static_cast<unsigned char>(p[q]);
            if (!(b == '\t' || (b >= 0x20 && b < 0x7F))) {
                t.kind = T_ERROR;
                t.error = "string holds a byte that is not printable ASCII";
                return;
            }
            ++q;
        }
        if (q >= lx.n || p[q] != '"') {
            t.kind = T_ERROR;
            t.error = "unterminated string";
            return;
        }
        t.kind = T_STRING;
        t.start = lx.pos + 1;
        t.len = q - t.start;
        lx.pos = q + 1;
    } else {
        size_t s = lx.pos;
        while (lx.pos < lx.n && !ends_token(p[lx.pos]) && p[lx.pos] != '"')
            ++lx.pos;
        t.kind = T_WORD;
        t.start = s;
        t.len = lx.pos - s;
    }
    t.end = lx.pos;
    if (lx.pos < lx.n && !ends_token(p[lx.pos])) {
        t.kind = T_ERROR;
        t.error = "tokens must be separated by white space";
    }
}

// ---- parsing --------------------------------------------------------------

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

bool bit_get(const unsigned char *set, unsigned i) {
    return (set[i / 8] >> (i % 8)) & 1;
}
void bit_set(unsigned char *set, unsigned i) {
    set[i / 8] |= static_cast<unsigned char>(1u << (i % 8));
}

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

// BYTES: validates them and notes where they lie.
bool parse_bytes(Parser &ps, const Token &head, Span *span) {
    Token t;
    size_t count = 0;
    bool any = false;
    int r;
    while ((r = rec_next(ps, t)) > 0) {
        if (t.kind == T_WORD) {
            const char *p = text_of(ps, t);
            if (t.len != 2 || hex_value(p[0]) < 0 || hex_value(p[1]) < 0)
                return fail_at(ps, t.line, "bad byte \"%.*s\" (expected two hexadecimal digits)",
                               shown_len(t), p);
            ++count;
        } else {
            count += t.len;
        }
        if (!any)
            span->begin = t.begin;
        span->end = t.end;
        any = true;
    }
    if (r < 0)
        return false;
    if (count == 0)
        return fail_at(ps, head.line, "no bytes given");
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

struct ErrnoName {
    const char *name;
    int value;
};

const ErrnoName kErrnoNames[] = {
    {"EPERM", EPERM},
    {"ENOENT", ENOENT},
    {"EINTR", EINTR},
    {"EIO", EIO},
    {"ENXIO", ENXIO},
    {"EBADF", EBADF},
    {"EAGAIN", EAGAIN},
    {"ENOMEM", ENOMEM},
    {"EACCES", EACCES},
    {"EFAULT", EFAULT},
    {"EBUSY", EBUSY},
    {"ENODEV", ENODEV},
    {"EINVAL", EINVAL},
    {"ENOTTY", ENOTTY},
    {"ENOSPC", ENOSPC},
    {"EROFS", EROFS},
    {"EPIPE", EPIPE},
    {"ENOSYS", ENOSYS},
    {"EOPNOTSUPP", EOPNOTSUPP},
    {"ENOTSUP", ENOTSUP},
    {"ETIMEDOUT", ETIMEDOUT},
    {"ECONNRESET", ECONNRESET},
    {"EHOSTDOWN", EHOSTDOWN},
    {"ENOLINK", ENOLINK},
    {"EREMOTEIO", EREMOTEIO},
    {"ENOMEDIUM", ENOMEDIUM},
    {"EMEDIUMTYPE", EMEDIUMTYPE},
    {"ECANCELED", ECANCELED},
    {"ESTALE", ESTALE},
    {"EOVERFLOW", EOVERFLOW},
};

bool parse_errno(const Parser &ps, const Token &t, int *out) {
    unsigned long v;
    if (parse_number(ps, t, 4095, &v)) {
        if (v == 0)
            return false;
        *out = static_cast<int>(v);
        return true;
    }
    for (const ErrnoName &e : kErrnoNames) {
        if (word_is(ps, t, e.name)) {
            *out = e.value;
            return true;
        }
    }
    return false;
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
bool scan_profile(const char *data, size_t len, Scan *s) {
    Parser ps;
    ps.s = s;
    ps.have_la = false;
    s->err_line = 0;
    s->err[0] = '\0';
    if (!scsi_profile_is_profile_buffer(data, len))
        return fail_at(ps, 1, "first line is not \"%s\"", SCSI_PROFILE_MAGIC);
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
    memset(s, 0, sizeof *s);
    s->qkind = qkind;
    s->qpage = qpage;
}

// ---- answering ------------------------------------------------------------

// Writes the answer into the caller's buffer up to cap bytes and counts
// all of it.
struct Out {
    unsigned char *buf;
    size_t cap;
    size_t total;
    void put(unsigned char b) {
        if (total < cap)
            buf[total] = b;
        ++total;
    }
};

// Calls f for each byte of an already validated BYTES span.
template <typename F> void each_byte(const char *data, size_t len, Span sp, F f) {
    Lexer lx;
    lex_init(lx, data, len, sp.begin, 0);
    Token t;
    for (;;) {
        lex_next(lx, t);
        if (t.kind == T_END || t.begin >= sp.end)
            return;
        if (t.kind == T_WORD) {
            f(static_cast<unsigned char>(hex_value(data[t.start]) * 16 +
                                         hex_value(data[t.start + 1])));
        } else {
            for (size_t i = 0; i < t.len; ++i)
                f(static_cast<unsigned char>(data[t.start + i]));
        }
    }
}

size_t span_count(const char *data, size_t len, Span sp) {
    size_t n = 0;
    each_byte(data, len, sp, [&n](unsigned char) { ++n; });
    return n;
}

void put_span(Out &o, const char *data, size_t len, Span sp) {
    each_byte(data, len, sp, [&o](unsigned char b) { o.put(b); });
}

int check_condition(struct scsi_profile_reply *r) {
    r->status = kCheckCondition;
    return EIO;
}

} // namespace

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
    int err = 0;
    zq::MallocPtr<char> text;
    size_t got = 0;
    {
        zq::UniqueFd<> fd(open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        struct stat st;
        if (!fd.valid() || fstat(fd.get(), &st) != 0) {
            err = errno;
        } else if (!S_ISREG(st.st_mode)) {
            err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        } else if (st.st_size > SCSI_PROFILE_MAX_SIZE) {
            err = EFBIG;
        } else {
            size_t want = static_cast<size_t>(st.st_size);
            text.reset(static_cast<char *>(malloc(want ? want : 1)));
            if (!text)
                err = ENOMEM;
            while (!err && got < want) {
                ssize_t n = pread(fd.get(), text.get() + got, want - got, static_cast<off_t>(got));
                if (n < 0 && errno == EINTR)
                    continue;
                if (n < 0)
                    err = errno;
                if (n <= 0)
                    break;
                got += static_cast<size_t>(n);
            }
        }
    }
    if (err) {
        if (msg && size) {
            char reason[128];
            const char *why = strerror_r(err, reason, sizeof reason);
            snprintf(msg, size, "%s: cannot read: %s", path, why);
        }
        return -1;
    }
    return scsi_profile_check_buffer(path, text.get(), got, msg, size);
}

int scsi_profile_answer(const char *data, size_t len, int first, const unsigned char *cdb,
                        size_t cdb_len, unsigned char *buf, size_t buf_len,
                        struct scsi_profile_reply *reply) {
    reply->transferred = 0;
    reply->status = kGood;
    reply->latency_us = 0;
    if (!cdb || cdb_len == 0 || (!buf && buf_len))
        return EINVAL;

    // Which command this is, and how much the CDB lets flow back.
    int qkind = Q_NONE;
    unsigned qpage = 0;
    size_t alloc = 0;
    bool dbd = false;
    bool long_header = false; // MODE SENSE(10): two-byte lengths
    unsigned char op = cdb[0];
    if (op == 0x12 && cdb_len >= 6) {
        bool evpd = cdb[1] & 1;
        if (evpd)
            qkind = Q_VPD;
        else if (cdb[2] == 0)
            qkind = Q_INQUIRY;
        qpage = cdb[2];
        alloc = static_cast<size_t>(cdb[3]) << 8 | cdb[4]; // bytes 3-4 (byte 3 is 0 in SCSI-2)
    } else if (op == 0x1A && cdb_len >= 6) {
        qkind = Q_MODE;
        qpage = cdb[2] & 0x3F;
        dbd = cdb[1] & 0x08;
        alloc = cdb[4];
    } else if (op == 0x5A && cdb_len >= 10) {
        qkind = Q_MODE;
        qpage = cdb[2] & 0x3F;
        dbd = cdb[1] & 0x08;
        alloc = static_cast<size_t>(cdb[7]) << 8 | cdb[8];
        long_header = true;
    }

    Scan s;
    scan_init(&s, qkind, qpage);
    if (!scan_profile(data, len, &s))
        return EINVAL;
    reply->latency_us = s.latency_us;

    int fail = first ? s.fail_first : s.fail_later;
    if (qkind != Q_NONE && fail)
        return fail;

    size_t cap = buf_len < alloc ? buf_len : alloc;
    if (s.has_short && s.short_len < cap)
        cap = static_cast<size_t>(s.short_len);
    Out o{buf, cap, 0};

    switch (qkind) {
    case Q_INQUIRY:
        if (!s.has_inquiry)
            return check_condition(reply);
        put_span(o, data, len, s.inquiry);
        break;
    case Q_VPD:
        if (s.has_vpd_query) {
            put_span(o, data, len, s.vpd_query);
        } else if (qpage == 0) {
            // The supported-pages page, made from the pages given.
            unsigned n = 1;
            for (unsigned p = 1; p < 256; ++p)
                n += bit_get(s.vpd_given, p);
            unsigned char byte0 = 0;
            if (s.has_inquiry)
                each_byte(data, len, s.inquiry, [&byte0, seen = false](unsigned char b) mutable {
                    if (!seen)
                        byte0 = b;
                    seen = true;
                });
            o.put(byte0);
            o.put(0x00);
            o.put(static_cast<unsigned char>(n >> 8));
            o.put(static_cast<unsigned char>(n & 0xFF));
            o.put(0x00);
            for (unsigned p = 1; p < 256; ++p)
                if (bit_get(s.vpd_given, p))
                    o.put(static_cast<unsigned char>(p));
        } else {
            return check_condition(reply);
        }
        break;
    case Q_MODE: {
        size_t pages = 0;
        if (qpage == kAllModePages) {
            for (unsigned p = 0; p <= kMaxModePage; ++p)
                if (bit_get(s.mode_given, p))
                    pages += span_count(data, len, s.mode[p]);
        } else if (bit_get(s.mode_given, qpage)) {
            pages = span_count(data, len, s.mode[qpage]);
        } else {
            return check_condition(reply);
        }
        size_t bdl = dbd ? 0 : 8;
        if (long_header) {
            size_t mdl = 6 + bdl + pages;
            if (mdl > 0xFFFF)
                mdl = 0xFFFF;
            o.put(static_cast<unsigned char>(mdl >> 8));
            o.put(static_cast<unsigned char>(mdl & 0xFF));
            o.put(0x00); // medium type
            o.put(0x00); // device-specific parameter
            o.put(0x00); // LONGLBA off
            o.put(0x00);
            o.put(0x00);
            o.put(static_cast<unsigned char>(bdl));
        } else {
            size_t mdl = 3 + bdl + pages;
            o.put(static_cast<unsigned char>(mdl > 255 ? 255 : mdl));
            o.put(0x00);
            o.put(0x00);
            o.put(static_cast<unsigned char>(bdl));
        }
        for (size_t i = 0; i < bdl; ++i)
            o.put(0x00);
        if (qpage == kAllModePages) {
            for (unsigned p = 0; p <= kMaxModePage; ++p)
                if (bit_get(s.mode_given, p))
                    put_span(o, data, len, s.mode[p]);
        } else {
            put_span(o, data, len, s.mode[qpage]);
        }
        break;
    }
    default:
        return check_condition(reply);
    }
    reply->transferred = o.total < cap ? o.total : cap;
    return 0;
}

} // extern "C"

// Device profile parser: checks a profile and, in the same one pass, notes
// where the records a command needs lie.  Runs inside plug-ins: no C++
// runtime, no heap, no state between calls.
#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "base/errno_names.h"
#include "passthrough/profile_internal.h"
#include "passthrough/profile_lexer.h"
#include "passthrough/scsi_profile.h"

namespace zq::profile {

namespace {

constexpr unsigned long kMaxNumber = 0xFFFFFFFFul;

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

// BYTES: validates them and notes where they lie and how many there are.
bool parse_bytes(Parser &ps, const Token &head, Span *span) {
    Token t;
    size_t count = 0;
    bool any = false;
    int r;
    for (;;) {
        size_t begin = 0, end = 0;
        if (size_t run = ps.have_la ? 0 : plain_bytes(ps.lx, &begin, &end)) {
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

// The command whose word t is, Q_NONE for none.
int command_of(const Parser &ps, const Token &t) {
    for (int k = Q_INQUIRY; k < kCommandKinds; ++k)
        if (word_is(ps, t, kCommandWords[k]))
            return k;
    return Q_NONE;
}

bool parse_command(Parser &ps, const Token &head, Command *c) {
    Token t;
    int r = rec_next(ps, t);
    if (r < 0)
        return false;
    if (r == 0)
        return fail_at(ps, head.line, "missing command after \"%.*s\"", shown_len(head),
                       text_of(ps, head));
    c->page = 0;
    c->kind = command_of(ps, t);
    switch (c->kind) {
    case Q_INQUIRY:
        return true;
    case Q_VPD:
        return expect_page(ps, t, kMaxVpdPage, &c->page);
    case Q_MODE:
        return expect_page(ps, t, kAllModePages, &c->page);
    default:
        return fail_at(ps, t.line, "bad command \"%.*s\" (expected inquiry, vpd PAGE or mode PAGE)",
                       shown_len(t), text_of(ps, t));
    }
}

// A fault record's effect is noted only for the queried command, and not
// at all when fault records are to be ignored.
bool matches(const Scan &s, const Command &c) {
    return !s.no_faults && c.kind == s.qkind && c.page == s.qpage;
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
        if (word_is(ps, w, kFirstWord))
            later = false;
        else if (word_is(ps, w, kLaterWord))
            first = false;
        else
            return fail_at(ps, w.line, "expected first or later, not \"%.*s\"", shown_len(w),
                           text_of(ps, w));
        if (!expect_record_end(ps))
            return false;
    }
    // The first matching record decides.
    Scan &s = *ps.s;
    ++s.fail_records;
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
    ++s.short_records;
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
    unsigned long us;
    if (!parse_number(ps, t, kMaxNumber, &us))
        return fail_at(ps, t.line, "bad microseconds \"%.*s\"", shown_len(t), text_of(ps, t));
    if (us > SCSI_PROFILE_MAX_LATENCY_US)
        return fail_at(ps, t.line, "latency %lu microseconds is longer than %lu (60 s)", us,
                       SCSI_PROFILE_MAX_LATENCY_US);
    s.has_latency = true;
    if (!s.no_faults)
        s.latency_us = us;
    return expect_record_end(ps);
}

bool parse_inquiry(Parser &ps, const Token &head) {
    Scan &s = *ps.s;
    if (s.has_inquiry)
        return fail_at(ps, head.line, "inquiry given twice");
    s.has_inquiry = true;
    return parse_bytes(ps, head, &s.inquiry);
}

// The page of a vpd or mode record, noted in given; each page once.
bool expect_new_page(Parser &ps, const Token &head, unsigned max, unsigned char *given,
                     unsigned *page) {
    if (!expect_page(ps, head, max, page))
        return false;
    if (bit_get(given, *page))
        return fail_at(ps, head.line, "%.*s page 0x%02x given twice", shown_len(head),
                       text_of(ps, head), *page);
    bit_set(given, *page);
    return true;
}

bool parse_vpd(Parser &ps, const Token &head) {
    Scan &s = *ps.s;
    unsigned page;
    if (!expect_new_page(ps, head, kMaxVpdPage, s.vpd_given, &page))
        return false;
    Span sp;
    if (!parse_bytes(ps, head, &sp))
        return false;
    if (s.qkind == Q_VPD && s.qpage == page) {
        s.has_vpd_query = true;
        s.vpd_query = sp;
    }
    return true;
}

bool parse_mode(Parser &ps, const Token &head) {
    Scan &s = *ps.s;
    unsigned page;
    if (!expect_new_page(ps, head, kMaxModePage, s.mode_given, &page))
        return false;
    return parse_bytes(ps, head, &s.mode[page]);
}

bool parse_record(Parser &ps, const Token &head) {
    switch (command_of(ps, head)) {
    case Q_INQUIRY:
        return parse_inquiry(ps, head);
    case Q_VPD:
        return parse_vpd(ps, head);
    case Q_MODE:
        return parse_mode(ps, head);
    default:
        break;
    }
    if (word_is(ps, head, kFailWord))
        return parse_fail(ps, head);
    if (word_is(ps, head, kShortWord))
        return parse_short(ps, head);
    if (word_is(ps, head, kLatencyWord))
        return parse_latency(ps, head);
    return fail_at(ps, head.line, "unknown record \"%.*s\"", shown_len(head), text_of(ps, head));
}

} // namespace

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

void scan_init(Scan *s, int qkind, unsigned qpage, bool no_faults) {
    memset(s, 0, offsetof(Scan, mode));
    s->qkind = qkind;
    s->qpage = qpage;
    s->no_faults = no_faults;
}

} // namespace zq::profile

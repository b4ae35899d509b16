// The device-profile lexer: tokens, and the fast path over the two-digit
// bytes most of a profile is made of.  Inline, for the parser alone: the
// loops over every byte of a profile are its hot path.  Internal to the
// pass-through; no C++ runtime.
#ifndef ZQ_PROFILE_LEXER_H
#define ZQ_PROFILE_LEXER_H

#include <stddef.h>
#include <string.h>

#include "passthrough/profile_internal.h"

namespace zq::profile {

inline bool is_blank(char c) {
    return char_class(c) & C_BLANK;
}
inline bool ends_token(char c) {
    return char_class(c) & C_ENDS_TOKEN;
}
inline bool is_hex(char c) {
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

inline void lex_init(Lexer &lx, const char *p, size_t n, size_t pos, unsigned line) {
    lx.p = p;
    lx.n = n;
    lx.pos = pos;
    lx.line = line;
    lx.at_line_start = true;
    lx.indented = pos < n && is_blank(p[pos]);
}

// The position is kept in a local while the bytes are read: stores to the
// token could otherwise alias the lexer and make each step reload it.
inline void lex_next(Lexer &lx, Token &t) {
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

// The token that most of a profile is made of, two hexadecimal digits:
// the run of them that comes next in the record, taken without a Token,
// and the white space, comments and line breaks before continued lines
// between them, all as the lexer would take them.  Returns how many, with
// the first one's position and the end of the last.  Stops before
// anything else, for the lexer to read: a string, a word in error, a line
// that does not continue the record.  Not to be called while the parser
// holds a token it has looked ahead at.
inline size_t plain_bytes(Lexer &lx, size_t *first, size_t *end) {
    if (lx.at_line_start && !lx.indented)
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

} // namespace zq::profile

#endif // ZQ_PROFILE_LEXER_H

// Name-value pairs ("name=v1,v2") and lists (pointer slots and their strings
// in one guarded block).
//
// Every routine that returns a block measures its inputs first and makes
// exactly one allocation, so that a failure leaves nothing behind and the
// caller's out-argument untouched.
#include "zqscsi.h"

#include <ctype.h>
#include <limits.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

namespace {

// The header ahead of each payload: as large as the strictest fundamental
// alignment so that a list's pointer slots are aligned, with the marker in
// its last four bytes.
constexpr size_t kHeader = alignof(max_align_t);
static_assert(kHeader >= NV_GUARD_LEN, "the marker must fit in the header");
static_assert(kHeader % alignof(char *) == 0, "list slots must stay aligned");

// The interfaces carry sizes and counts as int.
constexpr size_t kMaxPayload = INT_MAX;

// A payload size under construction; sticks at "too large" once exceeded.
class Size {
  public:
    void add(size_t n) {
        if (ok_ && n <= kMaxPayload - total_)
            total_ += n;
        else
            ok_ = false;
    }
    bool ok() const { return ok_; }
    int value() const { return static_cast<int>(total_); }

  private:
    size_t total_ = 0;
    bool ok_ = true;
};

bool white(char c) {
    return isspace(static_cast<unsigned char>(c)) != 0;
}

// White-space bytes at the start of s.
size_t skip_space(const char *s) {
    size_t n = 0;
    while (s[n] != '\0' && white(s[n]))
        ++n;
    return n;
}

// White-space bytes directly before end, never examining begin or anything
// before it.
size_t remove_space(const char *end, const char *begin) {
    size_t n = 0;
    while (end - n > begin + 1 && white(end[-1 - static_cast<ptrdiff_t>(n)]))
        ++n;
    return n;
}

// A stretch [b, e) of a string, trimmed of white space at both ends.
struct Span {
    const char *b;
    const char *e;
    size_t len() const { return static_cast<size_t>(e - b); }
};

Span trim(const char *b, const char *e) {
    // e sits on a separator or the terminator, so the skip stops there.
    b += skip_space(b);
    e -= remove_space(e, b);
    return {b, e};
}

// The part of a pair after leading white space, and its first "=".
// False when there is no "=" or nothing but white space stands before it.
bool split_pair(const char *pair, const char **rest, const char **eq) {
    const char *r = pair + skip_space(pair);
    const char *q = strchr(r, '=');
    if (!q || q == r)
        return false;
    *rest = r;
    *eq = q;
    return true;
}

char *put(char *dst, const char *src, size_t n) {
    memcpy(dst, src, n);
    return dst + n;
}

// Room for an nv_list of n strings whose lengths (plus terminators) sum to
// text bytes.
void add_list(Size &size, size_t n, size_t text) {
    if (n >= kMaxPayload / sizeof(char *)) {
        size.add(kMaxPayload + 1);
        return;
    }
    size.add((n + 1) * sizeof(char *));
    size.add(text);
}

// Fills the slots of a list and the strings behind its null slot.
struct ListWriter {
    char **slot;
    char *text;
    void add(const char *s, size_t n) {
        *slot++ = text;
        text = put(text, s, n);
        *text++ = '\0';
    }
    void finish() { *slot = nullptr; }
};

ListWriter list_writer(void *block, size_t n) {
    char **slots = static_cast<char **>(block);
    return {slots, reinterpret_cast<char *>(slots + n + 1)};
}

// Measures a null-ended run of strings: count and sum of lengths plus one.
void measure_strings(va_list ap, size_t &n, Size &text) {
    while (const char *s = va_arg(ap, const char *)) {
        ++n;
        text.add(strlen(s));
        text.add(1);
        if (!text.ok())
            return;
    }
}

// A pair made of head (head_len bytes, then "=" when add_eq), then the
// values of ap joined by ",", with a "," before the first one too when
// lead_comma.  Measured first, then written into one block.
int join_values(char **pair, const char *head, size_t head_len, bool add_eq, bool lead_comma,
                va_list ap) {
    Size size;
    size.add(head_len);
    size.add(add_eq ? 2 : 1); // "=" and the terminator
    va_list fill;
    va_copy(fill, ap);
    bool comma = lead_comma;
    while (const char *v = va_arg(ap, const char *)) {
        size.add(strlen(v));
        if (comma)
            size.add(1); // ","
        comma = true;
        if (!size.ok())
            break;
    }

    char *p = size.ok() ? static_cast<char *>(nv_alloc(size.value())) : nullptr;
    if (p) {
        char *w = put(p, head, head_len);
        if (add_eq)
            *w++ = '=';
        comma = lead_comma;
        while (const char *v = va_arg(fill, const char *)) {
            if (comma)
                *w++ = ',';
            comma = true;
            w = put(w, v, strlen(v));
        }
        *w = '\0';
        *pair = p;
    }
    va_end(fill);
    return p ? 0 : -1;
}

} // namespace

extern "C" {

void *nv_alloc(int size) {
    if (size < 0)
        return nullptr;
    char *block = static_cast<char *>(malloc(kHeader + static_cast<size_t>(size)));
    if (!block)
        return nullptr;
    char *payload = block + kHeader;
    memcpy(payload - NV_GUARD_LEN, NV_GUARD, NV_GUARD_LEN);
    return payload;
}

void nv_free(void *payload) {
    if (!payload)
        return;
    char *p = static_cast<char *>(payload);
    if (memcmp(p - NV_GUARD_LEN, NV_GUARD, NV_GUARD_LEN) != 0)
        return;
    memset(p - NV_GUARD_LEN, 0, NV_GUARD_LEN);
    free(p - kHeader);
}

int nv_set_value(char **pair, const char *name, const char *value) {
    name += skip_space(name);
    if (*name == '\0')
        return -1;
    size_t nlen = strlen(name);
    size_t vlen = strlen(value);
    Size size;
    size.add(nlen);
    size.add(vlen);
    size.add(2);
    if (!size.ok())
        return -1;
    char *p = static_cast<char *>(nv_alloc(size.value()));
    if (!p)
        return -1;
    char *w = put(p, name, nlen);
    *w++ = '=';
    w = put(w, value, vlen);
    *w = '\0';
    *pair = p;
    return 0;
}

// Every value gets a field of its own, empty ones included, so that
// nv_get_value reads back exactly the values written.
int nv_set_mult_value(char **pair, const char *name, ...) {
    name += skip_space(name);
    if (*name == '\0')
        return -1;
    va_list ap;
    va_start(ap, name);
    int rc = join_values(pair, name, strlen(name), true, false, ap);
    va_end(ap);
    return rc;
}

int nv_append_value(char **pair, const char *old_pair, ...) {
    const char *rest;
    const char *eq;
    if (!split_pair(old_pair, &rest, &eq))
        return -1;
    // A blank old value takes the first added value without a ",".
    bool blank = eq[1 + skip_space(eq + 1)] == '\0';
    va_list ap;
    va_start(ap, old_pair);
    int rc = join_values(pair, rest, strlen(rest), false, !blank, ap);
    va_end(ap);
    return rc;
}

int nv_get_name(const char *pair, char **name) {
    const char *rest;
    const char *eq;
    if (!split_pair(pair, &rest, &eq))
        return -1;
    Span s = trim(rest, eq);
    Size size;
    size.add(s.len());
    size.add(1);
    if (!size.ok())
        return -1;
    char *p = static_cast<char *>(nv_alloc(size.value()));
    if (!p)
        return -1;
    *put(p, s.b, s.len()) = '\0';
    *name = p;
    return 0;
}

int nv_get_value(const char *pair, char ***values) {
    const char *rest;
    const char *eq;
    if (!split_pair(pair, &rest, &eq))
        return -1;

    // First pass: count the fields and measure them trimmed.
    size_t n = 0;
    Size text;
    const char *b = eq + 1;
    for (;;) {
        const char *e = strchr(b, ',');
        if (!e)
            e = b + strlen(b);
        text.add(trim(b, e).len());
        text.add(1);
        ++n;
        if (*e == '\0' || !text.ok())
            break;
        b = e + 1;
    }
    Size size;
    if (text.ok())
        add_list(size, n, static_cast<size_t>(text.value()));
    if (!text.ok() || !size.ok())
        return -1;

    void *block = nv_alloc(size.value());
    if (!block)
        return -1;
    ListWriter w = list_writer(block, n);
    b = eq + 1;
    for (;;) {
        const char *e = strchr(b, ',');
        if (!e)
            e = b + strlen(b);
        Span s = trim(b, e);
        w.add(s.b, s.len());
        if (*e == '\0')
            break;
        b = e + 1;
    }
    w.finish();
    *values = static_cast<char **>(block);
    return static_cast<int>(n);
}

int nv_create_list(char ***list, ...) {
    va_list ap;
    va_start(ap, list);
    va_list fill;
    va_copy(fill, ap);
    size_t n = 0;
    Size text;
    measure_strings(ap, n, text);
    va_end(ap);

    Size size;
    if (text.ok())
        add_list(size, n, static_cast<size_t>(text.value()));
    void *block = n > 0 && text.ok() && size.ok() ? nv_alloc(size.value()) : nullptr;
    if (block) {
        ListWriter w = list_writer(block, n);
        while (const char *s = va_arg(fill, const char *))
            w.add(s, strlen(s));
        w.finish();
        *list = static_cast<char **>(block);
    }
    va_end(fill);
    return block ? static_cast<int>(n) : -1;
}

int nv_append_list(char ***list, char **old_list, ...) {
    size_t n = 0;
    Size text;
    for (char **s = old_list; *s && text.ok(); ++s) {
        ++n;
        text.add(strlen(*s));
        text.add(1);
    }

    va_list ap;
    va_start(ap, old_list);
    va_list fill;
    va_copy(fill, ap);
    if (text.ok())
        measure_strings(ap, n, text);
    va_end(ap);

    Size size;
    if (text.ok())
        add_list(size, n, static_cast<size_t>(text.value()));
    void *block = text.ok() && size.ok() ? nv_alloc(size.value()) : nullptr;
    if (block) {
        ListWriter w = list_writer(block, n);
        for (char **s = old_list; *s; ++s)
            w.add(*s, strlen(*s));
        while (const char *s = va_arg(fill, const char *))
            w.add(s, strlen(s));
        w.finish();
        *list = static_cast<char **>(block);
    }
    va_end(fill);
    return block ? static_cast<int>(n) : -1;
}

void nv_print(char **list) {
    ddlmsg(DDL_MSG_CLASS, DDL_MSG_NV_PRINT, "Printing Name-Value Pair\n");
    for (char **s = list; *s; ++s)
        ddlmsg(DDL_MSG_CLASS, DDL_MSG_NV_PRINT, "%s\n", *s);
}

} // extern "C"

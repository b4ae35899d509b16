// The name-value routines and the identifier text helpers on arbitrary
// strings and argument lists.
//
// Input: byte 0 picks the routine, byte 1 a size or a split, the rest is
// the arguments: strings separated by NUL bytes (at most kMaxArgs), or for
// the text helpers the raw field.  Beyond memory errors and leaks, the
// properties every caller relies on are checked: the guard before each
// block, what a failed call leaves, and what a made pair or list holds.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "zqscsi/host_hooks.h"
#include "zqscsi/zqscsi.h"

namespace {

constexpr int kMaxArgs = 8; // as many as with_args passes

[[noreturn]] void fail(const char *what) {
    fprintf(stderr, "name-value property broken: %s\n", what);
    abort();
}

void check(bool ok, const char *what) {
    if (!ok)
        fail(what);
}

bool guarded(const void *payload) {
    return memcmp(static_cast<const char *>(payload) - NV_GUARD_LEN, NV_GUARD, NV_GUARD_LEN) == 0;
}

// Calls f with the first k of the strings, then a null pointer.  The
// lambdas it calls pass their arguments on, ending null included, which the
// compiler cannot see from inside them.
#pragma clang diagnostic ignored "-Wsentinel"
#define NIL static_cast<char *>(nullptr)
template <typename F> int with_args(F f, const std::vector<char *> &a, size_t k) {
    auto at = [&](size_t i) { return i < k ? a[i] : NIL; };
    switch (k) {
    case 0:
        return f(NIL);
    case 1:
        return f(at(0), NIL);
    case 2:
        return f(at(0), at(1), NIL);
    case 3:
        return f(at(0), at(1), at(2), NIL);
    case 4:
        return f(at(0), at(1), at(2), at(3), NIL);
    case 5:
        return f(at(0), at(1), at(2), at(3), at(4), NIL);
    case 6:
        return f(at(0), at(1), at(2), at(3), at(4), at(5), NIL);
    case 7:
        return f(at(0), at(1), at(2), at(3), at(4), at(5), at(6), NIL);
    default:
        return f(at(0), at(1), at(2), at(3), at(4), at(5), at(6), at(7), NIL);
    }
}

bool blank(const char *s) {
    while (*s && isspace(static_cast<unsigned char>(*s)))
        ++s;
    return *s == '\0';
}

const char *skip_blank(const char *s) {
    while (*s && isspace(static_cast<unsigned char>(*s)))
        ++s;
    return s;
}

// A list: n slots, a null one, and every string inside the same block.
void check_list(char **list, int n, size_t block_size) {
    check(guarded(list), "list without guard");
    check(list[n] == nullptr, "list not ended by a null slot");
    const char *begin = reinterpret_cast<const char *>(list);
    const char *end = begin + block_size;
    for (int i = 0; i < n; ++i) {
        check(list[i] >= reinterpret_cast<const char *>(list + n + 1) && list[i] < end,
              "list string outside its block");
        check(list[i] + strlen(list[i]) < end, "list string runs past its block");
        // A string inside a list is no block of its own: nv_free leaves it.
        nv_free(list[i]);
    }
}

size_t list_size(const std::vector<std::string> &strings) {
    size_t n = (strings.size() + 1) * sizeof(char *);
    for (const std::string &s : strings)
        n += s.size() + 1;
    return n;
}

void read_back(const char *pair) {
    char *name = nullptr;
    if (nv_get_name(pair, &name) == 0) {
        check(guarded(name), "name without guard");
        check(strchr(name, '=') == nullptr, "name holds '='");
        nv_free(name);
    }
    char **values = nullptr;
    int n = nv_get_value(pair, &values);
    if (n >= 0) {
        const char *eq = strchr(skip_blank(pair), '=');
        check(eq != nullptr, "values of a pair without '='");
        int commas = 0;
        for (const char *c = eq + 1; *c; ++c)
            commas += *c == ',';
        check(n == commas + 1, "value count");
        size_t size = (static_cast<size_t>(n) + 1) * sizeof(char *);
        for (int i = 0; i < n; ++i)
            size += strlen(values[i]) + 1;
        check_list(values, n, size);
        nv_free(values);
    }
}

} // namespace

namespace {
int drop_message(const char *, size_t, int) {
    return 1;
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // nv_print's messages are formatted as usual and dropped by the sink.
    unsetenv(ZQ_DEBUG_FILE_ENV);
    zq_set_message_sink(drop_message);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2)
        return 0;
    const uint8_t op = data[0] % 11;
    const uint8_t arg = data[1];
    const uint8_t *rest = data + 2;
    const size_t rest_len = size - 2;

    // The strings, each in a heap block of its own exact size.
    std::vector<std::string> text;
    std::string cur;
    for (size_t i = 0; i < rest_len && text.size() < kMaxArgs; ++i) {
        if (rest[i] == 0) {
            text.push_back(cur);
            cur.clear();
        } else {
            cur += static_cast<char>(rest[i]);
        }
    }
    if (text.size() < kMaxArgs)
        text.push_back(cur);
    std::vector<char *> s;
    for (const std::string &t : text)
        s.push_back(strdup(t.c_str()));
    const size_t more = s.size() - 1; // arguments after the first
    const size_t k = arg % (more + 1);

    // What an out-argument holds before the call: a failed call keeps it.
    static char untouched_text;
    static char *untouched_slot;
    char *const untouched = &untouched_text;
    char **const untouched_list = &untouched_slot;

    switch (op) {
    case 0: { // nv_set_value(name, value)
        char *pair = untouched;
        const char *value = s.size() > 1 ? s[1] : "";
        int rc = nv_set_value(&pair, s[0], value);
        if (blank(s[0])) {
            check(rc == -1 && pair == untouched, "blank name accepted");
            break;
        }
        check(rc == 0, "nv_set_value failed");
        check(guarded(pair), "pair without guard");
        check(std::string(pair) == std::string(skip_blank(s[0])) + "=" + value, "pair text");
        read_back(pair);
        nv_free(pair);
        break;
    }
    case 1: { // nv_set_mult_value(name, values...)
        char *pair = untouched;
        std::vector<char *> values(s.begin() + 1, s.end());
        int rc =
            with_args([&](auto... v) { return nv_set_mult_value(&pair, s[0], v...); }, values, k);
        if (blank(s[0])) {
            check(rc == -1 && pair == untouched, "blank name accepted");
            break;
        }
        check(rc == 0 && guarded(pair), "nv_set_mult_value");
        read_back(pair);
        nv_free(pair);
        break;
    }
    case 2: { // nv_append_value(pair, values...)
        char *pair = untouched;
        std::vector<char *> values(s.begin() + 1, s.end());
        int rc =
            with_args([&](auto... v) { return nv_append_value(&pair, s[0], v...); }, values, k);
        if (rc != 0) {
            check(rc == -1 && pair == untouched, "failed append wrote its out-argument");
            break;
        }
        check(guarded(pair), "pair without guard");
        check(strncmp(pair, skip_blank(s[0]), strlen(skip_blank(s[0]))) == 0, "old pair kept");
        read_back(pair);
        nv_free(pair);
        break;
    }
    case 3:
    case 4: // reading back an arbitrary string
        read_back(s[0]);
        break;
    case 5: { // nv_create_list(strings...)
        char **list = untouched_list;
        const size_t n = k == 0 && arg & 0x80 ? 0 : k + 1;
        int rc = with_args([&](auto... v) { return nv_create_list(&list, v...); }, s, n);
        if (n == 0) {
            check(rc == -1 && list == untouched_list, "empty list made");
            break;
        }
        check(rc == static_cast<int>(n), "list count");
        std::vector<std::string> want(text.begin(), text.begin() + static_cast<long>(n));
        check_list(list, rc, list_size(want));
        for (size_t i = 0; i < n; ++i)
            check(want[i] == list[i], "list string changed");
        nv_print(list);
        nv_free(list);
        break;
    }
    case 6: { // nv_append_list(old list of the first j strings, the rest)
        const size_t j = arg % (s.size() + 1);
        char **old = nullptr;
        if (j > 0) {
            check(with_args([&](auto... v) { return nv_create_list(&old, v...); }, s, j) ==
                      static_cast<int>(j),
                  "list count");
        } else {
            // The empty list only nv_append_list makes.
            char *none[] = {nullptr};
            check(nv_append_list(&old, none, NIL) == 0, "empty list");
        }
        std::vector<char *> added(s.begin() + static_cast<long>(j), s.end());
        char **list = untouched_list;
        int rc = with_args([&](auto... v) { return nv_append_list(&list, old, v...); }, added,
                           added.size());
        check(rc == static_cast<int>(s.size()), "appended list count");
        check_list(list, rc, list_size(text));
        for (size_t i = 0; i < s.size(); ++i)
            check(text[i] == list[i], "appended list string changed");
        nv_print(list);
        nv_free(list);
        nv_free(old);
        break;
    }
    case 7: { // nv_free of a block whose marker bytes are the input's
        const size_t n = rest_len < NV_GUARD_LEN ? rest_len : NV_GUARD_LEN;
        char *p = static_cast<char *>(nv_alloc(static_cast<int>(rest_len)));
        check(p && guarded(p), "nv_alloc");
        memcpy(p - NV_GUARD_LEN, rest, n);
        if (!guarded(p)) {
            char before[NV_GUARD_LEN];
            memcpy(before, p - NV_GUARD_LEN, NV_GUARD_LEN);
            nv_free(p); // no marker: releases and writes nothing
            check(memcmp(before, p - NV_GUARD_LEN, NV_GUARD_LEN) == 0, "unmarked block written");
            memcpy(p - NV_GUARD_LEN, NV_GUARD, NV_GUARD_LEN);
        }
        nv_free(p);
        break;
    }
    case 8: { // nv_alloc of a size from the input, written whole; no block for a negative size
        int want = static_cast<int>(rest_len ? rest[0] : 0) * (arg & 0x0f);
        if (arg & 0x80) {
            check(nv_alloc(-1 - want) == nullptr, "nv_alloc of a negative size");
            break;
        }
        void *p = nv_alloc(want);
        check(p && guarded(p), "nv_alloc");
        memset(p, 0xa5, static_cast<size_t>(want));
        nv_free(p);
        nv_free(nullptr);
        break;
    }
    case 9: { // bascii_copy(field, size): destination of exactly that size
        const int dst_size = arg % 80;
        char *dst = static_cast<char *>(malloc(dst_size ? static_cast<size_t>(dst_size) : 1));
        uint8_t *field = static_cast<uint8_t *>(malloc(rest_len ? rest_len : 1));
        memcpy(field, rest, rest_len);
        int rc = bascii_copy(dst, field, static_cast<int>(rest_len), dst_size);
        if (rc == 0) {
            size_t n = strnlen(dst, static_cast<size_t>(dst_size));
            check(n < static_cast<size_t>(dst_size), "text not terminated");
            check(n == rest_len || n + 1 == rest_len || n == 2 * rest_len, "text length");
        } else {
            check(rc == -1, "bascii_copy result");
        }
        free(field);
        free(dst);
        break;
    }
    default: { // strcpy_nb(field, size): a field as long as the size allows
        const int dst_size = arg % 40;
        const size_t field_len = dst_size > 1 ? static_cast<size_t>(dst_size - 1) : 0;
        uint8_t *field = static_cast<uint8_t *>(calloc(1, field_len ? field_len : 1));
        memcpy(field, rest, rest_len < field_len ? rest_len : field_len);
        char *dst = static_cast<char *>(malloc(dst_size ? static_cast<size_t>(dst_size) : 1));
        strcpy_nb(field, dst, dst_size);
        if (dst_size > 0)
            check(strnlen(dst, static_cast<size_t>(dst_size)) < static_cast<size_t>(dst_size),
                  "strcpy_nb left no terminator");
        free(dst);
        free(field);
        break;
    }
    }
    for (char *p : s)
        free(p);
    return 0;
}

#include "host/engine/wwid.h"

#include <algorithm>
#include <cstdio>

namespace ddl {

namespace {

// The kernel's room for the identifier (a sysfs page): a SCSI name string
// (at most 255 bytes) is never cut short in it, so the kernel's lower
// preference for a truncated one never applies to device/wwid.
constexpr std::size_t kIdRoom = 4096;

// The kernel's preference for a designator (its header at d, its body
// d[3] bytes): 0 for one it never takes.  Longer designators come first,
// as they are the less likely to clash: SCSI name string, NAA registered
// extended, EUI-64 16 and 12 bytes, NAA registered, NAA extended, EUI-64
// 8 bytes, and last T10 vendor identification and NAA locally assigned.
unsigned preference(const unsigned char *d) {
    if ((d[1] & 0x30) != 0 || d[3] == 0) // not the logical unit's, or empty
        return 0;
    switch (d[1] & 0x0f) {
    case 8:
        return 9;
    case 3:
        switch (d[4] >> 4) {
        case 6:
            return 8;
        case 5:
            return 5;
        case 4:
            return 4;
        case 3:
            return 1;
        default:
            return 0;
        }
    case 2:
        return d[3] == 16 ? 7 : d[3] == 12 ? 6 : d[3] == 8 ? 3 : 0;
    case 1:
        return 1;
    default:
        return 0;
    }
}

std::string hex_text(const unsigned char *p, std::size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 0x0f];
    }
    return s;
}

// The kernel's test for a printable byte: ASCII's, and Latin-1's from 0xa0.
bool kernel_printable(unsigned char c) {
    return (c >= 0x20 && c < 0x7f) || c >= 0xa0;
}

// Bytes as the kernel's "%pE" prints them: printable ones as they are,
// others as C escapes or three octal digits.
std::string kernel_escaped(const unsigned char *p, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        unsigned char c = p[i];
        const char *named = c == '\n'   ? "\\n"
                            : c == '\r' ? "\\r"
                            : c == '\t' ? "\\t"
                            : c == '\v' ? "\\v"
                            : c == '\f' ? "\\f"
                            : c == '\a' ? "\\a"
                            : c == 0x1b ? "\\e"
                            : c == 0    ? "\\0"
                                        : nullptr;
        if (kernel_printable(c)) {
            s += static_cast<char>(c);
        } else if (named) {
            s += named;
        } else {
            char oct[5];
            std::snprintf(oct, sizeof oct, "\\%03o", c);
            s += oct;
        }
    }
    return s;
}

// The bytes behind kernel_escaped's text.  A backslash the device sent is
// printable and stands unescaped: one that happens to precede what looks
// like an escape is read as that escape.
std::string kernel_unescaped(const std::string &s) {
    std::string out;
    auto octal = [](char c) { return c >= '0' && c <= '7'; };
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\' || i + 1 == s.size()) {
            out += s[i];
            continue;
        }
        char e = s[i + 1];
        if (i + 3 < s.size() && octal(e) && octal(s[i + 2]) && octal(s[i + 3])) {
            out += static_cast<char>(((e - '0') << 6) | ((s[i + 2] - '0') << 3) | (s[i + 3] - '0'));
            i += 3;
            continue;
        }
        static const char from[] = "nrtvfae0", to[] = "\n\r\t\v\f\a\x1b";
        const char *k = std::find(from, from + 8, e);
        if (k == from + 8) {
            out += '\\';
            continue;
        }
        out += to[k - from]; // "\0" maps to the array's terminating NUL
        ++i;
    }
    return out;
}

// A T10 vendor identification as udev's ID_SERIAL carries it (what
// sg_inq --export gives): NULs dropped, blanks (space, tab) trimmed at
// both ends and each run of them inside made one '_', the characters udev
// leaves plain kept, other printable ASCII as "\xNN", anything else '.'.
std::string udev_t10_text(const std::string &raw) {
    std::string s;
    for (char c : raw)
        if (c != '\0')
            s += c;
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    std::size_t begin = 0, end = s.size();
    while (begin < end && blank(s[begin]))
        ++begin;
    while (end > begin && blank(s[end - 1]))
        --end;
    std::string out;
    for (std::size_t i = begin; i < end; ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        bool plain = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                     c == '#' || c == '+' || c == '-' || c == '.' || c == ':' || c == '=' ||
                     c == '@' || c == '_';
        if (blank(s[i])) {
            if (!blank(s[i - 1])) // s[begin] is not blank
                out += '_';
        } else if (plain) {
            out += static_cast<char>(c);
        } else if (c > 0x20 && c < 0x7f) {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += '.';
        }
    }
    return out;
}

bool lower_hex(const std::string &s, std::size_t from) {
    return std::all_of(s.begin() + static_cast<std::ptrdiff_t>(from), s.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

} // namespace

// The kernel's walk, kept as it is, quirks included: among designators of
// equal preference the later wins, except that a T10 or SCSI name string
// one must be no shorter than the last taken (of any type); an NAA one of a
// length other than 8 or 16 bytes raises the bar without giving text.  It
// differs in one way: a designator running past the page's end ends the
// walk (the kernel would read past it).
LunDesignator kernel_lun_designator(const unsigned char *page, std::size_t size) {
    LunDesignator best;
    if (!page || size < 4 || page[1] != 0x83)
        return best;
    const std::size_t end =
        std::min(size, std::size_t{4} + ((std::size_t{page[2]} << 8) | page[3]));
    unsigned best_pref = 0;
    std::size_t best_size = 0;
    for (std::size_t at = 4; at + 4 <= end && at + 4 + page[at + 3] <= end;
         at += 4 + std::size_t{page[at + 3]}) {
        const unsigned char *d = page + at;
        const std::size_t n = d[3];
        unsigned pref = preference(d);
        if (pref == 0 || best_pref > pref)
            continue;
        switch (d[1] & 0x0f) {
        case 1:
            if (best_size > n)
                break;
            best_pref = pref;
            best_size = n;
            best = {DesignatorKind::t10, "t10." + kernel_escaped(d + 4, n)};
            break;
        case 2: // only the lengths preference() takes come here
            best_pref = pref;
            best_size = n;
            best = {DesignatorKind::eui64, "eui." + hex_text(d + 4, n)};
            break;
        case 3:
            best_pref = pref;
            best_size = n;
            if (n == 8 || n == 16)
                best = {DesignatorKind::naa, "naa." + hex_text(d + 4, n)};
            break;
        case 8:
            if (best_size > n)
                break;
            best_pref = pref;
            best_size = n;
            best = {DesignatorKind::name,
                    std::string(reinterpret_cast<const char *>(d + 4), std::min(n, kIdRoom - 1))};
            break;
        default:
            break;
        }
    }
    return best;
}

std::string multipath_wwid(const LunDesignator &d) {
    switch (d.kind) {
    case DesignatorKind::naa:
        return "3" + d.text.substr(4);
    case DesignatorKind::eui64:
        return "2" + d.text.substr(4);
    case DesignatorKind::t10: {
        std::string t = udev_t10_text(kernel_unescaped(d.text.substr(4)));
        return t.empty() ? t : "1" + t;
    }
    case DesignatorKind::name: {
        std::string t = d.text.substr(0, d.text.find('\0')); // its NUL padding
        return t.empty() ? t : "8" + t;
    }
    case DesignatorKind::none:
        break;
    }
    return {};
}

// The kernel writes a binary designator's bytes in lower-case hex, and a
// SCSI name string as the device sent it, which may itself begin "naa."
// or "eui." (in upper-case hex): a text of the binary form's lengths and
// digits is read as the binary designator.
std::string multipath_wwid_of_kernel_text(const std::string &text) {
    std::string t = text;
    if (!t.empty() && t.back() == '\n')
        t.pop_back();
    LunDesignator d{DesignatorKind::name, t};
    const std::size_t digits = t.size() >= 4 ? t.size() - 4 : 0;
    if (t.rfind("naa.", 0) == 0 && (digits == 16 || digits == 32) && lower_hex(t, 4))
        d.kind = DesignatorKind::naa;
    else if (t.rfind("eui.", 0) == 0 && (digits == 16 || digits == 24 || digits == 32) &&
             lower_hex(t, 4))
        d.kind = DesignatorKind::eui64;
    else if (t.rfind("t10.", 0) == 0)
        d.kind = DesignatorKind::t10;
    return multipath_wwid(d);
}

} // namespace ddl

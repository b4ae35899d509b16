/*
 * Walks byte strings one UTF-8 character at a time, either to rewrite them as escaped text or to
 * add up their terminal cells. Both loops rest on one strict decoder that reports length 0 for
 * malformed input; they then handle a single byte and go on, so they advance on any input. Width
 * is meant to be measured on text that is already escaped, since a raw control character would
 * count as one cell.
 */
#include "host/engine/escape.h"

namespace ddl {

namespace {

// The code point that starts s[i], and its length in bytes; length 0 when
// the bytes there are not UTF-8 (a stray continuation byte, a truncated
// or overlong sequence, a surrogate, past U+10FFFF).
struct Decoded {
    char32_t cp = 0;
    std::size_t len = 0;
};

// The caller must keep i below s.size(), because the lead byte is read before any bounds check.
Decoded decode(std::string_view s, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    unsigned char lead = b(0);
    if (lead < 0x80)
        return {lead, 1};
    // A lead of 0x80 to 0xbf is a continuation byte and gets length 0.
    std::size_t len = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 0;
    if (len == 0 || lead > 0xf4 || i + len > s.size())
        return {};
    // The shift leaves the lead's payload bits: for e2 82 ac, len is 3, the mask 0x0f gives 2, and
    // the loop then makes 0x82 and finally 0x20ac.
    char32_t cp = lead & (0x7f >> len);
    for (std::size_t k = 1; k < len; ++k) {
        if ((b(k) & 0xc0) != 0x80)
            return {};
        cp = (cp << 6) | (b(k) & 0x3f);
    }
    // Indexed by length, the smallest code point that needs that many bytes. The pair c0 af
    // decodes to 0x2f, below 0x80, and is refused as overlong.
    static constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kLeast[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
        return {};
    return {cp, len};
}

bool is_control(char32_t cp) {
    return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f) ||
           (cp >= 0x202a && cp <= 0x202e) || // embeddings and overrides
           (cp >= 0x2066 && cp <= 0x2069);   // isolates
}

struct Range {
    char32_t first, last;
};

// Both ends of a range are inclusive, and the scan is linear, so the tables need not be sorted.
template <std::size_t N> bool in(const Range (&ranges)[N], char32_t cp) {
    for (const Range &r : ranges)
        if (cp >= r.first && cp <= r.last)
            return true;
    return false;
}

// The common blocks only; a rare character outside them counts one cell.
constexpr Range kZeroWidth[] = {
    {0x0300, 0x036f}, {0x0483, 0x0489},   {0x0591, 0x05bd}, {0x0610, 0x061a}, {0x064b, 0x065f},
    {0x0e31, 0x0e31}, {0x0e34, 0x0e3a},   {0x0e47, 0x0e4e}, {0x1ab0, 0x1aff}, {0x1dc0, 0x1dff},
    {0x200b, 0x200f}, {0x2060, 0x2064},   {0x20d0, 0x20ff}, {0xfe00, 0xfe0f}, {0xfe20, 0xfe2f},
    {0xfeff, 0xfeff}, {0xe0100, 0xe01ef},
};
constexpr Range kWide[] = {
    {0x1100, 0x115f},   {0x231a, 0x231b},   {0x2329, 0x232a},   {0x23e9, 0x23ec},
    {0x25fd, 0x25fe},   {0x2614, 0x2615},   {0x2648, 0x2653},   {0x26a1, 0x26a1},
    {0x26bd, 0x26be},   {0x26c4, 0x26c5},   {0x26d4, 0x26d4},   {0x26ea, 0x26ea},
    {0x26f2, 0x26f5},   {0x26fa, 0x26fd},   {0x2705, 0x2705},   {0x270a, 0x270b},
    {0x2728, 0x2728},   {0x274c, 0x274c},   {0x2753, 0x2755},   {0x2757, 0x2757},
    {0x2795, 0x2797},   {0x27b0, 0x27b0},   {0x27bf, 0x27bf},   {0x2b1b, 0x2b1c},
    {0x2b50, 0x2b50},   {0x2b55, 0x2b55},   {0x2e80, 0x303e},   {0x3041, 0x33ff},
    {0x3400, 0x4dbf},   {0x4e00, 0x9fff},   {0xa000, 0xa4cf},   {0xa960, 0xa97f},
    {0xac00, 0xd7a3},   {0xf900, 0xfaff},   {0xfe10, 0xfe19},   {0xfe30, 0xfe6f},
    {0xff00, 0xff60},   {0xffe0, 0xffe6},   {0x16fe0, 0x18cff}, {0x1b000, 0x1b2ff},
    {0x1f004, 0x1f004}, {0x1f0cf, 0x1f0cf}, {0x1f18e, 0x1f18e}, {0x1f191, 0x1f19a},
    {0x1f200, 0x1f251}, {0x1f300, 0x1f64f}, {0x1f680, 0x1f6ff}, {0x1f7e0, 0x1f7eb},
    {0x1f90c, 0x1f9ff}, {0x1fa70, 0x1faff}, {0x20000, 0x2fffd}, {0x30000, 0x3fffd},
};

// The byte must be unsigned: a negative char would shift to a negative index into kDigits.
void hex_byte(std::string &out, unsigned char c) {
    static constexpr char kDigits[] = "0123456789abcdef";
    out += "\\x";
    out += kDigits[c >> 4];
    out += kDigits[c & 0xf];
}

} // namespace

std::string escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        Decoded d = decode(text, i);
        if (d.len == 0) {
            // Only one byte is consumed, so a valid character right after a truncated sequence is
            // still decoded.
            hex_byte(out, static_cast<unsigned char>(text[i++]));
            continue;
        }
        // Newline and tab are tested before is_control, which would match them too and give \x0a
        // and \x09.
        if (d.cp == '\n')
            out += "\\n";
        else if (d.cp == '\t')
            out += "\\t";
        else if (d.cp == '\\')
            out += "\\\\";
        else if (is_control(d.cp))
            for (std::size_t k = 0; k < d.len; ++k)
                hex_byte(out, static_cast<unsigned char>(text[i + k]));
        else
            out.append(text.substr(i, d.len));
        i += d.len;
    }
    return out;
}

// Only one newline is dropped; a second one before it still shows as \n.
std::string escaped_line(std::string_view text) {
    if (!text.empty() && text.back() == '\n')
        text.remove_suffix(1);
    return escaped(text);
}

std::size_t display_width(std::string_view s) {
    std::size_t cells = 0;
    for (std::size_t i = 0; i < s.size();) {
        Decoded d = decode(s, i);
        if (d.len == 0) { // not shown text; count the byte as escaped() would
            cells += 4;
            ++i;
            continue;
        }
        cells += in(kZeroWidth, d.cp) ? 0 : in(kWide, d.cp) ? 2 : 1;
        i += d.len;
    }
    return cells;
}

} // namespace ddl

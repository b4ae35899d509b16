/*
 * Writes a claimed path's properties for udev, each as a readable line and an escaped one, and
 * reads the escaped form back. format_export first collects all candidates, then settles clashes
 * between names, then drops names that would collide with an escaped line, and only after that
 * writes what is left. The order matters: the second check looks only at names that survived the
 * first. udev_plain and udev_encoded share the same byte tests and differ in what they do with
 * blanks and with bytes outside the plain set.
 */
#include "host/forms/export.h"

#include <cstdio>
#include <map>
#include <set>

#include "host/engine/units.h"

namespace ddl {

namespace {

bool is_space(unsigned char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

bool is_plain(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '#' ||
           c == '+' || c == '-' || c == '.' || c == ':' || c == '=' || c == '@' || c == '_';
}

// Length of the UTF-8 character of two bytes or more at s[i], 0 when none
// starts there (ASCII, a stray or bad byte, an overlong form, a surrogate,
// past U+10FFFF): udev keeps such characters in both forms.
std::size_t multibyte_length(const std::string &s, std::size_t i) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    std::size_t n = c >= 0xc2 && c <= 0xdf   ? 2
                    : c >= 0xe0 && c <= 0xef ? 3
                    : c >= 0xf0 && c <= 0xf4 ? 4
                                             : 0;
    // Tested before any further byte is read: a character cut off by the string's end counts as
    // none.
    if (n == 0 || i + n > s.size())
        return 0;
    for (std::size_t k = 1; k < n; ++k)
        if ((b(i + k) & 0xc0) != 0x80)
            return 0;
    unsigned char c1 = b(i + 1);
    // Some lead bytes narrow the range of the second byte. ED A0 80 passes the loop above, as both
    // later bytes are continuations, but is a surrogate and gives 0 here.
    if ((c == 0xe0 && c1 < 0xa0) || (c == 0xed && c1 > 0x9f) || (c == 0xf0 && c1 < 0x90) ||
        (c == 0xf4 && c1 > 0x8f))
        return 0;
    return n;
}

int hex_digit(char c) {
    return c >= '0' && c <= '9'   ? c - '0'
           : c >= 'a' && c <= 'f' ? c - 'a' + 10
           : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                  : -1;
}

} // namespace

std::string udev_plain(const std::string &s) {
    std::size_t begin = 0, end = s.size();
    while (begin < end && is_space(static_cast<unsigned char>(s[begin])))
        ++begin;
    while (end > begin && is_space(static_cast<unsigned char>(s[end - 1])))
        --end;
    std::string out;
    for (std::size_t i = begin; i < end;) {
        auto c = static_cast<unsigned char>(s[i]);
        // Comes before the single-byte cases, which would replace each byte of a character by
        // itself: C3 A9 stays whole, while a C3 alone becomes '_'.
        if (std::size_t n = multibyte_length(s, i)) {
            out.append(s, i, n);
            i += n;
            continue;
        }
        if (is_space(c)) {
            // s[begin] is not blank, so a run has a byte before it.
            if (!is_space(static_cast<unsigned char>(s[i - 1])))
                out += '_';
        } else {
            out += is_plain(c) ? static_cast<char>(c) : '_';
        }
        ++i;
    }
    return out;
}

std::string udev_encoded(const std::string &s) {
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        if (std::size_t n = multibyte_length(s, i)) {
            out.append(s, i, n);
            i += n;
            continue;
        }
        // A backslash is not plain, so a value that itself holds the text \x41 is written \x5cx41
        // and cannot be mistaken for an escape on the way back.
        if (is_plain(c)) {
            out += static_cast<char>(c);
        } else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
        ++i;
    }
    return out;
}

std::string udev_decoded(const std::string &s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        int hi, lo;
        // The length test guards the reads that follow it, and hi and lo are used only when both
        // were set. Decoded bytes are not looked at again: \x5cx41 gives a backslash, then x41 as
        // it stands.
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x' &&
            (hi = hex_digit(s[i + 2])) >= 0 && (lo = hex_digit(s[i + 3])) >= 0) {
            out += static_cast<char>(hi << 4 | lo);
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::string udev_key(const std::string &key) {
    std::string out = "DDL_";
    for (unsigned char c : key) {
        bool word = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        out += word ? static_cast<char>(c) : '_';
    }
    return out;
}

std::string format_export(const PathReport &report, const std::vector<Plugin> &plugins,
                          std::vector<std::string> *dropped) {
    if (report.result != Result::claimed)
        return {};
    struct Property {
        std::string name, key, value; // key empty for the host's own
        bool kept = true;
    };
    std::vector<Property> props = {{"DDL_PLUGIN", "", report.plugin},
                                   {"DDL_ARRAY_TYPE", "", array_type(report, plugins)},
                                   {"DDL_WWID", "", report.wwid}};
    std::set<std::string> keys;
    // The first value stands even when it is empty, and a repeated key is skipped without a note
    // in dropped.
    for (const auto &kv : report.attributes)
        if (keys.insert(kv.first).second)
            props.push_back({udev_key(kv.first), kv.first, kv.second});
    auto drop = [&](Property &p, const std::string &why) {
        p.kept = false;
        if (dropped)
            dropped->push_back("attribute " + p.key + " left out: " + why);
    };

    // The rules match names, so each comes from one key: the host's own,
    // else the key that is the name exactly; keys that only map onto it
    // (LUN-OWNER onto DDL_LUN_OWNER) would stand in for the real one.
    std::map<std::string, std::vector<Property *>> by_name;
    // by_name points into props, so nothing may be added to props from here on.
    for (auto &p : props)
        by_name[p.name].push_back(&p);
    for (auto &[name, group] : by_name) {
        if (group.size() < 2)
            continue;
        const Property *owner = nullptr;
        // An empty key wins wherever it stands in the group; an exact key wins only while no owner
        // is set. With neither, owner stays null and the whole group is dropped.
        for (const Property *p : group)
            if (p->key.empty() || (!owner && "DDL_" + p->key == name))
                owner = p;
        for (Property *p : group) {
            if (p == owner)
                continue;
            drop(*p, owner ? owner->key.empty() ? name + " is the program's own"
                                                : "its name " + name + " is " + owner->key + "'s"
                           : "its name " + name + " is also another key's");
        }
    }
    // NAME_ENC is the escaped form of NAME, not a key of its own.
    std::set<std::string> kept_names;
    for (const auto &p : props)
        if (p.kept)
            kept_names.insert(p.name);
    // kept_names is not updated in this loop, so with X, X_ENC and X_ENC_ENC both longer names go.
    // A key ENC stays: its name DDL_ENC shortens to DDL, which no property has.
    for (auto &p : props)
        if (p.kept && p.name.ends_with("_ENC") &&
            kept_names.count(p.name.substr(0, p.name.size() - 4)))
            drop(p, p.name + " is the escaped form of " + p.name.substr(0, p.name.size() - 4));

    std::string out;
    for (const auto &p : props) {
        // The plain form decides for both lines: a value of blanks alone writes neither, though
        // its escaped form is not empty.
        std::string plain = udev_plain(p.value);
        if (!p.kept || plain.empty())
            continue;
        out += p.name + "=" + plain + "\n";
        out += p.name + "_ENC=" + udev_encoded(p.value) + "\n";
    }
    return out;
}

} // namespace ddl

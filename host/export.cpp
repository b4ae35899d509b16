/*
 * Turns the report of one claimed path into NAME=value lines for udev. format_export hands its
 * properties one after another to a local lambda, which cleans the value with udev_value and
 * appends a line; attribute keys get their names from udev_key first. A set that lives for one
 * call holds the names already written, so the order of the calls decides both the layout and
 * which property keeps a shared name.
 */
#include "export.h"

#include <cstdio>
#include <set>

#include "units.h"

namespace ddl {

namespace {

bool is_space(unsigned char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

bool is_plain(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '#' ||
           c == '+' || c == '-' || c == '.' || c == ':' || c == '=' || c == '@' || c == '_';
}

} // namespace

std::string udev_value(const std::string &s) {
    std::size_t begin = 0, end = s.size();
    while (begin < end && is_space(static_cast<unsigned char>(s[begin])))
        ++begin;
    while (end > begin && is_space(static_cast<unsigned char>(s[end - 1])))
        --end;
    std::string out;
    for (std::size_t i = begin; i < end; ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (is_space(c)) {
            // s[begin] is not blank, so a run has a byte before it.
            if (!is_space(static_cast<unsigned char>(s[i - 1])))
                out += '_';
        } else if (is_plain(c)) {
            out += static_cast<char>(c);
        } else {
            // Room for the backslash, x, two digits and the NUL; c is at most 0xff, so '/' gives
            // \x2f and nothing longer comes.
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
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

std::string format_export(const PathReport &report, const std::vector<Plugin> &plugins) {
    if (report.result != Result::claimed)
        return {};
    std::string out;
    std::set<std::string> given;
    // The empty test runs before the insert, so an empty value does not use up its name and a
    // later property may still take it. An attribute PLUGIN loses to the report's own plug-in
    // name, written earlier.
    auto property = [&](const std::string &name, const std::string &value) {
        std::string v = udev_value(value);
        if (v.empty() || !given.insert(name).second)
            return;
        out += name + "=" + v + "\n";
    };
    property("DDL_PLUGIN", report.plugin);
    property("DDL_ARRAY_TYPE", array_type(report, plugins));
    property("DDL_WWID", report.wwid);
    for (const auto &kv : report.attributes)
        property(udev_key(kv.first), kv.second);
    return out;
}

} // namespace ddl

/*
 * Turns scan results, attribute strings and errno values into plain text.
 */
#include "records.h"

#include <cstring>

namespace ddl {

std::string Plugin::descriptor(const std::string &key) const {
    // The first match wins; an absent key looks the same as an empty value.
    for (const auto &kv : descriptors)
        if (kv.first == key)
            return kv.second;
    return {};
}

const char *result_name(Result r) {
    switch (r) {
    case Result::claimed:
        return "claimed";
    case Result::not_claimed:
        return "not_claimed";
    case Result::error:
        return "error";
    }
    return "error";
}

std::pair<std::string, std::string> split_pair(const char *s) {
    // Only the first '=' splits: "a=b=c" gives "a" and "b=c".
    const char *eq = std::strchr(s, '=');
    if (!eq)
        return {s, ""};
    return {std::string(s, eq), std::string(eq + 1)};
}

std::string errno_text(int err) {
    // Returned as a copy, since a later strerror call may overwrite its buffer.
    return std::strerror(err);
}

} // namespace ddl

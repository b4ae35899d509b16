/*
 * Gives the records their look-ups and text forms. A path report asks its entry for names, and the
 * entry asks its kernel device; where either link is null, a constant empty object stands in, so
 * the accessors can return references without callers checking for null.
 */
#include "host/engine/path_report.h"

#include <cstdio>
#include <cstring>

#include "base/errno_text.h"

namespace ddl {

// The first matching key wins; a missing key gives the same empty string as an empty value.
std::string Plugin::descriptor(const std::string &key) const {
    for (const auto &kv : descriptors)
        if (kv.first == key)
            return kv.second;
    return {};
}

namespace {
const KernelDevice kNoKernelDevice;
} // namespace

const DeviceNames &PathEntry::device() const {
    return (kernel ? *kernel : kNoKernelDevice).names;
}

const std::string &PathEntry::open_path() const {
    return (kernel ? *kernel : kNoKernelDevice).open_path;
}

const std::string &PathEntry::inquiry_file() const {
    return (kernel ? *kernel : kNoKernelDevice).inquiry_file;
}

namespace {
const PathEntry kNoEntry;
} // namespace

const std::string &PathReport::path() const {
    return (entry ? *entry : kNoEntry).path;
}

const std::vector<std::string> &PathReport::also() const {
    return (entry ? *entry : kNoEntry).also;
}

const DeviceNames &PathReport::device() const {
    return (entry ? *entry : kNoEntry).device();
}

std::string hctl_text(const std::optional<Hctl> &hctl) {
    if (!hctl)
        return {};
    // Each number takes at most 20 digits, plus a colon or the final NUL: 84 bytes in all.
    char buf[4 * 21];
    std::snprintf(
        buf, sizeof buf, "%llu:%llu:%llu:%llu", static_cast<unsigned long long>(hctl->host),
        static_cast<unsigned long long>(hctl->channel),
        static_cast<unsigned long long>(hctl->target), static_cast<unsigned long long>(hctl->lun));
    return buf;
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
    const char *eq = std::strchr(s, '=');
    if (!eq)
        return {s, ""};
    // Later equals signs stay in the value: "a=b=c" gives "a" and "b=c".
    return {std::string(s, eq), std::string(eq + 1)};
}

std::string errno_text(int err) {
    return zq::errno_text(err).c_str();
}

} // namespace ddl

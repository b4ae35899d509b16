#include "paths.h"

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>

#include "base/file_kind.h"
#include "owners.h"

namespace ddl {

bool natural_less(const std::string &a, const std::string &b) {
    std::size_t i = 0, j = 0;
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    while (i < a.size() && j < b.size()) {
        if (digit(a[i]) && digit(b[j])) {
            std::size_t ie = i, je = j;
            while (ie < a.size() && digit(a[ie]))
                ++ie;
            while (je < b.size() && digit(b[je]))
                ++je;
            std::size_t iz = i, jz = j;
            while (iz + 1 < ie && a[iz] == '0')
                ++iz;
            while (jz + 1 < je && b[jz] == '0')
                ++jz;
            if (ie - iz != je - jz)
                return ie - iz < je - jz;
            int c = a.compare(iz, ie - iz, b, jz, je - jz);
            if (c != 0)
                return c < 0;
            i = ie;
            j = je;
            continue;
        }
        if (a[i] != b[j])
            return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
        ++i;
        ++j;
    }
    if ((a.size() - i) != (b.size() - j))
        return a.size() - i < b.size() - j;
    return a < b; // same up to leading zeros: keep a total order
}

namespace {

// Entries of a directory, hidden ones left out, in natural order.
bool list_dir(const std::string &dir, std::vector<std::string> &names, int &err) {
    DirStream d(opendir(dir.c_str()));
    if (!d) {
        err = errno;
        return false;
    }
    // readdir returns null both at the end and on an error; only errno
    // tells them apart, and a half-read folder must not pass for a whole one.
    for (;;) {
        errno = 0;
        dirent *e = readdir(d.get());
        if (!e)
            break;
        if (e->d_name[0] == '.')
            continue;
        names.emplace_back(e->d_name);
    }
    if (errno != 0) {
        err = errno;
        return false;
    }
    std::sort(names.begin(), names.end(), natural_less);
    return true;
}

} // namespace

namespace {

// not_a_device's answer for a file already looked at.
std::string kind_error(const struct stat &st, const char *wanted, bool devices) {
    if (S_ISREG(st.st_mode) || (devices && (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))))
        return {};
    return std::string("is ") + zq::file_kind(st.st_mode) + ", not " + wanted;
}

} // namespace

std::vector<PathEntry> expand_paths(const std::vector<std::string> &args, const char *wanted) {
    std::vector<PathEntry> out;
    for (const auto &arg : args) {
        // One stat tells a folder from a path and, for a path, what it is.
        struct stat st;
        if (stat(arg.c_str(), &st) != 0) {
            out.push_back({arg, {}}); // opening it says why
            continue;
        }
        if (!S_ISDIR(st.st_mode)) {
            out.push_back({arg, kind_error(st, wanted, true)});
            continue;
        }
        std::vector<std::string> names;
        int err = 0;
        if (!list_dir(arg, names, err)) {
            out.push_back({arg, "cannot list the directory: " + errno_text(err)});
            continue;
        }
        std::string prefix = arg;
        if (prefix.empty() || prefix.back() != '/')
            prefix += '/';
        for (auto &n : names)
            out.push_back({prefix + n, not_a_device(prefix + n, wanted)});
    }
    return out;
}

std::string not_a_device(const std::string &path, const char *wanted, bool devices) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return {};
    return kind_error(st, wanted, devices);
}

std::vector<std::string> system_devices() {
    std::vector<std::string> names, out;
    int err = 0;
    if (!list_dir("/dev", names, err))
        return out;
    for (auto &n : names) {
        if (n.size() > 2 && n.compare(0, 2, "sg") == 0 &&
            std::all_of(n.begin() + 2, n.end(), [](char c) { return c >= '0' && c <= '9'; }))
            out.push_back("/dev/" + n);
    }
    return out;
}

} // namespace ddl

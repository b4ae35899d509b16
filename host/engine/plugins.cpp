#include "host/engine/plugins.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <grp.h>
#include <pwd.h>
#include <set>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/raii.h"
#include "host/engine/install_dirs.h"
#include "host/engine/paths.h"
#include "host/engine/plugin_guard.h"

namespace ddl {

namespace fs = std::filesystem;

namespace {

std::string dir_of(const std::string &path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

std::string base_of(const std::string &path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

std::string default_plugin_dir() {
    std::string bin = program_dir();
    std::error_code ec;
    std::string dir = bin + "/" DDL_PLUGIN_DIR_RELATIVE;
    // The build tree has no plug-in folder of its own: its plug-ins are the
    // only libraries in its lib/.  A lib/ without the build's mark beside it
    // is a prefix's, full of ordinary libraries, and never taken.
    if (!fs::is_directory(dir, ec) && fs::exists(bin + "/" DDL_BUILD_TREE_MARK_RELATIVE, ec))
        dir = bin + "/" DDL_BUILD_LIB_DIR_RELATIVE;
    if (zq::MallocPtr<char> real{realpath(dir.c_str(), nullptr)})
        dir = real.get();
    return dir;
}

namespace {

// The *.so files of a folder in name order (bytes compared), hidden files
// and entries that are not files left out.
bool folder_plugins(const std::string &dir, std::vector<std::string> &out, std::string &err) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    if (ec) {
        err = "plug-in folder " + dir + ": " + ec.message();
        return false;
    }
    std::vector<std::string> names;
    for (; it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (name.size() <= 3 || name[0] == '.' || name.compare(name.size() - 3, 3, ".so") != 0)
            continue;
        std::error_code fec;
        if (fs::is_regular_file(it->path(), fec))
            names.push_back(std::move(name));
    }
    if (ec) {
        err = "plug-in folder " + dir + ": " + ec.message();
        return false;
    }
    std::sort(names.begin(), names.end());
    std::string prefix = dir.empty() || dir.back() == '/' ? dir : dir + "/";
    for (auto &name : names)
        out.push_back(prefix + name);
    return true;
}

std::string real_or_same(const std::string &path) {
    zq::MallocPtr<char> real{realpath(path.c_str(), nullptr)};
    return real ? std::string(real.get()) : path;
}

// A user private group: named as its owner and with no other members,
// what a umask of 002 is meant for.  Its write bit lets no one else in.
bool private_group(gid_t gid, uid_t owner) {
    std::vector<char> buf(16384);
    struct group g, *gr = nullptr;
    struct passwd pw, *pwr = nullptr;
    if (getgrgid_r(gid, &g, buf.data(), buf.size() / 2, &gr) != 0 || !gr ||
        getpwuid_r(owner, &pw, buf.data() + buf.size() / 2, buf.size() / 2, &pwr) != 0 || !pwr)
        return false;
    return std::strcmp(gr->gr_name, pwr->pw_name) == 0 && (!gr->gr_mem || !gr->gr_mem[0]) &&
           pwr->pw_gid == gid;
}

std::string mode_text(mode_t mode) {
    char b[8];
    std::snprintf(b, sizeof b, "%04o", static_cast<unsigned>(mode & 07777));
    return b;
}

} // namespace

std::string untrusted(const std::string &path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return {}; // reading or loading it says why
    if (st.st_uid != 0 && st.st_uid != geteuid())
        return "owned by user " + std::to_string(st.st_uid) +
               ", neither root nor the user running this";
    if (st.st_mode & S_IWOTH)
        return "every user can write to it (mode " + mode_text(st.st_mode) + ")";
    if ((st.st_mode & S_IWGRP) && !private_group(st.st_gid, st.st_uid))
        return "group " + std::to_string(st.st_gid) + " can write to it (mode " +
               mode_text(st.st_mode) + ")";
    return {};
}

PluginFiles find_plugins(const std::vector<PluginSource> &sources, const std::string &default_dir,
                         const char *env_path) {
    std::vector<PluginSource> all;
    std::vector<std::string> errors;
    bool named_files = std::any_of(sources.begin(), sources.end(),
                                   [](const PluginSource &s) { return !s.folder; });
    if (!named_files) {
        all.push_back({default_dir, true});
        std::string env = env_path ? env_path : "";
        for (std::size_t at = 0; at <= env.size();) {
            std::size_t colon = std::min(env.find(':', at), env.size());
            if (colon > at)
                all.push_back({env.substr(at, colon - at), true});
            at = colon + 1;
        }
        // A relative entry is a folder of wherever the program was started
        // (udev's, a unit's): refused, as a PATH-like variable's should be.
        for (auto it = all.begin() + 1; it != all.end();) {
            if (it->path[0] == '/') {
                ++it;
                continue;
            }
            errors.push_back(std::string(kPluginPathEnv) + ": relative folder \"" + it->path +
                             "\" refused: its folders must be absolute");
            it = all.erase(it);
        }
    }
    all.insert(all.end(), sources.begin(), sources.end());

    PluginFiles out;
    out.errors = std::move(errors);
    std::set<std::string> folders_seen, files_seen;
    std::string folders_read;
    for (const auto &s : all) {
        if (!s.folder) {
            // Named after a folder that gave it, or twice: loaded once.
            if (files_seen.insert(real_or_same(s.path)).second)
                out.files.push_back(s.path);
            continue;
        }
        if (!folders_seen.insert(real_or_same(s.path)).second)
            continue;
        std::vector<std::string> files;
        std::string err;
        if (std::string why = untrusted(s.path); !why.empty()) {
            out.errors.push_back("plug-in folder " + s.path + " refused: " + why);
            continue;
        }
        if (!folder_plugins(s.path, files, err)) {
            out.errors.push_back(err);
            continue;
        }
        folders_read += (folders_read.empty() ? "" : ", ") + s.path;
        for (auto &f : files)
            if (files_seen.insert(real_or_same(f)).second)
                out.files.push_back(std::move(f));
    }
    if (out.files.empty() && out.errors.empty())
        out.errors.push_back("no plug-ins in " + folders_read);
    return out;
}

std::vector<Plugin> load_plugins(const std::vector<std::string> &paths) {
    name_fatal_signals();
    std::vector<Plugin> out;
    for (const auto &path : paths) {
        Plugin p;
        p.path = path;
        p.name = base_of(path);
        if (p.name.size() > 3 && p.name.compare(p.name.size() - 3, 3, ".so") == 0)
            p.name.resize(p.name.size() - 3);
        // dlopen searches the library path for a name without '/'; a plug-in
        // named on the command line is a file.
        std::string open_path = path.find('/') == std::string::npos ? "./" + path : path;
        p.error = not_a_device(open_path, "a plug-in", false);
        // The file, the folder it is in, and where a link leads: a plug-in
        // runs with the program's rights (root's, from udev).
        std::string real = real_or_same(open_path);
        for (const std::string &place : {open_path, dir_of(open_path), real, dir_of(real)})
            if (std::string why = untrusted(place); p.error.empty() && !why.empty())
                p.error = "refused: " + (place == open_path || place == real
                                             ? why
                                             : "its folder " + place + ": " + why);
        if (!p.error.empty()) {
            out.push_back(std::move(p));
            continue;
        }
        void *h;
        {
            InPlugin running(p.name, p.path, nullptr); // its constructors run here
            h = dlopen(open_path.c_str(), RTLD_NOW | RTLD_LOCAL);
        }
        if (!h) {
            const char *e = dlerror();
            p.error = e ? e : "cannot be loaded";
            out.push_back(std::move(p));
            continue;
        }
        dlerror();
        void *vi = dlsym(h, "vendor_info");
        void *cd = dlsym(h, "claim_device");
        if (!vi || !cd) {
            p.error = std::string("lacks ") + (!vi ? "vendor_info" : "claim_device");
            dlclose(h);
            out.push_back(std::move(p));
            continue;
        }
        p.vendor_info = reinterpret_cast<vendor_info_fn *>(vi);
        p.claim_device = reinterpret_cast<claim_device_fn *>(cd);
        char **desc = nullptr;
        {
            InPlugin running(p.name, p.path, nullptr);
            p.vendor_info(&desc);
        }
        // The list is static in the plug-in; a runaway list is cut short
        // rather than read without end.
        for (int i = 0; desc && desc[i] && i < 64; ++i)
            p.descriptors.push_back(split_pair(desc[i]));
        p.loaded = true;
        // The handle stays open for the life of the process: the plug-in's
        // code runs until the end of the scan and nothing unloads it.
        out.push_back(std::move(p));
    }
    return out;
}

} // namespace ddl

#include "plugins.h"

#include <climits>
#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include "base/raii.h"
#include "paths.h"

namespace ddl {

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

std::vector<std::string> default_plugin_paths() {
    std::string dir;
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n > 0) {
        buf[n] = 0;
        dir = dir_of(buf);
    } else {
        dir = ".";
    }
    std::string lib = dir + "/../lib";
    if (zq::MallocPtr<char> real{realpath(lib.c_str(), nullptr)})
        lib = real.get();
    return {lib + "/libortolan.so", lib + "/libwigeon.so"};
}

std::vector<Plugin> load_plugins(const std::vector<std::string> &paths) {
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
        if (!p.error.empty()) {
            out.push_back(std::move(p));
            continue;
        }
        void *h = dlopen(open_path.c_str(), RTLD_NOW | RTLD_LOCAL);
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
        p.vendor_info(&desc);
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

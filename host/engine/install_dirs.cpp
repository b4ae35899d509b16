/*
 * Resolves the running executable's folder and looks for the examples at a fixed relative path
 * from there.
 */
#include "host/engine/install_dirs.h"

#include <climits>
#include <filesystem>
#include <stdlib.h>
#include <unistd.h>

#include "base/raii.h"

namespace ddl {

std::string program_dir() {
    char buf[PATH_MAX];
    // readlink adds no terminating NUL, so one byte is held back for it.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return ".";
    buf[n] = 0;
    std::string exe = buf;
    auto slash = exe.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : exe.substr(0, slash);
}

std::string installed_examples_dir() {
    std::string dir = program_dir() + "/" DDL_EXAMPLES_DIR_RELATIVE;
    std::error_code ec;
    if (!std::filesystem::is_directory(dir + "/devices", ec))
        return "";
    // When realpath fails it returns null, and the unresolved path is returned instead.
    if (zq::MallocPtr<char> real{realpath(dir.c_str(), nullptr)})
        return real.get();
    return dir;
}

} // namespace ddl

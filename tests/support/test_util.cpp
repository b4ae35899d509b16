/*
 * Gives tests scratch folders, whole-file reads and writes, and changes of process state that end
 * with a scope. Constructors take hold of a folder, descriptor or environment variable and
 * destructors give it back. Descriptors and the environment belong to the whole process, so
 * objects nested on the same one must end in reverse order.
 */
#include "test_util.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace zqt {

TempDir::TempDir() {
    // mkdtemp overwrites the X's in tmpl's own buffer, so path_ is taken from it only afterwards.
    std::string tmpl = (std::filesystem::temp_directory_path() / "zqtest.XXXXXX").string();
    if (!mkdtemp(tmpl.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

std::string TempDir::file(const std::string &name) const {
    return path_ + "/" + name;
}

void write_file(const std::string &path, const std::string &content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

// A file that cannot be opened reads as "", just like an empty one.
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool file_exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> names_in(const std::string &dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(dir, ec))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

CaptureFd::CaptureFd(int fd) : fd_(fd) {
    char tmpl[] = "/tmp/zqcapture.XXXXXX";
    int t = mkstemp(tmpl);
    if (t < 0)
        throw std::runtime_error("mkstemp failed");
    file_ = tmpl;
    // Flushed before the switch, so that text buffered earlier goes to the old target and not into
    // the capture.
    std::fflush(nullptr);
    saved_ = dup(fd_);
    dup2(t, fd_);
    close(t);
}

CaptureFd::~CaptureFd() {
    text();
}

std::string CaptureFd::text() {
    if (!done_) {
        std::fflush(nullptr);
        dup2(saved_, fd_);
        close(saved_);
        text_ = read_file(file_);
        unlink(file_.c_str());
        done_ = true;
    }
    return text_;
}

ScopedEnv::ScopedEnv(const char *name, const char *value) : name_(name) {
    // Copied before the change, since setenv may invalidate the pointer getenv gave.
    if (const char *v = std::getenv(name)) {
        had_ = true;
        old_ = v;
    }
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
    if (had_)
        setenv(name_.c_str(), old_.c_str(), 1);
    else
        unsetenv(name_.c_str());
}

} // namespace zqt

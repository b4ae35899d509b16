// Small helpers shared by the tests.
#pragma once

#include <string>
#include <vector>

namespace zqt {

// A scratch directory, removed with its contents when the object goes.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    // path() + "/" + name
    std::string file(const std::string &name) const;

  private:
    std::string path_;
};

void write_file(const std::string &path, const std::string &content);
std::string read_file(const std::string &path);
bool file_exists(const std::string &path);
// The names in a folder, hidden ones too, sorted; none when it cannot be read.
std::vector<std::string> names_in(const std::string &dir);

// Captures what is written to a descriptor (1 or 2) while it lives,
// stdio buffers included.
class CaptureFd {
  public:
    explicit CaptureFd(int fd);
    ~CaptureFd();
    CaptureFd(const CaptureFd &) = delete;
    CaptureFd &operator=(const CaptureFd &) = delete;
    // Stops capturing and returns everything written.
    std::string text();

  private:
    int fd_;
    int saved_ = -1;
    std::string file_;
    bool done_ = false;
    std::string text_;
};

// Sets or unsets an environment variable for a scope, then restores it.
class ScopedEnv {
  public:
    ScopedEnv(const char *name, const char *value); // value null: unset
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

  private:
    std::string name_;
    bool had_ = false;
    std::string old_;
};

} // namespace zqt

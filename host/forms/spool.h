// Text put aside while a scan runs and written out once its end is known:
// an unlinked temporary file, so that its size costs no memory.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

namespace ddl {

// What write puts on a stream, as a string.
std::string to_text(const std::function<bool(std::FILE *)> &write);

class Spool {
  public:
    // In $TMPDIR (else /tmp); in memory when no file can be made there.
    Spool();
    ~Spool();
    Spool(const Spool &) = delete;
    Spool &operator=(const Spool &) = delete;

    void write(std::string_view text);
    // Calls f with every line put aside, without its newline, in order.
    template <typename F> bool each_line(F &&f);
    // Everything put aside, written to out; false when it could not be read.
    bool copy_to(std::FILE *out);
    bool failed() const { return failed_; }

  private:
    bool rewind();
    std::FILE *file_ = nullptr;
    std::string memory_;
    bool failed_ = false;
};

template <typename F> bool Spool::each_line(F &&f) {
    if (!file_) {
        std::size_t at = 0;
        while (at < memory_.size()) {
            std::size_t eol = memory_.find('\n', at);
            f(std::string_view(memory_).substr(at, eol - at));
            at = eol + 1;
        }
        return true;
    }
    if (!rewind())
        return false;
    std::string line;
    for (int c; (c = std::getc(file_)) != EOF;) {
        if (c != '\n') {
            line += static_cast<char>(c);
            continue;
        }
        f(std::string_view(line));
        line.clear();
    }
    return !std::ferror(file_);
}

} // namespace ddl

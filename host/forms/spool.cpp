/*
 * Holds text back until it can be written in one go. A Spool writes to an unlinked temporary file,
 * or to a string when none could be opened, and is read back from the start once writing is done.
 */
#include "host/forms/spool.h"

#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace ddl {

std::string to_text(const std::function<bool(std::FILE *)> &write) {
    char *buf = nullptr;
    std::size_t size = 0;
    std::FILE *f = open_memstream(&buf, &size);
    if (!f)
        return {};
    write(f);
    // Closing the stream flushes it and brings buf and size up to date, so the string is built
    // only afterwards; buf is then ours to free.
    std::fclose(f);
    std::string text(buf, size);
    std::free(buf);
    return text;
}

Spool::Spool() {
    const char *dir = std::getenv("TMPDIR");
    std::string templ = std::string(dir && *dir ? dir : "/tmp") + "/ddl-discover-XXXXXX";
    // mkostemp overwrites the X's in place, so it needs a writable, terminated buffer.
    std::vector<char> name(templ.begin(), templ.end());
    name.push_back('\0');
    int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0)
        return;
    unlink(name.data());
    file_ = fdopen(fd, "w+");
    if (!file_)
        close(fd);
}

Spool::~Spool() {
    if (file_)
        std::fclose(file_);
}

void Spool::write(std::string_view text) {
    if (!file_) {
        memory_.append(text);
        return;
    }
    if (std::fwrite(text.data(), 1, text.size(), file_) != text.size())
        failed_ = true;
}

bool Spool::rewind() {
    if (std::fflush(file_) != 0 || std::fseek(file_, 0, SEEK_SET) != 0)
        failed_ = true;
    // failed_ is never cleared, so an earlier short write also makes reading fail.
    return !failed_;
}

bool Spool::copy_to(std::FILE *out) {
    if (!file_)
        return std::fwrite(memory_.data(), 1, memory_.size(), out) == memory_.size();
    if (!rewind())
        return false;
    char buf[1 << 16];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, file_)) > 0;)
        if (std::fwrite(buf, 1, n, out) != n)
            return false;
    return !std::ferror(file_);
}

} // namespace ddl

// What a diagnostic read returned, shown on standard output with the
// support library's printers, or why it failed on standard error.
#include "host/read_view.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "base/io.h"
#include "base/raii.h"
#include "host/cli.h"
#include "host/engine/escape.h"

namespace ddl {

namespace {

// What the printers write on standard output, taken in a memory file put
// in its place for the while; false when that cannot be set up.
bool printed(std::initializer_list<Printer> printers, const unsigned char *buf, int len,
             std::string &out) {
    zq::UniqueFd<> mem(memfd_create("ddl-discover-output", MFD_CLOEXEC));
    zq::UniqueFd<> saved(fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0));
    if (!mem.valid() || !saved.valid() || dup2(mem.get(), STDOUT_FILENO) < 0)
        return false;
    for (auto print : printers)
        print(buf, len);
    bool flushed = std::fflush(stdout) == 0;
    bool back = dup2(saved.get(), STDOUT_FILENO) >= 0;
    if (!flushed || !back || lseek(mem.get(), 0, SEEK_SET) != 0)
        return false;
    return zq::read_to_end(mem.get(), [&](const char *p, std::size_t n) { out.append(p, n); });
}

} // namespace

// Shows what one read returned with the printers, or why it failed.  The
// printers write with stdio, so the
// streams are flushed around them to keep the output in order.  On a
// terminal, the device's bytes could set its title or clear it: every
// byte that is not printable is shown as '.' there, in the raw and the
// decoded form alike; piped output keeps the bytes.
int show_read(const std::string &path, const Read &read, std::initializer_list<Printer> printers) {
    std::fflush(stdout);
    if (read.rc != 0) {
        std::fprintf(stderr, "ddl-discover: %s: %s\n", escaped(path).c_str(),
                     escaped(read.error).c_str());
        return cli::kExitFailed;
    }
    const unsigned char *buf = read.data.get();
    int len = read.len;
    if (!isatty(STDOUT_FILENO)) {
        for (auto print : printers)
            print(buf, len);
        std::fflush(stdout);
        return cli::kExitOk;
    }
    std::string text;
    if (!printed(printers, buf, len, text)) {
        std::fprintf(stderr, "ddl-discover: cannot make the output safe for the terminal: %s\n",
                     std::strerror(errno));
        return cli::kExitFailed;
    }
    for (char &c : text) {
        auto u = static_cast<unsigned char>(c);
        if (u != '\n' && u != '\t' && (u < 0x20 || u >= 0x7f))
            c = '.';
    }
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return cli::kExitOk;
}

} // namespace ddl

// What a diagnostic read returned, shown on standard output with the
// support library's printers or in the forms of -H, --decode and --json,
// or why it failed on standard error.
#include "host/read_view.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "base/io.h"
#include "base/raii.h"
#include "host/engine/diag.h"
#include "host/engine/escape.h"
#include "host/engine/version.h"
#include "host/forms/json.h"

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

// Why the read failed, on standard error; status 1.
int read_failed(const std::string &path, const Read &read) {
    return fail(cli::kExitFailed, "%s: %s", escaped(path).c_str(), escaped(read.error).c_str());
}

// The document of one page: what was asked, the bytes in hex, the fields.
std::string page_json(const std::string &path, const char *command, const Read &read,
                      nlohmann::ordered_json asked, nlohmann::ordered_json decoded) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["format"] = kJsonFormatVersion;
    o["program"] = kProgramName;
    o["version"] = kProgramVersion;
    o["path"] = path;
    o["command"] = command;
    for (auto &[k, v] : asked.items())
        o[k] = v;
    if (read.rc != 0) {
        o["error"] = read.error;
        o["length"] = nullptr;
        o["raw"] = nullptr;
        o["decoded"] = nullptr;
    } else {
        o["error"] = nullptr;
        o["length"] = read.len;
        std::string raw;
        char b[3];
        for (unsigned char c : Bytes(read.data.get(), read.size())) {
            std::snprintf(b, sizeof b, "%02x", c);
            raw += b;
        }
        o["raw"] = raw;
        o["decoded"] = std::move(decoded);
    }
    return o.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

} // namespace

// Shows what one read returned with the printers, or why it failed.  The
// printers write with stdio, so the streams are flushed around them to
// keep the output in order.  On a
// terminal, the device's bytes could set its title or clear it: every
// byte that is not printable is shown as '.' there, in the raw and the
// decoded form alike; piped output keeps the bytes.
int show_read(const std::string &path, const Read &read, std::initializer_list<Printer> printers) {
    std::fflush(stdout);
    if (read.rc != 0)
        return read_failed(path, read);
    const unsigned char *buf = read.data.get();
    int len = read.len;
    if (!isatty(STDOUT_FILENO)) {
        for (auto print : printers)
            print(buf, len);
        std::fflush(stdout);
        return cli::kExitOk;
    }
    std::string text;
    if (!printed(printers, buf, len, text))
        return fail(cli::kExitFailed, "cannot make the output safe for the terminal: %s",
                    std::strerror(errno));
    for (char &c : text) {
        auto u = static_cast<unsigned char>(c);
        if (u != '\n' && u != '\t' && (u < 0x20 || u >= 0x7f))
            c = '.';
    }
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return cli::kExitOk;
}

bool page_form(const cli::Args &a, PageForm &form, bool &hex_too) {
    hex_too = false;
    form = PageForm::kPrinters;
    if (a.has("json")) {
        if (a.has("hex") || a.has("decode")) {
            cli::usage_error("--json holds the bytes and the fields: not with -H or --decode");
            return false;
        }
        form = PageForm::kJson;
    } else if (a.has("decode")) {
        form = PageForm::kDecoded;
        hex_too = a.has("hex");
    } else if (a.has("hex")) {
        form = PageForm::kHex;
    }
    return true;
}

int show_page(const std::string &path, const char *command, const Read &read, PageForm form,
              bool hex_too, nlohmann::ordered_json asked,
              const std::function<std::string(Bytes)> &text,
              const std::function<nlohmann::ordered_json(Bytes)> &json) {
    Bytes bytes(read.data.get(), read.rc == 0 ? read.size() : 0);
    if (form == PageForm::kJson) {
        std::fputs(page_json(path, command, read, std::move(asked),
                             read.rc == 0 ? json(bytes) : nlohmann::ordered_json())
                       .c_str(),
                   stdout);
    }
    if (read.rc != 0)
        return read_failed(path, read);
    if (form == PageForm::kDecoded)
        std::fputs(text(bytes).c_str(), stdout);
    if (form == PageForm::kHex || hex_too)
        std::fputs(hex_dump(bytes).c_str(), stdout);
    return cli::kExitOk;
}

} // namespace ddl

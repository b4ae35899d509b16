/*
 * Both entry points pass their arguments to one helper, which builds the whole line in memory and
 * hands it to standard error in a single fwrite.
 */
#include "host/engine/diag.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "host/engine/version.h"

namespace ddl {

namespace {

void warn_line(const char *format, std::va_list args) {
    std::string line = std::string(kProgramName) + ": ";
    std::va_list again;
    // The measuring pass uses up the list it reads, so it gets a copy and args stays fresh for the
    // second pass.
    va_copy(again, args);
    int n = std::vsnprintf(nullptr, 0, format, again);
    va_end(again);
    if (n > 0) {
        std::size_t at = line.size();
        // The extra byte holds vsnprintf's terminating NUL and is cut off again below.
        line.resize(at + static_cast<std::size_t>(n) + 1);
        std::vsnprintf(line.data() + at, static_cast<std::size_t>(n) + 1, format, args);
        line.resize(at + static_cast<std::size_t>(n));
    }
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
}

} // namespace

void warn(const char *format, ...) {
    std::va_list args;
    va_start(args, format);
    warn_line(format, args);
    va_end(args);
}

int fail(int status, const char *format, ...) {
    std::va_list args;
    va_start(args, format);
    warn_line(format, args);
    va_end(args);
    return status;
}

} // namespace ddl

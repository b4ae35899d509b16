// The program's own messages on standard error, made as warnx(3) and
// errx(3) make theirs: "ddl-discover: " TEXT "\n".  Every room of the host
// may use them; what the plug-ins say goes through messages.h instead.
#pragma once

namespace ddl {

// TEXT is format filled in as printf(3) fills it in.  The line goes out in
// one write, so that the lines of several threads never mix.
void warn(const char *format, ...) __attribute__((format(printf, 1, 2)));

// warn, then status: a subcommand that stops here returns what fail gives.
[[nodiscard]] int fail(int status, const char *format, ...) __attribute__((format(printf, 2, 3)));

} // namespace ddl

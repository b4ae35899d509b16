// The diagnostic subcommands' output: what one read returned, shown with
// the support library's printers, safe on a terminal.
#pragma once

#include <initializer_list>
#include <string>

namespace ddl {

using Printer = void (*)(const unsigned char *, int);

// Shows the read's block with the printers (and releases it), or prints
// why the read failed; the exit status for the subcommand.
int show_read(const std::string &path, int rc, unsigned char *buf, int len, const char *command,
              std::initializer_list<Printer> printers);

} // namespace ddl

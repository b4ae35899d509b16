// The diagnostic subcommands' output: what one read returned, shown with
// the support library's printers, safe on a terminal.
#pragma once

#include <initializer_list>
#include <string>

#include "host/engine/reads.h"

namespace ddl {

using Printer = void (*)(const unsigned char *, int);

// Shows the read's block with the printers, or prints why the read
// failed; the exit status for the subcommand.
int show_read(const std::string &path, const Read &read, std::initializer_list<Printer> printers);

} // namespace ddl

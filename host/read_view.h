// The diagnostic subcommands' output: what one read returned, shown with
// the support library's printers, safe on a terminal, or in one of the
// forms -H, --decode and --json ask for.
#pragma once

#include <functional>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>

#include "host/cli.h"
#include "host/engine/reads.h"
#include "host/tools/device_pages.h"

namespace ddl {

using Printer = void (*)(const unsigned char *, int);

// Shows the read's block with the printers, or prints why the read
// failed; the exit status for the subcommand.
int show_read(const std::string &path, const Read &read, std::initializer_list<Printer> printers);

// inquiry's and mode-sense's forms beside the support library's printers:
// -H the hex dump, --decode the fields in words, --json a document.
enum class PageForm { kPrinters, kHex, kDecoded, kJson };

// The form the command line asks for, and with --decode whether -H adds
// the hex dump; false, the usage error on standard error, when --json is
// asked with another.
bool page_form(const cli::Args &a, PageForm &form, bool &hex_too);

// Shows a read in one of the forms but the printers' (the document of
// --json: what was asked, the bytes in hex, text's or json's fields); the
// exit status, 1 with why on standard error when the read failed.
int show_page(const std::string &path, const char *command, const Read &read, PageForm form,
              bool hex_too, nlohmann::ordered_json asked,
              const std::function<std::string(Bytes)> &text,
              const std::function<nlohmann::ordered_json(Bytes)> &json);

} // namespace ddl

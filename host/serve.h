// ddl-discover serve: device profiles as real SCSI units of this machine.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "host/cli.h"
#include "tcmu/serve.h"

namespace ddl {

std::span<const cli::Option> serve_options();

// The units named by the operands: each a PROFILE, the files of a DIR
// (one unit each), or PROFILE+PROFILE... (one unit, a path per profile).
// Single-profile units get paths paths.  false with err on the first
// operand that names no profile.
bool serve_units(const std::vector<std::string> &operands, unsigned paths,
                 std::vector<zq::target::UnitSpec> &units, std::string &err);

// The map of served paths, as a table or as JSON.
std::string format_serve_map(const std::vector<zq::target::ServedPath> &paths, bool json);

int cmd_serve(const cli::Args &a);

} // namespace ddl

// ddl-discover serve: device profiles as real SCSI units of this machine.
// The subcommand (its rows, handler and help) is serve_command() of
// commands.h; these are the parts of it that tests reach.
#pragma once

#include <string>
#include <vector>

#include "tcmu/serve.h"

namespace ddl {

// The units named by the operands: each a PROFILE, the files of a DIR
// (one unit each), or PROFILE+PROFILE... (one unit, a path per profile).
// Single-profile units get paths paths.  false with err on the first
// operand that names no profile.
bool serve_units(const std::vector<std::string> &operands, unsigned paths,
                 std::vector<zq::target::UnitSpec> &units, std::string &err);

// The map of served paths, as a table or as JSON.
std::string format_serve_map(const std::vector<zq::target::ServedPath> &paths, bool json);

} // namespace ddl

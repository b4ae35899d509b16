// -v and -q: each SCSI command the run sends traced on standard error, as
// sg3_utils' -v shows them, and the plug-ins' messages kept off it.
#pragma once

#include <cstddef>
#include <string>

#include "passthrough/uscsi.h"

namespace ddl {

// One traced command, one line: "ddl-discover: PATH: NAME cdb: HEX: how it
// ended, DURATION"; how it ended is libsgutils2's words for the status,
// sense key and additional sense code.
std::string trace_line(const std::string &path, const unsigned char *cdb, std::size_t cdb_len,
                       const uscsi_result &r, unsigned long long ns);

// From now on every command of every copy of the pass-through in the
// process (the host's, a plug-in's own) is traced on standard error.
void trace_commands();

// The plug-ins' messages are still kept with their path (--json has
// them) but not shown on standard error.
void quiet_plugin_messages();

} // namespace ddl

// The --json document of a scan.
#pragma once

#include <string>
#include <vector>

#include "records.h"
#include "units.h"

namespace ddl {

// Version of the --json document; raised only when a field changes meaning
// or disappears (new fields may be added without raising it).
inline constexpr int kJsonFormatVersion = 1;

// Makes report.json_text, the report's entry of the JSON document; scan's
// workers run it so that a large document costs no serial time.
void prepare_json(PathReport &report);
// Makes the entries that are still missing.
std::string format_json(std::vector<PathReport> &reports, const std::vector<LogicalUnit> &units,
                        const std::vector<Plugin> &plugins, int exit_status);

} // namespace ddl

// The --json document of a scan.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "host/engine/path_report.h"
#include "host/engine/units.h"
#include "host/forms/spool.h"

namespace ddl {

// Version of the --json document; raised only when a field changes meaning
// or disappears (new fields may be added without raising it).
inline constexpr int kJsonFormatVersion = 1;

// Makes report.json_text, the report's entry of the JSON document; scan's
// workers run it so that a large document costs no serial time.
void prepare_json(PathReport &report);
// The document of a scan written as its reports come, in path order: the
// path entries wait in a spool, since the exit status before them is
// known only at the end.
class JsonWriter {
  public:
    void add(PathReport &report); // makes its entry when missing
    // false when the output or the spool failed.
    bool finish(std::FILE *out, const std::vector<LogicalUnit> &units,
                const std::vector<Plugin> &plugins, int exit_status);

  private:
    std::size_t paths_ = 0;
    Spool spool_;
};

// Makes the entries that are still missing.
std::string format_json(std::vector<PathReport> &reports, const std::vector<LogicalUnit> &units,
                        const std::vector<Plugin> &plugins, int exit_status);

} // namespace ddl

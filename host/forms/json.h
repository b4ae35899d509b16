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

// The document of a scan written as its reports come, in path order: each
// report's entry is made as it comes and waits in a spool, since the exit
// status before them is known only at the end.
class JsonWriter {
  public:
    void add(const PathReport &report);
    // false when the output or the spool failed.
    bool finish(std::FILE *out, const std::vector<LogicalUnit> &units,
                const std::vector<Plugin> &plugins, int exit_status);

  private:
    std::size_t paths_ = 0;
    std::string entry_; // the room each entry is made in, kept from one to the next
    Spool spool_;
};

std::string format_json(const std::vector<PathReport> &reports,
                        const std::vector<LogicalUnit> &units, const std::vector<Plugin> &plugins,
                        int exit_status);

} // namespace ddl

// ddl-discover units: the scan's logical units alone, each with its paths,
// owners first, and the multipath map that holds them.
#include "host/command_steps.h"
#include "host/commands.h"
#include "host/scan_show.h"
#include "host/shared_options.h"

namespace ddl {

namespace {

// Scans and shows the logical units alone, each with its paths grouped by owner. Like scan it
// leaves the work to scan_and_show and differs in the form it passes. Its options are the shared
// scan and trace rows with --check added, which lets a script learn from the exit status that a
// unit has a warning.
int units(const cli::Args &a) {
    return scan_and_show(a, Form::kUnits);
}

// scan's, less --columns, and --check.
constexpr auto kOptions = cli::join_rows(
    cli::kScanRows, cli::kTraceRows,
    std::array<cli::Option, 1>{{
        {"check", 0, cli::Value::kNone, nullptr, 0, 0, false,
         "exit status 1 when a unit has a warning (its map lacks one of its paths or holds "
         "another's, its paths are in several maps, a path of the map failed, I/O runs through a "
         "group without an owner path, the WWIDs disagree), each warning also on standard error as "
         "\"ddl-discover: LUN "
         "(cabinet CABINET): WARNING\""},
    }});

// With --check, status 1 has two meanings, a unit with a warning or a scan that failed in part;
// the lines on standard error tell them apart. Without it, warnings are shown under their units
// and leave the status alone. The operands are those of scan: none at all is accepted.
constexpr cli::Command kCommand = {
    "units",
    to_output<units>,
    kOptions,
    {cli::Count::kAny, "PATH", "[PATH|DIR ...]"},
    "scan, and show the logical units alone with their paths, owners first",
    "Scans as scan does and shows each logical unit: its WWID (as multipath -ll names the "
    "map; \"-\" for none), serial, cabinet, vendor and product, its array type, plug-in and "
    "path counts, then its paths in two groups, \"owner\" (the paths with LUN_OWNER=Y) and "
    "\"other\", as multipath's listing shows maps.  --json and --prometheus give what they "
    "give for scan.\n\nWhen a dm-multipath map holds the unit's paths (sysfs holders/), a line "
    "\"map NAME dm-N\" names it, and on the live machine each path shows its group's state "
    "and its own, as \"[active group, active]\" (from the kernel's table and status of the "
    "map; a replayed tree has none).  A line \"warning: ...\" under the unit names what loses "
    "redundancy or bypasses the owner: the map lacks one of the unit's paths, holds a path "
    "that is not the unit's, the paths are in several maps, a path of the map failed, I/O "
    "runs through a group without an owner path, the paths' WWIDs disagree or differ from "
    "the map's.",
    "0 every path was examined (claimed or not), every plug-in loaded and, with --check, no "
    "unit has a warning; 1 with --check a unit has a warning, or " DDL_SCAN_FAILURES "; 2 "
    "usage error, nothing examined.",
};

} // namespace

// The way in from outside this file; the table is a constant, so callers share one copy.
const cli::Command &units_command() {
    return kCommand;
}

} // namespace ddl

// ddl-discover scan, the default: each path examined and shown with who
// claims it, in the tables or as --json or --prometheus asks.
#include "host/command_steps.h"
#include "host/commands.h"
#include "host/scan_show.h"
#include "host/shared_options.h"
#include "passthrough/scsi_profile.h"

namespace ddl {

namespace {

// Examines the paths and shows the result in tables unless an option asks for another form. The
// handler only names the default form; scan_and_show does the work, as it does for units and
// multipath-conf. What sets this subcommand apart is its table, which adds --columns to the shared
// rows.
int scan(const cli::Args &a) {
    return scan_and_show(a, Form::kTable);
}

// The joined array's size follows from its parts, hence auto. --columns stands between the scan
// and trace rows; units joins the same two groups without it.
constexpr auto kOptions = cli::join_rows(
    cli::kScanRows,
    std::array<cli::Option, 1>{{
        {"columns", 0, cli::Value::kText, "LIST", 0, 0, false,
         "the Paths table's columns, comma-separated, in the order given: path, hctl, sg, "
         "device, type, vendor, product, rev, plugin, result (case ignored); \"+LIST\" adds LIST "
         "to the default ones.  By default every column but type, less those \"-\" in every "
         "row, and type when the paths are of several peripheral device types"},
    }},
    cli::kTraceRows);

// Count::kAny lets the command run with no PATH, which stands for every SCSI device in sysfs.
// SCSI_PROFILE_MAGIC is pasted into the help as a string literal, so the text follows the header
// when the marker changes.
constexpr cli::Command kCommand = {
    "scan",
    to_output<scan>,
    kOptions,
    {cli::Count::kAny, "PATH", "[PATH|DIR ...]"},
    "examine the paths and show who claims each (the default)",
    "PATH is a device node (/dev/sdX, /dev/sgN, /dev/bsg/H:C:T:L, a link such as "
    "/dev/disk/by-id/...) or a device profile (a file that begins with \"" SCSI_PROFILE_MAGIC
    "\"); a "
    "DIR stands for the files in it, in natural order (sg2 before sg10), hidden files left "
    "out.  With no PATH, every SCSI device the kernel lists in sysfs, in H:C:T:L order, "
    "examined through its SCSI generic node, else its block node.  A node is matched to its "
    "device by device number and shown with its H:C:T:L and sg and block nodes; names of one "
    "device (or one file) are examined once, as one entry that lists them all.  The standard "
    "INQUIRY data come from the copy the kernel keeps (sysfs \"inquiry\"), unless --fresh; "
    "the plug-ins send their own commands either way.  A path's WWID (--json, --prometheus) "
    "comes from sysfs \"wwid\"; a path sysfs does not list is asked for VPD page 0x83.",
    "0 every path was examined (claimed or not) and every plug-in loaded; 1 " DDL_SCAN_FAILURES
    "; 2 usage error, nothing examined.",
};

} // namespace

const cli::Command &scan_command() {
    return kCommand;
}

} // namespace ddl

// ddl-discover multipath-conf: the scan's units as a multipath.conf
// fragment that makes each unit's owner paths multipath's first group.
#include "host/command_steps.h"
#include "host/commands.h"
#include "host/scan_show.h"
#include "host/shared_options.h"

namespace ddl {

namespace {

// Prints the scan's units as a multipath.conf fragment. The scan and the printing both happen in
// scan_and_show, which scan and units call too; the form passed here is what makes the output a
// fragment. The options are listed one by one instead of taken from the shared scan rows, because
// the rows that choose another output form have no place here, and --alias is added to name the
// maps.
int multipath_conf(const cli::Args &a) {
    return scan_and_show(a, Form::kMultipathConf);
}

// scan's, less the other output forms.
constexpr cli::Option kOptions[] = {
    {"alias", 0, cli::Value::kText, "TEMPLATE", 0, 0, false,
     "name each map by TEMPLATE, with the unit's {cabinet} {lun} {wwid} {plugin} {array_type} "
     "put in (for instance \"{cabinet}-{lun}\"); the template and each alias may hold only "
     "letters, digits and + - . : = @ _, and no two units may get the same one"},
    cli::kJobsOption,
    cli::kPluginOption,
    cli::kPluginDirOption,
    cli::kFreshOption,
    cli::kSysfsRootOption,
    cli::kDevRootOption,
    cli::kTimeoutOption,
    cli::kOutputOption,
    cli::kVerboseOption,
    cli::kQuietOption,
};

// The weights work through group_by_prio, which puts paths of equal priority in one group: a unit
// with two owner paths and two others gets a group at 50 and one at 10, and multipath prefers the
// higher. DDL_SCAN_FAILURES is pasted between string literals, so it must stay a literal itself.
// Its text is shared with scan and units, and a change to it shows in the help of all three.
constexpr cli::Command kCommand = {
    "multipath-conf",
    to_output<multipath_conf>,
    kOptions,
    {cli::Count::kAny, "PATH", "[PATH|DIR ...]"},
    "scan, and print a multipath.conf fragment that puts each unit's owner paths first",
    "Scans as scan does and prints a fragment for /etc/multipath/conf.d/: a multipaths section "
    "with, for each logical unit that has a WWID and two kernel paths or more, an owner among "
    "them, a multipath subsection: its wwid, path_grouping_policy group_by_prio, prio "
    "weightedpath with prio_args \"hbtl ^H:C:T:L$ 50 ...\" (the owner paths 50, the others "
    "10) and failback immediate, so that multipath's first path group is the owner's.  "
    "Nothing that multipath-tools' own table sets for the array (the hardware handler, the "
    "checker) is set.  Each unit left out is named on a comment line with the reason: one "
    "path, no owner path, no WWID, paths that disagree on it, device profiles (no H:C:T:L).  "
    "The same findings give the same text (no time stamps).\n\n"
    "H:C:T:L can change at boot and on a rescan: make the fragment again and reload multipath "
    "(ddl-discover multipath-conf -o /etc/multipath/conf.d/ddl-discover.conf && multipathd "
    "reconfigure); the example ddl-discover-multipath.service (share/doc/ddl-discover/examples/"
    "fleet/ under the prefix, /usr in the package) does it before multipathd starts.",
    "0 every path was examined (claimed or not) and every plug-in loaded; 1 " DDL_SCAN_FAILURES
    " (after a scan the fragment is still printed, without what failed, and -o still writes "
    "it); 2 usage error, also an --alias that gives a unit an unsafe name or two units the "
    "same name (nothing is printed).",
};

} // namespace

// Gives the table out by reference, while the handler and the options keep names private to this
// file.
const cli::Command &multipath_conf_command() {
    return kCommand;
}

} // namespace ddl

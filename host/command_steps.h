// Steps that several subcommands' handlers take alike: the options that
// reach the pass-through, the plug-ins the command line chooses, the
// checks of a path and of --sysfs-root, and -o FILE around a handler.
#pragma once

#include <string>
#include <vector>

#include "host/cli.h"
#include "host/engine/plugins.h"

namespace ddl {

// --timeout: the per-command timeout, for every copy of the pass-through
// in the process (the host's and a plug-in's own).
void apply_timeout(const cli::Args &a);

// -v traces each command on standard error, -q keeps the plug-ins'
// messages off it; a subcommand that has neither row never sees them.
void apply_verbosity(const cli::Args &a);

// What is neither a device nor a regular file is refused, with the reason
// on standard error, before anything opens it: a named pipe would hold the
// open.
bool refused(const std::string &path);

// What the subcommands of one PATH (export, inquiry, mode-sense, capture)
// do before they read it: --timeout, -v and -q applied, PATH refused
// (false) as refused() refuses it.
bool path_to_read(const cli::Args &a);

// The plug-ins that --plugin and --plugin-dir name, in the order given (it
// is the order disks are offered in), or the default set.  A folder that
// cannot be read is named on standard error and clears folders_ok.
std::vector<Plugin> requested_plugins(const cli::Args &a, bool &folders_ok);

// Why an explicit --sysfs-root cannot be a sysfs tree (an empty value, a
// name that is not a folder), or empty: a replayed tree that is not there
// must not pass for a machine without SCSI devices.
std::string sysfs_root_fault(const cli::Args &a);

// Folders given that hold no files: there was nothing to do, which is not
// success.  Says so for what ("examine", "check"); status 1.
int nothing_in_folders(const char *what);

// The output could not be written (a full disk, a closed pipe): -o then
// leaves its file as it was.  Says so with errno's reason; status 1.
int output_not_written();

// Runs cmd with -o FILE in place: its standard output replaces FILE
// atomically when the output is whole.
int with_output(const cli::Args &a, int (*cmd)(const cli::Args &));

// A handler that takes -o: cmd inside with_output.
template <int (*Cmd)(const cli::Args &)> int to_output(const cli::Args &a) {
    return with_output(a, Cmd);
}

} // namespace ddl

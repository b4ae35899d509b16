// The scan that scan, units and multipath-conf share: the paths (or the
// machine's devices) examined by the plug-ins, then shown in one form.
#pragma once

#include "host/cli.h"

namespace ddl {

// How a scan's findings are shown.
enum class Form { kTable, kUnits, kJson, kPrometheus, kMultipathConf };

// Scans as the command line asks and shows the findings in form, or in
// the form --json or --prometheus asks for; the exit status.
int scan_and_show(const cli::Args &a, Form form);

} // namespace ddl

// Why scan, units and multipath-conf end with status 1, in the words of
// their help texts.
#define DDL_SCAN_FAILURES                                                                          \
    "a path failed, a plug-in did not load or a plug-in folder could not be read, there was "      \
    "nothing to examine (no PATH and the kernel lists no SCSI devices, or folders that hold no "   \
    "files), the --dev-root list or the --sysfs-root tree could not be read, or the output "       \
    "could not be written"

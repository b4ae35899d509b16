// Runs of scan and units that examined nothing: a stable code for scripts
// beside the message, so that --json still gives one whole document.
#pragma once

#include <string>
#include <vector>

#include "host/engine/path_report.h"

namespace ddl {

enum class RunError {
    kUsage,            // "usage": the command line is wrong (status 2)
    kNoDevices,        // "no_devices": the kernel lists no SCSI devices (status 1)
    kNothingToExamine, // "nothing_to_examine": the folders given hold no files (status 1)
    kDevRoot,          // "dev_root": --dev-root's stand-ins cannot be read (status 1)
    kSysfsRoot,        // "sysfs_root": --sysfs-root's tree cannot be read (status 1)
};

// The code as the document gives it.
const char *run_error_code(RunError e);

// The --json document of such a run: the scan's own form, its lists empty
// but for the plug-ins loaded, with "error" (the message) and "error_code"
// after "exit_status".
std::string format_json_error(const std::vector<Plugin> &plugins, int exit_status, RunError e,
                              const std::string &message);

} // namespace ddl

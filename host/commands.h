// The subcommands, each in a file of its own (cmd_NAME.cpp) with its
// option rows, its handler, its help and its exit statuses; main.cpp puts
// them in the order the overview lists them.
#pragma once

#include "host/cli.h"

namespace ddl {

const cli::Command &scan_command();
const cli::Command &units_command();
const cli::Command &multipath_conf_command();
const cli::Command &export_command();
const cli::Command &udev_rules_command();
const cli::Command &inquiry_command();
const cli::Command &mode_sense_command();
const cli::Command &capture_command();
const cli::Command &check_command();
const cli::Command &serve_command();

} // namespace ddl

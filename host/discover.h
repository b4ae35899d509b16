// The discovery host's working parts, for callers that use most of them
// (the tests, the benchmarks): plug-in loading, the paths, the scan, the
// grouping into logical units, the kernel's SCSI devices, the two output
// forms and the profile tools.  The command line lives in host/ itself:
// main.cpp the dispatcher, cmd_*.cpp a subcommand each.
#pragma once

#include "host/engine/escape.h"
#include "host/engine/messages.h"
#include "host/engine/path_report.h"
#include "host/engine/paths.h"
#include "host/engine/plugins.h"
#include "host/engine/scan.h"
#include "host/engine/sysfs.h"
#include "host/engine/units.h"
#include "host/forms/json.h"
#include "host/forms/table.h"
#include "host/tools/profile_tools.h"

// The discovery host's working parts, for callers that use most of them
// (the tests, the benchmarks): plug-in loading, the paths, the scan, the
// grouping into logical units, the kernel's SCSI devices, the two output
// forms and the profile tools.  The command line lives in main.cpp.
#pragma once

#include "display.h"
#include "json.h"
#include "messages.h"
#include "paths.h"
#include "plugins.h"
#include "profile_tools.h"
#include "records.h"
#include "scan.h"
#include "sysfs.h"
#include "table.h"
#include "units.h"

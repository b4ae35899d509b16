// The udev rules file, made from the plug-ins' own vendor_info, so that a
// plug-in dropped into the plug-in folder gets rules without anyone
// editing a file, and a disk of a vendor no plug-in names costs no
// process, no plug-in load and no SCSI command.
#pragma once

#include <string>
#include <vector>

#include "host/engine/path_report.h"

namespace ddl {

// The seconds the rules give export: each command, and the whole run.
// udev ends an event's programs after 180 s; 50 s also stays below the
// 60 s after which udevd warns that a program takes long.
inline constexpr int kRuleCommandTimeout = 10;
inline constexpr int kRuleTimeLimit = 50;

// A vendor as an ATTRS{vendor} match value: blanks at the end dropped (udev
// ignores the padding of the sysfs attribute unless the value has some),
// and each byte a udev pattern or the rule's quoting would read specially
// (* ? [ ] | " \), or that is not printable ASCII, made '?': it matches
// any one byte, so the match can only widen, and the plug-in, offered
// the disk, still decides.  Empty when nothing is left.
std::string udev_match_value(const std::string &vid);

// Whether a program path can stand unquoted in IMPORT{program}: only
// 0-9A-Za-z and / . _ + - @.
bool plain_program_path(const std::string &path);

// The whole rules file for these plug-ins, the program named `program`.
// One match line per vendor (VID) the loaded plug-ins name, each with the
// plug-ins and their PIDs in a comment above it.  A plug-in that did not
// load, or names no vendor a disk can report (none, or more than 8 bytes),
// gets a comment and a line in warnings.
std::string format_udev_rules(const std::vector<Plugin> &plugins, const std::string &program,
                              std::vector<std::string> &warnings);

} // namespace ddl

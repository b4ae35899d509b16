// A multipath.conf fragment that makes the plug-ins' ownership decision
// multipath's path-group order: each logical unit's owner paths get the
// higher weightedpath priority, so that group_by_prio puts them first.
#pragma once

#include <string>
#include <vector>

#include "host/engine/units.h"

namespace ddl {

// The fields an alias template may name, each as {name}.
//   {cabinet}     the cabinet's serial (CAB_SERIAL_NO)
//   {lun}         the logical unit's serial (LUN_SERIAL_NO)
//   {wwid}        the unit's WWID
//   {plugin}      the plug-in that claimed it
//   {array_type}  its array type
// Everything else in a template is kept as it is.  A map's name becomes a
// node under /dev/mapper and a word of multipath.conf: a template, and the
// alias it gives each unit, may hold only letters, digits and + - . : = @ _
// (an alias at most 127 bytes).
struct MultipathConfOptions {
    std::string alias_template; // empty: no alias
};

// Empty when TEMPLATE can be used, else why not (for a usage error).
std::string check_alias_template(const std::string &tmpl);

// The unit's alias from TEMPLATE; error set (and the alias empty) when the
// alias would not be safe.
std::string unit_alias(const std::string &tmpl, const LogicalUnit &u, std::string &error);

// The POSIX regular expression that matches the H:C:T:L text exactly and
// nothing else: weightedpath searches each path's "H:C:T:L" for it, so an
// unanchored "1:0:0:1" would match 11:0:0:12 too.
std::string hctl_regex(const std::string &hctl);

// Why the unit gets no multipath subsection, or empty when it gets one.
// wwid_shared: another unit gives the same WWID.
std::string left_out_reason(const LogicalUnit &u, bool wwid_shared);

// The fragment for /etc/multipath/conf.d/: a header comment, then the
// multipaths section with a multipath subsection per unit that has a WWID,
// two kernel paths or more and an owner among them, and a comment line
// naming every other unit and why it is left out.  False, with error set
// and out untouched, when an alias would be unsafe or two units would get
// the same one.  The same units give the same text.
bool format_multipath_conf(const std::vector<LogicalUnit> &units,
                           const MultipathConfOptions &options, std::string &out,
                           std::string &error);

// The weightedpath priorities: a path the fragment does not name (one that
// appears after it was made) gets multipath's default of 0, below both.
inline constexpr int kOwnerPriority = 50;
inline constexpr int kOtherPriority = 10;

} // namespace ddl

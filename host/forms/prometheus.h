// A scan as metrics in the text format that node_exporter's textfile
// collector reads.
#pragma once

#include <string>
#include <vector>

#include "host/engine/path_report.h"
#include "host/engine/units.h"

namespace ddl {

// A label value between its quotes: the value in the tables' escaped form
// (escaped(): UTF-8, one line, distinct values kept distinct), then its
// backslashes and double quotes escaped as the format wants.
std::string prometheus_label_value(const std::string &s);

// Every family with its HELP and TYPE lines, in this order:
//   ddl_path_info{path,hctl,device,result,vendor,product,plugin,array_type,
//                 cabinet,lun,wwid,owner} 1
//   ddl_paths{result}                      paths by result, each result given
//   ddl_logical_unit_paths{plugin,cabinet,lun,wwid,role}  owner and other paths
//   ddl_plugin_loaded{plugin,file}         1 loaded, 0 not, each file
//   ddl_scan_success                       1 when the exit status is 0
//   ddl_scan_duration_seconds              the scan's wall time
//   ddl_logical_unit_warnings{plugin,cabinet,lun}  the unit's warnings
//   ddl_logical_unit_owner_active{plugin,cabinet,lun,map}  1 when I/O runs
//                                          through a group with an owner path
//   ddl_multipath_path_state{device,map,cabinet,lun,group_state,state} 1
// The last two only for units whose map's path groups are known.  A path
// named twice is one series: the collector refuses a file that repeats one.
std::string format_prometheus(const std::vector<PathReport> &reports,
                              const std::vector<LogicalUnit> &units,
                              const std::vector<Plugin> &plugins, int exit_status,
                              double scan_seconds);

} // namespace ddl

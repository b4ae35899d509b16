// A scan as metrics in the text format that node_exporter's textfile
// collector reads.
#pragma once

#include <string>
#include <vector>

#include "records.h"
#include "units.h"

namespace ddl {

// A label value between its quotes: backslash, double quote and line feed
// escaped; bytes that are not UTF-8 become U+FFFD, which the format needs.
std::string prometheus_label_value(const std::string &s);

// Every family with its HELP and TYPE lines:
//   ddl_path_info{path,hctl,result,vendor,product,plugin,array_type,cabinet,lun,owner} 1
//   ddl_paths{result}                      paths by result, each result given
//   ddl_logical_unit_paths{plugin,cabinet,lun,role}  owner and other paths
//   ddl_plugin_loaded{plugin}              1 loaded, 0 not
//   ddl_scan_success                       1 when the exit status is 0
//   ddl_scan_duration_seconds              the scan's wall time
// A path named twice is one series: the collector refuses a file that
// repeats one.
std::string format_prometheus(const std::vector<PathReport> &reports,
                              const std::vector<LogicalUnit> &units,
                              const std::vector<Plugin> &plugins, int exit_status,
                              double scan_seconds);

} // namespace ddl

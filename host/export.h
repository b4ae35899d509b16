// What a claimed path is, as udev properties for an IMPORT{program} rule.
#pragma once

#include <string>
#include <vector>

#include "records.h"

namespace ddl {

// A value as udev may take it whole: blanks at either end dropped, each
// run of white space inside made one '_', and every other byte outside
// 0-9A-Za-z#+-.:=@_ written as \xNN.  Empty when nothing is left.
std::string udev_value(const std::string &s);

// A property name: DDL_ and the key with every byte outside 0-9A-Za-z_
// made '_'.
std::string udev_key(const std::string &key);

// KEY=value lines for a claimed path: DDL_PLUGIN, DDL_ARRAY_TYPE, then
// DDL_<KEY> for each attribute in the plug-in's order.  A property whose
// value would be empty is left out (udev would drop it anyway), as is a
// name given twice after its first.  Empty for a path nobody claimed.
std::string format_export(const PathReport &report, const std::vector<Plugin> &plugins);

} // namespace ddl

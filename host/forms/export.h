// What a claimed path is, as udev properties for an IMPORT{program} rule.
#pragma once

#include <string>
#include <vector>

#include "host/engine/path_report.h"

namespace ddl {

// udev's plain form of a value (as its ID_MODEL): blanks at either end
// dropped, each run of white space inside made one '_', and every other
// byte outside 0-9A-Za-z#+-.:=@_ and outside a UTF-8 character of two
// bytes or more made '_'.  Safe in a link name; not reversible.  Empty
// when nothing is left.
std::string udev_plain(const std::string &s);

// udev's escaped form (as its ID_MODEL_ENC): the value whole, each byte
// outside 0-9A-Za-z#+-.:=@_ and outside a UTF-8 character of two bytes or
// more written as \xNN (lower-case; the backslash itself as \x5c), so that
// it reads back as it was.
std::string udev_encoded(const std::string &s);

// The bytes behind udev_encoded's text: each \xNN made its byte again.
std::string udev_decoded(const std::string &s);

// A property name: DDL_ and the key with every byte outside 0-9A-Za-z_
// made '_'.
std::string udev_key(const std::string &key);

// Two lines for each property of a claimed path, NAME=plain and
// NAME_ENC=escaped: DDL_PLUGIN, DDL_ARRAY_TYPE, DDL_WWID, then DDL_<KEY>
// for each attribute in the plug-in's order.  A property whose plain
// value would be empty is left out (udev would drop it anyway); a key
// given again keeps its first value.  A name is never given by two keys:
// a key whose name is the host's own, another key's exact name
// (LUN-OWNER beside LUN_OWNER, both DDL_LUN_OWNER), shared by keys none of
// which is exact (A-B, A.B), or another property's NAME_ENC (X_ENC beside
// X) is left out, why appended to dropped.  Empty for a path nobody
// claimed.
std::string format_export(const PathReport &report, const std::vector<Plugin> &plugins,
                          std::vector<std::string> *dropped = nullptr);

} // namespace ddl

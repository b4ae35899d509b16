// Device profiles from the host's side: checking one, capturing one from
// a device, and saying why a read failed.
#pragma once

#include <string>

namespace ddl {

// 0 when the profile parses; else -1 and "FILE:LINE: what is wrong" (or
// "FILE: reason" when it cannot be read) in msg.
int check_profile(const std::string &path, std::string &msg);

// A device profile that reproduces what the device at path answers.
// Returns 0, or an errno value with a reason in err when the path cannot
// be opened or is neither a device nor a profile that parses.
int capture_profile(const std::string &path, std::string &out, std::string &err);

// What a capture reads, in words made from the one list it reads by:
// "standard INQUIRY, VPD pages 0x00, 0x80, ... and mode pages 0x26, ...".
const std::string &capture_page_list();

} // namespace ddl

// Device profiles from the host's side: reading one without blocking,
// checking it, capturing one from a device, and saying why a path failed.
#pragma once

#include <string>

namespace ddl {

// A device profile read from a file without blocking (a named pipe or a
// device given in its place is refused, not waited on).
struct ProfileFile {
    bool readable = false;
    std::string text;
    std::string error; // when !readable: "cannot read: reason" or what it is
};
ProfileFile read_profile_file(const std::string &path);

// 0 when the profile parses; else -1 and "FILE:LINE: what is wrong" (or
// "FILE: reason" when it cannot be read) in msg.
int check_profile(const std::string &path, std::string &msg);

// Why a path failed, for the per-path error text: looks at what the path
// is (directory, pipe, profile that does not parse) besides the error.
std::string describe_failure(const std::string &path, int err, const char *command = "INQUIRY");

// A device profile that reproduces what the device at path answers.
// Returns 0, or an errno value with a reason in err when the path cannot
// be opened or is neither a device nor a profile that parses.
int capture_profile(const std::string &path, std::string &out, std::string &err);

} // namespace ddl

// The configfs side of serving: reading and writing attributes, the names
// of a serving process's objects, and removing a process's objects by
// those names.  Internal to the serving layer.
#ifndef ZQ_TARGET_CONFIGFS_H
#define ZQ_TARGET_CONFIGFS_H

#include <string>
#include <vector>

#include "tcmu/serve.h"

namespace zq::target::configfs {

inline constexpr const char *kDevicePrefix = "ddl-serve-";
inline constexpr const char *kTpg = "tpgt_1";

bool exists(const std::string &p);
// The names in folder p, "." and ".." left out, into names: 0, or the
// errno of the opendir or readdir that failed, when names holds only part
// of the folder (or none of it).
int list_dir(const std::string &p, std::vector<std::string> &names);
// What lists a folder as list_dir does; tests put failing ones in its place.
using ListDir = int (*)(const std::string &p, std::vector<std::string> &names);
// Writes value to a configfs or sysfs attribute in one write; 0 or errno.
int write_attr(const std::string &path, const std::string &value);
// An attribute's text without its trailing newline; "" when unreadable.
std::string read_attr(const std::string &path);
// Runs modprobe NAME; "" on success, else what went wrong.
std::string modprobe(const std::string &name);
// The initiator port of path P's loopback target.
std::string nexus_wwn(long pid, unsigned path);

// Removes the loopback targets and devices of owner, or of every owner
// that no longer runs when owner is -1; each removed path goes to removed.
// A folder that cannot be read whole after a few tries is reported (false,
// with err) as an object that could not be removed is: what it holds was
// not all seen, and an HBA whose folder was not read whole stays.
bool remove_owned(const ServeOptions &opts, long owner, std::vector<std::string> &removed,
                  std::string &err, ListDir list = list_dir);

} // namespace zq::target::configfs

#endif // ZQ_TARGET_CONFIGFS_H

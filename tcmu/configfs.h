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

std::string errno_text(int err);
bool exists(const std::string &p);
std::vector<std::string> list_dir(const std::string &p);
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
bool remove_owned(const ServeOptions &opts, long owner, std::vector<std::string> &removed,
                  std::string &err);

} // namespace zq::target::configfs

#endif // ZQ_TARGET_CONFIGFS_H

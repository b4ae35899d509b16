// The records the host's parts hand each other: a plug-in, one examined
// path, one entry of the path list.
#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "zqscsi/ddl_plugin.h"

namespace ddl {

using KeyValues = std::vector<std::pair<std::string, std::string>>;

// One plug-in: loaded, or the reason it could not be used.
struct Plugin {
    std::string name; // file name without directory and ".so"
    std::string path;
    bool loaded = false;
    std::string error;     // set when !loaded
    KeyValues descriptors; // from vendor_info, in the plug-in's order
    vendor_info_fn *vendor_info = nullptr;
    claim_device_fn *claim_device = nullptr;

    std::string descriptor(const std::string &key) const;
};

// The address the kernel gives a SCSI device, H:C:T:L: its host, channel,
// target and logical unit numbers, read once from the name of its sysfs
// folder.  Its text is made where it is shown.
struct Hctl {
    std::uint64_t host = 0, channel = 0, target = 0, lun = 0;
    auto operator<=>(const Hctl &) const = default;
};

// "H:C:T:L", as the kernel names the device's folder; empty for none.
std::string hctl_text(const std::optional<Hctl> &hctl);

// The kernel's names of the SCSI device behind a path: H:C:T:L, the
// peripheral device type's name and the nodes; all empty for a path that
// is no SCSI device the kernel lists (a device profile).
struct DeviceNames {
    std::optional<Hctl> hctl;
    std::string device_type;
    std::string sg, block, bsg; // node paths, empty when absent
    // The logical unit's WWID in the form multipath-tools names its maps
    // with and udev's ID_SERIAL gives ("3600601..."), made from sysfs
    // device/wwid; empty when the kernel gives none.
    std::string wwid;
};

enum class Result { claimed, not_claimed, error };
const char *result_name(Result r); // "claimed", "not_claimed", "error"

// What the one stat of a path found, kept for the steps after it.
struct FileIdentity {
    bool known = false; // false when not looked at, or stat failed
    mode_t mode = 0;
    dev_t dev = 0, rdev = 0;
    ino_t ino = 0;
};

// What the kernel lists for the SCSI device behind a path.
struct KernelDevice {
    DeviceNames names;
    std::string open_path;    // the node commands go to, when not the path itself
    std::string inquiry_file; // the kernel's copy of the INQUIRY data, to read instead
};

// One entry of the expanded path list; error set when it cannot even be
// offered (a directory that cannot be listed).  Tens of thousands are held
// for a whole scan, so what only a kernel's device has is held apart.
struct PathEntry {
    PathEntry() = default;
    PathEntry(std::string p, std::string err = {}) : path(std::move(p)), error(std::move(err)) {}

    std::string path;
    std::string error;
    std::vector<std::string> also; // other names given for the same device
    FileIdentity id;
    std::shared_ptr<const KernelDevice> kernel; // null for no device the kernel lists

    // The kernel's names and nodes; empty without a kernel device.
    const DeviceNames &device() const;
    const std::string &open_path() const;
    const std::string &inquiry_file() const;
};

// What examining one path found.  Its names are its entry's, shared and
// not copied: the entries outlive the reports made of them, and the
// logical units made of those.
struct PathReport {
    const PathEntry *entry = nullptr;      // null only in a report made by hand
    std::string vendor, product, revision; // printable text, blanks trimmed
    bool inquiry_read = false;
    int peripheral_type = -1; // the INQUIRY data's peripheral device type; -1 when not read
    std::string wwid;   // as DeviceNames::wwid; from VPD page 0x83 for a path sysfs does not name
    std::string plugin; // the plug-in that claimed it, or empty
    Result result = Result::not_claimed;
    std::string error; // non-empty when something failed for this path
    KeyValues attributes;
    std::vector<std::string> messages; // sent by plug-ins while claiming it

    // The entry's path, other names and kernel names; empty without one.
    const std::string &path() const;
    const std::vector<std::string> &also() const;
    const DeviceNames &device() const;
};

// "KEY=value" split at the first '='; a string without one is all key.
std::pair<std::string, std::string> split_pair(const char *s);

// base/errno_text.h's text as a string, for messages put together with +.
std::string errno_text(int err);

} // namespace ddl

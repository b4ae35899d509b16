// The paths to examine: command-line arguments expanded, the SCSI devices
// the kernel lists, the names of one device merged into one entry, and the
// natural order paths are listed in.
#pragma once

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "host/engine/path_report.h"
#include "host/engine/sysfs.h"

namespace ddl {

// Empty when path is a regular file or (when devices) a device node, or
// does not exist (opening it says why); else "is a named pipe, not
// WANTED".  Opening anything else, a named pipe above all, can wait for
// ever; every path the program is given passes here first.
std::string not_a_device(const std::string &path, const char *wanted = "a device",
                         bool devices = true);

// Command-line arguments to paths: a directory stands for the entries in
// it (hidden ones left out), in natural order.  A path that is neither a
// device nor a regular file comes with its error ("is a named pipe, not
// WANTED"), so that nothing waits on opening it.
std::vector<PathEntry> expand_paths(const std::vector<std::string> &args,
                                    const char *wanted = "a device");

// One entry per SCSI device, in H:C:T:L order: its SCSI generic node, else
// its block node (SG_IO serves both); a device with neither is an entry
// that fails, named by its bsg node.  With kernel_inquiry the entries read
// the kernel's copy of the INQUIRY data where it keeps one.  The devices'
// names move into the entries.
std::vector<PathEntry> device_entries(std::vector<ScsiDevice> devices, bool kernel_inquiry);
// The entry device_entries makes for one device, its names moved into it.
PathEntry device_entry(ScsiDevice device, bool kernel_inquiry);

// The entries that name one thing merged into the first of them, the other
// names kept in its `also`: nodes of one SCSI device (matched by device
// number, symlinks followed), one other node, one file, or one path given
// twice.  Entries of a SCSI device get its names; a bsg node, which does
// not take the commands sent, is examined through the device's sg or block
// node.
std::vector<PathEntry> merge_names(std::vector<PathEntry> entries,
                                   const std::vector<ScsiDevice> &devices, const SystemRoots &roots,
                                   bool kernel_inquiry);

// The SCSI devices behind the nodes among entries, for merge_names, each
// found from its node's own sysfs entry (find_scsi_device) and given once:
// a few paths given among thousands of devices read their own.  Each
// entry is looked at (its id).  Nullopt when that would not be the list's
// answer, for the whole list to decide: a node found so no more (of no SCSI
// device, or a tree without dev/ entries), a bus folder that cannot be
// opened (the list's error), or no entries.
std::optional<std::vector<ScsiDevice>> devices_of_nodes(std::vector<PathEntry> &entries,
                                                        const SystemRoots &roots);

// The entry for one path alone, as merge_names would make it, its device
// found from the node's own sysfs entry (find_scsi_device) rather than
// from the whole list: udev's export of one disk among thousands.
PathEntry entry_for(const std::string &path, const SystemRoots &roots, bool kernel_inquiry);

// "sg2" before "sg10": runs of digits compare by value.
bool natural_less(const std::string &a, const std::string &b);

} // namespace ddl

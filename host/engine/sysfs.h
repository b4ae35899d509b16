// The kernel's own list of SCSI devices, read from sysfs: each device's
// H:C:T:L, peripheral device type, its SCSI generic, block and bsg nodes
// with their device numbers, and the copy of its standard INQUIRY data the
// kernel keeps.  A user's path is matched to its device by device number.
//
// Both roots can point elsewhere, so that a tree captured on another
// machine replays here: then the device folder holds regular files in
// place of nodes, and its file ".device-numbers" says which number each
// stands for (lines "c 21:1 sg1": kind, major:minor, name under the
// folder), since making real nodes needs privileges a test does not have.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "host/engine/path_report.h"

namespace ddl {

// A device number with its kind: 'c' character, 'b' block, 0 none.
struct NodeNumber {
    char kind = 0;
    dev_t number = 0;
    bool operator==(const NodeNumber &o) const { return kind == o.kind && number == o.number; }
};

// A regular file standing in for a node: its name in the list (under the
// device folder), the number it stands for, and the file that name leads
// to (symlinks followed), by which every other name of it is known too.
struct StandIn {
    std::string name;
    NodeNumber number;
    bool found = false; // the name leads to a file
    dev_t dev = 0;
    ino_t ino = 0;
};

struct SystemRoots {
    std::string sysfs = "/sys";
    std::string dev = "/dev";
    std::vector<StandIn> stand_ins;
};

// Reads DEV/.device-numbers into roots.stand_ins; a folder without one has
// no stand-ins.  False with err set when the list is there but unreadable
// or has a line that is not "KIND MAJOR:MINOR NAME".
bool read_stand_ins(SystemRoots &roots, std::string &err);

// The check of read_stand_ins alone, nothing kept: a scan of the devices
// sysfs lists opens their nodes by name and needs no node numbers.
bool check_stand_ins(const SystemRoots &roots, std::string &err);

// As read_stand_ins, but only the lines for path's file, so that one
// look-up costs a search of the list rather than the parse of every line
// when path's own name (symlinks resolved) is listed; the other lines are
// not checked.  A name not listed (a hard link) costs the whole list.
bool read_stand_in_of(SystemRoots &roots, const std::string &path, std::string &err);

// Reads the sysfs attribute path (from the folder dir; AT_FDCWD for none)
// into out: the one read of every sysfs file.  A replayed tree is not the
// kernel's, so the attribute is opened without blocking and read only when
// it is a regular file, and at most a page of it, as the kernel writes no
// more.  True when read.  Else false, with why set ("is a named pipe, not
// a regular file", "holds more than a page") when the entry is there but
// is no attribute the kernel could show, and why empty when it cannot be
// opened or read: absent, or refused as the kernel refuses an attribute a
// device does not have (ENXIO, EINVAL).
bool read_attribute(int dir, const std::string &path, std::string &out, std::string &why);

// "MAJOR:MINOR", as a dev attribute gives it (an optional line end), each
// part digits only and no larger than the kernel's 32 bits.
bool parse_device_number(const std::string &text, dev_t &out);

// Whether dir is this machine's own sysfs (the folder /sys is), not a
// replayed tree.
bool live_sysfs(const std::string &dir);

// One node of a device: its path under the device folder and its number.
struct DeviceNode {
    std::string path; // empty when the device has no such node
    NodeNumber number;
};

struct ScsiDevice {
    Hctl hctl;
    int type = -1; // peripheral device type; -1 when sysfs gives none
    DeviceNode sg, block, bsg;
    std::string inquiry_file; // the kernel's copy of the INQUIRY data, when it has one
    std::string wwid;         // device/wwid in multipath's form (DeviceNames::wwid)
    std::string error; // why it cannot be examined (a link loop, a forged attribute), else empty

    // The node SG_IO is sent to: the SCSI generic node, else the block one.
    const std::string &open_path() const { return sg.path.empty() ? block.path : sg.path; }
};

// Short name of a peripheral device type ("disk", "cd/dvd", "enclosure"),
// "type 0xNN" for one without a name; empty for -1.
std::string device_type_name(int type);

// Every SCSI device under roots.sysfs (bus/scsi/devices and the
// scsi_generic, block and bsg classes), in H:C:T:L order.  A machine with
// no SCSI devices (no bus/scsi/devices in the live /sys) gives none and no
// error; err is set when the folder is there but cannot be read, and for
// a replayed tree when it is not there either: the tree is not what it
// was said to be.  A device whose attributes are not the kernel's (see
// read_attribute, and a DEVNAME that is no name under the device folder)
// has that as its error, naming the attribute.
std::vector<ScsiDevice> scsi_devices(const SystemRoots &roots, std::string &err);

// The devices scsi_devices gives, listed but each read only when asked
// for: their H:C:T:L in order, and for each the class entries whose device
// link leads to it.  The list costs a read of each folder and of each
// class entry's link; the rest (each device's attributes and nodes) is
// read by read(i), so that a scan reads a device on the worker that
// examines it while the others examine the devices before it.
class DeviceList {
  public:
    DeviceList(); // none
    // Lists the devices under roots as scsi_devices would, with err as it
    // sets it; none when a folder cannot be listed.
    DeviceList(const SystemRoots &roots, std::string &err);
    ~DeviceList();
    DeviceList(DeviceList &&) noexcept;
    DeviceList &operator=(DeviceList &&) noexcept;

    std::size_t size() const;
    // Device i's SCSI host: "H" of the H:C:T:L its folder is named.
    std::uint64_t host(std::size_t i) const;
    // Device i as scsi_devices gives it, read now; safe on several
    // threads at once.
    ScsiDevice read(std::size_t i) const;

  private:
    struct Listing;
    std::unique_ptr<Listing> listing_;
};

// The SCSI device that owns the node number n, found from the node's own
// entry (SYSFS/dev/block/M:m or SYSFS/dev/char/M:m, its "device" link to
// the H:C:T:L folder) without listing the kernel's devices: the cost of
// one look-up does not grow with their number.  Nothing for a number that
// is no SCSI device's node (a partition, a map, a terminal).
std::optional<ScsiDevice> find_scsi_device(const NodeNumber &n, const SystemRoots &roots);

// The device number path stands for, following symlinks: a node's own, or
// a stand-in's from the device folder's list.  kind 0 for anything else.
NodeNumber node_number(const std::string &path, const SystemRoots &roots);
// The same from what a stat of path found.
NodeNumber node_number(const std::string &path, const FileIdentity &id, const SystemRoots &roots);

// The devices by the numbers of their nodes, for many look-ups: a scan of
// thousands of paths matches each one.
class DeviceIndex {
  public:
    explicit DeviceIndex(const std::vector<ScsiDevice> &devices);
    // The device that owns a node number, or null.
    const ScsiDevice *find(const NodeNumber &n) const;

  private:
    std::map<std::pair<char, dev_t>, const ScsiDevice *> by_number_;
};

} // namespace ddl

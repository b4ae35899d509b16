// Serving device profiles as logical units of the kernel's own SCSI
// target: each path of a unit is a user-space backed device (its command
// ring answered by a thread of this process) exported as a LUN of a
// loopback target, so that the SCSI layer attaches sd and sg to it.
//
// Objects in configfs are named after the serving process:
//   target/core/user_PID/                       one HBA per process
//   target/core/user_PID/ddl-serve-PID-U-P      unit U, path P
//   target/loopback/naa.5dd1PPPPPPPPXXXX        path P's loopback target
//                                               (PID and P in hexadecimal)
// so that two processes do not meet, and what a killed one left behind is
// found by name.
#ifndef ZQ_TARGET_SERVE_H
#define ZQ_TARGET_SERVE_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zq::target {

// One path of a unit: the profile that answers on it.
struct PathSpec {
    std::string profile; // file name, for the map
    std::string text;    // its contents
};

struct UnitSpec {
    std::vector<PathSpec> paths;
};

struct ServeOptions {
    std::string configfs = "/sys/kernel/config";
    std::string sysfs = "/sys";
    std::string dev = "/dev";
    unsigned attach_timeout_s = 60;
    std::uint64_t blocks = 2048; // of the zero medium
    std::uint32_t block_size = 512;
    bool load_modules = true;
};

// Where one path of a served unit appeared.
struct ServedPath {
    unsigned unit;
    unsigned path;
    std::string hctl; // host:channel:target:lun
    std::string sg;   // /dev/sgN
    std::string sd;   // /dev/sdX
    std::string profile;
    std::string device; // the configfs device name
};

class Server {
  public:
    explicit Server(ServeOptions opts);
    ~Server(); // removes everything it made
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    // Sets up every unit, waits until the kernel has attached each path,
    // then lets the profiles' faults apply.  false with the reason in err,
    // having removed what it made.
    bool start(const std::vector<UnitSpec> &units, std::string &err);

    const std::vector<ServedPath> &paths() const;

    // Removes every object; idempotent.  Objects already gone (removed by
    // someone else) are not an error; false, with those still there and
    // why in err, when one could not be removed.
    bool stop(std::string &err);

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

// Removes the objects of serving processes that no longer run (and of
// this process's own id, which no live server can hold but this one).
// Each removed object's path goes to removed; false with err when one
// could not be removed, or a folder could not be read whole (what it holds
// may then be left).
bool cleanup(const ServeOptions &opts, std::vector<std::string> &removed, std::string &err);

// The configfs names used for process pid.
std::string hba_name(long pid);
std::string device_name(long pid, unsigned unit, unsigned path);
std::string target_wwn(long pid, unsigned path);
// The process a loopback target, HBA or device name belongs to, -1 when
// the name is not one of ours: the process id is the whole decimal suffix
// (or field), greater than 0, as this program writes it.
long owner_of_wwn(const std::string &name);
long owner_of_hba(const std::string &name);
long owner_of_device(const std::string &name);

} // namespace zq::target

#endif // ZQ_TARGET_SERVE_H

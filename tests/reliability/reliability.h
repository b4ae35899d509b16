// What the reliability tests share: both plug-ins loaded as the host loads
// them, the trace path held for one test at a time, fixture disks as
// device profiles, and one claim run under heap and descriptor accounting.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "claim_probe.h"
#include "trace_path.h"
#include "zqscsi/ddl_plugin.h"

namespace rel {

// One plug-in loaded with dlopen (every symbol bound at once, RTLD_LOCAL)
// and never unloaded.
struct Plugin {
    const char *name = "";
    vendor_info_fn *vendor_info = nullptr;
    claim_device_fn *claim_device = nullptr;
    void (*OpenDbgTempFile)() = nullptr;            // libortolan only
    void (*CloseDbgTempFile)() = nullptr;           // libortolan only
    int *DbgFd = nullptr;                           // libortolan only
    void (*xDbgPrint)(int, const char *) = nullptr; // libortolan only
};
const Plugin &ortolan();
const Plugin &wigeon();

// The trace path, held for one test at a time (tests/support).
using TracePath = zqt::TracePath;

// Descriptors of this process open on the trace path now.
int trace_descriptors();

// A disk as the host sees it: the standard INQUIRY data and a device
// profile for the pages.  Records are whole profile lines; extra holds fail
// and short records.
struct Disk {
    std::string vendor = "DGC     ";          // 8 bytes
    std::string product = "RAID 5          "; // 16 bytes
    std::string revision = "0428";            // 4 bytes
    std::string serial = "SV00000001AB";      // 12 bytes, INQUIRY 36-47
    uint8_t version = 0x04;
    uint8_t byte6 = 0x00;
    std::vector<std::string> records;
    // with_inquiry: the INQUIRY data as a record too, for a host that
    // reads it from the device.
    std::string profile(bool with_inquiry = false) const;
    std::vector<uint8_t> inquiry() const;
};

// Served disks of each plug-in, claimed as they stand; tests vary them.
Disk dgc_disk();
Disk lsi_disk();

// A disk in a file, with the host's record for it.  dev_name and dev_path
// both name the profile.
struct HostPath {
    HostPath(const Disk &d, const std::string &file);
    HostPath(const HostPath &) = delete;
    HostPath &operator=(const HostPath &) = delete;
    ddl_device dev{};
    std::vector<uint8_t> inq;
    std::string path;
};

// One claim_device call under accounting (tests/support).
using Outcome = zqt::ClaimOutcome;
Outcome claim(const Plugin &p, HostPath &h, long fail_at = 0);

} // namespace rel

// What the libortolan tests share: the plug-in loaded as the host loads it,
// the fixed trace path held for one test at a time, device profiles of
// "DGC" logical units, and one claim run under heap and descriptor
// accounting.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "claim_probe.h"
#include "plugins/clariion/clariion.h"
#include "trace_path.h"

namespace ortolan_test {

using Bytes = std::vector<uint8_t>;
using NvFreeFn = void(void *);

// One loaded copy of libortolan (dlopen, RTLD_LOCAL) and its exports.
struct Plugin {
    explicit Plugin(const std::string &path);
    ~Plugin();
    Plugin(const Plugin &) = delete;
    Plugin &operator=(const Plugin &) = delete;
    void *sym(const char *name) const;

    void *handle = nullptr;
    vendor_info_fn *vendor_info = nullptr;
    claim_device_fn *claim_device = nullptr;
    int (*SupportedClariion)(int) = nullptr;
    void (*OpenDbgTempFile)() = nullptr;
    void (*CloseDbgTempFile)() = nullptr;
    void (*xDbgPrint)(int, const char *) = nullptr;
    void (*xDbgDumpBuf)(const char *, const unsigned char *, int) = nullptr;
    int *DbgFd = nullptr;
    NvFreeFn *nv_free = nullptr;
};

// The built libortolan.so, loaded once per process.
Plugin &plugin();

// The fixed trace path, held for one test at a time (tests/support).
using TracePath = zqt::TracePath;

std::string text_of(const Bytes &b);
Bytes bytes_of(const std::string &s);
std::string hex(const Bytes &b);

// A "DGC" logical unit seen through one storage processor, as a device
// profile.  The pages are made from the fields unless given whole.
struct Disk {
    unsigned sp = 1;
    Bytes model = {0x00, 0x00, 0x12, 0x5c}; // 4700
    uint8_t lun = 5;
    uint8_t unit_flags = 0x08; // AT set, COwn clear
    uint8_t down = 1;
    Bytes lun_id = bytes_of("600601F0A1B2C3D4");
    unsigned vlu = 0x180;
    unsigned lu = 7;
    Bytes cab = bytes_of("APM00012345678");
    std::optional<Bytes> sp_page, unit_page, id_page, sn_page;
    std::string extra; // further profile records: fail, short

    Bytes sp_report() const;
    Bytes unit_config() const;
    Bytes dev_id() const;
    Bytes unit_sn() const;
    std::string profile() const;
};

// The host's record of one path, with its standard INQUIRY data.
struct Host {
    explicit Host(const std::string &dev_name, const std::string &vendor = "DGC     ",
                  const std::string &revision = "0428", uint8_t version = 0x04);
    ddl_device dev{};
    uint8_t inq[DDL_INQ_DATA_MIN] = {};
};

// One claim_device call.  The heap is watched over the call (the k-th
// allocation failing when fail_at is k); a claimed list is read and released
// with release inside that window, so that leaked counts only what the call
// left behind.
using Outcome = zqt::ClaimOutcome;
Outcome run_claim(const Plugin &p, ddl_device &dev, NvFreeFn *release = nullptr, long fail_at = 0);

// The attribute list of a claimed disk, in its order.
std::vector<std::string> attrs(const std::string &cab, const std::string &lun_serial,
                               const std::string &rev, const std::string &scsi,
                               const std::string &owner, const std::string &port);

// Replaces every "{dev}" in a trace template with the device name.
std::string with_dev(std::string text, const std::string &dev);

} // namespace ortolan_test

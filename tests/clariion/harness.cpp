#include "harness.h"

#include <cerrno>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include "fault_alloc.h"
#include "test_util.h"

namespace ortolan_test {

Plugin::Plugin(const std::string &path) {
    handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle)
        throw std::runtime_error(std::string("dlopen: ") + dlerror());
    vendor_info = reinterpret_cast<vendor_info_fn *>(sym("vendor_info"));
    claim_device = reinterpret_cast<claim_device_fn *>(sym("claim_device"));
    SupportedClariion = reinterpret_cast<int (*)(int)>(sym("SupportedClariion"));
    OpenDbgTempFile = reinterpret_cast<void (*)()>(sym("OpenDbgTempFile"));
    CloseDbgTempFile = reinterpret_cast<void (*)()>(sym("CloseDbgTempFile"));
    xDbgPrint = reinterpret_cast<void (*)(int, const char *)>(sym("xDbgPrint"));
    xDbgDumpBuf =
        reinterpret_cast<void (*)(const char *, const unsigned char *, int)>(sym("xDbgDumpBuf"));
    DbgFd = static_cast<int *>(sym("DbgFd"));
    nv_free = reinterpret_cast<NvFreeFn *>(sym("nv_free"));
}

Plugin::~Plugin() {
    if (handle)
        dlclose(handle);
}

void *Plugin::sym(const char *name) const {
    void *s = dlsym(handle, name);
    if (!s)
        throw std::runtime_error(std::string("dlsym ") + name + ": " + dlerror());
    return s;
}

Plugin &plugin() {
    static Plugin p(ORTOLAN_PATH);
    return p;
}

std::string text_of(const Bytes &b) {
    return std::string(b.begin(), b.end());
}
Bytes bytes_of(const std::string &s) {
    return Bytes(s.begin(), s.end());
}

std::string hex(const Bytes &b) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t c : b) {
        if (!out.empty())
            out += ' ';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

Bytes Disk::sp_report() const {
    if (sp_page)
        return *sp_page;
    Bytes p = {0x26, 0x0a, 0x00, static_cast<uint8_t>(sp)};
    p.insert(p.end(), model.begin(), model.end());
    p.resize(12, 0);
    return p;
}

Bytes Disk::unit_config() const {
    if (unit_page)
        return *unit_page;
    Bytes p(16, 0);
    p[0] = 0x2b;
    p[1] = 0x0e;
    p[2] = lun;
    p[4] = unit_flags;
    p[10] = down;
    return p;
}

Bytes Disk::dev_id() const {
    if (id_page)
        return *id_page;
    if (lun_id.size() != 16)
        throw std::invalid_argument("lun_id must be 16 bytes");
    Bytes p(40, 0);
    p[1] = 0x83;
    p[3] = 36;
    p[4] = 0x01; // binary, NAA, 16 bytes
    p[5] = 0x03;
    p[7] = 0x10;
    std::copy(lun_id.begin(), lun_id.end(), p.begin() + 8);
    p[28] = static_cast<uint8_t>(vlu >> 8);
    p[29] = static_cast<uint8_t>(vlu);
    p[36] = static_cast<uint8_t>(lu >> 8);
    p[37] = static_cast<uint8_t>(lu);
    return p;
}

Bytes Disk::unit_sn() const {
    if (sn_page)
        return *sn_page;
    Bytes p = {0x00, 0x80, 0x00, static_cast<uint8_t>(cab.size())};
    p.insert(p.end(), cab.begin(), cab.end());
    return p;
}

std::string Disk::profile() const {
    return "scsi-profile 1\n"
           "mode 0x26 " +
           hex(sp_report()) + "\nmode 0x2b " + hex(unit_config()) + "\nvpd 0x83 " + hex(dev_id()) +
           "\nvpd 0x80 " + hex(unit_sn()) + "\n" + extra + "\n";
}

Host::Host(const std::string &dev_name, const std::string &vendor, const std::string &revision,
           uint8_t version) {
    if (vendor.size() != 8 || revision.size() != 4 || dev_name.size() >= sizeof dev.dev_name)
        throw std::invalid_argument("vendor is 8 bytes, revision 4, dev_name under 128");
    std::memcpy(dev.dev_name, dev_name.data(), dev_name.size());
    inq[2] = version;
    inq[3] = 0x12;
    inq[4] = DDL_INQ_DATA_MIN - 5;
    std::memcpy(inq + 8, vendor.data(), 8);
    std::memcpy(inq + 16, "RAID 5          ", 16);
    std::memcpy(inq + 32, revision.data(), 4);
    dev.inq_data = inq;
    dev.dev_path = dev.dev_name;
}

Outcome run_claim(const Plugin &p, ddl_device &dev, NvFreeFn *release, long fail_at) {
    if (!release)
        release = p.nv_free;
    // The claim opens the trace file too; opening it first keeps the
    // descriptor count level across the call.
    p.OpenDbgTempFile();

    return zqt::probed_claim(p.claim_device, dev, release, fail_at);
}

std::vector<std::string> attrs(const std::string &cab, const std::string &lun_serial,
                               const std::string &rev, const std::string &scsi,
                               const std::string &owner, const std::string &port) {
    return {"CAB_SERIAL_NO=" + cab, "LUN_SERIAL_NO=" + lun_serial, "REVISION=" + rev,
            "SCSI_VERSION=" + scsi, "LUN_OWNER=" + owner,          "PORT_SERIAL_NO=" + port};
}

std::string with_dev(std::string text, const std::string &dev) {
    const std::string token = "{dev}";
    for (size_t at = text.find(token); at != std::string::npos;
         at = text.find(token, at + dev.size()))
        text.replace(at, token.size(), dev);
    return text;
}

} // namespace ortolan_test

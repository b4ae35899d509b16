#include "harness.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <filesystem>
#include <stdexcept>
#include <sys/file.h>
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

namespace {

void remove_path(const char *path) {
    struct stat st;
    if (lstat(path, &st) != 0)
        return;
    int rc = S_ISDIR(st.st_mode) ? rmdir(path) : unlink(path);
    if (rc != 0)
        throw std::runtime_error(std::string("cannot remove ") + path + ": " +
                                 std::strerror(errno));
}

// A test killed while it held the path leaves what stood there under a
// ".saved-PID" name, and its own file at the path.  Under the lock no live
// holder has such a name, so any found are stranded: the one moved aside
// first (oldest change time) is the original, the others are leftovers.
void recover_stranded(const char *path) {
    const std::filesystem::path p(path);
    const std::string prefix = p.filename().string() + ".saved-";
    std::vector<std::pair<long long, std::string>> stranded;
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(p.parent_path(), ec)) {
        struct stat st;
        if (e.path().filename().string().rfind(prefix, 0) == 0 && lstat(e.path().c_str(), &st) == 0)
            stranded.emplace_back(st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec,
                                  e.path().string());
    }
    if (stranded.empty())
        return;
    std::sort(stranded.begin(), stranded.end());
    remove_path(path);
    if (rename(stranded.front().second.c_str(), path) != 0)
        throw std::runtime_error("cannot put back " + stranded.front().second + ": " +
                                 std::strerror(errno));
    for (size_t i = 1; i < stranded.size(); ++i)
        remove_path(stranded[i].second.c_str());
}

} // namespace

TracePath::TracePath() {
    // Serializes with tests of other CTest runs (the other build's, the
    // host's), which a CTest resource lock cannot see.
    const std::string lock = std::string(path()) + ".lock";
    lock_fd_ = open(lock.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    if (lock_fd_ < 0)
        throw std::runtime_error("cannot open " + lock + ": " + std::strerror(errno));
    while (flock(lock_fd_, LOCK_EX) != 0)
        if (errno != EINTR)
            throw std::runtime_error("cannot lock " + lock + ": " + std::strerror(errno));
    recover_stranded(path());
    struct stat st;
    if (lstat(path(), &st) == 0) {
        saved_ = std::string(path()) + ".saved-" + std::to_string(getpid());
        if (rename(path(), saved_.c_str()) != 0)
            throw std::runtime_error(std::string("cannot move aside ") + path() + ": " +
                                     std::strerror(errno));
    }
}

TracePath::~TracePath() {
    try {
        remove();
    } catch (...) {
    }
    if (!saved_.empty())
        rename(saved_.c_str(), path());
    close(lock_fd_); // releases the lock
}

void TracePath::make_file(const std::string &content) const {
    zqt::write_file(path(), content);
}
std::string TracePath::text() const {
    return zqt::read_file(path());
}
void TracePath::remove() const {
    remove_path(path());
}
bool TracePath::exists() const {
    return zqt::file_exists(path());
}

void TracePath::clear() const {
    if (truncate(path(), 0) != 0)
        throw std::runtime_error(std::string("cannot empty ") + path() + ": " +
                                 std::strerror(errno));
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

    Outcome o;
    // The list is copied out into fixed storage: nothing may allocate
    // inside the probe's window but the call itself.
    static char copy[4096];
    size_t used = 0;
    bool overflow = false;
    char **const sentinel = reinterpret_cast<char **>(&o);
    char **list = sentinel;

    o.fds_before = zqt::open_fd_count();
    {
        zqt::HeapProbe probe(fail_at);
        o.rc = p.claim_device(&dev, &list);
        if (o.rc == DDL_CLAIMED && list && list != sentinel) {
            for (char **s = list; *s && !overflow; ++s) {
                size_t n = std::strlen(*s) + 1;
                overflow = used + n > sizeof copy;
                if (!overflow) {
                    std::memcpy(copy + used, *s, n);
                    used += n;
                }
            }
            release(list);
        }
        o.leaked = probe.leaked();
        o.failure_met = probe.failure_met();
    }
    o.fds_after = zqt::open_fd_count();
    o.pointer_untouched = list == sentinel;
    for (size_t at = 0; at < used; at += std::strlen(copy + at) + 1)
        o.attrs.emplace_back(copy + at);
    if (overflow)
        o.attrs.emplace_back("<list too long to copy>");
    return o;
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

#include "reliability.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fault_alloc.h"
#include "test_util.h"
#include "zqscsi/zqscsi.h"

namespace rel {

namespace {

// The plug-in code's options (no exceptions) reach these tests too: a
// fixture that cannot be set up ends the program with the reason.
[[noreturn]] void die(const std::string &why) {
    fprintf(stderr, "reliability tests: %s\n", why.c_str());
    abort();
}

void *sym(void *h, const char *name) {
    void *s = dlsym(h, name);
    if (!s)
        die(std::string("dlsym ") + name + ": " + dlerror());
    return s;
}

Plugin load(const char *name, const char *path, bool traces) {
    void *h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!h)
        die(std::string("dlopen: ") + dlerror());
    Plugin p;
    p.name = name;
    p.vendor_info = reinterpret_cast<vendor_info_fn *>(sym(h, "vendor_info"));
    p.claim_device = reinterpret_cast<claim_device_fn *>(sym(h, "claim_device"));
    if (traces) {
        p.OpenDbgTempFile = reinterpret_cast<void (*)()>(sym(h, "OpenDbgTempFile"));
        p.CloseDbgTempFile = reinterpret_cast<void (*)()>(sym(h, "CloseDbgTempFile"));
        p.DbgFd = static_cast<int *>(sym(h, "DbgFd"));
        p.xDbgPrint = reinterpret_cast<void (*)(int, const char *)>(sym(h, "xDbgPrint"));
    }
    return p;
}

} // namespace

const Plugin &ortolan() {
    static const Plugin p = load("libortolan", ORTOLAN_PATH, true);
    return p;
}

const Plugin &wigeon() {
    static const Plugin p = load("libwigeon", WIGEON_PATH, false);
    return p;
}

int trace_descriptors() {
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (!d)
        return -1;
    char link[300];
    char target[256];
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        snprintf(link, sizeof link, "/proc/self/fd/%s", e->d_name);
        ssize_t len = readlink(link, target, sizeof target - 1);
        if (len < 0)
            continue;
        target[len] = '\0';
        // A removed file shows as "PATH (deleted)".
        if (strncmp(target, zqt::kTracePath, sizeof zqt::kTracePath - 1) == 0 &&
            (target[sizeof zqt::kTracePath - 1] == '\0' ||
             target[sizeof zqt::kTracePath - 1] == ' '))
            ++n;
    }
    closedir(d);
    return n;
}

std::string Disk::profile(bool with_inquiry) const {
    std::string p = "scsi-profile 1\n";
    if (with_inquiry) {
        p += "inquiry";
        char two[4];
        for (uint8_t b : inquiry()) {
            snprintf(two, sizeof two, " %02x", b);
            p += two;
        }
        p += "\n";
    }
    for (const std::string &r : records)
        p += r + "\n";
    return p;
}

std::vector<uint8_t> Disk::inquiry() const {
    if (vendor.size() != 8 || product.size() != 16 || revision.size() != 4 || serial.size() != 12)
        die("vendor 8, product 16, revision 4, serial 12 bytes");
    std::vector<uint8_t> inq(DDL_INQ_DATA_MIN, 0);
    inq[2] = version;
    inq[3] = 0x12;
    inq[4] = DDL_INQ_DATA_MIN - 5;
    inq[6] = byte6;
    std::memcpy(&inq[8], vendor.data(), 8);
    std::memcpy(&inq[16], product.data(), 16);
    std::memcpy(&inq[32], revision.data(), 4);
    std::memcpy(&inq[36], serial.data(), 12);
    return inq;
}

Disk dgc_disk() {
    Disk d;
    d.records = {
        // SP Report: SP 1 (B), model 4700
        "mode 0x26 26 0a 00 01 00 00 12 5c 00 00 00 00",
        // Unit Configuration: LUN 5, auto-trespass on, owned here
        "mode 0x2b 2b 0e 05 00 08 00 00 00 00 00 01 00 00 00 00 00",
        // Device identification: the logical unit's 16 bytes at offset 8
        "vpd 0x83 00 83 00 24 01 03 00 10 \"600601F0A1B2C3D4\" 00 00 00 00 01 14 00 04 "
        "00 00 01 80 01 15 00 04 00 00 00 07",
        "vpd 0x80 00 80 00 0e \"APM00012345678\"",
    };
    return d;
}

Disk lsi_disk() {
    Disk d;
    d.vendor = "LSI     ";
    d.product = "INF-01-00       ";
    d.revision = "0612";
    d.version = 0x05;
    d.records = {
        // Three designators; the third's identifier bytes say A/PF, owned.
        "vpd 0x83 00 83 00 1c 01 03 00 08 60 0a 0b 80 00 12 34 56 01 14 00 04 00 00 00 01 "
        "00 00 00 04 03 00 00 00",
        "vpd 0xd0 00 d0 00 14 00 00 00 00 60 0a 0b 80 00 12 34 56 00 00 00 00 4a 5b 6c 7d",
    };
    return d;
}

HostPath::HostPath(const Disk &d, const std::string &file) : inq(d.inquiry()), path(file) {
    zqt::write_file(path, d.profile());
    if (path.size() >= sizeof dev.dev_name)
        die("path too long for dev_name");
    std::memcpy(dev.dev_name, path.c_str(), path.size() + 1);
    dev.inq_data = inq.data();
    dev.dev_path = dev.dev_name;
}

Outcome claim(const Plugin &p, HostPath &h, long fail_at) {
    // A claim through libortolan opens the trace file when it exists;
    // opening it first keeps the descriptor count level across the call.
    if (p.OpenDbgTempFile)
        p.OpenDbgTempFile();

    return zqt::probed_claim(p.claim_device, h.dev, nv_free, fail_at);
}

} // namespace rel

#include "host/engine/examine.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <limits>
#include <mutex>
#include <new>
#include <sys/resource.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <unordered_map>

#include "base/io.h"
#include "host/engine/messages.h"
#include "host/engine/owners.h"
#include "host/engine/parallel.h"
#include "host/engine/plugin_guard.h"
#include "host/engine/reads.h"
#include "host/engine/sysfs.h"
#include "host/engine/wwid.h"
#include "zqscsi/host_hooks.h"

namespace ddl {

namespace {

// Printable text of a fixed-width INQUIRY field: trailing blanks and NULs
// dropped, other unprintable bytes shown as '.'.
std::string field_text(const unsigned char *p, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i)
        s += (p[i] >= 0x20 && p[i] < 0x7f) ? static_cast<char>(p[i]) : '.';
    std::size_t end = n;
    while (end > 0 && (p[end - 1] == ' ' || p[end - 1] == 0))
        --end;
    s.resize(end);
    return s;
}

// The kernel's copy of the INQUIRY data into inq; false when it cannot be
// read or is empty, and the device is asked instead.
bool read_kernel_copy(const std::string &file, unsigned char *inq, std::size_t size) {
    std::string copy, why;
    if (!read_attribute(AT_FDCWD, file, copy, why) || copy.empty())
        return false;
    std::memcpy(inq, copy.data(), std::min(copy.size(), size));
    return true;
}

// The last open the support library could not make on this thread for
// want of a descriptor, since the host last looked.
thread_local int descriptor_shortage = 0;

extern "C" void note_descriptor_shortage(int err) {
    descriptor_shortage = err;
}

int take_descriptor_shortage() {
    int err = descriptor_shortage;
    descriptor_shortage = 0;
    return err;
}

} // namespace

PathReport examine_path(const PathEntry &entry, const std::vector<Plugin> &plugins) {
    PathReport r;
    r.entry = &entry;
    if (!entry.error.empty()) {
        r.result = Result::error;
        r.error = entry.error;
        return r;
    }
    MessageScope messages(entry.path, r.messages);
    const std::string &path = entry.open_path().empty() ? entry.path : entry.open_path();
    if (path.size() >= DDL_DEV_NAME_SIZE) {
        r.result = Result::error;
        r.error = "path longer than " + std::to_string(DDL_DEV_NAME_SIZE - 1) + " characters";
        return r;
    }

    // The plug-ins read up to byte 47 whatever the disk sent: zero-filled
    // past the end of its data.
    std::array<unsigned char, ZQ_SCSI_MAX_LEN + 1> inq{};
    if (entry.inquiry_file().empty() ||
        !read_kernel_copy(entry.inquiry_file(), inq.data(), inq.size())) {
        Read read = read_inquiry(path);
        if (read.rc != 0) {
            r.result = Result::error;
            r.error = read.error;
            return r;
        }
        std::size_t n = std::min(read.size(), inq.size());
        if (read.data && n)
            std::memcpy(inq.data(), read.data.get(), n);
    }
    r.inquiry_read = true;
    r.peripheral_type = inq[0] & 0x1f;
    r.vendor = field_text(inq.data() + 8, 8);
    r.product = field_text(inq.data() + 16, 16);
    r.revision = field_text(inq.data() + 32, 4);
    // The kernel has chosen its device's WWID already; any other path is
    // asked for its Device Identification page, one command more.  A
    // device that has no such page simply has no WWID: the path's result
    // and messages stay as they were.
    if (entry.kernel) {
        r.wwid = entry.device().wwid;
    } else if (Read ids = read_inquiry(path, 1, 0x83); ids.rc == 0 && ids.data) {
        r.wwid = multipath_wwid(kernel_lun_designator(ids.data.get(), ids.size()));
    }

    ddl_device dev{};
    std::memcpy(dev.dev_name, path.c_str(), path.size() + 1);
    dev.inq_data = inq.data();
    std::vector<char> dev_path(path.begin(), path.end());
    dev_path.push_back('\0');
    dev.dev_path = dev_path.data();

    std::string errors;
    zq_set_descriptor_shortage_sink(note_descriptor_shortage);
    take_descriptor_shortage(); // only what the claims below meet counts
    for (const auto &p : plugins) {
        if (!p.loaded)
            continue;
        char **attrs = nullptr;
        int rc;
        {
            InPlugin running(p.name, p.path, &path);
            rc = p.claim_device(&dev, &attrs);
        }
        // A plug-in that could not open the path through the support
        // library may call it a disk it does not claim; it is an error.
        if (int shortage = take_descriptor_shortage(); shortage != 0 && rc != DDL_CLAIMED) {
            if (!errors.empty())
                errors += "; ";
            errors += p.name + ": could not open the path: " + errno_text(shortage);
            continue;
        }
        NvList list(rc == DDL_CLAIMED ? attrs : nullptr);
        if (rc == DDL_CLAIMED && attrs) {
            for (char **a = attrs; *a; ++a)
                r.attributes.push_back(split_pair(*a));
            r.plugin = p.name;
            r.result = Result::claimed;
            break;
        }
        if (rc == DDL_NOT_CLAIMED)
            continue;
        if (!errors.empty())
            errors += "; ";
        if (rc == DDL_CLAIMED)
            errors += p.name + " claimed it without an attribute list";
        else if (rc == DDL_CLAIM_ERROR)
            errors += p.name + ": claim failed";
        else
            errors += p.name + ": claim_device returned " + std::to_string(rc);
    }
    r.error = errors;
    if (r.result != Result::claimed && !errors.empty())
        r.result = Result::error;
    return r;
}

} // namespace ddl

#include "host/engine/examine.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <fcntl.h>

#include "host/engine/messages.h"
#include "host/engine/owners.h"
#include "host/engine/plugin_guard.h"
#include "host/engine/reads.h"
#include "host/engine/sysfs.h"
#include "host/engine/wwid.h"
#include "zqscsi/host_hooks.h"

namespace ddl {

namespace {

// The standard INQUIRY data as the plug-ins read it: up to byte 47 whatever
// the disk sent, zero-filled past the end of its data.
using InquiryData = std::array<unsigned char, ZQ_SCSI_MAX_LEN + 1>;

// Printable text of a fixed-width INQUIRY field: trailing blanks and NULs
// dropped, other unprintable bytes shown as '.'.
std::string field_text(const unsigned char *p, std::size_t n) {
    std::size_t end = n;
    while (end > 0 && (p[end - 1] == ' ' || p[end - 1] == 0))
        --end;
    std::string s(end, '.');
    for (std::size_t i = 0; i < end; ++i)
        if (p[i] >= 0x20 && p[i] < 0x7f)
            s[i] = static_cast<char>(p[i]);
    return s;
}

// The kernel's copy of the INQUIRY data into inq; false when it cannot be
// read or is empty, and the device is asked instead.  Each worker reads
// into a room of its own, kept from path to path.
bool read_kernel_copy(const std::string &file, InquiryData &inq) {
    thread_local std::string copy;
    std::string why;
    if (!read_attribute(AT_FDCWD, file, copy, why) || copy.empty())
        return false;
    std::memcpy(inq.data(), copy.data(), std::min(copy.size(), inq.size()));
    return true;
}

// The standard INQUIRY data into inq, from the kernel's copy when there is
// one, else from the device at path; false, with the report's error, when
// the device cannot give it.
bool read_standard_inquiry(const std::string &kernel_copy, const std::string &path,
                           InquiryData &inq, PathReport &r) {
    if (!kernel_copy.empty() && read_kernel_copy(kernel_copy, inq))
        return true;
    Read read = read_inquiry(path);
    if (read.rc != 0) {
        r.result = Result::error;
        r.error = std::move(read.error);
        return false;
    }
    if (std::size_t n = std::min(read.size(), inq.size()); read.data && n)
        std::memcpy(inq.data(), read.data.get(), n);
    return true;
}

// What the report shows of the INQUIRY data: the device type and the
// vendor, product and revision fields.
void note_inquiry(const InquiryData &inq, PathReport &r) {
    r.inquiry_read = true;
    r.peripheral_type = inq[0] & 0x1f;
    r.vendor = field_text(inq.data() + 8, 8);
    r.product = field_text(inq.data() + 16, 16);
    r.revision = field_text(inq.data() + 32, 4);
}

// The kernel has chosen its device's WWID already; any other path is asked
// for its Device Identification page, one command more.  A device that has
// no such page simply has no WWID: the path's result and messages stay as
// they were.
void note_wwid(const PathEntry &entry, const std::string &path, PathReport &r) {
    if (entry.kernel)
        r.wwid = entry.device().wwid;
    else if (Read ids = read_inquiry(path, 1, 0x83); ids.rc == 0 && ids.data)
        r.wwid = multipath_wwid(kernel_lun_designator(ids.data.get(), ids.size()));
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

// Why a plug-in's answer rc that claims nothing fails the path; empty for a
// disk it does not claim.
std::string claim_fault(const Plugin &p, int rc) {
    switch (rc) {
    case DDL_NOT_CLAIMED:
        return {};
    case DDL_CLAIMED:
        return p.name + " claimed it without an attribute list";
    case DDL_CLAIM_ERROR:
        return p.name + ": claim failed";
    default:
        return p.name + ": claim_device returned " + std::to_string(rc);
    }
}

// The attribute list of a claim, as the report keeps it.
void take_attributes(char **attrs, KeyValues &out) {
    std::size_t n = 0;
    while (attrs[n])
        ++n;
    out.reserve(n);
    for (char **a = attrs; *a; ++a)
        out.push_back(split_pair(*a));
}

// dev offered to each loaded plug-in in turn until one claims it (its
// attributes and name into the report); what failed on the way is the
// report's error, and an error the path's result when none claims it.
void offer_to_plugins(ddl_device &dev, const std::string &path, const std::vector<Plugin> &plugins,
                      PathReport &r) {
    std::string errors;
    auto fail = [&](const std::string &why) {
        if (!errors.empty())
            errors += "; ";
        errors += why;
    };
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
            fail(p.name + ": could not open the path: " + errno_text(shortage));
            continue;
        }
        NvList list(rc == DDL_CLAIMED ? attrs : nullptr);
        if (rc == DDL_CLAIMED && attrs) {
            take_attributes(attrs, r.attributes);
            r.plugin = p.name;
            r.result = Result::claimed;
            break;
        }
        if (std::string why = claim_fault(p, rc); !why.empty())
            fail(why);
    }
    r.error = std::move(errors);
    if (r.result != Result::claimed && !r.error.empty())
        r.result = Result::error;
}

} // namespace

PathReport examine_path(const PathEntry &entry, const std::vector<Plugin> &plugins) {
    return examine_path(entry, entry.inquiry_file(), plugins);
}

PathReport examine_path(const PathEntry &entry, const std::string &kernel_copy,
                        const std::vector<Plugin> &plugins) {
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
    InquiryData inq{};
    if (!read_standard_inquiry(kernel_copy, path, inq, r))
        return r;
    note_inquiry(inq, r);
    note_wwid(entry, path, r);

    // The record and the path in it are the host's: a plug-in may write
    // into them without reaching the entry.
    ddl_device dev{};
    std::memcpy(dev.dev_name, path.c_str(), path.size() + 1);
    dev.inq_data = inq.data();
    char dev_path[DDL_DEV_NAME_SIZE];
    std::memcpy(dev_path, path.c_str(), path.size() + 1);
    dev.dev_path = dev_path;
    offer_to_plugins(dev, path, plugins, r);
    return r;
}

} // namespace ddl

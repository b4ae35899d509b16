#include "host/tools/profile_tools.h"

#include <cerrno>
#include <cstdio>

#include "base/errno_text.h"
#include "base/raii.h"
#include "base/scsi.h"
#include "host/engine/escape.h"
#include "host/engine/reads.h"
#include "passthrough/scsi_profile.h"
#include "passthrough/uscsi.h"

namespace ddl {

int check_profile(const std::string &path, std::string &msg) {
    char m[512] = "";
    if (scsi_profile_check(path.c_str(), m, sizeof m) != 0) {
        msg = m;
        return -1;
    }
    msg.clear();
    return 0;
}

namespace {

// What a capture reads after the standard INQUIRY data, in this order.
struct CapturedPage {
    int command; // SCSI_PROFILE_VPD or SCSI_PROFILE_MODE
    unsigned page;
};
constexpr CapturedPage kCaptured[] = {
    {SCSI_PROFILE_VPD, zq::scsi::kVpdSupportedPages},
    {SCSI_PROFILE_VPD, zq::scsi::kVpdUnitSerial},
    {SCSI_PROFILE_VPD, zq::scsi::kVpdDeviceId},
    {SCSI_PROFILE_VPD, zq::scsi::kVpdLsiCabinet},
    {SCSI_PROFILE_MODE, zq::scsi::kModeSpReport},
    {SCSI_PROFILE_MODE, zq::scsi::kModeUnitConfig},
};

// Appends what one of the profile writer's calls formats.
template <typename Format> void append(std::string &out, Format format) {
    std::size_t n = format(nullptr, 0);
    std::size_t at = out.size();
    out.resize(at + n + 1);
    format(out.data() + at, n + 1);
    out.resize(at + n);
}

// The record of a read: its bytes, or a "fail" record.
void take(std::string &out, int command, unsigned page, const Read &r) {
    append(out, [&](char *b, std::size_t n) {
        return r.rc != 0 ? scsi_profile_format_fail(b, n, command, page, r.rc)
                         : scsi_profile_format_data(b, n, command, page, r.data.get(), r.size());
    });
}

// With block descriptors disabled, as the plug-ins ask; the record holds
// the page part after the header and any descriptors.
void take_mode_page(std::string &out, const std::string &path, unsigned page) {
    Read r = read_mode_sense(path, 1, static_cast<int>(page));
    if (r.rc != 0) {
        take(out, SCSI_PROFILE_MODE, page, r);
        return;
    }
    const unsigned char *raw = r.data.get();
    int start = zq::scsi::mode_pages_offset(raw, r.len);
    if (start < 0 || start >= r.len) {
        append(out, [&](char *b, std::size_t n) {
            return scsi_profile_format_note(b, n, SCSI_PROFILE_MODE, page,
                                            "the device answered with no page data");
        });
        return;
    }
    append(out, [&](char *b, std::size_t n) {
        return scsi_profile_format_data(b, n, SCSI_PROFILE_MODE, page, raw + start,
                                        r.size() - static_cast<std::size_t>(start));
    });
}

} // namespace

const std::string &capture_page_list() {
    static const std::string text = [] {
        std::string vpd, mode;
        for (const CapturedPage &p : kCaptured) {
            std::string &list = p.command == SCSI_PROFILE_VPD ? vpd : mode;
            char b[8];
            std::snprintf(b, sizeof b, "0x%02x", p.page);
            list += (list.empty() ? "" : ", ") + std::string(b);
        }
        return "standard INQUIRY, VPD pages " + vpd + " and mode pages " + mode;
    }();
    return text;
}

int capture_profile(const std::string &path, std::string &out, std::string &err) {
    {
        zq::UniqueFd<uscsi_close> fd(uscsi_open(path.c_str(), USCSI_O_NDELAY));
        if (!fd.valid()) {
            int e = errno;
            err = path + ": " + zq::errno_text(e).c_str();
            return e;
        }
    }

    out.clear();
    append(out, scsi_profile_format_magic);
    // Shown escaped: a name with a newline would otherwise end the comment
    // and put records of its own into the profile.
    std::string from = "captured by ddl-discover from " + escaped(path);
    append(out,
           [&](char *b, std::size_t n) { return scsi_profile_format_comment(b, n, from.c_str()); });

    {
        Read r = read_inquiry(path);
        // Neither a device nor a profile that parses: there is nothing to
        // replay, and a profile of failures would hide that.
        if (r.rc == ENOTTY || r.rc == EINVAL) {
            out.clear();
            err = path + ": " + r.error;
            return r.rc;
        }
        take(out, SCSI_PROFILE_INQUIRY, 0, r);
    }
    for (const CapturedPage &p : kCaptured) {
        if (p.command == SCSI_PROFILE_VPD)
            take(out, p.command, p.page, read_inquiry(path, 1, static_cast<int>(p.page)));
        else
            take_mode_page(out, path, p.page);
    }
    return 0;
}

} // namespace ddl

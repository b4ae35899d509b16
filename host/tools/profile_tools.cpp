#include "host/tools/profile_tools.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "base/errno_names.h"
#include "base/raii.h"
#include "base/scsi.h"
#include "host/engine/escape.h"
#include "host/engine/path_report.h"
#include "host/engine/paths.h"
#include "host/engine/reads.h"
#include "host/tools/device_pages.h"
#include "passthrough/scsi_profile.h"
#include "passthrough/uscsi.h"
#include "zqscsi/zqscsi.h"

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

std::string hex_page(unsigned v) {
    char b[8];
    std::snprintf(b, sizeof b, "0x%02x", v & 0xffu);
    return b;
}

// BYTES of a record, 16 to a line, continuation lines indented, each line
// followed by its printable characters as a comment.
std::string bytes_text(const unsigned char *p, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; i += 16) {
        std::string hex, chars;
        for (std::size_t k = i; k < std::min(n, i + 16); ++k) {
            char b[4];
            std::snprintf(b, sizeof b, "%02x", p[k]);
            if (!hex.empty())
                hex += ' ';
            hex += b;
            chars += (p[k] >= 0x20 && p[k] < 0x7f) ? static_cast<char>(p[k]) : '.';
        }
        if (i)
            out += "\n   ";
        out += ' ' + hex;
        hex.clear();
        out.append(3 * std::min<std::size_t>(16, n - i) < 48
                       ? 48 - 3 * std::min<std::size_t>(16, n - i)
                       : 0,
                   ' ');
        out += "  # " + chars;
    }
    return out;
}

std::string fail_record(const std::string &command, int err) {
    std::string out = "fail " + command + " ";
    if (const char *n = zq::errno_name(err))
        out += n;
    else
        out += std::to_string(err);
    return out + "   # " + errno_text(err) + "\n";
}

} // namespace

int capture_profile(const std::string &path, std::string &out, std::string &err) {
    {
        zq::UniqueFd<uscsi_close> fd(uscsi_open(path.c_str(), USCSI_O_NDELAY));
        if (!fd.valid()) {
            int e = errno;
            err = path + ": " + errno_text(e);
            return e;
        }
    }

    out = "scsi-profile 1\n";
    // Shown escaped: a name with a newline would otherwise end the comment
    // and put records of its own into the profile.
    out += "# captured by ddl-discover from " + escaped(path) + "\n";

    auto take = [&](const std::string &record, const Read &r) {
        if (r.rc != 0) {
            out += fail_record(record, r.rc);
            return;
        }
        out += record + bytes_text(r.data.get(), r.size()) + "\n";
    };

    {
        Read r = read_inquiry(path);
        // Neither a device nor a profile that parses: there is nothing to
        // replay, and a profile of failures would hide that.
        if (r.rc == ENOTTY || r.rc == EINVAL) {
            out.clear();
            err = path + ": " + r.error;
            return r.rc;
        }
        take("inquiry", r);
    }
    for (int page : {0x00, 0x80, 0x83, 0xd0})
        take("vpd " + hex_page(static_cast<unsigned>(page)), read_inquiry(path, 1, page));
    for (int page : {0x26, 0x2b}) {
        // With block descriptors disabled, as the plug-ins ask; the record
        // holds the page part after the header and any descriptors.
        Read r = read_mode_sense(path, 1, page);
        std::string record = "mode " + hex_page(static_cast<unsigned>(page));
        if (r.rc != 0) {
            out += fail_record(record, r.rc);
            continue;
        }
        const unsigned char *raw = r.data.get();
        int start = zq::scsi::mode_pages_offset(raw, r.len);
        if (start < 0 || start >= r.len) {
            out += "# " + record + ": the device answered with no page data\n";
            continue;
        }
        out += record + bytes_text(raw + start, r.size() - static_cast<std::size_t>(start)) + "\n";
    }
    return 0;
}

} // namespace ddl

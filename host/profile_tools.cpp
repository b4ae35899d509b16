#include "profile_tools.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/raii.h"
#include "display.h"
#include "passthrough/scsi_profile.h"
#include "passthrough/uscsi.h"
#include "paths.h"
#include "reads.h"
#include "records.h"
#include "zqscsi/zqscsi.h"

namespace ddl {

// The file is read here, without blocking and only when it is a regular
// file, then parsed in memory: a named pipe or a device must not stall
// the caller.
ProfileFile read_profile_file(const std::string &path) {
    ProfileFile f;
    zq::UniqueFd<> fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd.valid()) {
        f.error = "cannot read: " + errno_text(errno);
        return f;
    }
    struct stat st;
    if (fstat(fd.get(), &st) != 0) {
        f.error = "cannot read: " + errno_text(errno);
        return f;
    }
    if (!S_ISREG(st.st_mode)) {
        f.error = std::string("is ") + file_kind(st.st_mode) + ", not a device profile";
        return f;
    }
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            f.error = "cannot read: " + errno_text(errno);
            return f;
        }
        if (n == 0)
            break;
        f.text.append(buf, static_cast<std::size_t>(n));
        if (f.text.size() > SCSI_PROFILE_MAX_SIZE)
            break; // too large: the parser refuses it
    }
    f.readable = true;
    return f;
}

int check_profile(const std::string &path, std::string &msg) {
    ProfileFile f = read_profile_file(path);
    if (!f.readable) {
        msg = path + ": " + f.error;
        return -1;
    }
    char m[512] = "";
    if (scsi_profile_check_buffer(path.c_str(), f.text.data(), f.text.size(), m, sizeof m) != 0) {
        msg = m;
        return -1;
    }
    msg.clear();
    return 0;
}

std::string describe_failure(const std::string &path, int err, const char *command) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        int e = errno;
        return errno_text(e == 0 ? err : e);
    }
    if (!S_ISREG(st.st_mode)) {
        if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
            return std::string(command) + " failed: " + errno_text(err);
        return std::string("is ") + file_kind(st.st_mode) + ", not a device";
    }
    ProfileFile f = read_profile_file(path);
    if (!f.readable)
        return f.error;
    if (!scsi_profile_is_profile_buffer(f.text.data(), f.text.size()))
        return "neither a device nor a device profile (first line is not \"" SCSI_PROFILE_MAGIC
               "\")";
    char m[512] = "";
    if (scsi_profile_check_buffer(path.c_str(), f.text.data(), f.text.size(), m, sizeof m) != 0)
        return std::string("profile does not parse: ") + m;
    return std::string(command) + " failed: " + errno_text(err);
}

namespace {

const char *errno_name(int e) {
    switch (e) {
    case EIO:
        return "EIO";
    case ENXIO:
        return "ENXIO";
    case EACCES:
        return "EACCES";
    case ETIMEDOUT:
        return "ETIMEDOUT";
    default:
        return nullptr;
    }
}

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
    if (const char *n = errno_name(err))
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
    out += "# captured by ddl-discover from " + shown(path) + "\n";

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
            err = path + ": " + describe_failure(path, r.rc);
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
        std::size_t n = r.size();
        std::size_t start = n >= 4 ? 4 + (raw[3] & ~7u) : n + 1;
        if (start >= n) {
            out += "# " + record + ": the device answered with no page data\n";
            continue;
        }
        out += record + bytes_text(raw + start, n - start) + "\n";
    }
    return 0;
}

} // namespace ddl

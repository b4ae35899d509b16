#include "host/forms/udev_rules.h"

#include <map>

#include "zqscsi/ddl_plugin.h"

namespace ddl {

namespace {

// The vendor identification field of the standard INQUIRY data.
constexpr std::size_t kVendorField = 8;

const char kHeader[] = R"(# udev rules of ddl-discover: properties and links for the disks of the
# arrays its plug-ins serve.  Made by `ddl-discover udev-rules` from the
# plug-ins' vendor_info: do not edit.  After adding or removing a plug-in,
# write them anew into /etc (a file of the same name there takes the place
# of the one in /usr/lib/udev/rules.d) and replay the disks' events:
#   ddl-discover udev-rules -o /etc/udev/rules.d/60-ddl-discover.rules
#   udevadm control --reload
#   udevadm trigger --action=change --subsystem-match=block
# (examples/fleet/ddl-discover-udev-rules.path, shipped disabled, does so
# whenever the plug-in folder changes).
#
# Only a disk whose SCSI vendor a plug-in names (the lines below) runs
# `ddl-discover export`; any other disk costs nothing.  export reads the
# kernel's copy of the INQUIRY data, offers the disk to the plug-ins and,
# for a disk one of them claims, udev keeps
#   DDL_PLUGIN, DDL_ARRAY_TYPE, DDL_WWID and DDL_<KEY> for each attribute
#   (DDL_CAB_SERIAL_NO, DDL_LUN_SERIAL_NO, DDL_LUN_OWNER, ...), each in
#   udev's plain form (A/P as A_P: safe in the links below, what a rule
#   matches) and as NAME_ENC in its escaped form (A\x2fP)
# (`udevadm info --query=property /dev/sdX`) and makes the links
#   /dev/disk/by-array/CABINET-LUN-sdX   each path to the unit, and
#                                        CABINET-LUN-sdX1 ... its partitions
#   /dev/disk/by-array/CABINET-LUN       the unit's multipath map when one
#                                        holds its paths, else a path that
#                                        owns the unit (LUN_OWNER=Y)
# The map takes the unit's properties from its paths' (and DDL_MAP, its
# name) without loading a plug-in; its link wins over the owner path's
# because the device-mapper rules give a map link_priority 50, a path 0.
# The owner link follows a change of owner at the disk's next "change"
# event: `udevadm trigger --action=change /dev/sdX` after moving a unit.
# A disk nobody claims gets nothing (export exits 1 and udev drops it all).
# export gives up a command after %TIMEOUT% s and the whole run after
# %LIMIT% s, well inside udev's 180 s for an event.

ACTION=="remove", GOTO="ddl_discover_end"
SUBSYSTEM!="block", GOTO="ddl_discover_end"

# A partition takes its disk's properties rather than asking the disk again.
ENV{DEVTYPE}=="partition", IMPORT{parent}="DDL_*", GOTO="ddl_discover_links"
ENV{DEVTYPE}!="disk", GOTO="ddl_discover_end"
KERNEL=="dm-*", GOTO="ddl_discover_map"

# The vendors the plug-ins name (vendor_info's VID).  Each plug-in checks
# the product itself, from the kernel's copy of the INQUIRY data, before it
# sends a command: a PID need not be the product a disk reports
# (libortolan's names the array family).
)";

const char kFooter[] = R"(GOTO="ddl_discover_end"

LABEL="ddl_discover_export"
IMPORT{program}="%PROGRAM% export --timeout %TIMEOUT% --time-limit %LIMIT% $devnode"
GOTO="ddl_discover_links"

# A multipath map: the unit's properties from the paths it holds.  A map
# that device-mapper marks not ready for other rules is left alone.
LABEL="ddl_discover_map"
ATTR{dm/uuid}!="mpath-?*", GOTO="ddl_discover_end"
ENV{DM_UDEV_DISABLE_OTHER_RULES_FLAG}=="1", GOTO="ddl_discover_end"
IMPORT{program}="%PROGRAM% export --time-limit %LIMIT% $devnode"
ENV{DDL_CAB_SERIAL_NO}=="?*", ENV{DDL_LUN_SERIAL_NO}=="?*", SYMLINK+="disk/by-array/$env{DDL_CAB_SERIAL_NO}-$env{DDL_LUN_SERIAL_NO}"
GOTO="ddl_discover_end"

LABEL="ddl_discover_links"
ENV{DDL_CAB_SERIAL_NO}!="?*", GOTO="ddl_discover_end"
ENV{DDL_LUN_SERIAL_NO}!="?*", GOTO="ddl_discover_end"
SYMLINK+="disk/by-array/$env{DDL_CAB_SERIAL_NO}-$env{DDL_LUN_SERIAL_NO}-%k"
ENV{DEVTYPE}=="disk", ENV{DDL_LUN_OWNER}=="Y", SYMLINK+="disk/by-array/$env{DDL_CAB_SERIAL_NO}-$env{DDL_LUN_SERIAL_NO}"

LABEL="ddl_discover_end"
)";

void replace_all(std::string &s, const std::string &from, const std::string &to) {
    for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
        s.replace(pos, from.size(), to);
}

// A descriptor's text for a comment line: printable ASCII only.
std::string comment_text(const std::string &s) {
    std::string out;
    for (unsigned char c : s)
        out += (c >= ' ' && c < 0x7f) ? static_cast<char>(c) : '?';
    return out;
}

} // namespace

std::string udev_match_value(const std::string &vid) {
    std::size_t end = vid.size();
    while (end > 0 && (vid[end - 1] == ' ' || vid[end - 1] == '\t'))
        --end;
    std::string out;
    for (std::size_t i = 0; i < end; ++i) {
        auto c = static_cast<unsigned char>(vid[i]);
        bool special = c == '*' || c == '?' || c == '[' || c == ']' || c == '|' || c == '"' ||
                       c == '\\' || c < ' ' || c >= 0x7f;
        out += special ? '?' : static_cast<char>(c);
    }
    return out;
}

bool plain_program_path(const std::string &path) {
    if (path.empty())
        return false;
    for (unsigned char c : path) {
        bool word = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        if (!word && c != '/' && c != '.' && c != '_' && c != '+' && c != '-' && c != '@')
            return false;
    }
    return true;
}

std::string format_udev_rules(const std::vector<Plugin> &plugins, const std::string &program,
                              std::vector<std::string> &warnings) {
    // Vendor match value -> the comment lines of the plug-ins that name it,
    // in the order the vendors first appear.
    std::vector<std::string> order;
    std::map<std::string, std::vector<std::string>> named;
    std::string left_out;
    for (const auto &p : plugins) {
        const std::string who = comment_text(p.name);
        if (!p.loaded) {
            left_out += "# " + who + ": not loaded, no rule\n";
            warnings.push_back("plug-in " + p.name + " (" + p.path + "): " + p.error +
                               "; it gets no rule");
            continue;
        }
        const std::string vid = p.descriptor(DDL_DESC_VID);
        const std::string match = udev_match_value(vid);
        if (match.empty() || match.size() > kVendorField) {
            left_out += "# " + who + ": VID=" + comment_text(vid) +
                        " is no vendor a disk reports (1 to 8 bytes), no rule\n";
            warnings.push_back("plug-in " + p.name + ": VID \"" + vid +
                               "\" is no vendor a disk reports (1 to 8 bytes); it gets no rule");
            continue;
        }
        auto [it, fresh] = named.try_emplace(match);
        if (fresh)
            order.push_back(match);
        it->second.push_back("# " + who + ": VID=" + comment_text(vid) +
                             " PID=" + comment_text(p.descriptor(DDL_DESC_PID)) + "\n");
    }

    std::string out = kHeader;
    for (const auto &v : order) {
        for (const auto &line : named[v])
            out += line;
        out += "SUBSYSTEMS==\"scsi\", ATTRS{vendor}==\"" + v + "\", GOTO=\"ddl_discover_export\"\n";
    }
    if (order.empty())
        out += "# (no plug-in names a vendor: no disk runs export)\n";
    out += left_out;
    out += kFooter;
    replace_all(out, "%PROGRAM%", program);
    replace_all(out, "%TIMEOUT%", std::to_string(kRuleCommandTimeout));
    replace_all(out, "%LIMIT%", std::to_string(kRuleTimeLimit));
    return out;
}

} // namespace ddl

// ddl-discover export: the udev properties of one path a plug-in claims,
// for udev's IMPORT{program}.
#include <csignal>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include "host/command_steps.h"
#include "host/commands.h"
#include "host/engine/diag.h"
#include "host/engine/escape.h"
#include "host/engine/examine.h"
#include "host/engine/messages.h"
#include "host/engine/multipath.h"
#include "host/engine/paths.h"
#include "host/engine/plugin_guard.h"
#include "host/engine/sysfs.h"
#include "host/forms/export.h"
#include "host/forms/map_export.h"
#include "host/shared_options.h"

namespace ddl {

namespace {

// The roots --sysfs-root and --dev-root name, as the scan takes them, and
// the stand-in for path; false with the reason on standard error.
bool system_roots(const cli::Args &a, const std::string &path, SystemRoots &roots) {
    roots.sysfs = a.text("sysfs-root", roots.sysfs);
    roots.dev = a.text("dev-root", roots.dev);
    std::string err;
    if (a.has("dev-root") && !read_stand_in_of(roots, path, err)) {
        warn("%s", escaped(err).c_str());
        return false;
    }
    return true;
}

// The properties of the plug-in's claim on path in out, or status 1 with
// the reason on standard error.  A plug-in that cannot be used is named
// but fails no path another claims.
int export_claim(const cli::Args &a, const std::string &path, const SystemRoots &roots,
                 std::string &out) {
    bool folders_ok = true;
    std::vector<Plugin> plugins = requested_plugins(a, folders_ok);
    for (const auto &p : plugins)
        if (!p.loaded)
            warn("plug-in %s (%s): %s", escaped(p.name).c_str(), escaped(p.path).c_str(),
                 escaped(p.error).c_str());
    // Matched to the kernel's device as a scan's path is (its names, and
    // the kernel's copy of its INQUIRY data unless --fresh), found from the
    // node's own sysfs entry: one disk among thousands is one look-up.
    PathEntry entry = entry_for(path, roots, !a.has("fresh"));
    take_plugin_messages();
    PathReport r = examine_path(entry, plugins);
    if (r.result != Result::claimed)
        return fail(cli::kExitFailed, "%s: %s", escaped(path).c_str(),
                    r.error.empty() ? "no plug-in claims it" : escaped(r.error).c_str());
    std::vector<std::string> dropped;
    out = format_export(r, plugins, &dropped);
    for (const auto &why : dropped)
        warn("%s: %s", escaped(path).c_str(), escaped(why).c_str());
    return cli::kExitOk;
}

// export's work: the properties in out, or status 1 with the reason on
// standard error.  A multipath map's node takes the unit's properties
// from its paths' in udev's database: no plug-in is loaded for it.
int export_path(const cli::Args &a, std::string &out) {
    if (!path_to_read(a))
        return cli::kExitFailed;
    const std::string &path = a.operands[0];
    if (std::string why = sysfs_root_fault(a); !why.empty())
        return cli::usage_error(why);
    SystemRoots roots;
    if (!system_roots(a, path, roots))
        return cli::kExitFailed;
    MapDevice map;
    if (!find_map(node_number(path, roots), roots, map))
        return export_claim(a, path, roots, out);
    std::string err;
    if (!format_map_export(map, udev_properties, out, err))
        return fail(cli::kExitFailed, "%s: %s", escaped(path).c_str(), escaped(err).c_str());
    return cli::kExitOk;
}

// --time-limit's end: from a signal handler, while a command may be in
// flight, so only write(2) and _exit(2), and nothing on standard output
// (the properties are written after the timer is stopped), so that udev
// takes nothing.  Closing the node at exit lets the kernel finish or abort
// the command.
constexpr char kTimeLimitMessage[] =
    "ddl-discover: export: the time limit passed before the path was examined; nothing exported\n";

extern "C" void on_time_limit(int) {
    ssize_t n = write(STDERR_FILENO, kTimeLimitMessage, sizeof kTimeLimitMessage - 1);
    (void)n;
    _exit(cli::kExitFailed);
}

// udev's IMPORT{program}: the properties of a path a plug-in claims, or
// status 1 (udev then takes nothing) with the reason on standard error.
int export_properties(const cli::Args &a) {
    if (a.has("time-limit")) {
        std::string o = a.text("output");
        if (!o.empty() && o != "-")
            return cli::usage_error("--time-limit ends the run where it stands: not with -o");
        struct sigaction sa {};
        sa.sa_handler = on_time_limit;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGALRM, &sa, nullptr);
        alarm(static_cast<unsigned>(a.number("time-limit", 0)));
    }
    // From the plug-ins' load on, what they print is not the output.
    PluginStdoutAside aside;
    std::string out;
    int status = export_path(a, out);
    alarm(0);
    std::fputs(out.c_str(), aside.out());
    if (!aside.finish())
        return output_not_written();
    return status;
}

constexpr cli::Option kOptions[] = {
    cli::kPluginOption,
    cli::kPluginDirOption,
    cli::kFreshOption,
    cli::kSysfsRootOption,
    cli::kDevRootOption,
    cli::kTimeoutOption,
    {"time-limit", 0, cli::Value::kDecimal, "SECONDS", 1, 3600, false,
     "end the whole run after SECONDS (1 to 3600), whatever a command in flight does: status 1, "
     "a message on standard error and nothing on standard output; not with -o"},
    cli::kOutputOption,
    cli::kVerboseOption,
    cli::kQuietOption,
};

constexpr cli::Command kCommand = {
    "export",
    to_output<export_properties>,
    kOptions,
    {cli::Count::kOne, "PATH", "PATH"},
    "udev properties of PATH, for an IMPORT{program} rule",
    "For udev's IMPORT{program} (the rules file 60-ddl-discover.rules): offers PATH to the "
    "plug-ins and prints one KEY=value a line: DDL_PLUGIN, DDL_ARRAY_TYPE, DDL_WWID (the "
    "unit's WWID as udev's ID_SERIAL gives it, from sysfs device/wwid) and DDL_<KEY> for "
    "each attribute (DDL_CAB_SERIAL_NO, DDL_LUN_SERIAL_NO, DDL_LUN_OWNER, ...), each in "
    "udev's two forms, as its ID_MODEL and ID_MODEL_ENC: NAME plain (blanks at the ends "
    "dropped, a run of white space and every other byte outside 0-9A-Za-z#+-.:=@_ and UTF-8 "
    "made '_': A/P is A_P) and NAME_ENC escaped (each such byte as \\xNN: A\\x2fP); an "
    "empty value is left out.  An attribute whose name another key or the program has "
    "(LUN-OWNER beside LUN_OWNER) is left out with a message.  PATH's device is found from "
    "its device number alone (SYSFS/dev/block|char/M:m), not from the list of every "
    "device.\n\nA multipath map's node (/dev/dm-N whose dm/uuid begins \"mpath-\") loads no "
    "plug-in and sends no command: it prints DDL_PLUGIN, DDL_ARRAY_TYPE, DDL_CAB_SERIAL_NO, "
    "DDL_LUN_SERIAL_NO and DDL_WWID (and their _ENC) as udev's database holds them for the "
    "paths it holds (not DDL_LUN_OWNER), and DDL_MAP, the map's name.\n\n--time-limit bounds "
    "the whole run, as the rules need: udev ends an event's programs after 180 s.",
    "0 a plug-in claims PATH, or the paths of a map's node name one unit, and the properties "
    "are printed; 1 nothing is printed: PATH is neither a device nor a regular file, cannot be "
    "examined or no plug-in claims it, no path of the map has the properties or two name "
    "different units, the --dev-root list cannot be read, or the time limit passed; also 1 "
    "when the output could not be written; 2 usage error.",
};

} // namespace

const cli::Command &export_command() {
    return kCommand;
}

} // namespace ddl

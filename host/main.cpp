// ddl-discover: shows which array, cabinet and logical unit stands behind
// each disk path, as the array support plug-ins see it.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <optional>
#include <signal.h>
#include <string>
#include <string_view>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/file_kind.h"
#include "base/raii.h"
#include "host/cli.h"
#include "host/engine/escape.h"
#include "host/engine/install_dirs.h"
#include "host/engine/messages.h"
#include "host/engine/multipath.h"
#include "host/engine/paths.h"
#include "host/engine/plugin_guard.h"
#include "host/engine/plugins.h"
#include "host/engine/reads.h"
#include "host/engine/scan.h"
#include "host/engine/units.h"
#include "host/engine/version.h"
#include "host/forms/export.h"
#include "host/forms/json.h"
#include "host/forms/map_export.h"
#include "host/forms/multipath_conf.h"
#include "host/forms/outfile.h"
#include "host/forms/prometheus.h"
#include "host/forms/run_error.h"
#include "host/forms/table.h"
#include "host/forms/udev_rules.h"
#include "host/forms/units_view.h"
#include "host/read_view.h"
#include "host/serve.h"
#include "host/tools/device_pages.h"
#include "host/tools/profile_tools.h"
#include "host/tools/trace.h"
#include "passthrough/uscsi.h"
#include "zqscsi/zqscsi.h"

namespace {

using ddl::cli::Args;
using ddl::cli::kExitFailed;
using ddl::cli::kExitOk;
using ddl::cli::Value;

// Folders given that hold no files: there was nothing to do, which is
// not success.
int nothing_in_folders(const char *what) {
    std::fprintf(stderr, "ddl-discover: nothing to %s: the folders given hold no files\n", what);
    return kExitFailed;
}

// The per-command timeout reaches every copy of the pass-through in the
// process (the host's and a plug-in's own) through the environment.
void apply_timeout(const Args &a) {
    if (a.has("timeout"))
        setenv(USCSI_TIMEOUT_ENV,
               std::to_string(a.number("timeout", USCSI_DEFAULT_TIMEOUT)).c_str(), 1);
}

// -v traces each command on standard error, -q keeps the plug-ins'
// messages off it; a subcommand that has neither row never sees them.
void apply_verbosity(const Args &a) {
    if (a.has("verbose"))
        ddl::trace_commands();
    if (a.has("quiet"))
        ddl::quiet_plugin_messages();
}

// What is neither a device nor a regular file is refused before anything
// opens it: a named pipe would hold the open.
bool refused(const std::string &path) {
    std::string why = ddl::not_a_device(path);
    if (why.empty())
        return false;
    std::fprintf(stderr, "ddl-discover: %s: %s\n", ddl::escaped(path).c_str(),
                 ddl::escaped(why).c_str());
    return true;
}

// The plug-ins that --plugin and --plugin-dir name, in the order given (it
// is the order disks are offered in), or the default set.  A folder that
// cannot be read is named on standard error and clears folders_ok.
std::vector<ddl::Plugin> requested_plugins(const Args &a, bool &folders_ok) {
    std::vector<ddl::PluginSource> plugin_sources;
    for (const auto &g : a.given) {
        std::string_view name = g.option->name;
        if (name == "plugin" || name == "plugin-dir")
            plugin_sources.push_back({g.text, name == "plugin-dir"});
    }
    ddl::PluginFiles found = ddl::find_plugins(plugin_sources, ddl::default_plugin_dir(),
                                               std::getenv(ddl::kPluginPathEnv));
    for (const auto &e : found.errors)
        std::fprintf(stderr, "ddl-discover: %s\n", ddl::escaped(e).c_str());
    folders_ok = found.errors.empty();
    return ddl::load_plugins(found.files);
}

// Why an explicit --sysfs-root cannot be a sysfs tree (an empty value, a
// name that is not a folder), or empty: a replayed tree that is not there
// must not pass for a machine without SCSI devices.
std::string sysfs_root_fault(const Args &a) {
    if (!a.has("sysfs-root"))
        return {};
    const std::string dir = a.text("sysfs-root");
    if (dir.empty())
        return "--sysfs-root: an empty value names no folder";
    struct stat st;
    if (stat(dir.c_str(), &st) != 0)
        return "--sysfs-root " + ddl::escaped(dir) + ": " + ddl::errno_text(errno);
    if (!S_ISDIR(st.st_mode))
        return "--sysfs-root " + ddl::escaped(dir) + ": is " + zq::file_kind(st.st_mode) +
               ", not a folder";
    return {};
}

// How a scan's findings are shown.
enum class Form { kTable, kUnits, kJson, kPrometheus, kMultipathConf };

// A scan that could not start still answers in the machine-read forms,
// so that what reads them sees the failure instead of the last run's
// output: --json a document with the error, --prometheus zero counts and
// ddl_scan_success 0 (-o FILE then replaces FILE, as a whole output does).
// The message is already on standard error.  Status 1.
int no_scan(std::FILE *out, Form form, const std::vector<ddl::Plugin> &plugins, ddl::RunError e,
            const std::string &message, std::chrono::steady_clock::time_point started) {
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    if (form == Form::kJson)
        std::fputs(ddl::format_json_error(plugins, kExitFailed, e, message).c_str(), out);
    else if (form == Form::kPrometheus)
        std::fputs(ddl::format_prometheus({}, {}, plugins, kExitFailed, took.count()).c_str(), out);
    return kExitFailed;
}

// Whether the command line asks for --json (or a prefix getopt takes for
// it) before any "--": a usage error then prints a document too.
bool json_asked(int argc, char **argv) {
    for (int i = 1; i < argc; ++i) {
        std::string_view w = argv[i];
        if (w == "--")
            return false;
        if (w.size() > 3 && std::string_view("--json").starts_with(w))
            return true;
    }
    return false;
}

// The scan and units subcommands: the paths (or the machine's devices)
// examined and shown in the form asked for, tables or units by default.
int scan_and_show(const Args &a, Form form) {
    auto started = std::chrono::steady_clock::now();
    apply_timeout(a);
    apply_verbosity(a);
    if (a.has("json") && a.has("prometheus"))
        return ddl::cli::usage_error("--json and --prometheus: one output form only");
    if (a.has("json"))
        form = Form::kJson;
    else if (a.has("prometheus"))
        form = Form::kPrometheus;
    bool json = form == Form::kJson, list = a.has("list-plugins");
    ddl::ColumnChoice columns;
    if (a.has("columns")) {
        std::string why;
        if (form != Form::kTable || list)
            return ddl::cli::usage_error("--columns chooses the Paths table's columns: not with "
                                         "--json, --prometheus or --list-plugins");
        if (!ddl::parse_columns(a.text("columns"), columns, why))
            return ddl::cli::usage_error(why);
    }
    long jobs = a.number("jobs", 0);
    const std::vector<std::string> &args = a.operands;
    if (list && !args.empty())
        return ddl::cli::usage_error("--list-plugins scans nothing: no PATH with it");
    if (std::string why = sysfs_root_fault(a); !why.empty())
        return ddl::cli::usage_error(why);
    ddl::MultipathConfOptions conf;
    conf.alias_template = a.text("alias");
    if (a.has("alias")) {
        std::string why = ddl::check_alias_template(conf.alias_template);
        if (!why.empty())
            return ddl::cli::usage_error(why);
    }
    // From the plug-ins' load on, what they print is not the output.
    ddl::PluginStdoutAside aside;
    std::FILE *const output = aside.out();
    bool folders_ok = true;
    std::vector<ddl::Plugin> plugins = requested_plugins(a, folders_ok);
    std::vector<ddl::PathReport> reports;
    std::vector<ddl::LogicalUnit> units;
    std::optional<ddl::JsonWriter> json_out;
    std::optional<ddl::TableWriter> table_out;
    bool any_failed = false;

    if (!list) {
        ddl::SystemRoots roots;
        roots.sysfs = a.text("sysfs-root", roots.sysfs);
        roots.dev = a.text("dev-root", roots.dev);
        bool fresh = a.has("fresh");
        std::string sys_err;
        if (a.has("dev-root") && !ddl::read_stand_ins(roots, sys_err)) {
            std::fprintf(stderr, "ddl-discover: %s\n", ddl::escaped(sys_err).c_str());
            return no_scan(output, form, plugins, ddl::RunError::kDevRoot, ddl::escaped(sys_err),
                           started);
        }
        // Without paths each device is read as it is examined: here only
        // listed.  Paths given are matched against the devices read whole.
        ddl::DeviceList listed;
        std::vector<ddl::ScsiDevice> devices;
        if (args.empty())
            listed = ddl::DeviceList(roots, sys_err);
        else
            devices = ddl::scsi_devices(roots, sys_err);
        if (!sys_err.empty())
            std::fprintf(stderr, "ddl-discover: %s\n", ddl::escaped(sys_err).c_str());
        // A replayed tree that cannot be read names the paths of nothing.
        if (!sys_err.empty() && !ddl::live_sysfs(roots.sysfs))
            return no_scan(output, form, plugins, ddl::RunError::kSysfsRoot, ddl::escaped(sys_err),
                           started);
        std::vector<ddl::PathEntry> entries;
        if (args.empty()) {
            if (listed.size() == 0) {
                // The installed example profiles, else the source tree's.
                std::string examples = ddl::installed_examples_dir();
                std::fprintf(stderr,
                             "ddl-discover: the kernel lists no SCSI devices "
                             "(%s/bus/scsi/devices).\n"
                             "Give the paths to examine: ddl-discover PATH|DIR ..., for instance\n"
                             "device profiles: ddl-discover %s/devices\n",
                             ddl::escaped(roots.sysfs).c_str(),
                             ddl::escaped(examples.empty() ? "examples" : examples).c_str());
                return no_scan(output, form, plugins, ddl::RunError::kNoDevices,
                               "the kernel lists no SCSI devices (" + ddl::escaped(roots.sysfs) +
                                   "/bus/scsi/devices)",
                               started);
            }
        } else {
            entries = ddl::expand_paths(args);
            if (entries.empty()) {
                nothing_in_folders("examine");
                return no_scan(output, form, plugins, ddl::RunError::kNothingToExamine,
                               "nothing to examine: the folders given hold no files", started);
            }
            entries = ddl::merge_names(std::move(entries), devices, roots, !fresh);
        }

        const std::size_t paths = args.empty() ? listed.size() : entries.size();
        ddl::ScanLimits limits;
        limits.jobs = jobs > 0 ? static_cast<unsigned>(jobs) : ddl::default_jobs(paths);
        limits.host_cap = ddl::default_host_cap(limits.jobs);
        bool progress =
            (form == Form::kTable || form == Form::kUnits) && isatty(STDERR_FILENO) && paths > 1;
        // A device profile's latency is a timed sleep per command, and the
        // default timer slack lets each one end up to 50 us late: several
        // percent of a scan of thousands of commands.  The workers inherit it.
        prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
        ddl::take_plugin_messages();
        // The tables and the JSON document take each report as it comes
        // and drop it: memory follows the workers, not the paths.  The
        // other forms need every report at the end.
        ddl::UnitGrouper grouper(plugins);
        if (form == Form::kJson)
            json_out.emplace();
        else if (form == Form::kTable)
            table_out.emplace(paths, columns);
        auto sink = [&](ddl::PathReport &r) {
            grouper.add(r);
            if (json_out)
                json_out->add(r);
            else if (table_out)
                table_out->add(r);
            else
                reports.push_back(std::move(r));
        };
        ddl::ProgressFn shown = progress ? ddl::show_progress : nullptr;
        ddl::PrepareFn prepared = json ? ddl::prepare_json : nullptr;
        if (args.empty())
            ddl::scan_devices(listed, plugins, limits, !fresh, sink, shown, prepared);
        else
            ddl::scan_ordered(entries, plugins, limits, sink, shown, prepared);
        ddl::clear_progress();
        any_failed = grouper.any_failed();
        units = grouper.take_units();
        // The maps that hold the claimed paths: a few sysfs reads a unit.
        ddl::attach_maps(units, roots);
    }
    // A plug-in folder that cannot be read fails the run as a plug-in that
    // cannot be loaded does.
    int status = folders_ok ? ddl::scan_status(any_failed, plugins) : kExitFailed;
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;

    std::string out;
    bool written = true;
    switch (form) {
    case Form::kJson:
        if (json_out)
            written = json_out->finish(output, units, plugins, status);
        else
            out = ddl::format_json(reports, units, plugins, status);
        break;
    case Form::kPrometheus:
        out = ddl::format_prometheus(reports, units, plugins, status, took.count());
        break;
    case Form::kUnits:
        out = list ? ddl::format_plugins(plugins) : ddl::format_units_view(reports, units, plugins);
        for (const auto &r : reports)
            if (!r.error.empty())
                std::fprintf(stderr, "ddl-discover: %s: %s\n", ddl::escaped(r.path).c_str(),
                             ddl::escaped(r.error).c_str());
        break;
    case Form::kMultipathConf: {
        std::string why;
        if (!ddl::format_multipath_conf(units, conf, out, why))
            return ddl::cli::usage_error(why);
        for (const auto &r : reports)
            if (!r.error.empty())
                std::fprintf(stderr, "ddl-discover: %s: %s\n", ddl::escaped(r.path).c_str(),
                             ddl::escaped(r.error).c_str());
        break;
    }
    case Form::kTable:
        if (table_out)
            written = table_out->finish(output, units, plugins);
        else
            out = ddl::format_plugins(plugins);
        break;
    }
    std::fputs(out.c_str(), output);
    written = aside.finish() && written;
    if (!written) {
        ddl::note_output_failed();
        std::fprintf(stderr, "ddl-discover: cannot write the output: %s\n", std::strerror(errno));
        return kExitFailed;
    }
    // units --check: a unit that lost redundancy or bypasses its owner
    // fails the run.
    if (a.has("check")) {
        for (const auto &u : units)
            for (const auto &w : u.warnings) {
                std::fprintf(stderr, "ddl-discover: %s (cabinet %s): %s\n",
                             ddl::escaped(u.lun_serial).c_str(),
                             ddl::escaped(u.cabinet_serial).c_str(), ddl::escaped(w).c_str());
                status = kExitFailed;
            }
    }
    return status;
}

int cmd_scan(const Args &a) {
    return scan_and_show(a, Form::kTable);
}

int cmd_units(const Args &a) {
    return scan_and_show(a, Form::kUnits);
}

int cmd_multipath_conf(const Args &a) {
    return scan_and_show(a, Form::kMultipathConf);
}

// The roots --sysfs-root and --dev-root name, as the scan takes them, and
// the stand-in for path; false with the reason on standard error.
bool system_roots(const Args &a, const std::string &path, ddl::SystemRoots &roots) {
    roots.sysfs = a.text("sysfs-root", roots.sysfs);
    roots.dev = a.text("dev-root", roots.dev);
    std::string err;
    if (a.has("dev-root") && !ddl::read_stand_in_of(roots, path, err)) {
        std::fprintf(stderr, "ddl-discover: %s\n", ddl::escaped(err).c_str());
        return false;
    }
    return true;
}

// export's work: the properties in out, or status 1 with the reason on
// standard error.
int export_path(const Args &a, std::string &out) {
    apply_timeout(a);
    apply_verbosity(a);
    const std::string &path = a.operands[0];
    if (refused(path))
        return kExitFailed;
    if (std::string why = sysfs_root_fault(a); !why.empty())
        return ddl::cli::usage_error(why);
    ddl::SystemRoots roots;
    if (!system_roots(a, path, roots))
        return kExitFailed;
    ddl::MapDevice map;
    if (ddl::find_map(ddl::node_number(path, roots), roots, map)) {
        std::string err;
        if (!ddl::format_map_export(map, ddl::udev_properties, out, err)) {
            std::fprintf(stderr, "ddl-discover: %s: %s\n", ddl::escaped(path).c_str(),
                         ddl::escaped(err).c_str());
            return kExitFailed;
        }
        return kExitOk;
    }
    bool folders_ok = true;
    std::vector<ddl::Plugin> plugins = requested_plugins(a, folders_ok);
    for (const auto &p : plugins)
        if (!p.loaded)
            std::fprintf(stderr, "ddl-discover: plug-in %s (%s): %s\n",
                         ddl::escaped(p.name).c_str(), ddl::escaped(p.path).c_str(),
                         ddl::escaped(p.error).c_str());
    // Matched to the kernel's device as a scan's path is (its names, and
    // the kernel's copy of its INQUIRY data unless --fresh), found from the
    // node's own sysfs entry: one disk among thousands is one look-up.
    ddl::PathEntry entry = ddl::entry_for(path, roots, !a.has("fresh"));
    ddl::take_plugin_messages();
    ddl::PathReport r = ddl::examine_path(entry, plugins);
    if (r.result != ddl::Result::claimed) {
        std::fprintf(stderr, "ddl-discover: %s: %s\n", ddl::escaped(path).c_str(),
                     r.error.empty() ? "no plug-in claims it" : ddl::escaped(r.error).c_str());
        return kExitFailed;
    }
    std::vector<std::string> dropped;
    out = ddl::format_export(r, plugins, &dropped);
    for (const auto &why : dropped)
        std::fprintf(stderr, "ddl-discover: %s: %s\n", ddl::escaped(path).c_str(),
                     ddl::escaped(why).c_str());
    return kExitOk;
}

// The rules file for the plug-ins named as for a scan, naming this
// program (--program another).  Status 1, the rules still whole, when a
// plug-in or a folder could not be used or a plug-in names no vendor.
int cmd_udev_rules(const Args &a) {
    if (!a.operands.empty())
        return ddl::cli::usage_error("udev-rules takes no PATH");
    std::string program = a.text("program");
    if (program.empty()) {
        zq::MallocPtr<char> self(realpath("/proc/self/exe", nullptr));
        if (self)
            program = self.get();
    }
    if (!ddl::plain_program_path(program)) {
        std::fprintf(stderr,
                     "ddl-discover: udev-rules: the program path %s cannot stand in a rule "
                     "(only 0-9A-Za-z and /._+-@): give --program\n",
                     ddl::escaped(program).c_str());
        return kExitFailed;
    }
    apply_verbosity(a);
    // From the plug-ins' load on, what they print is not the output.
    ddl::PluginStdoutAside aside;
    bool folders_ok = true;
    std::vector<ddl::Plugin> plugins = requested_plugins(a, folders_ok);
    std::vector<std::string> warnings;
    std::string rules = ddl::format_udev_rules(plugins, program, warnings);
    for (const auto &w : warnings)
        std::fprintf(stderr, "ddl-discover: %s\n", ddl::escaped(w).c_str());
    std::fputs(rules.c_str(), aside.out());
    if (!aside.finish()) {
        ddl::note_output_failed();
        std::fprintf(stderr, "ddl-discover: cannot write the output: %s\n", std::strerror(errno));
        return kExitFailed;
    }
    return folders_ok && warnings.empty() ? kExitOk : kExitFailed;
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
    _exit(kExitFailed);
}

// udev's IMPORT{program}: the properties of a path a plug-in claims, or
// status 1 (udev then takes nothing) with the reason on standard error.
// A plug-in that cannot be used is named but fails no path another claims.
// A multipath map's node takes the unit's properties from its paths' in
// udev's database: no plug-in is loaded for it.
int cmd_export(const Args &a) {
    if (a.has("time-limit")) {
        std::string o = a.text("output");
        if (!o.empty() && o != "-")
            return ddl::cli::usage_error("--time-limit ends the run where it stands: not with -o");
        struct sigaction sa {};
        sa.sa_handler = on_time_limit;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGALRM, &sa, nullptr);
        alarm(static_cast<unsigned>(a.number("time-limit", 0)));
    }
    // From the plug-ins' load on, what they print is not the output.
    ddl::PluginStdoutAside aside;
    std::string out;
    int status = export_path(a, out);
    alarm(0);
    std::fputs(out.c_str(), aside.out());
    if (!aside.finish()) {
        ddl::note_output_failed();
        std::fprintf(stderr, "ddl-discover: cannot write the output: %s\n", std::strerror(errno));
        return kExitFailed;
    }
    return status;
}

// -o FILE: the subcommand// -o FILE: the subcommand's standard output replaces FILE atomically when
// the output is whole: after status 0, or status 1 with output (a scan in
// which a path failed is still a whole scan).  A failure that printed
// nothing, or a usage error, leaves FILE as it was.  What cannot be
// replaced (a device, a named pipe, a socket) is refused before anything
// runs; the names of open descriptors (/dev/stdout) are written in place.
int with_output(const Args &a, int (*cmd)(const Args &)) {
    std::string path = a.text("output");
    if (path.empty() || path == "-")
        return cmd(a);
    ddl::OutputTarget target = ddl::output_target(path);
    if (target.kind == ddl::OutputTarget::kRefused)
        return ddl::cli::usage_error("-o " + ddl::escaped(path) + ": " + target.why);
    std::string err;
    ddl::StdoutToFile out;
    if (!out.begin(path, target, err)) {
        std::fprintf(stderr, "ddl-discover: -o: %s\n", ddl::escaped(err).c_str());
        return kExitFailed;
    }
    int status = cmd(a);
    bool whole = status == kExitOk || (status == kExitFailed && out.size() > 0);
    if (!out.end(whole, err)) {
        std::fprintf(stderr, "ddl-discover: %s\n", ddl::escaped(err).c_str());
        return kExitFailed;
    }
    return status;
}

template <int (*Cmd)(const Args &)> int to_output(const Args &a) {
    return with_output(a, Cmd);
}

// inquiry's and mode-sense's forms beside the support library's printers:
// -H the hex dump, --decode the fields in words, --json a document.
enum class PageForm { kPrinters, kHex, kDecoded, kJson };

bool page_form(const Args &a, PageForm &form, bool &hex_too) {
    hex_too = false;
    form = PageForm::kPrinters;
    if (a.has("json")) {
        if (a.has("hex") || a.has("decode")) {
            ddl::cli::usage_error("--json holds the bytes and the fields: not with -H or --decode");
            return false;
        }
        form = PageForm::kJson;
    } else if (a.has("decode")) {
        form = PageForm::kDecoded;
        hex_too = a.has("hex");
    } else if (a.has("hex")) {
        form = PageForm::kHex;
    }
    return true;
}

// The document of one page: what was asked, the bytes in hex, the fields.
std::string page_json(const std::string &path, const char *command, const ddl::Read &read,
                      nlohmann::ordered_json asked, nlohmann::ordered_json decoded) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["format"] = ddl::kJsonFormatVersion;
    o["program"] = ddl::kProgramName;
    o["version"] = ddl::kProgramVersion;
    o["path"] = path;
    o["command"] = command;
    for (auto &[k, v] : asked.items())
        o[k] = v;
    if (read.rc != 0) {
        o["error"] = read.error;
        o["length"] = nullptr;
        o["raw"] = nullptr;
        o["decoded"] = nullptr;
    } else {
        o["error"] = nullptr;
        o["length"] = read.len;
        std::string raw;
        char b[3];
        for (unsigned char c : ddl::Bytes(read.data.get(), read.size())) {
            std::snprintf(b, sizeof b, "%02x", c);
            raw += b;
        }
        o["raw"] = raw;
        o["decoded"] = std::move(decoded);
    }
    return o.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

// Shows a read in one of the new forms; the exit status.
int show_page(const std::string &path, const char *command, const ddl::Read &read, PageForm form,
              bool hex_too, nlohmann::ordered_json asked,
              const std::function<std::string(ddl::Bytes)> &text,
              const std::function<nlohmann::ordered_json(ddl::Bytes)> &json) {
    ddl::Bytes bytes(read.data.get(), read.rc == 0 ? read.size() : 0);
    if (form == PageForm::kJson) {
        std::fputs(page_json(path, command, read, std::move(asked),
                             read.rc == 0 ? json(bytes) : nlohmann::ordered_json())
                       .c_str(),
                   stdout);
    }
    if (read.rc != 0) {
        std::fprintf(stderr, "ddl-discover: %s: %s\n", ddl::escaped(path).c_str(),
                     ddl::escaped(read.error).c_str());
        return kExitFailed;
    }
    if (form == PageForm::kDecoded)
        std::fputs(text(bytes).c_str(), stdout);
    if (form == PageForm::kHex || hex_too)
        std::fputs(ddl::hex_dump(bytes).c_str(), stdout);
    return kExitOk;
}

int cmd_inquiry(const Args &a) {
    apply_timeout(a);
    apply_verbosity(a);
    PageForm form;
    bool hex_too;
    if (!page_form(a, form, hex_too))
        return ddl::cli::kExitUsage;
    long page = a.number("vpd", -1);
    const std::string &path = a.operands[0];
    if (refused(path))
        return kExitFailed;
    // -v names the commands' path as given, as a scan's messages do.
    std::vector<std::string> messages;
    ddl::MessageScope scope(path, messages);
    if (form != PageForm::kPrinters) {
        int code = static_cast<int>(page);
        ddl::Read read =
            page < 0 ? ddl::read_inquiry(path) : ddl::read_inquiry(path, 1, static_cast<int>(page));
        nlohmann::ordered_json asked = {
            {"evpd", page >= 0},
            {"page", page >= 0 ? nlohmann::ordered_json(page) : nlohmann::ordered_json(nullptr)}};
        return show_page(
            path, "inquiry", read, form, hex_too, std::move(asked),
            [code](ddl::Bytes b) { return ddl::decode_inquiry_text(b, code >= 0, code); },
            [code](ddl::Bytes b) { return ddl::decode_inquiry_json(b, code >= 0, code); });
    }
    if (page < 0)
        return ddl::show_read(path, ddl::read_inquiry(path),
                              {dump_inquiry_data, decode_inquiry_data});
    return ddl::show_read(path, ddl::read_inquiry(path, 1, static_cast<int>(page)),
                          {dump_inquiry_data});
}

int cmd_mode_sense(const Args &a) {
    apply_timeout(a);
    apply_verbosity(a);
    PageForm form;
    bool hex_too;
    if (!page_form(a, form, hex_too))
        return ddl::cli::kExitUsage;
    long page = a.number("page", -1);
    int dbd = a.has("dbd") ? 1 : 0;
    const std::string &path = a.operands[0];
    if (refused(path))
        return kExitFailed;
    // -v names the commands' path as given, as a scan's messages do.
    std::vector<std::string> messages;
    ddl::MessageScope scope(path, messages);
    ddl::Read read = ddl::read_mode_sense(path, dbd, static_cast<int>(page));
    if (form != PageForm::kPrinters) {
        nlohmann::ordered_json asked = {{"page", page}, {"dbd", dbd != 0}};
        return show_page(path, "mode-sense", read, form, hex_too, std::move(asked),
                         ddl::decode_mode_sense_text, ddl::decode_mode_sense_json);
    }
    return ddl::show_read(path, read, {dump_mode_sense_data, decode_mode_sense_data});
}

int cmd_capture(const Args &a) {
    apply_timeout(a);
    apply_verbosity(a);
    const std::string &path = a.operands[0];
    if (refused(path))
        return kExitFailed;
    // -v names the commands' path as given, as a scan's messages do.
    std::vector<std::string> messages;
    ddl::MessageScope scope(path, messages);
    std::string out, err;
    if (ddl::capture_profile(path, out, err) != 0) {
        std::fprintf(stderr, "ddl-discover: %s\n", ddl::escaped(err).c_str());
        return kExitFailed;
    }
    std::fputs(out.c_str(), stdout);
    return kExitOk;
}

int cmd_check(const Args &a) {
    int status = kExitOk;
    std::vector<ddl::PathEntry> entries = ddl::expand_paths(a.operands, "a device profile");
    if (entries.empty())
        return nothing_in_folders("check");
    for (const auto &e : entries) {
        if (!e.error.empty()) {
            std::printf("%s: %s\n", ddl::escaped(e.path).c_str(), ddl::escaped(e.error).c_str());
            status = kExitFailed;
            continue;
        }
        std::string msg;
        if (ddl::check_profile(e.path, msg) == 0) {
            std::printf("%s: ok\n", ddl::escaped(e.path).c_str());
        } else {
            std::printf("%s\n", ddl::escaped(msg).c_str());
            status = kExitFailed;
        }
    }
    return status;
}

// Output that did not reach its file (a full disk, a closed pipe) is a
// failure, not a result.
int finish(int status) {
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "ddl-discover: cannot write the output: %s\n", std::strerror(errno));
        return status == ddl::cli::kExitUsage ? status : kExitFailed;
    }
    return status;
}

// The subcommands and their options, one row each; the first is the
// default.  Help texts are wrapped when shown.

// Every subcommand that prints takes -o; scan, units and export choose
// their plug-ins alike.
constexpr ddl::cli::Option kOutputOption = {
    "output",
    'o',
    Value::kText,
    "FILE",
    0,
    0,
    false,
    "write the output to FILE, replaced atomically (a file made beside it, renamed over it) "
    "when the output is whole; only a regular file or a missing name is replaced, a device, "
    "pipe or socket refused, and /dev/stdout, /dev/stderr, /dev/fd/N written in place; \"-\" "
    "is standard output"};
constexpr ddl::cli::Option kTimeout = {
    "timeout",
    0,
    Value::kDecimal,
    "SECONDS",
    1,
    USCSI_MAX_TIMEOUT,
    false,
    "give up a command after SECONDS (1 to 3600; default 60, or ZQ_SCSI_TIMEOUT): the SG_IO "
    "timeout, and the longest a device profile's latency is waited for"};
constexpr ddl::cli::Option kPluginOption = {
    "plugin",
    0,
    Value::kText,
    "PATH",
    0,
    0,
    false,
    "load this plug-in (repeatable); the plug-ins named so are the whole set, in place of the "
    "program's plug-in folder and DDL_DISCOVER_PLUGIN_PATH's"};
constexpr ddl::cli::Option kPluginDirOption = {
    "plugin-dir",
    0,
    Value::kText,
    "DIR",
    0,
    0,
    false,
    "load the *.so plug-ins of this folder too, in name order (repeatable); by default the "
    "program's own folder (../lib/ddl-discover/plugins beside it), then those of "
    "DDL_DISCOVER_PLUGIN_PATH (colon-separated), then these"};

constexpr ddl::cli::Option kVerboseOption = {
    "verbose",
    'v',
    Value::kNone,
    nullptr,
    0,
    0,
    false,
    "trace each SCSI command on standard error, one line each, as sg3_utils' -v does: the "
    "path, the command and its CDB in hex, the status, sense key and additional sense code in "
    "words, and how long it took (the plug-ins' commands too)"};
constexpr ddl::cli::Option kQuietOption = {"quiet",
                                           'q',
                                           Value::kNone,
                                           nullptr,
                                           0,
                                           0,
                                           false,
                                           "keep the plug-ins' messages off standard error (the "
                                           "JSON document still holds them); the program's "
                                           "own errors are still shown"};
constexpr ddl::cli::Option kHexOption = {
    "hex",
    'H',
    Value::kNone,
    nullptr,
    0,
    0,
    false,
    "the bytes as sg3_utils' -H shows them: 16 a line, the offset first, ASCII on the right"};
constexpr ddl::cli::Option kDecodeOption = {
    "decode",
    0,
    Value::kNone,
    nullptr,
    0,
    0,
    false,
    "the fields in words, as sg_inq and sg_vpd show them (with -H, the hex dump after them)"};
constexpr ddl::cli::Option kPageJsonOption = {
    "json",
    0,
    Value::kNone,
    nullptr,
    0,
    0,
    false,
    "one JSON document: what was asked, the bytes in hex (\"raw\") and the fields "
    "(\"decoded\"); on a failed read \"error\" and status 1"};

constexpr ddl::cli::Option kFreshOption = {
    "fresh",
    0,
    Value::kNone,
    nullptr,
    0,
    0,
    false,
    "ask each device for its standard INQUIRY data instead of reading the copy the kernel "
    "keeps in sysfs"};

// What scan and multipath-conf scan alike.
constexpr ddl::cli::Option kJobsOption = {
    "jobs",
    'j',
    Value::kDecimal,
    "N",
    1,
    1024,
    false,
    "examine N paths at a time (1 to 1024, decimal; default: the number of paths, at most 16 per "
    "processor and 1024; fewer when the open-file limit allows fewer); while the paths of "
    "another SCSI host wait, at most three quarters of them wait on the paths of one"};
constexpr ddl::cli::Option kSysfsRootOption = {
    "sysfs-root",
    0,
    Value::kText,
    "DIR",
    0,
    0,
    false,
    "read the SCSI devices from the sysfs tree at DIR instead of /sys (a captured tree, "
    "replayed)",
    "sysfsroot"};
constexpr ddl::cli::Option kDevRootOption = {
    "dev-root",
    0,
    Value::kText,
    "DIR",
    0,
    0,
    false,
    "the device nodes are under DIR instead of /dev; regular files there stand for nodes "
    "when DIR/.device-numbers lists them (\"c 21:0 sg0\" a line)"};

const ddl::cli::Option kScanOptions[] = {
    {"json", 0, Value::kNone, nullptr, 0, 0, false,
     "one JSON document instead of the tables (format 1; its schema is "
     "share/ddl-discover/ddl-discover.schema.json under the install prefix)"},
    {"prometheus", 0, Value::kNone, nullptr, 0, 0, false,
     "metrics in the text format of node_exporter's textfile collector instead of the tables"},
    kJobsOption,
    kPluginOption,
    kPluginDirOption,
    {"list-plugins", 0, Value::kNone, nullptr, 0, 0, false,
     "show the plug-ins and what they serve, scan nothing"},
    kFreshOption,
    kSysfsRootOption,
    kDevRootOption,
    kTimeout,
    kOutputOption,
    {"columns", 0, Value::kText, "LIST", 0, 0, false,
     "the Paths table's columns, comma-separated, in the order given: path, hctl, sg, device, "
     "type, vendor, product, rev, plugin, result (case ignored); \"+LIST\" adds LIST to the "
     "default ones.  By default every column but type, less those \"-\" in every row, and "
     "type when the paths are of several peripheral device types"},
    kVerboseOption,
    kQuietOption,
};

// units takes scan's options but --columns, and --check.
const std::vector<ddl::cli::Option> kUnitsOptions = [] {
    std::vector<ddl::cli::Option> o;
    for (const ddl::cli::Option &opt : kScanOptions)
        if (std::string_view(opt.name) != "columns")
            o.push_back(opt);
    o.push_back({"check", 0, Value::kNone, nullptr, 0, 0, false,
                 "exit status 1 when a unit has a warning (its map lacks one of its paths or "
                 "holds another's, a path of the map failed, I/O runs through a group without "
                 "an owner path, the WWIDs disagree), each warning also on standard error as "
                 "\"ddl-discover: LUN (cabinet CABINET): WARNING\""});
    return o;
}();

// scan's, less the other output forms.
const ddl::cli::Option kMultipathConfOptions[] = {
    {"alias", 0, Value::kText, "TEMPLATE", 0, 0, false,
     "name each map by TEMPLATE, with the unit's {cabinet} {lun} {wwid} {plugin} {array_type} "
     "put in (for instance \"{cabinet}-{lun}\"); the template and each alias may hold only "
     "letters, digits and + - . : = @ _, and no two units may get the same one"},
    kJobsOption,
    kPluginOption,
    kPluginDirOption,
    kFreshOption,
    kSysfsRootOption,
    kDevRootOption,
    kTimeout,
    kOutputOption,
    kVerboseOption,
    kQuietOption,
};

const ddl::cli::Option kExportOptions[] = {
    kPluginOption,
    kPluginDirOption,
    kFreshOption,
    kSysfsRootOption,
    kDevRootOption,
    kTimeout,
    {"time-limit", 0, Value::kDecimal, "SECONDS", 1, 3600, false,
     "end the whole run after SECONDS (1 to 3600), whatever a command in flight does: status 1, "
     "a message on standard error and nothing on standard output; not with -o"},
    kOutputOption,
    kVerboseOption,
    kQuietOption};
const ddl::cli::Option kUdevRulesOptions[] = {
    kPluginOption,
    kPluginDirOption,
    {"program", 0, Value::kText, "PATH", 0, 0, false,
     "the program the rules run (default: this one, its path resolved); only 0-9A-Za-z and "
     "/._+-@ can stand in a rule"},
    kOutputOption,
    kQuietOption};
const ddl::cli::Option kCaptureOptions[] = {kTimeout, kOutputOption, kVerboseOption};
const ddl::cli::Option kOutputOnly[] = {kOutputOption};

const ddl::cli::Option kInquiryOptions[] = {
    {"vpd", 0, Value::kPage, "PAGE", 0, 0xff, false,
     "the vital-product-data page PAGE (0x00 to 0xff, or decimal), raw, instead of the "
     "standard data"},
    kHexOption,
    kDecodeOption,
    kPageJsonOption,
    kTimeout,
    kOutputOption,
    kVerboseOption,
};

const ddl::cli::Option kModeSenseOptions[] = {
    {"page", 0, Value::kPage, "PAGE", 0, 0x3f, true,
     "the mode page (0x00 to 0x3f, or decimal; 0x3f for all)"},
    {"dbd", 0, Value::kNone, nullptr, 0, 0, false, "ask the device to leave out block descriptors"},
    kHexOption,
    kDecodeOption,
    kPageJsonOption,
    kTimeout,
    kOutputOption,
    kVerboseOption,
};

const ddl::cli::Command kCommands[] = {
    {"scan",
     to_output<cmd_scan>,
     kScanOptions,
     {ddl::cli::Count::kAny, "PATH", "[PATH|DIR ...]"},
     "examine the paths and show who claims each (the default)",
     "PATH is a device node (/dev/sdX, /dev/sgN, /dev/bsg/H:C:T:L, a link such as "
     "/dev/disk/by-id/...) or a device profile (a file that begins with \"scsi-profile 1\"); a "
     "DIR stands for the files in it, in natural order (sg2 before sg10), hidden files left "
     "out.  With no PATH, every SCSI device the kernel lists in sysfs, in H:C:T:L order, "
     "examined through its SCSI generic node, else its block node.  A node is matched to its "
     "device by device number and shown with its H:C:T:L and sg and block nodes; names of one "
     "device (or one file) are examined once, as one entry that lists them all.  The standard "
     "INQUIRY data come from the copy the kernel keeps (sysfs \"inquiry\"), unless --fresh; "
     "the plug-ins send their own commands either way.  A path's WWID (--json, --prometheus) "
     "comes from sysfs \"wwid\"; a path sysfs does not list is asked for VPD page 0x83."},
    {"units",
     to_output<cmd_units>,
     kUnitsOptions,
     {ddl::cli::Count::kAny, "PATH", "[PATH|DIR ...]"},
     "scan, and show the logical units alone with their paths, owners first",
     "Scans as scan does and shows each logical unit: its WWID (as multipath -ll names the "
     "map; \"-\" for none), serial, cabinet, vendor and product, "
     "its array type, plug-in and path counts, then its paths in two groups, \"owner\" (the "
     "paths with LUN_OWNER=Y) and \"other\", as multipath's listing shows maps.  --json and "
     "--prometheus give what they give for scan.\n\nWhen a dm-multipath map holds the unit's "
     "paths (sysfs holders/), a line \"map NAME dm-N\" names it, and on the live machine each "
     "path shows its group's state and its own, as \"[active group, active]\" (from the "
     "kernel's table and status of the map; a replayed tree has none).  A line \"warning: "
     "...\" under the unit names what loses redundancy or bypasses the owner: the map lacks "
     "one of the unit's paths, holds a path that is not the unit's, the paths are in several "
     "maps, a path of the map failed, I/O runs through a group without an owner path, the "
     "paths' WWIDs disagree or differ from the map's.  With --check the exit status is 1 when "
     "any unit has a warning."},
    {"multipath-conf",
     to_output<cmd_multipath_conf>,
     kMultipathConfOptions,
     {ddl::cli::Count::kAny, "PATH", "[PATH|DIR ...]"},
     "scan, and print a multipath.conf fragment that puts each unit's owner paths first",
     "Scans as scan does and prints a fragment for /etc/multipath/conf.d/: a multipaths section "
     "with, for each logical unit that has a WWID and two kernel paths or more, an owner among "
     "them, a multipath subsection: its wwid, path_grouping_policy group_by_prio, prio "
     "weightedpath with prio_args \"hbtl ^H:C:T:L$ 50 ...\" (the owner paths 50, the others "
     "10) and failback immediate, so that multipath's first path group is the owner's.  "
     "Nothing that multipath-tools' own table sets for the array (the hardware handler, the "
     "checker) is set.  Each unit left out is named on a comment line with the reason: one "
     "path, no owner path, no WWID, paths that disagree on it, device profiles (no H:C:T:L).  "
     "The same findings give the same text (no time stamps).\n\n"
     "H:C:T:L can change at boot and on a rescan: make the fragment again and reload multipath "
     "(ddl-discover multipath-conf -o /etc/multipath/conf.d/ddl-discover.conf && multipathd "
     "reconfigure); the example ddl-discover-multipath.service (share/doc/ddl-discover/examples/"
     "fleet/ under the prefix, /usr in the package) does it before multipathd starts.\n\n"
     "Exit status as scan's: 0 the scan was whole; 1 a path or a plug-in failed (the fragment "
     "is still printed, without what failed, and -o still writes it); 2 usage error, also an "
     "--alias that gives a unit an unsafe name or two units the same name (nothing is "
     "printed)."},
    {"export",
     to_output<cmd_export>,
     kExportOptions,
     {ddl::cli::Count::kOne, "PATH", "PATH"},
     "udev properties of PATH, for an IMPORT{program} rule",
     "For udev's IMPORT{program} (the rules file 60-ddl-discover.rules): offers PATH to the "
     "plug-ins and prints one KEY=value a line: DDL_PLUGIN, DDL_ARRAY_TYPE, DDL_WWID (the "
     "unit's WWID as udev's ID_SERIAL gives it, from sysfs device/wwid) and DDL_<KEY> for "
     "each attribute (DDL_CAB_SERIAL_NO, DDL_LUN_SERIAL_NO, DDL_LUN_OWNER, ...), each in "
     "udev's two forms, as its ID_MODEL and ID_MODEL_ENC: NAME plain (blanks at the ends "
     "dropped, a run of white space and every other byte outside 0-9A-Za-z#+-.:=@_ and UTF-8 "
     "made '_': A/P is A_P) and NAME_ENC escaped (each such byte as \\xNN: A\\x2fP); an "
     "empty value is left out.  An attribute whose name another key or the program has "
     "(LUN-OWNER beside LUN_OWNER) is left out with a message.  Status 1, and nothing printed, "
     "when no plug-in claims PATH.  PATH's device is found "
     "from its device number alone (SYSFS/dev/block|char/M:m), not from the list of every "
     "device.\n\nA multipath map's node (/dev/dm-N whose dm/uuid begins \"mpath-\") loads no "
     "plug-in and sends no command: it prints DDL_PLUGIN, DDL_ARRAY_TYPE, DDL_CAB_SERIAL_NO, "
     "DDL_LUN_SERIAL_NO and DDL_WWID (and their _ENC) as udev's database holds them for the "
     "paths it holds (not DDL_LUN_OWNER), and DDL_MAP, the map's name; status 1 when no path has "
     "them or two "
     "name different units.\n\n--time-limit bounds the whole run, as the rules need: udev ends "
     "an event's programs after 180 s."},
    {"udev-rules",
     to_output<cmd_udev_rules>,
     kUdevRulesOptions,
     {ddl::cli::Count::kAny, "", ""},
     "print the udev rules file for the plug-ins",
     "Loads the plug-ins (the default set, or those --plugin and --plugin-dir name) and prints "
     "60-ddl-discover.rules for them: one ATTRS{vendor} match for each vendor (VID) a plug-in "
     "names, so that only those disks run export, then the rules for partitions, multipath "
     "maps and the /dev/disk/by-array links.  After adding a plug-in: ddl-discover udev-rules "
     "-o /etc/udev/rules.d/60-ddl-discover.rules; udevadm control --reload; udevadm trigger "
     "--action=change --subsystem-match=block.  Status 1 (the rules still written) when a "
     "plug-in does not load or names no vendor a disk reports."},
    {"inquiry",
     to_output<cmd_inquiry>,
     kInquiryOptions,
     {ddl::cli::Count::kOne, "PATH", "PATH"},
     "show the INQUIRY data or a vital-product-data page of PATH",
     "The standard INQUIRY data of PATH, raw and decoded; with --vpd PAGE the "
     "vital-product-data page, raw.  -H shows the bytes as a hex dump, --decode the fields in "
     "words: the standard data (device type, version, flags, vendor, product, revision), the "
     "list of pages of VPD page 0x00, the serial number of 0x80, and every designator of 0x83 "
     "(type, code set, association, transport, value); --json gives both in a document."},
    {"mode-sense",
     to_output<cmd_mode_sense>,
     kModeSenseOptions,
     {ddl::cli::Count::kOne, "PATH", "PATH"},
     "show a mode page of PATH",
     "Mode page PAGE (0x00 to 0x3f; 0x3f for all) of PATH, raw and decoded; --dbd "
     "asks the device to leave out block descriptors.  -H shows the bytes as a hex dump, "
     "--decode the mode parameter header, each block descriptor and each page with its header "
     "(page code, subpage, PS, SPF, length) and its parameters in hex; --json gives both in a "
     "document."},
    {"capture",
     to_output<cmd_capture>,
     kCaptureOptions,
     {ddl::cli::Count::kOne, "PATH", "PATH"},
     "write a device profile that replays PATH",
     "Writes a device profile on standard output that replays what PATH answers: "
     "standard INQUIRY, VPD pages 0x00, 0x80, 0x83, 0xd0 and mode pages 0x26, 0x2b; a read "
     "that fails becomes a \"fail\" record."},
    {"check",
     to_output<cmd_check>,
     kOutputOnly,
     {ddl::cli::Count::kOneOrMore, "PROFILE", "PROFILE|DIR ..."},
     "parse device profiles and report their errors",
     "Parses each profile and reports the first error as FILE:LINE: what.  A DIR stands "
     "for the files in it, as for scan."},
    {"serve",
     ddl::cmd_serve,
     ddl::serve_options(),
     {ddl::cli::Count::kAny, "PROFILE", "PROFILE|DIR|PROFILE+PROFILE ..."},
     "serve device profiles as SCSI units of this machine until SIGINT or SIGTERM",
     "Makes each profile a logical unit of the kernel's own SCSI target, reached through its "
     "loopback fabric, so that sd and sg attach to it; prints where each path appeared (H:C:T:L, "
     "sg and sd nodes), serves in the foreground and removes every object it made when SIGINT "
     "or SIGTERM comes.  A DIR stands for its profiles, one unit each; PROFILE+PROFILE is one "
     "unit with a path per profile.  Needs root, configfs and the modules target_core_user and "
     "tcm_loop (loaded when absent).  --cleanup removes what a killed serve left."},
};

const ddl::cli::Program kProgram = {
    ddl::kProgramVersion,
    "Shows which array, cabinet and logical unit stands behind each disk path, as the array "
    "support plug-ins decide it, and which paths own each unit.",
    "Exit status: 0 every path was examined (claimed or not) and every plug-in loaded; 1 a path, "
    "a plug-in, a read, a profile or the output failed; 2 usage error.",
    kCommands,
};

} // namespace

int main(int argc, char **argv) {
    int status = ddl::cli::run(kProgram, argc, argv);
    // On standard output even with -o, which a usage error leaves as it was.
    if (status == ddl::cli::kExitUsage && json_asked(argc, argv))
        std::fputs(
            ddl::format_json_error({}, status, ddl::RunError::kUsage, ddl::cli::last_usage_error())
                .c_str(),
            stdout);
    status = finish(status);
    // What runs at exit (a plug-in's destructors) cannot add to the output.
    dup2(STDERR_FILENO, STDOUT_FILENO);
    return status;
}

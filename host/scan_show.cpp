#include "host/scan_show.h"

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <sys/prctl.h>
#include <unistd.h>
#include <vector>

#include "host/command_steps.h"
#include "host/engine/diag.h"
#include "host/engine/escape.h"
#include "host/engine/install_dirs.h"
#include "host/engine/messages.h"
#include "host/engine/multipath.h"
#include "host/engine/paths.h"
#include "host/engine/plugin_guard.h"
#include "host/engine/scan.h"
#include "host/engine/units.h"
#include "host/forms/json.h"
#include "host/forms/multipath_conf.h"
#include "host/forms/prometheus.h"
#include "host/forms/run_error.h"
#include "host/forms/table.h"
#include "host/forms/units_view.h"

namespace ddl {

namespace {

using Clock = std::chrono::steady_clock;

// Up to this many paths given, each finds its device through its node's
// own sysfs entry (a few reads); past it the whole list is read once
// (a few reads a device, on several threads).
constexpr std::size_t kFewPaths = 16;

// What the command line asks of a scan, checked before a plug-in loads.
struct Request {
    Form form = Form::kTable;
    bool list = false;  // --list-plugins: the plug-ins alone, no scan
    bool check = false; // units --check: a unit's warning fails the run
    long jobs = 0;      // 0: as many as the paths need
    bool fresh = false; // --fresh: INQUIRY asked of each device, not the kernel's copy
    ColumnChoice columns;
    MultipathConfOptions conf;
};

// Fills req from the command line; why its choices do not go together, or
// empty.
std::string request_fault(const cli::Args &a, Form form, Request &req) {
    if (a.has("json") && a.has("prometheus"))
        return "--json and --prometheus: one output form only";
    req.form = a.has("json") ? Form::kJson : a.has("prometheus") ? Form::kPrometheus : form;
    req.list = a.has("list-plugins");
    req.check = a.has("check");
    req.fresh = a.has("fresh");
    if (a.has("columns")) {
        if (req.form != Form::kTable || req.list)
            return "--columns chooses the Paths table's columns: not with --json, --prometheus or "
                   "--list-plugins";
        std::string why;
        if (!parse_columns(a.text("columns"), req.columns, why))
            return why;
    }
    req.jobs = a.number("jobs", 0);
    if (req.list && !a.operands.empty())
        return "--list-plugins scans nothing: no PATH with it";
    if (std::string why = sysfs_root_fault(a); !why.empty())
        return why;
    req.conf.alias_template = a.text("alias");
    if (a.has("alias"))
        return check_alias_template(req.conf.alias_template);
    return {};
}

// Why there was no path to examine, as the machine-read forms carry it;
// the message is on standard error already.
struct NoPaths {
    RunError error;
    std::string message;
};

// The paths to examine: the operands, each matched to its device, or with
// none the SCSI devices the kernel lists, only listed here (each is read
// as it is examined); false with why when there is none.
bool paths_to_examine(const cli::Args &a, SystemRoots &roots, std::vector<PathEntry> &entries,
                      DeviceList &listed, NoPaths &why) {
    bool fresh = a.has("fresh");
    std::string sys_err;
    // Only the paths given are looked up by their node numbers.
    if (a.has("dev-root") &&
        !(a.operands.empty() ? check_stand_ins(roots, sys_err) : read_stand_ins(roots, sys_err))) {
        warn("%s", escaped(sys_err).c_str());
        why = {RunError::kDevRoot, escaped(sys_err)};
        return false;
    }
    // A few paths given are matched to their devices through their nodes'
    // own entries; more, through the whole list, read once.
    std::optional<std::vector<ScsiDevice>> devices;
    if (!a.operands.empty()) {
        entries = expand_paths(a.operands);
        if (entries.size() <= kFewPaths)
            devices = devices_of_nodes(entries, roots);
    }
    if (a.operands.empty())
        listed = DeviceList(roots, sys_err);
    else if (!devices)
        devices = scsi_devices(roots, sys_err);
    if (!sys_err.empty())
        warn("%s", escaped(sys_err).c_str());
    // A replayed tree that cannot be read names the paths of nothing.
    if (!sys_err.empty() && !live_sysfs(roots.sysfs)) {
        why = {RunError::kSysfsRoot, escaped(sys_err)};
        return false;
    }
    if (!a.operands.empty()) {
        if (entries.empty()) {
            nothing_in_folders("examine");
            why = {RunError::kNothingToExamine,
                   "nothing to examine: the folders given hold no files"};
            return false;
        }
        entries = merge_names(std::move(entries), *devices, roots, !fresh);
        return true;
    }
    if (listed.size() != 0) {
        entries.resize(listed.size()); // each made as its device is read
        return true;
    }
    // The installed example profiles, else the source tree's.
    std::string examples = installed_examples_dir();
    warn("the kernel lists no SCSI devices (%s/bus/scsi/devices).\n"
         "Give the paths to examine: ddl-discover PATH|DIR ..., for instance\n"
         "device profiles: ddl-discover %s/devices",
         escaped(roots.sysfs).c_str(), escaped(examples.empty() ? "examples" : examples).c_str());
    why = {RunError::kNoDevices,
           "the kernel lists no SCSI devices (" + escaped(roots.sysfs) + "/bus/scsi/devices)"};
    return false;
}

// A scan that could not start still answers in the machine-read forms,
// so that what reads them sees the failure instead of the last run's
// output: --json a document with the error, --prometheus zero counts and
// ddl_scan_success 0 (-o FILE then replaces FILE, as a whole output does).
// Status 1.
int no_scan(std::FILE *out, Form form, const std::vector<Plugin> &plugins, const NoPaths &why,
            Clock::time_point started) {
    std::chrono::duration<double> took = Clock::now() - started;
    if (form == Form::kJson)
        std::fputs(format_json_error(plugins, cli::kExitFailed, why.error, why.message).c_str(),
                   out);
    else if (form == Form::kPrometheus)
        std::fputs(format_prometheus({}, {}, plugins, cli::kExitFailed, took.count()).c_str(), out);
    return cli::kExitFailed;
}

// What a scan found, as the forms take it.  The tables and the JSON
// document take each report as it comes and drop it: memory follows the
// workers, not the paths.  The other forms need every report at the end.
struct Findings {
    std::vector<PathReport> reports;
    std::vector<LogicalUnit> units;
    std::optional<JsonWriter> json;
    std::optional<TableWriter> table;
    bool any_failed = false;
};

// Offers the paths to the plug-ins, the workers req allows at a time, and
// groups what they claim into units with the maps that hold them.
void examine(std::vector<PathEntry> &entries, const DeviceList &listed,
             const std::vector<Plugin> &plugins, const Request &req, const SystemRoots &roots,
             Findings &found) {
    ScanLimits limits;
    limits.jobs = req.jobs > 0 ? static_cast<unsigned>(req.jobs) : default_jobs(entries.size());
    limits.host_cap = default_host_cap(limits.jobs);
    bool progress = (req.form == Form::kTable || req.form == Form::kUnits) &&
                    isatty(STDERR_FILENO) && entries.size() > 1;
    // A device profile's latency is a timed sleep per command, and the
    // default timer slack lets each one end up to 50 us late: several
    // percent of a scan of thousands of commands.  The workers inherit it.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    take_plugin_messages();
    UnitGrouper grouper(plugins, entries.size());
    if (req.form == Form::kJson)
        found.json.emplace();
    else if (req.form == Form::kTable)
        found.table.emplace(entries.size(), req.columns);
    auto sink = [&](PathReport &r) {
        grouper.add(r);
        if (found.json)
            found.json->add(r);
        else if (found.table)
            found.table->add(r);
        else {
            found.reports.push_back(std::move(r)); // the forms that need every report
            return;
        }
        // Once its row or entry is written, a path no unit holds is shown
        // no more: its names go, so that memory follows the claimed paths.
        if (r.result != Result::claimed && r.entry != nullptr)
            entries[static_cast<std::size_t>(r.entry - entries.data())] = PathEntry();
    };
    ProgressFn shown = progress ? show_progress : nullptr;
    if (listed.size() != 0)
        scan_devices(listed, entries, plugins, limits, !req.fresh, sink, shown);
    else
        scan_ordered(entries, plugins, limits, sink, shown);
    clear_progress();
    found.any_failed = grouper.any_failed();
    found.units = grouper.take_units();
    // The maps that hold the claimed paths: a few sysfs reads a unit.
    attach_maps(found.units, roots);
}

// The forms without a column of their own for it name each path that
// failed on standard error.
void warn_failed_paths(const std::vector<PathReport> &reports) {
    for (const auto &r : reports)
        if (!r.error.empty())
            warn("%s: %s", escaped(r.path()).c_str(), escaped(r.error).c_str());
}

// units --check: each warning of a unit (one that lost redundancy or
// bypasses its owner) on standard error; whether there was one.
bool warn_unit_warnings(const std::vector<LogicalUnit> &units) {
    bool any = false;
    for (const auto &u : units)
        for (const auto &w : u.warnings) {
            warn("%s (cabinet %s): %s", escaped(u.lun_serial).c_str(),
                 escaped(u.cabinet_serial).c_str(), escaped(w).c_str());
            any = true;
        }
    return any;
}

// Writes the findings in the form asked for on aside's output; the run's
// status: status, 1 when the output could not be written or --check found
// a warning, 2 when --alias would name two units alike.
int show_findings(Findings &found, const Request &req, const std::vector<Plugin> &plugins,
                  int status, double took, PluginStdoutAside &aside) {
    std::FILE *const output = aside.out();
    std::string out;
    bool written = true;
    switch (req.form) {
    case Form::kJson:
        if (found.json)
            written = found.json->finish(output, found.units, plugins, status);
        else
            out = format_json(found.reports, found.units, plugins, status);
        break;
    case Form::kPrometheus:
        out = format_prometheus(found.reports, found.units, plugins, status, took);
        break;
    case Form::kUnits:
        out = req.list ? format_plugins(plugins)
                       : format_units_view(found.reports, found.units, plugins);
        warn_failed_paths(found.reports);
        break;
    case Form::kMultipathConf: {
        std::string why;
        if (!format_multipath_conf(found.units, req.conf, out, why))
            return cli::usage_error(why);
        warn_failed_paths(found.reports);
        break;
    }
    case Form::kTable:
        if (found.table)
            written = found.table->finish(output, found.units, plugins);
        else
            out = format_plugins(plugins);
        break;
    }
    std::fputs(out.c_str(), output);
    written = aside.finish() && written;
    if (!written)
        return output_not_written();
    if (req.check && warn_unit_warnings(found.units))
        status = cli::kExitFailed;
    return status;
}

} // namespace

int scan_and_show(const cli::Args &a, Form form) {
    auto started = Clock::now();
    apply_timeout(a);
    apply_verbosity(a);
    Request req;
    if (std::string why = request_fault(a, form, req); !why.empty())
        return cli::usage_error(why);
    // From the plug-ins' load on, what they print is not the output.
    PluginStdoutAside aside;
    bool folders_ok = true;
    std::vector<Plugin> plugins = requested_plugins(a, folders_ok);
    // The findings show the names of their entries: these outlive them.
    std::vector<PathEntry> entries;
    DeviceList listed;
    Findings found;
    if (!req.list) {
        SystemRoots roots;
        roots.sysfs = a.text("sysfs-root", roots.sysfs);
        roots.dev = a.text("dev-root", roots.dev);
        NoPaths why;
        if (!paths_to_examine(a, roots, entries, listed, why))
            return no_scan(aside.out(), req.form, plugins, why, started);
        examine(entries, listed, plugins, req, roots, found);
    }
    // A plug-in folder that cannot be read fails the run as a plug-in that
    // cannot be loaded does.
    int status = folders_ok ? scan_status(found.any_failed, plugins) : cli::kExitFailed;
    std::chrono::duration<double> took = Clock::now() - started;
    return show_findings(found, req, plugins, status, took.count(), aside);
}

} // namespace ddl

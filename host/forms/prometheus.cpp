/*
 * Turns the results of one scan into a single string of Prometheus gauges. format_prometheus
 * starts with an empty string and hands it to one writer after another; a writer opens a family
 * with its HELP and TYPE lines and then appends that family's series, so the lines of a family
 * stay together as the text format asks. Label values are escaped on the way in, so the writers
 * pass raw text. They share nothing but the output string, and the two that describe multipath
 * maps skip units whose path groups are not known.
 */
#include "host/forms/prometheus.h"

#include <cstdio>
#include <set>

#include "host/engine/escape.h"
#include "host/engine/multipath.h"

namespace ddl {

namespace {

// The opening brace alone has size 1, so a comma goes before each pair but the first: two pairs
// give {a="x",b="y"}. Label names are written as they stand and must already be valid ones.
std::string labels(std::initializer_list<std::pair<const char *, std::string>> kv) {
    std::string out = "{";
    for (const auto &p : kv) {
        if (out.size() > 1)
            out += ',';
        out += p.first;
        out += "=\"" + prometheus_label_value(p.second) + "\"";
    }
    return out + "}";
}

// The help text is written unescaped, so it must be one line without backslashes.
void family(std::string &out, const char *name, const char *help) {
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += " gauge\n";
}

// labels is either the braced text from labels() or "", which gives a bare series such as
// "ddl_scan_success 1". The newline ends the last sample too, as the format requires.
void sample(std::string &out, const char *name, const std::string &labels, const std::string &v) {
    out += name + labels + " " + v + "\n";
}

std::string seconds_text(double s) {
    char buf[32];
    // A negative duration is written as 0.000000, and 1.5 as 1.500000.
    std::snprintf(buf, sizeof buf, "%.6f", s < 0 ? 0.0 : s);
    return buf;
}

// One series a path: a path named twice is one series, as the collector
// refuses a file that repeats one.
void path_info(std::string &out, const std::vector<PathReport> &reports,
               const std::vector<Plugin> &plugins) {
    family(out, "ddl_path_info",
           "A path the scan examined: what answered and which array unit stands behind it.");
    // The first report of a path wins; a later one is dropped even if its other labels differ.
    std::set<std::string> seen;
    for (const auto &r : reports) {
        if (!seen.insert(r.path()).second)
            continue;
        bool claimed = r.result == Result::claimed;
        // Three values: "true" or "false" for a claimed path, and empty for one no plug-in
        // claimed, where ownership has no meaning. Anything but exactly "Y" counts as "false".
        std::string owner;
        if (claimed)
            owner = attribute(r, DDL_ATTR_LUN_OWNER) == "Y" ? "true" : "false";
        // With "/dev/sdh" the last slash is at 4 and the label is "sdh". Without a slash rfind
        // gives npos, and npos + 1 wraps to 0, so the whole name (or an empty one) is kept.
        const std::string &block = r.device().block;
        sample(out, "ddl_path_info",
               labels({{"path", r.path()},
                       {"hctl", hctl_text(r.device().hctl)},
                       // The block device's kernel name, as node_exporter's
                       // disk series name it ("sdh").
                       {"device", block.substr(block.rfind('/') + 1)},
                       {"result", result_name(r.result)},
                       {"vendor", r.vendor},
                       {"product", r.product},
                       {"plugin", r.plugin},
                       {"array_type", claimed ? array_type(r, plugins) : ""},
                       {"cabinet", attribute(r, DDL_ATTR_CAB_SERIAL_NO)},
                       {"lun", attribute(r, DDL_ATTR_LUN_SERIAL_NO)},
                       {"wwid", r.wwid},
                       {"owner", owner}}),
               "1");
    }
}

// Every result has its series, a count of 0 included.
void paths_by_result(std::string &out, const std::vector<PathReport> &reports) {
    family(out, "ddl_paths", "Paths the scan examined, by result.");
    // The results are listed by hand: a value added to Result needs adding here to be counted. The
    // count is of reports, so a path named twice counts twice although it has one ddl_path_info
    // series.
    for (Result res : {Result::claimed, Result::not_claimed, Result::error}) {
        std::size_t n = 0;
        for (const auto &r : reports)
            n += r.result == res;
        sample(out, "ddl_paths", labels({{"result", result_name(res)}}), std::to_string(n));
    }
}

void unit_paths(std::string &out, const std::vector<LogicalUnit> &units) {
    family(out, "ddl_logical_unit_paths",
           "Paths to each logical unit: role \"owner\" the paths that own it, \"other\" the rest.");
    for (const auto &u : units) {
        // The subtraction below is unsigned, so it relies on owner_count() being no more than the
        // number of paths. Four paths with one owner give "owner" 1 and "other" 3; both roles are
        // written even at 0, so that a unit that loses its last owner path shows 0 instead of a
        // series that vanishes.
        const std::size_t owners = u.owner_count();
        std::pair<const char *, std::size_t> roles[] = {{"owner", owners},
                                                        {"other", u.paths.size() - owners}};
        for (const auto &role : roles)
            sample(out, "ddl_logical_unit_paths",
                   labels({{"plugin", u.plugin},
                           {"cabinet", u.cabinet_serial},
                           {"lun", u.lun_serial},
                           {"wwid", u.wwid},
                           {"role", role.first}}),
                   std::to_string(role.second));
    }
}

// Each file its own series: a plug-in that failed beside a loaded one of
// the same name (another folder's copy) is not hidden by it.
void plugins_loaded(std::string &out, const std::vector<Plugin> &plugins) {
    family(out, "ddl_plugin_loaded", "1 when the plug-in file loaded and answered, 0 when not.");
    // Keyed by the file's path, not the plug-in's name; if a path is listed twice, its first entry
    // decides the value.
    std::set<std::string> seen;
    for (const auto &p : plugins)
        if (seen.insert(p.path).second)
            sample(out, "ddl_plugin_loaded", labels({{"plugin", p.name}, {"file", p.path}}),
                   p.loaded ? "1" : "0");
}

void scan_outcome(std::string &out, int exit_status, double scan_seconds) {
    family(out, "ddl_scan_success",
           "1 when every path was examined and every plug-in loaded, else 0.");
    // Rests on the exit status alone; the reports and plug-ins are not looked at again here.
    sample(out, "ddl_scan_success", "", exit_status == 0 ? "1" : "0");

    family(out, "ddl_scan_duration_seconds",
           "Wall time of the scan, plug-ins loaded to last path.");
    sample(out, "ddl_scan_duration_seconds", "", seconds_text(scan_seconds));
}

void unit_warnings(std::string &out, const std::vector<LogicalUnit> &units) {
    family(out, "ddl_logical_unit_warnings",
           "Warnings of each logical unit: its map lacks a path or holds another's, a path "
           "failed, I/O bypasses the owner, the WWIDs disagree.");
    // A unit without warnings is written with 0, so its series does not come and go.
    for (const auto &u : units)
        sample(out, "ddl_logical_unit_warnings",
               labels({{"plugin", u.plugin}, {"cabinet", u.cabinet_serial}, {"lun", u.lun_serial}}),
               std::to_string(u.warnings.size()));
}

// The kernel's path groups are known only on the live machine: units
// without them have no series in the families below.
bool groups_known(const LogicalUnit &u) {
    // The map is tested first because a unit may have none. The functions below dereference u.map
    // without a test of their own, so they may be used only for units that pass this.
    return u.map && u.map->groups_known;
}

// Whether the path group the unit's map runs I/O through holds an owner path.
bool owner_active(const LogicalUnit &u) {
    // There may be no group in use, and then the answer is false. Otherwise each path of that
    // group is matched to the unit's paths by block device, and one owner among them is enough.
    const MapGroup *in_use = group_in_use(*u.map);
    bool owner = false;
    if (in_use)
        for (const auto &mp : in_use->paths)
            for (const auto &p : u.paths)
                owner |= p.owner && p.block() == mp.device;
    return owner;
}

void units_owner_active(std::string &out, const std::vector<LogicalUnit> &units) {
    family(out, "ddl_logical_unit_owner_active",
           "1 when the path group the unit's multipath map runs I/O through holds an owner "
           "path, else 0.");
    // A unit skipped here has no series at all, which keeps "not known" apart from 0, "known and
    // not on an owner path".
    for (const auto &u : units) {
        if (!groups_known(u))
            continue;
        sample(out, "ddl_logical_unit_owner_active",
               labels({{"plugin", u.plugin},
                       {"cabinet", u.cabinet_serial},
                       {"lun", u.lun_serial},
                       {"map", u.map->name}}),
               owner_active(u) ? "1" : "0");
    }
}

void multipath_path_states(std::string &out, const std::vector<LogicalUnit> &units) {
    family(out, "ddl_multipath_path_state",
           "A path of a logical unit's multipath map: its group's state and its own.");
    for (const auto &u : units) {
        if (!groups_known(u))
            continue;
        // Walks the map's own paths, not the unit's, so a path the map holds is listed even if the
        // scan did not examine it. The states are labels and the value is a constant 1: a path
        // that changes state moves to another series.
        for (const auto &g : u.map->groups)
            for (const auto &mp : g.paths)
                sample(out, "ddl_multipath_path_state",
                       labels({{"device", mp.device},
                               {"map", u.map->name},
                               {"cabinet", u.cabinet_serial},
                               {"lun", u.lun_serial},
                               {"group_state", g.state},
                               {"state", mp.state}}),
                       "1");
    }
}

} // namespace

std::string prometheus_label_value(const std::string &s) {
    // The tables' form is one line of UTF-8 that reads back as it was: two
    // values that differ give two label values (U+FFFD for every stray
    // byte would make two paths one series).
    std::string out;
    for (char c : escaped(s)) {
        // Backslashes that escaped() put in are doubled too, so a collector that undoes this step
        // gets the escaped() form back: a\b is written as a\\b, and a"b as a\"b. Newlines need no
        // case here, as that form is one line.
        if (c == '\\' || c == '"')
            out += '\\';
        out += c;
    }
    return out;
}

std::string format_prometheus(const std::vector<PathReport> &reports,
                              const std::vector<LogicalUnit> &units,
                              const std::vector<Plugin> &plugins, int exit_status,
                              double scan_seconds) {
    std::string out;
    path_info(out, reports, plugins);
    paths_by_result(out, reports);
    unit_paths(out, units);
    plugins_loaded(out, plugins);
    scan_outcome(out, exit_status, scan_seconds);
    unit_warnings(out, units);
    units_owner_active(out, units);
    multipath_path_states(out, units);
    return out;
}

} // namespace ddl

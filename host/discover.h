// The discovery host's working parts: plug-in loading, the scan of disk
// paths, the grouping into logical units, and the two output forms.  The
// command line lives in main.cpp; everything here is usable from tests.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "zqscsi/ddl_plugin.h"

namespace ddl {

using KeyValues = std::vector<std::pair<std::string, std::string>>;

// Version of the --json document; raised only when a field changes meaning
// or disappears (new fields may be added without raising it).
inline constexpr int kJsonFormatVersion = 1;

// One plug-in: loaded, or the reason it could not be used.
struct Plugin {
    std::string name; // file name without directory and ".so"
    std::string path;
    bool loaded = false;
    std::string error;     // set when !loaded
    KeyValues descriptors; // from vendor_info, in the plug-in's order
    vendor_info_fn *vendor_info = nullptr;
    claim_device_fn *claim_device = nullptr;

    std::string descriptor(const std::string &key) const;
};

// libortolan and libwigeon in ../lib relative to the running program.
std::vector<std::string> default_plugin_paths();

// Loads each path with dlopen and asks it what it serves.  A plug-in that
// cannot be used is kept with its error so that it can be reported.
std::vector<Plugin> load_plugins(const std::vector<std::string> &paths);

enum class Result { claimed, not_claimed, error };
const char *result_name(Result r); // "claimed", "not_claimed", "error"

struct PathReport {
    std::string path;
    std::string vendor, product, revision; // printable text, blanks trimmed
    bool inquiry_read = false;
    std::string plugin; // the plug-in that claimed it, or empty
    Result result = Result::not_claimed;
    std::string error; // non-empty when something failed for this path
    KeyValues attributes;
    std::string json_text; // this entry of the JSON document, once made
};

// One entry of the expanded path list; error set when it cannot even be
// offered (a directory that cannot be listed).
struct PathEntry {
    std::string path;
    std::string error;
};

// Command-line arguments to paths: a directory stands for the entries in
// it (hidden ones left out), in natural order.
std::vector<PathEntry> expand_paths(const std::vector<std::string> &args);

// The SCSI generic devices of this machine, in natural order.
std::vector<std::string> system_devices();

// "sg2" before "sg10": runs of digits compare by value.
bool natural_less(const std::string &a, const std::string &b);

// Reads the standard INQUIRY data of one path and offers it to the
// plug-ins in turn until one claims it.
PathReport examine_path(const std::string &path, const std::vector<Plugin> &plugins);

// Examines every entry with `jobs` workers; reports in entry order.
// progress, when given, is called from the calling thread at the start and
// then every 200 ms with (done, total) while the workers run.
// finish, when given, runs in the worker on each report it made.
using ProgressFn = void (*)(std::size_t done, std::size_t total);
using FinishFn = void (*)(PathReport &report);
std::vector<PathReport> scan(const std::vector<PathEntry> &entries,
                             const std::vector<Plugin> &plugins, unsigned jobs,
                             ProgressFn progress = nullptr, FinishFn finish = nullptr);

unsigned default_jobs(std::size_t paths);

struct LogicalUnit {
    std::string cabinet_serial, lun_serial, array_type, plugin;
    std::vector<std::string> owner_paths, other_paths;
};

// Claimed paths grouped by (CAB_SERIAL_NO, LUN_SERIAL_NO), in order of
// first appearance.
std::vector<LogicalUnit> group_units(const std::vector<PathReport> &reports,
                                     const std::vector<Plugin> &plugins);

// 0 when every path was examined and every plug-in loaded, else 1.
int scan_status(const std::vector<PathReport> &reports, const std::vector<Plugin> &plugins);

std::string format_table(const std::vector<PathReport> &reports,
                         const std::vector<LogicalUnit> &units, const std::vector<Plugin> &plugins);
std::string format_plugins(const std::vector<Plugin> &plugins);
// Makes report.json_text, the report's entry of the JSON document; scan's
// workers run it so that a large document costs no serial time.
void prepare_json(PathReport &report);
// Makes the entries that are still missing.
std::string format_json(std::vector<PathReport> &reports, const std::vector<LogicalUnit> &units,
                        const std::vector<Plugin> &plugins, int exit_status);

// A device profile that reproduces what the device at path answers.
// Returns 0, or an errno value with a reason in err when the path cannot
// be opened or is neither a device nor a profile that parses.
int capture_profile(const std::string &path, std::string &out, std::string &err);

// A device profile read from a file without blocking (a named pipe or a
// device given in its place is refused, not waited on).
struct ProfileFile {
    bool readable = false;
    std::string text;
    std::string error; // when !readable: "cannot read: reason" or what it is
};
ProfileFile read_profile_file(const std::string &path);

// 0 when the profile parses; else -1 and "FILE:LINE: what is wrong" (or
// "FILE: reason" when it cannot be read) in msg.
int check_profile(const std::string &path, std::string &msg);

// Why a path failed, for the per-path error text: looks at what the path
// is (directory, pipe, profile that does not parse) besides the error.
std::string describe_failure(const std::string &path, int err, const char *command = "INQUIRY");

} // namespace ddl

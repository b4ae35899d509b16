#include "host/command_steps.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <sys/stat.h>

#include "base/file_kind.h"
#include "host/engine/diag.h"
#include "host/engine/escape.h"
#include "host/engine/path_report.h"
#include "host/engine/paths.h"
#include "host/forms/outfile.h"
#include "host/tools/trace.h"
#include "passthrough/uscsi.h"

namespace ddl {

void apply_timeout(const cli::Args &a) {
    if (a.has("timeout"))
        setenv(USCSI_TIMEOUT_ENV,
               std::to_string(a.number("timeout", USCSI_DEFAULT_TIMEOUT)).c_str(), 1);
}

void apply_verbosity(const cli::Args &a) {
    if (a.has("verbose"))
        trace_commands();
    if (a.has("quiet"))
        quiet_plugin_messages();
}

bool refused(const std::string &path) {
    std::string why = not_a_device(path);
    if (why.empty())
        return false;
    warn("%s: %s", escaped(path).c_str(), escaped(why).c_str());
    return true;
}

bool path_to_read(const cli::Args &a) {
    apply_timeout(a);
    apply_verbosity(a);
    return !refused(a.operands[0]);
}

std::vector<Plugin> requested_plugins(const cli::Args &a, bool &folders_ok) {
    std::vector<PluginSource> plugin_sources;
    for (const auto &g : a.given) {
        std::string_view name = g.option->name;
        if (name == "plugin" || name == "plugin-dir")
            plugin_sources.push_back({g.text, name == "plugin-dir"});
    }
    PluginFiles found =
        find_plugins(plugin_sources, default_plugin_dir(), std::getenv(kPluginPathEnv));
    for (const auto &e : found.errors)
        warn("%s", escaped(e).c_str());
    folders_ok = found.errors.empty();
    return load_plugins(found.files);
}

std::string sysfs_root_fault(const cli::Args &a) {
    if (!a.has("sysfs-root"))
        return {};
    const std::string dir = a.text("sysfs-root");
    if (dir.empty())
        return "--sysfs-root: an empty value names no folder";
    struct stat st;
    if (stat(dir.c_str(), &st) != 0)
        return "--sysfs-root " + escaped(dir) + ": " + errno_text(errno);
    if (!S_ISDIR(st.st_mode))
        return "--sysfs-root " + escaped(dir) + ": is " + zq::file_kind(st.st_mode) +
               ", not a folder";
    return {};
}

int nothing_in_folders(const char *what) {
    return fail(cli::kExitFailed, "nothing to %s: the folders given hold no files", what);
}

int output_not_written() {
    note_output_failed();
    return fail(cli::kExitFailed, "cannot write the output: %s", std::strerror(errno));
}

// -o FILE: the subcommand's standard output replaces FILE atomically when
// the output is whole: after status 0, or status 1 with output (a scan in
// which a path failed is still a whole scan).  A failure that printed
// nothing, or a usage error, leaves FILE as it was.  What cannot be
// replaced (a device, a named pipe, a socket) is refused before anything
// runs; the names of open descriptors (/dev/stdout) are written in place.
int with_output(const cli::Args &a, int (*cmd)(const cli::Args &)) {
    std::string path = a.text("output");
    if (path.empty() || path == "-")
        return cmd(a);
    OutputTarget target = output_target(path);
    if (target.kind == OutputTarget::kRefused)
        return cli::usage_error("-o " + escaped(path) + ": " + target.why);
    std::string err;
    StdoutToFile out;
    if (!out.begin(path, target, err))
        return fail(cli::kExitFailed, "-o: %s", escaped(err).c_str());
    int status = cmd(a);
    bool whole = status == cli::kExitOk || (status == cli::kExitFailed && out.size() > 0);
    if (!out.end(whole, err))
        return fail(cli::kExitFailed, "%s", escaped(err).c_str());
    return status;
}

} // namespace ddl

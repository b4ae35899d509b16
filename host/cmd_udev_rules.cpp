// ddl-discover udev-rules: the rules file that runs export for the disks
// of the plug-ins' vendors.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/raii.h"
#include "host/command_steps.h"
#include "host/commands.h"
#include "host/engine/diag.h"
#include "host/engine/escape.h"
#include "host/engine/plugin_guard.h"
#include "host/forms/udev_rules.h"
#include "host/shared_options.h"

namespace ddl {

namespace {

// The rules file for the plug-ins named as for a scan, naming this
// program (--program another).  Status 1, the rules still whole, when a
// plug-in or a folder could not be used or a plug-in names no vendor.
int udev_rules(const cli::Args &a) {
    if (!a.operands.empty())
        return cli::usage_error("udev-rules takes no PATH");
    std::string program = a.text("program");
    if (program.empty()) {
        zq::MallocPtr<char> self(realpath("/proc/self/exe", nullptr));
        if (self)
            program = self.get();
    }
    if (!plain_program_path(program))
        return fail(cli::kExitFailed,
                    "udev-rules: the program path %s cannot stand in a rule "
                    "(only 0-9A-Za-z and /._+-@): give --program",
                    escaped(program).c_str());
    apply_verbosity(a);
    // From the plug-ins' load on, what they print is not the output.
    PluginStdoutAside aside;
    bool folders_ok = true;
    std::vector<Plugin> plugins = requested_plugins(a, folders_ok);
    std::vector<std::string> warnings;
    std::string rules = format_udev_rules(plugins, program, warnings);
    for (const auto &w : warnings)
        warn("%s", escaped(w).c_str());
    std::fputs(rules.c_str(), aside.out());
    if (!aside.finish())
        return output_not_written();
    return folders_ok && warnings.empty() ? cli::kExitOk : cli::kExitFailed;
}

constexpr cli::Option kOptions[] = {
    cli::kPluginOption,
    cli::kPluginDirOption,
    {"program", 0, cli::Value::kText, "PATH", 0, 0, false,
     "the program the rules run (default: this one, its path resolved); only 0-9A-Za-z and "
     "/._+-@ can stand in a rule"},
    cli::kOutputOption,
    cli::kQuietOption,
};

constexpr cli::Command kCommand = {
    "udev-rules",
    to_output<udev_rules>,
    kOptions,
    {cli::Count::kAny, "", ""},
    "print the udev rules file for the plug-ins",
    "Loads the plug-ins (the default set and those of --plugin-dir, or those --plugin and "
    "--plugin-dir name) and prints "
    "60-ddl-discover.rules for them: one ATTRS{vendor} match for each vendor (VID) a plug-in "
    "names, so that only those disks run export, then the rules for partitions, multipath "
    "maps and the /dev/disk/by-array links.  After adding a plug-in: ddl-discover udev-rules "
    "-o /etc/udev/rules.d/60-ddl-discover.rules; udevadm control --reload; udevadm trigger "
    "--action=change --subsystem-match=block.",
    "0 every plug-in loaded and each names a vendor a disk reports; 1 a plug-in did not load "
    "or names no such vendor, or a plug-in folder could not be read (the rules are still "
    "printed, for the other plug-ins), the program's path cannot stand in a rule (nothing is "
    "printed), or the output could not be written; 2 usage error.",
};

} // namespace

const cli::Command &udev_rules_command() {
    return kCommand;
}

} // namespace ddl

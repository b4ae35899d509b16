// ddl-discover: shows which array, cabinet and logical unit stands behind
// each disk path, as the array support plug-ins see it.  This file is the
// dispatcher: the subcommands, each in its own file (commands.h), in the
// order the overview lists them, the first the default.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <unistd.h>

#include "host/cli.h"
#include "host/commands.h"
#include "host/engine/diag.h"
#include "host/engine/version.h"
#include "host/forms/json.h"
#include "host/forms/run_error.h"

namespace {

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

// Output that did not reach its file (a full disk, a closed pipe) is a
// failure, not a result.
int finish(int status) {
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        return ddl::fail(status == ddl::cli::kExitUsage ? status : ddl::cli::kExitFailed,
                         "cannot write the output: %s", std::strerror(errno));
    return status;
}

} // namespace

int main(int argc, char **argv) {
    const ddl::cli::Command commands[] = {
        ddl::scan_command(),       ddl::units_command(),      ddl::multipath_conf_command(),
        ddl::export_command(),     ddl::udev_rules_command(), ddl::inquiry_command(),
        ddl::mode_sense_command(), ddl::capture_command(),    ddl::check_command(),
        ddl::serve_command(),
    };
    const ddl::cli::Program program = {
        ddl::kProgramVersion,
        "Shows which array, cabinet and logical unit stands behind each disk path, as the array "
        "support plug-ins decide it, and which paths own each unit.",
        commands,
    };
    int status = ddl::cli::run(program, argc, argv);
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

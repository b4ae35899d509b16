// ddl-discover capture: a device profile that replays what one path
// answers.
#include <cstdio>
#include <string>
#include <vector>

#include "host/command_steps.h"
#include "host/commands.h"
#include "host/engine/diag.h"
#include "host/engine/escape.h"
#include "host/engine/messages.h"
#include "host/shared_options.h"
#include "host/tools/profile_tools.h"

namespace ddl {

namespace {

int capture(const cli::Args &a) {
    if (!path_to_read(a))
        return cli::kExitFailed;
    const std::string &path = a.operands[0];
    // -v names the commands' path as given, as a scan's messages do.
    std::vector<std::string> messages;
    MessageScope scope(path, messages);
    std::string out, err;
    if (capture_profile(path, out, err) != 0)
        return fail(cli::kExitFailed, "%s", escaped(err).c_str());
    std::fputs(out.c_str(), stdout);
    return cli::kExitOk;
}

constexpr cli::Option kOptions[] = {
    cli::kTimeoutOption,
    cli::kOutputOption,
    cli::kVerboseOption,
};

// The pages named are the ones capture reads: the list comes from its table.
const char *capture_about() {
    static const std::string text =
        "Writes a device profile on standard output that replays what PATH answers: " +
        capture_page_list() + "; a read that fails becomes a \"fail\" record.";
    return text.c_str();
}

} // namespace

const cli::Command &capture_command() {
    static const cli::Command command = {
        "capture",
        to_output<capture>,
        kOptions,
        {cli::Count::kOne, "PATH", "PATH"},
        "write a device profile that replays PATH",
        capture_about(),
        "0 the profile was written (a read that failed as a \"fail\" record in it); 1 nothing is "
        "written: PATH is neither a device nor a regular file, cannot be opened, or is a file "
        "that does not parse as a device profile; also 1 when the output could not be written; 2 "
        "usage error.",
    };
    return command;
}

} // namespace ddl

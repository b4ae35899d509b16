// ddl-discover check: device profiles parsed, each error named where it
// stands.
#include <cstdio>
#include <string>
#include <vector>

#include "host/command_steps.h"
#include "host/commands.h"
#include "host/engine/escape.h"
#include "host/engine/paths.h"
#include "host/shared_options.h"
#include "host/tools/profile_tools.h"

namespace ddl {

namespace {

// The status starts at ok and can only change to failed, so one bad profile among good ones gives
// exit status 1 while the rest are still checked and printed.
int check(const cli::Args &a) {
    int status = cli::kExitOk;
    std::vector<PathEntry> entries = expand_paths(a.operands, "a device profile");
    // The parser has already refused a command line without operands, so an empty list here means
    // they expanded to nothing; going on would skip the loop and return 0, as if every profile had
    // parsed.
    if (entries.empty())
        return nothing_in_folders("check");
    for (const auto &e : entries) {
        if (!e.error.empty()) {
            std::printf("%s: %s\n", escaped(e.path).c_str(), escaped(e.error).c_str());
            status = cli::kExitFailed;
            continue;
        }
        std::string msg;
        if (check_profile(e.path, msg) == 0) {
            std::printf("%s: ok\n", escaped(e.path).c_str());
        } else {
            // Unlike the two lines above, no path is put in front: msg has to bring its own
            // FILE:LINE.
            std::printf("%s\n", escaped(msg).c_str());
            status = cli::kExitFailed;
        }
    }
    return status;
}

constexpr cli::Option kOptions[] = {cli::kOutputOption};

// Static storage matters here: the row's span points into kOptions, and check_command() hands out
// a reference to the row itself.
constexpr cli::Command kCommand = {
    "check",
    to_output<check>,
    kOptions,
    {cli::Count::kOneOrMore, "PROFILE", "PROFILE|DIR ..."},
    "parse device profiles and report their errors",
    "Parses each profile and prints FILE: ok for one that parses, else its first error as "
    "FILE:LINE: what.  A DIR stands for the files in it, as for scan.",
    "0 every profile parses; 1 a profile has an error or cannot be read, the folders given "
    "hold no files, or the output could not be written; 2 usage error.",
};

} // namespace

const cli::Command &check_command() {
    return kCommand;
}

} // namespace ddl

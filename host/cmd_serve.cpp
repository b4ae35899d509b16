// ddl-discover serve: sets the units up, shows where they appeared, serves
// them until SIGINT, SIGTERM or SIGHUP and removes them again.
#include "host/serve.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include "base/io.h"
#include "base/raii.h"
#include "host/commands.h"
#include "host/engine/diag.h"
#include "host/engine/escape.h"
#include "host/engine/paths.h"

namespace ddl {

namespace {

// Turns profiles into SCSI units of this machine, prints where they appeared and holds them until
// a signal comes. serve_units reads the operands into unit descriptions, the server makes the
// units from them, and format_serve_map prints the paths the server reports. The order matters:
// operands are read before anything is set up, signals are blocked before the server starts, and
// the map is printed once it has started. --cleanup is a separate route that serves nothing and
// removes what earlier processes left.
const cli::Option kOptions[] = {
    {"paths", 0, cli::Value::kDecimal, "N", 1, 16, false,
     "export each unit given as one profile through N loopback targets, so that it has N paths "
     "on N SCSI hosts (default 1)"},
    {"json", 0, cli::Value::kNone, nullptr, 0, 0, false, "show the map as one JSON document"},
    {"cleanup", 0, cli::Value::kNone, nullptr, 0, 0, false,
     "remove the objects that serving processes which no longer run left in configfs, and "
     "serve nothing"},
};

// Replaces text with the whole content of path. On failure it returns false with the reason in
// err, and text may hold the part that was read.
bool read_text(const std::string &path, std::string &text, std::string &err) {
    zq::UniqueFd<> fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    text.clear();
    if (fd.get() < 0 ||
        !zq::read_to_end(fd.get(), [&text](const char *p, size_t n) { text.append(p, n); })) {
        err = path + ": cannot read: " + errno_text(errno);
        return false;
    }
    return true;
}

// True for whatever stat can reach, a folder included. serve_units uses it to tell an existing
// name with a plus sign in it from a list of profiles.
bool is_file(const std::string &p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

} // namespace

// Appends to units and stops at the first fault, with the reason in err. Units added before the
// fault stay in the vector, so a caller must not use it after false.
bool serve_units(const std::vector<std::string> &operands, unsigned paths,
                 std::vector<zq::target::UnitSpec> &units, std::string &err) {
    for (const std::string &op : operands) {
        // PROFILE+PROFILE: one unit, unless a file has that very name.
        std::vector<std::string> parts;
        if (op.find('+') != std::string::npos && !is_file(op)) {
            std::size_t at = 0;
            // For "a+b+c" the loop takes "a" and "b", each up to its plus sign, and the line after
            // it takes "c". A leading, trailing or doubled plus sign gives an empty part, which is
            // refused further down.
            for (std::size_t plus; (plus = op.find('+', at)) != std::string::npos; at = plus + 1)
                parts.push_back(op.substr(at, plus - at));
            parts.push_back(op.substr(at));
        }
        // A split operand has two parts or more, so no parts means that it is one name: a profile,
        // or a folder that expands to several.
        if (parts.empty()) {
            for (const PathEntry &e : expand_paths({op})) {
                if (!e.error.empty()) {
                    err = e.path + ": " + e.error;
                    return false;
                }
                zq::target::UnitSpec u;
                zq::target::PathSpec p{e.path, ""};
                if (!read_text(e.path, p.text, err))
                    return false;
                // One profile is repeated for each path: --paths 2 gives a unit with two equal
                // entries.
                u.paths.assign(paths, p);
                units.push_back(std::move(u));
            }
            continue;
        }
        // Here the number of names sets the number of paths, in the order written, and the paths
        // argument is not used.
        zq::target::UnitSpec u;
        for (const std::string &part : parts) {
            zq::target::PathSpec p{part, ""};
            // The empty name is tested first, so it is never opened. For any other failure
            // read_text has already put the reason in err.
            if (part.empty() || !read_text(part, p.text, err)) {
                if (part.empty())
                    err = op + ": an empty profile name";
                return false;
            }
            u.paths.push_back(std::move(p));
        }
        units.push_back(std::move(u));
    }
    return true;
}

// Gives the map as text without printing it. A path without an sd node has null in JSON and "-" in
// the table, which keeps the columns in place. The device field is in the JSON only.
std::string format_serve_map(const std::vector<zq::target::ServedPath> &paths, bool json) {
    if (json) {
        nlohmann::ordered_json doc;
        doc["format_version"] = 1;
        doc["pid"] = static_cast<long>(getpid());
        doc["paths"] = nlohmann::ordered_json::array();
        for (const auto &p : paths) {
            nlohmann::ordered_json e;
            e["unit"] = p.unit;
            e["path"] = p.path;
            e["hctl"] = p.hctl;
            e["sg"] = p.sg;
            e["sd"] = p.sd.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(p.sd);
            e["profile"] = p.profile;
            e["device"] = p.device;
            doc["paths"].push_back(e);
        }
        return doc.dump(2) + "\n";
    }
    std::string out = "Served paths (" + std::to_string(paths.size()) + "):\n";
    char line[512];
    // The widths here and in the row format below must change together, or the headings no longer
    // stand over their columns.
    std::snprintf(line, sizeof line, "%-5s %-5s %-12s %-10s %-10s %s\n", "UNIT", "PATH", "H:C:T:L",
                  "SG", "SD", "PROFILE");
    out += line;
    for (const auto &p : paths) {
        std::snprintf(line, sizeof line, "%-5u %-5u %-12s %-10s %-10s %s\n", p.unit, p.path,
                      p.hctl.c_str(), p.sg.c_str(), p.sd.empty() ? "-" : p.sd.c_str(),
                      p.profile.c_str());
        out += line;
    }
    return out;
}

namespace {

// Said before anything is tried: as another user every step (modprobe,
// configfs) would fail on its own, with a reason that does not say why.
bool needs_root() {
    if (geteuid() == 0)
        return false;
    warn("serve needs root: it loads modules and makes the target's objects in configfs");
    return true;
}

// --cleanup: what serving processes that no longer run left in configfs,
// removed and named on standard output.
int serve_cleanup(const cli::Args &a) {
    if (!a.operands.empty())
        return cli::usage_error("--cleanup takes no PROFILE");
    // Asked after the check of the operands, so that a wrong command line gives the usage status
    // to any user.
    if (needs_root())
        return cli::kExitFailed;
    std::vector<std::string> removed;
    std::string err;
    bool ok = zq::target::cleanup(zq::target::ServeOptions{}, removed, err);
    // Printed before ok is looked at, so that a cleanup that failed partway still names what it
    // removed.
    for (const auto &r : removed)
        std::printf("removed %s\n", r.c_str());
    if (!ok)
        return fail(cli::kExitFailed, "serve --cleanup: %s", escaped(err).c_str());
    return cli::kExitOk;
}

int serve(const cli::Args &a) {
    if (a.has("cleanup"))
        return serve_cleanup(a);
    zq::target::ServeOptions opts;
    if (a.operands.empty())
        return cli::usage_error("serve needs at least one PROFILE");
    if (needs_root())
        return cli::kExitFailed;
    std::vector<zq::target::UnitSpec> units;
    std::string err;
    // Every profile is read before the server exists, so an unreadable one ends the command with
    // nothing to undo.
    if (!serve_units(a.operands, static_cast<unsigned>(a.number("paths", 1)), units, err))
        return fail(cli::kExitFailed, "serve: %s", escaped(err).c_str());
    // The signals that end serving are taken by sigwait below; blocked
    // first, so that every ring thread inherits the mask.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGHUP);
    // sigwait also needs the signals blocked: left alone, their default action would end the
    // process with its objects still in configfs. One that arrives during start stays pending
    // until sigwait takes it, so the set-up is not cut short.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    zq::target::Server server(opts);
    if (!server.start(units, err))
        return fail(cli::kExitFailed, "serve: %s", escaped(err).c_str());
    std::fputs(format_serve_map(server.paths(), a.has("json")).c_str(), stdout);
    // Output to a pipe or file is buffered, and the process now sleeps until a signal; without the
    // flush a reader would not see the map while the units are served.
    std::fflush(stdout);
    int sig = 0;
    // Which signal came makes no difference, so sig is not looked at.
    sigwait(&stop_signals, &sig);
    if (!server.stop(err))
        return fail(cli::kExitFailed,
                    "serve: cannot remove %s (ddl-discover serve --cleanup removes what is left)",
                    escaped(err).c_str());
    return cli::kExitOk;
}

// The handler stands here without to_output: that would put the output file in place only after
// the handler returns, when serving is over and the map no longer holds.
constexpr cli::Command kCommand = {
    "serve",
    serve,
    kOptions,
    {cli::Count::kAny, "PROFILE", "PROFILE|DIR|PROFILE+PROFILE ..."},
    "serve device profiles as SCSI units of this machine until SIGINT, SIGTERM or SIGHUP",
    "Makes each profile a logical unit of the kernel's own SCSI target, reached through its "
    "loopback fabric, so that sd and sg attach to it; prints where each path appeared (H:C:T:L, "
    "sg and sd nodes), serves in the foreground and removes every object it made when SIGINT, "
    "SIGTERM or SIGHUP comes.  A DIR stands for its profiles, one unit each; PROFILE+PROFILE "
    "is one unit with a path per profile.  Needs root, configfs and the modules "
    "target_core_user and tcm_loop (loaded when absent).  --cleanup removes what a killed "
    "serve left.",
    "0 serving ended on SIGINT, SIGTERM or SIGHUP (what it made then removed), or --cleanup "
    "removed what was left; 1 not root, a profile could not be read, the units could not be "
    "set up (configfs, the modules, the kernel's target), an object it made or --cleanup "
    "found could not be removed, or the map could not be written; 2 usage error.",
};

} // namespace

const cli::Command &serve_command() {
    return kCommand;
}

} // namespace ddl

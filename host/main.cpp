// ddl-discover: shows which array, cabinet and logical unit stands behind
// each disk path, as the array support plug-ins see it.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <initializer_list>
#include <memory>
#include <string>
#include <sys/prctl.h>
#include <unistd.h>
#include <vector>

#include "json.h"
#include "paths.h"
#include "plugins.h"
#include "profile_tools.h"
#include "scan.h"
#include "table.h"
#include "units.h"
#include "zqscsi/zqscsi.h"

#ifndef DDL_DISCOVER_VERSION
#define DDL_DISCOVER_VERSION "0"
#endif

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

const char kUsage[] =
    "Usage: ddl-discover [scan] [OPTIONS] [PATH|DIR ...]\n"
    "       ddl-discover inquiry [--vpd PAGE] PATH\n"
    "       ddl-discover mode-sense --page PAGE [--dbd] PATH\n"
    "       ddl-discover capture PATH\n"
    "       ddl-discover check PROFILE|DIR ...\n"
    "\n"
    "Shows which array, cabinet and logical unit stands behind each disk path,\n"
    "as the array support plug-ins decide it, and which paths own each unit.\n"
    "\n"
    "scan (the default): PATH is a device node or a device profile (a file that\n"
    "begins with \"scsi-profile 1\"); a DIR stands for the files in it, in natural\n"
    "order (sg2 before sg10), hidden files left out.  With no PATH, the SCSI\n"
    "generic devices of the machine (/dev/sg*).\n"
    "  --json              one JSON document instead of the tables\n"
    "  -j, --jobs N        examine N paths at a time (1 to 1024; default: the\n"
    "                      number of paths, at most 4 per processor and 64)\n"
    "  --plugin PATH       load this plug-in (repeatable); replaces the default\n"
    "                      set, libortolan.so and libwigeon.so in ../lib\n"
    "                      beside the program\n"
    "  --list-plugins      show the plug-ins and what they serve, scan nothing\n"
    "\n"
    "inquiry: the standard INQUIRY data of PATH, raw and decoded; with --vpd PAGE\n"
    "  (0x00 to 0xff) the vital-product-data page, raw.\n"
    "mode-sense: mode page PAGE (0x00 to 0x3f; 0x3f for all) of PATH, raw and\n"
    "  decoded; --dbd asks the device to leave out block descriptors.\n"
    "capture: writes a device profile on standard output that replays what PATH\n"
    "  answers: standard INQUIRY, VPD pages 0x00, 0x80, 0x83, 0xd0 and mode pages\n"
    "  0x26, 0x2b; a read that fails becomes a \"fail\" record.\n"
    "check: parses each profile and reports the first error as FILE:LINE: what.\n"
    "\n"
    "  -h, --help          show this help\n"
    "  -V, --version       show the version\n"
    "\n"
    "Exit status: 0 every path was examined (claimed or not) and every plug-in\n"
    "loaded; 1 a path, a plug-in, a read, a profile or the output failed;\n"
    "2 usage error.\n";

int usage_error(const std::string &msg) {
    std::fprintf(stderr, "ddl-discover: %s\nTry 'ddl-discover --help'.\n", msg.c_str());
    return kExitUsage;
}

int show_help() {
    std::fputs(kUsage, stdout);
    return kExitOk;
}

int show_version() {
    std::printf("ddl-discover %s\n", DDL_DISCOVER_VERSION);
    return kExitOk;
}

// A number in decimal, or hexadecimal with 0x; the whole text.
bool parse_number(const char *s, long lo, long hi, long &out) {
    if (!s || !*s)
        return false;
    int base = (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) ? 16 : 10;
    errno = 0;
    char *end = nullptr;
    long v = std::strtol(s, &end, base);
    if (errno || *end || end == s || v < lo || v > hi)
        return false;
    out = v;
    return true;
}

// getopt's own messages are off: they would name the subcommand as the
// program.
int bad_option(char **argv) {
    std::string opt = optind > 0 ? argv[optind - 1] : "?";
    if (optopt && opt.rfind("--", 0) != 0)
        opt = std::string("-") + static_cast<char>(optopt);
    return usage_error("bad option or missing value: '" + opt + "'");
}

bool progress_shown = false;

void show_progress(std::size_t done, std::size_t total) {
    std::fprintf(stderr, "\rddl-discover: %zu of %zu paths examined", done, total);
    std::fflush(stderr);
    progress_shown = true;
}

enum Opt { kOptJson = 256, kOptPlugin, kOptListPlugins, kOptVpd, kOptPage, kOptDbd };

int cmd_scan(int argc, char **argv) {
    static const option longopts[] = {{"json", no_argument, nullptr, kOptJson},
                                      {"jobs", required_argument, nullptr, 'j'},
                                      {"plugin", required_argument, nullptr, kOptPlugin},
                                      {"list-plugins", no_argument, nullptr, kOptListPlugins},
                                      {"help", no_argument, nullptr, 'h'},
                                      {"version", no_argument, nullptr, 'V'},
                                      {nullptr, 0, nullptr, 0}};
    bool json = false, list = false;
    long jobs = 0;
    std::vector<std::string> plugin_paths;
    int c;
    while ((c = getopt_long(argc, argv, ":j:hV", longopts, nullptr)) != -1) {
        switch (c) {
        case kOptJson:
            json = true;
            break;
        case 'j':
            if (!parse_number(optarg, 1, 1024, jobs))
                return usage_error(std::string("--jobs wants a number from 1 to 1024, not '") +
                                   optarg + "'");
            break;
        case kOptPlugin:
            plugin_paths.emplace_back(optarg);
            break;
        case kOptListPlugins:
            list = true;
            break;
        case 'h':
            return show_help();
        case 'V':
            return show_version();
        default:
            return bad_option(argv);
        }
    }
    std::vector<std::string> args(argv + optind, argv + argc);
    if (plugin_paths.empty())
        plugin_paths = ddl::default_plugin_paths();
    std::vector<ddl::Plugin> plugins = ddl::load_plugins(plugin_paths);

    if (list) {
        int status = ddl::scan_status({}, plugins);
        std::vector<ddl::PathReport> none;
        if (json)
            std::fputs(ddl::format_json(none, {}, plugins, status).c_str(), stdout);
        else
            std::fputs(ddl::format_plugins(plugins).c_str(), stdout);
        return status;
    }

    std::vector<ddl::PathEntry> entries;
    if (args.empty()) {
        for (auto &d : ddl::system_devices())
            entries.push_back({d, {}});
        if (entries.empty()) {
            std::fprintf(stderr,
                         "ddl-discover: this machine has no SCSI generic devices (/dev/sg*).\n"
                         "Give the paths to examine: ddl-discover PATH|DIR ..., for instance\n"
                         "device profiles: ddl-discover examples/devices\n");
            return kExitFailed;
        }
    } else {
        entries = ddl::expand_paths(args);
    }

    unsigned j = jobs > 0 ? static_cast<unsigned>(jobs) : ddl::default_jobs(entries.size());
    bool progress = !json && isatty(STDERR_FILENO) && entries.size() > 1;
    // A device profile's latency is a timed sleep per command, and the
    // default timer slack lets each one end up to 50 us late: several
    // percent of a scan of thousands of commands.  The workers inherit it.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    auto reports = ddl::scan(entries, plugins, j, progress ? show_progress : nullptr,
                             json ? ddl::prepare_json : nullptr);
    if (progress_shown)
        std::fputs("\r\033[K", stderr);

    auto units = ddl::group_units(reports, plugins);
    int status = ddl::scan_status(reports, plugins);
    std::string out = json ? ddl::format_json(reports, units, plugins, status)
                           : ddl::format_table(reports, units, plugins);
    std::fputs(out.c_str(), stdout);
    return status;
}

// Options, then exactly one PATH.
bool one_path(int argc, char **argv, std::string &path, int &status) {
    if (optind != argc - 1) {
        status = usage_error(optind >= argc ? "a PATH is needed" : "one PATH only");
        return false;
    }
    path = argv[optind];
    return true;
}

// Shows what one read returned with the printers, or why it failed; the
// block is released either way.  The printers write with stdio, so the
// streams are flushed around them to keep the output in order.
int show_read(const std::string &path, int rc, unsigned char *buf, int len, const char *command,
              std::initializer_list<void (*)(const unsigned char *, int)> printers) {
    std::unique_ptr<unsigned char, void (*)(void *)> guard(rc == 0 ? buf : nullptr, std::free);
    std::fflush(stdout);
    if (rc != 0) {
        std::fprintf(stderr, "ddl-discover: %s: %s\n", path.c_str(),
                     ddl::describe_failure(path, rc, command).c_str());
        return kExitFailed;
    }
    for (auto print : printers)
        print(buf, len);
    std::fflush(stdout);
    return kExitOk;
}

int cmd_inquiry(int argc, char **argv) {
    static const option longopts[] = {{"vpd", required_argument, nullptr, kOptVpd},
                                      {"help", no_argument, nullptr, 'h'},
                                      {"version", no_argument, nullptr, 'V'},
                                      {nullptr, 0, nullptr, 0}};
    long page = -1;
    int c;
    while ((c = getopt_long(argc, argv, ":hV", longopts, nullptr)) != -1) {
        switch (c) {
        case kOptVpd:
            if (!parse_number(optarg, 0, 0xff, page))
                return usage_error(std::string("--vpd wants a page from 0x00 to 0xff, not '") +
                                   optarg + "'");
            break;
        case 'h':
            return show_help();
        case 'V':
            return show_version();
        default:
            return bad_option(argv);
        }
    }
    std::string path;
    int status = 0;
    if (!one_path(argc, argv, path, status))
        return status;
    unsigned char *buf = nullptr;
    int len = 0;
    int rc = page < 0
                 ? do_inquiry(path.c_str(), 0, 0, ZQ_O_NDELAY, &len, &buf)
                 : do_inquiry(path.c_str(), 1, static_cast<int>(page), ZQ_O_NDELAY, &len, &buf);
    if (page < 0)
        return show_read(path, rc, buf, len, "INQUIRY", {dump_inquiry_data, decode_inquiry_data});
    return show_read(path, rc, buf, len, "INQUIRY", {dump_inquiry_data});
}

int cmd_mode_sense(int argc, char **argv) {
    static const option longopts[] = {{"page", required_argument, nullptr, kOptPage},
                                      {"dbd", no_argument, nullptr, kOptDbd},
                                      {"help", no_argument, nullptr, 'h'},
                                      {"version", no_argument, nullptr, 'V'},
                                      {nullptr, 0, nullptr, 0}};
    long page = -1;
    int dbd = 0;
    int c;
    while ((c = getopt_long(argc, argv, ":hV", longopts, nullptr)) != -1) {
        switch (c) {
        case kOptPage:
            if (!parse_number(optarg, 0, 0x3f, page))
                return usage_error(std::string("--page wants a page from 0x00 to 0x3f, not '") +
                                   optarg + "'");
            break;
        case kOptDbd:
            dbd = 1;
            break;
        case 'h':
            return show_help();
        case 'V':
            return show_version();
        default:
            return bad_option(argv);
        }
    }
    if (page < 0)
        return usage_error("mode-sense needs --page PAGE");
    std::string path;
    int status = 0;
    if (!one_path(argc, argv, path, status))
        return status;
    unsigned char *buf = nullptr;
    int len = 0;
    int rc = do_mode_sense_raw(path.c_str(), dbd, 0, static_cast<int>(page), &len, &buf);
    return show_read(path, rc, buf, len, "MODE SENSE",
                     {dump_mode_sense_data, decode_mode_sense_data});
}

// Options of a subcommand that has none but --help and --version.  False
// when the subcommand is to end at once with status.
bool help_options_only(int argc, char **argv, int &status) {
    static const option longopts[] = {{"help", no_argument, nullptr, 'h'},
                                      {"version", no_argument, nullptr, 'V'},
                                      {nullptr, 0, nullptr, 0}};
    int c;
    while ((c = getopt_long(argc, argv, ":hV", longopts, nullptr)) != -1) {
        switch (c) {
        case 'h':
            status = show_help();
            return false;
        case 'V':
            status = show_version();
            return false;
        default:
            status = bad_option(argv);
            return false;
        }
    }
    return true;
}

int cmd_capture(int argc, char **argv) {
    int status = 0;
    if (!help_options_only(argc, argv, status))
        return status;
    std::string path;
    if (!one_path(argc, argv, path, status))
        return status;
    std::string out, err;
    if (ddl::capture_profile(path, out, err) != 0) {
        std::fprintf(stderr, "ddl-discover: %s\n", err.c_str());
        return kExitFailed;
    }
    std::fputs(out.c_str(), stdout);
    return kExitOk;
}

int cmd_check(int argc, char **argv) {
    int status = kExitOk;
    if (!help_options_only(argc, argv, status))
        return status;
    if (optind >= argc)
        return usage_error("check needs at least one PROFILE");
    for (const auto &e : ddl::expand_paths({argv + optind, argv + argc})) {
        if (!e.error.empty()) {
            std::printf("%s: %s\n", e.path.c_str(), e.error.c_str());
            status = kExitFailed;
            continue;
        }
        std::string msg;
        if (ddl::check_profile(e.path, msg) == 0) {
            std::printf("%s: ok\n", e.path.c_str());
        } else {
            std::printf("%s\n", msg.c_str());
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
        return status == kExitUsage ? status : kExitFailed;
    }
    return status;
}

int run(int argc, char **argv) {
    opterr = 0;
    std::string sub = argc > 1 ? argv[1] : "";
    int (*cmd)(int, char **) = nullptr;
    if (sub == "scan")
        cmd = cmd_scan;
    else if (sub == "inquiry")
        cmd = cmd_inquiry;
    else if (sub == "mode-sense")
        cmd = cmd_mode_sense;
    else if (sub == "capture")
        cmd = cmd_capture;
    else if (sub == "check")
        cmd = cmd_check;
    else if (sub == "help")
        return show_help();
    if (cmd) {
        // The subcommand's own options start after its name.
        return cmd(argc - 1, argv + 1);
    }
    return cmd_scan(argc, argv);
}

} // namespace

int main(int argc, char **argv) {
    return finish(run(argc, argv));
}

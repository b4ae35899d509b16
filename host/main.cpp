// ddl-discover: shows which array, cabinet and logical unit stands behind
// each disk path, as the array support plug-ins see it.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <sys/prctl.h>
#include <unistd.h>
#include <vector>

#include "cli.h"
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

using ddl::cli::Args;
using ddl::cli::kExitFailed;
using ddl::cli::kExitOk;
using ddl::cli::Value;

bool progress_shown = false;

void show_progress(std::size_t done, std::size_t total) {
    std::fprintf(stderr, "\rddl-discover: %zu of %zu paths examined", done, total);
    std::fflush(stderr);
    progress_shown = true;
}

int cmd_scan(const Args &a) {
    bool json = a.has("json"), list = a.has("list-plugins"), fresh = a.has("fresh");
    long jobs = a.number("jobs", 0);
    std::vector<std::string> plugin_paths = a.texts("plugin");
    const std::vector<std::string> &args = a.operands;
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

    ddl::SystemRoots roots;
    roots.sysfs = a.text("sysfs-root", roots.sysfs);
    roots.dev = a.text("dev-root", roots.dev);
    std::string sys_err;
    if (a.has("dev-root") && !ddl::read_stand_ins(roots, sys_err)) {
        std::fprintf(stderr, "ddl-discover: %s\n", sys_err.c_str());
        return kExitFailed;
    }
    std::vector<ddl::ScsiDevice> devices = ddl::scsi_devices(roots, sys_err);
    if (!sys_err.empty())
        std::fprintf(stderr, "ddl-discover: %s\n", sys_err.c_str());
    std::vector<ddl::PathEntry> entries;
    if (args.empty()) {
        entries = ddl::device_entries(devices, !fresh);
        if (entries.empty()) {
            std::fprintf(stderr,
                         "ddl-discover: the kernel lists no SCSI devices (%s/bus/scsi/devices).\n"
                         "Give the paths to examine: ddl-discover PATH|DIR ..., for instance\n"
                         "device profiles: ddl-discover examples/devices\n",
                         roots.sysfs.c_str());
            return kExitFailed;
        }
    } else {
        entries = ddl::merge_names(ddl::expand_paths(args), devices, roots, !fresh);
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

int cmd_inquiry(const Args &a) {
    long page = a.number("vpd", -1);
    const std::string &path = a.operands[0];
    unsigned char *buf = nullptr;
    int len = 0;
    int rc = page < 0
                 ? do_inquiry(path.c_str(), 0, 0, ZQ_O_NDELAY, &len, &buf)
                 : do_inquiry(path.c_str(), 1, static_cast<int>(page), ZQ_O_NDELAY, &len, &buf);
    if (page < 0)
        return show_read(path, rc, buf, len, "INQUIRY", {dump_inquiry_data, decode_inquiry_data});
    return show_read(path, rc, buf, len, "INQUIRY", {dump_inquiry_data});
}

int cmd_mode_sense(const Args &a) {
    long page = a.number("page", -1);
    int dbd = a.has("dbd") ? 1 : 0;
    const std::string &path = a.operands[0];
    unsigned char *buf = nullptr;
    int len = 0;
    int rc = do_mode_sense_raw(path.c_str(), dbd, 0, static_cast<int>(page), &len, &buf);
    return show_read(path, rc, buf, len, "MODE SENSE",
                     {dump_mode_sense_data, decode_mode_sense_data});
}

int cmd_capture(const Args &a) {
    const std::string &path = a.operands[0];
    std::string out, err;
    if (ddl::capture_profile(path, out, err) != 0) {
        std::fprintf(stderr, "ddl-discover: %s\n", err.c_str());
        return kExitFailed;
    }
    std::fputs(out.c_str(), stdout);
    return kExitOk;
}

int cmd_check(const Args &a) {
    int status = kExitOk;
    for (const auto &e : ddl::expand_paths(a.operands)) {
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
        return status == ddl::cli::kExitUsage ? status : kExitFailed;
    }
    return status;
}

// The subcommands and their options, one row each; the first is the
// default.  Help texts are wrapped when shown.

const ddl::cli::Option kScanOptions[] = {
    {"json", 0, Value::kNone, nullptr, 0, 0, false, "one JSON document instead of the tables"},
    {"jobs", 'j', Value::kDecimal, "N", 1, 1024, false,
     "examine N paths at a time (1 to 1024; default: the number of paths, at most 4 per "
     "processor and 64)"},
    {"plugin", 0, Value::kText, "PATH", 0, 0, false,
     "load this plug-in (repeatable); replaces the default set, libortolan.so and libwigeon.so "
     "in ../lib beside the program"},
    {"list-plugins", 0, Value::kNone, nullptr, 0, 0, false,
     "show the plug-ins and what they serve, scan nothing"},
    {"fresh", 0, Value::kNone, nullptr, 0, 0, false,
     "ask each device for its standard INQUIRY data instead of reading the copy the kernel "
     "keeps in sysfs"},
    {"sysfs-root", 0, Value::kText, "DIR", 0, 0, false,
     "read the SCSI devices from the sysfs tree at DIR instead of /sys (a captured tree, "
     "replayed)"},
    {"dev-root", 0, Value::kText, "DIR", 0, 0, false,
     "the device nodes are under DIR instead of /dev; regular files there stand for nodes "
     "when DIR/.device-numbers lists them (\"c 21:0 sg0\" a line)"},
};

const ddl::cli::Option kInquiryOptions[] = {
    {"vpd", 0, Value::kPage, "PAGE", 0, 0xff, false,
     "the vital-product-data page PAGE (0x00 to 0xff), raw, instead of the standard data"},
};

const ddl::cli::Option kModeSenseOptions[] = {
    {"page", 0, Value::kPage, "PAGE", 0, 0x3f, true, "the mode page (0x00 to 0x3f; 0x3f for all)"},
    {"dbd", 0, Value::kNone, nullptr, 0, 0, false, "ask the device to leave out block descriptors"},
};

const ddl::cli::Command kCommands[] = {
    {"scan",
     cmd_scan,
     kScanOptions,
     {ddl::cli::Count::kAny, "PATH", "[PATH|DIR ...]"},
     "examine the paths and show who claims each (the default)",
     "PATH is a device node (/dev/sdX, /dev/sgN, /dev/bsg/H:C:T:L, a link such as "
     "/dev/disk/by-id/...) or a device profile (a file that begins with \"scsi-profile 1\"); a "
     "DIR stands for the files in it, in natural order (sg2 before sg10), hidden files left "
     "out.  With no PATH, every SCSI device the kernel lists in sysfs, in H:C:T:L order, "
     "examined through its SCSI generic node, else its block node.  A node is matched to its "
     "device by device number and shown with its H:C:T:L and sg and block nodes; names of one "
     "device (or one file) are examined once, as one entry that lists them all.  The standard "
     "INQUIRY data come from the copy the kernel keeps (sysfs \"inquiry\"), unless --fresh; "
     "the plug-ins send their own commands either way."},
    {"inquiry",
     cmd_inquiry,
     kInquiryOptions,
     {ddl::cli::Count::kOne, "PATH", "PATH"},
     "show the INQUIRY data or a vital-product-data page of PATH",
     "The standard INQUIRY data of PATH, raw and decoded; with --vpd PAGE the "
     "vital-product-data page, raw."},
    {"mode-sense",
     cmd_mode_sense,
     kModeSenseOptions,
     {ddl::cli::Count::kOne, "PATH", "PATH"},
     "show a mode page of PATH",
     "Mode page PAGE (0x00 to 0x3f; 0x3f for all) of PATH, raw and decoded; --dbd "
     "asks the device to leave out block descriptors."},
    {"capture",
     cmd_capture,
     {},
     {ddl::cli::Count::kOne, "PATH", "PATH"},
     "write a device profile that replays PATH",
     "Writes a device profile on standard output that replays what PATH answers: "
     "standard INQUIRY, VPD pages 0x00, 0x80, 0x83, 0xd0 and mode pages 0x26, 0x2b; a read "
     "that fails becomes a \"fail\" record."},
    {"check",
     cmd_check,
     {},
     {ddl::cli::Count::kOneOrMore, "PROFILE", "PROFILE|DIR ..."},
     "parse device profiles and report their errors",
     "Parses each profile and reports the first error as FILE:LINE: what.  A DIR stands "
     "for the files in it, as for scan."},
};

const ddl::cli::Program kProgram = {
    DDL_DISCOVER_VERSION,
    "Shows which array, cabinet and logical unit stands behind each disk path, as the array "
    "support plug-ins decide it, and which paths own each unit.",
    "Exit status: 0 every path was examined (claimed or not) and every plug-in loaded; 1 a path, "
    "a plug-in, a read, a profile or the output failed; 2 usage error.",
    kCommands,
};

} // namespace

int main(int argc, char **argv) {
    return finish(ddl::cli::run(kProgram, argc, argv));
}

// The option rows that several subcommands take, each written once: the
// subcommands' files list them among their own.  Help texts are wrapped
// when shown.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>

#include "host/cli.h"
#include "passthrough/uscsi.h"

namespace ddl::cli {

// One table of rows from runs of them, in the order given: a subcommand
// whose rows are another's with a row more or less.
template <std::size_t... N>
constexpr std::array<Option, (N + ...)> join_rows(const std::array<Option, N> &...runs) {
    std::array<Option, (N + ...)> rows{};
    std::size_t at = 0;
    ((std::copy(runs.begin(), runs.end(), rows.begin() + at), at += N), ...);
    return rows;
}

// Every subcommand that prints takes -o.
inline constexpr Option kOutputOption = {
    "output",
    'o',
    Value::kText,
    "FILE",
    0,
    0,
    false,
    "write the output to FILE, replaced atomically (a file made beside it, renamed over it) "
    "when the output is whole; only a regular file or a missing name is replaced, a device, "
    "pipe or socket refused, and /dev/stdout, /dev/stderr, /dev/fd/N written in place; \"-\" "
    "is standard output"};

// Every subcommand that sends SCSI commands.
inline constexpr Option kTimeoutOption = {
    "timeout",
    0,
    Value::kDecimal,
    "SECONDS",
    1,
    USCSI_MAX_TIMEOUT,
    false,
    "give up a command after SECONDS (1 to 3600; default 60, or ZQ_SCSI_TIMEOUT): the SG_IO "
    "timeout, and the longest a device profile's latency is waited for"};
inline constexpr Option kVerboseOption = {
    "verbose",
    'v',
    Value::kNone,
    nullptr,
    0,
    0,
    false,
    "trace each SCSI command on standard error, one line each, as sg3_utils' -v does: the "
    "path, the command and its CDB in hex, the status, sense key and additional sense code in "
    "words, and how long it took (the plug-ins' commands too)"};

// Every subcommand that loads the plug-ins chooses them alike.
inline constexpr Option kPluginOption = {
    "plugin",
    0,
    Value::kText,
    "PATH",
    0,
    0,
    false,
    "load this plug-in (repeatable); the plug-ins named so, with the folders of --plugin-dir, "
    "are the whole set, in place of the program's plug-in folder and "
    "DDL_DISCOVER_PLUGIN_PATH's"};
inline constexpr Option kPluginDirOption = {
    "plugin-dir",
    0,
    Value::kText,
    "DIR",
    0,
    0,
    false,
    "load the *.so plug-ins of this folder too, in name order (repeatable); by default the "
    "program's own folder (../lib/ddl-discover/plugins beside it), then those of "
    "DDL_DISCOVER_PLUGIN_PATH (colon-separated), then these"};
inline constexpr Option kQuietOption = {
    "quiet",
    'q',
    Value::kNone,
    nullptr,
    0,
    0,
    false,
    "keep the plug-ins' messages off standard error; the program's own errors are still shown"};
// scan's and units': their JSON document holds the messages all the same.
inline constexpr Option kScanQuietOption = {"quiet",
                                            'q',
                                            Value::kNone,
                                            nullptr,
                                            0,
                                            0,
                                            false,
                                            "keep the plug-ins' messages off standard error (the "
                                            "JSON document still holds them); the program's "
                                            "own errors are still shown"};

// Every subcommand that examines paths as a scan does.
inline constexpr Option kFreshOption = {
    "fresh",
    0,
    Value::kNone,
    nullptr,
    0,
    0,
    false,
    "ask each device for its standard INQUIRY data instead of reading the copy the kernel "
    "keeps in sysfs"};
inline constexpr Option kSysfsRootOption = {
    "sysfs-root",
    0,
    Value::kText,
    "DIR",
    0,
    0,
    false,
    "read the SCSI devices from the sysfs tree at DIR instead of /sys (a captured tree, "
    "replayed)",
    "sysfsroot"};
inline constexpr Option kDevRootOption = {
    "dev-root",
    0,
    Value::kText,
    "DIR",
    0,
    0,
    false,
    "the device nodes are under DIR instead of /dev; regular files there stand for nodes "
    "when DIR/.device-numbers lists them (\"c 21:0 sg0\" a line)"};

// What scan, units and multipath-conf scan alike.
inline constexpr Option kJobsOption = {
    "jobs",
    'j',
    Value::kDecimal,
    "N",
    1,
    1024,
    false,
    "examine N paths at a time (1 to 1024, decimal; default: the number of paths, at most 16 per "
    "processor and 1024; fewer when the open-file limit allows fewer); while the paths of "
    "another SCSI host wait, at most three quarters of them wait on the paths of one"};

// The forms scan and units show their findings in besides their own.
inline constexpr Option kScanJsonOption = {
    "json",
    0,
    Value::kNone,
    nullptr,
    0,
    0,
    false,
    "one JSON document instead of the tables (format 1; its schema is "
    "share/ddl-discover/ddl-discover.schema.json under the install prefix)"};
inline constexpr Option kPrometheusOption = {
    "prometheus",
    0,
    Value::kNone,
    nullptr,
    0,
    0,
    false,
    "metrics in the text format of node_exporter's textfile collector instead of the tables"};
inline constexpr Option kListPluginsOption = {
    "list-plugins",
    0,
    Value::kNone,
    nullptr,
    0,
    0,
    false,
    "show the plug-ins and what they serve, scan nothing"};

// inquiry's and mode-sense's rows after their own: the forms beside the
// support library's printers, and what every read takes.
inline constexpr std::array kPageRows = {
    Option{"hex", 'H', Value::kNone, nullptr, 0, 0, false,
           "the bytes as sg3_utils' -H shows them: 16 a line, the offset first, ASCII on the "
           "right"},
    Option{"decode", 0, Value::kNone, nullptr, 0, 0, false,
           "the fields in words, as sg_inq and sg_vpd show them (with -H, the hex dump after "
           "them)"},
    Option{"json", 0, Value::kNone, nullptr, 0, 0, false,
           "one JSON document: what was asked, the bytes in hex (\"raw\") and the fields "
           "(\"decoded\"); on a failed read \"error\" and status 1"},
    kTimeoutOption,
    kOutputOption,
    kVerboseOption,
};

// scan's and units' rows up to -o: what and how they scan, and the forms
// both show.
inline constexpr std::array kScanRows = {
    kScanJsonOption,  kPrometheusOption,  kJobsOption,   kPluginOption,
    kPluginDirOption, kListPluginsOption, kFreshOption,  kSysfsRootOption,
    kDevRootOption,   kTimeoutOption,     kOutputOption,
};
// How much of the commands and of the plug-ins' messages standard error
// shows: scan's and units' last rows.
inline constexpr std::array kTraceRows = {kVerboseOption, kScanQuietOption};

} // namespace ddl::cli

// Helpers of the discovery host's tests.
#pragma once

#include <string>
#include <vector>

#include "trace_path.h"

namespace ddlt {

// The lock that the trace file's users share (tests/support).
using TraceLock = zqt::TraceLock;

struct RunResult {
    int status = -1; // exit status, or 128 + signal
    std::string out, err;
};

// Runs argv (argv[0] a path) with standard input from /dev/null and the
// outputs collected; in cwd when given, with env's "NAME=value" entries
// added to the environment (DDL_DISCOVER_PLUGIN_PATH is only there when env
// sets it).
RunResult run(const std::vector<std::string> &argv, const std::string &cwd = "",
              const std::vector<std::string> &env = {});

// Runs argv with one of its outputs (fd 1 or 2) on a terminal and the
// other to /dev/null; returns what the terminal was sent, the exit status
// in status.
std::string run_on_terminal(const std::vector<std::string> &argv, int fd, int &status);

// A file of examples/devices.
std::string example(const std::string &name);

// How many times part occurs in text.
std::size_t occurrences(const std::string &text, const std::string &part);

} // namespace ddlt

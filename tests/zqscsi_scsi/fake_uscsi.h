// A recording pass-through for the routines' own sources: every open,
// command block and close is kept, and the commands are answered from a
// script.  Open and close stand in for the pass-through's own; commands
// pass its real front and reach the fake through its table of back ends.
#pragma once

#include "passthrough/uscsi.h"

#include <string>
#include <vector>

namespace fake {

using Bytes = std::vector<unsigned char>;

struct Command {
    int fd;
    uscsi_cmd cmd; // as sent
    Bytes cdb;     // the whole 16-byte CDB area
};

struct Reply {
    int rc = 0;
    int err = 0;
    Bytes data; // copied into the buffer, at most uscsi_buflen bytes
};

// What happened, in order: "open", "ioctl", "close".
extern std::vector<std::string> events;
extern std::vector<std::string> open_paths;
extern std::vector<int> open_flags;
extern std::vector<Command> commands;
extern std::vector<int> closes;

// The script: the open's error (0 to succeed) and one reply per command
// (commands past the end succeed with no data).
extern int open_errno;
extern std::vector<Reply> replies;

// The descriptor a successful open hands out.
constexpr int kFd = 42;
// The errno close leaves behind, to show it does not leak into a result.
constexpr int kCloseErrno = EBADF;

void reset();

} // namespace fake

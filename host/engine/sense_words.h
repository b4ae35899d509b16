// A command's outcome in words, libsgutils2's: the names of sense keys,
// additional sense codes, statuses and commands, for the paths' errors,
// the traced commands and the decoded pages.
#pragma once

#include <cstddef>
#include <string>

#include "passthrough/uscsi.h"

namespace ddl {

// Sense in words, libsgutils2's: "Illegal Request", "Invalid field in cdb".
std::string sense_key_words(int key);
std::string asc_words(int asc, int ascq);
std::string status_words(int status);
std::string command_words(const unsigned char *cdb, std::size_t len);

// The pass-through's line for a result (uscsi_result_text) with an
// additional sense code its short table lacks ("ASC 0x.., ASCQ 0x..") put
// in libsgutils2's words, in the line's capitals: "..., LOGICAL UNIT NOT
// READY, SANITIZE IN PROGRESS (04h/1Bh)".  Other lines stay as they are.
std::string with_sense_words(const std::string &line, const uscsi_result &r);

// What made a read of path fail with rc, from the pass-through's last
// result on this thread: call it right after the read.  A failure that
// did not come from a command (memory) reads as "COMMAND failed: reason".
std::string failure_text(const std::string &path, int rc, const char *command);

} // namespace ddl

// Text from devices, plug-ins and file names, made safe to show on a
// terminal: one line, nothing that moves the cursor or changes the screen.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ddl {

// The form every table and comment shows: newline as \n, tab as \t, the
// backslash as \\, and as \xNN (two lower-case hex digits) each byte of
// another control character (C0, DEL, C1), of a character that reorders
// the text around it (bidirectional embeddings, overrides and isolates)
// or of a sequence that is not UTF-8.  Other UTF-8 text stays as it is,
// so the form is one line and reads back unambiguously.
std::string escaped(std::string_view text);

// A message as one shown line: its own final newline, if any, is the end
// of the line and not shown.
std::string escaped_line(std::string_view text);

// How many terminal cells shown text takes: East Asian wide characters
// and emoji take two, combining marks and zero-width characters none,
// any other character one.
std::size_t display_width(std::string_view shown_text);

} // namespace ddl

// Where the running program is, and what was installed beside it.
#pragma once

#include <string>

namespace ddl {

// The folder of the program's real file (links followed); "." when
// /proc/self/exe cannot be read.
std::string program_dir();

// The examples installed with the program (the device profiles in
// devices/, the fleet's units and scripts in fleet/): share/doc/ddl-discover/
// examples under the prefix of an installed program, made absolute.  ""
// when the program does not run from a layout that has them, as from its
// build tree (whose examples are the source tree's examples/).
std::string installed_examples_dir();

} // namespace ddl

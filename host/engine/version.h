// The program's name and version, as --version and the JSON document give
// them.  The version is the project's one, set where the build is
// configured.
#pragma once

#ifndef DDL_DISCOVER_VERSION
#error "DDL_DISCOVER_VERSION comes from the build (the project's version)"
#endif

namespace ddl {

inline constexpr const char kProgramName[] = "ddl-discover";
inline constexpr const char kProgramVersion[] = DDL_DISCOVER_VERSION;

} // namespace ddl

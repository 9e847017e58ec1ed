// Shell patterns as fnmatch(3) with no flags reads them, in the C locale, for
// a system whose C library has no fnmatch.
#pragma once

#include <string>

namespace opcdir {

// Whether the bytes of name match pattern: "*" any run of bytes, "/" included;
// "?" any one byte; "[...]" one byte of a set ("!" or "^" first for the
// others, ranges, [:alpha:] and the other classes); "\" takes the next byte
// as it is. A "[" with no closing "]" is itself.
bool matchesShellPattern(const std::string& pattern, const std::string& name);

}  // namespace opcdir

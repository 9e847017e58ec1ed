// The rules check applies to a package, and the warnings pack gives.
#pragma once

#include "Options.h"
#include "Source.h"

#include <string>
#include <vector>

namespace opcdir {

struct Problem {
    std::string part;  // the part (or stray folder, "/.git/") concerned
    std::string message;
};

// Everything wrong with the package, ordered by the part concerned:
// - a part no Default or Override of /[Content_Types].xml covers, a missing
//   or malformed /[Content_Types].xml;
// - a relationship part (".../_rels/NAME.rels") that is not well-formed,
//   belongs to no part, or has an internal target that is not a part;
// - names that OPC takes for one part (equal but for ASCII letter case or
//   percent escapes);
// - stray files (hidden files and folders, editor backups: see whyStray);
// - interleaved pieces that make no complete part.
// Throws Failure when a part cannot be read.
std::vector<Problem> findProblems(PartSource& source);

// The problem as check prints it: "PART: MESSAGE", on one line.
std::string problemLine(const Problem& problem);

// Checks the package at path and writes each problem to standard error as
// "opcdir: COMMAND: warning: PATH: PART: MESSAGE". Returns how many there were.
std::size_t warnAboutProblems(const std::string& command, const std::string& path, const Options& options);

}  // namespace opcdir

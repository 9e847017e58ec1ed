// The rules check applies to a package, and the warnings pack gives.
#pragma once

#include "cli/Options.h"
#include "package/Source.h"

#include <set>
#include <string>
#include <vector>

namespace opcdir {

class ZipArchive;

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

// How far findProblems looks.
struct CheckScope {
    // Every XML part but those the rules above parse anyway is parsed too
    // (well-formed, namespaces), by name or content type (isXmlPart); and
    // what points elsewhere by index or id is followed: in the workbook or
    // presentation /_rels/.rels names, cells past the shared strings or the
    // cell formats, sheets or slides that share an id, a name or a
    // relationship, or name none; anywhere, a part a relationship of an
    // Office type reaches whose content type is not that type's.
    bool deep = false;
    // Stored names ("/a.xml") whose bytes are known not to be readable: they
    // are reported already and not read again.
    std::set<std::string> unreadable;
};
std::vector<Problem> findProblems(PartSource& source, const CheckScope& scope);

// Everything for which unpack refuses the archive, but a missing
// /[Content_Types].xml (findProblems reports it): each name its rules refuse,
// and each entry whose bytes cannot be read in full (a CRC or a size that
// does not match). The part of each is entryLabel's "entry \"NAME\"", in
// archive order. The stored names ("/" + entry) of the entries that cannot
// be read are added to unreadable. Throws Failure when the directory cannot
// be read.
std::vector<Problem> findArchiveProblems(const ZipArchive& zip, std::set<std::string>& unreadable);

// The problem as check prints it: "PART: MESSAGE", on one line.
std::string problemLine(const Problem& problem);

// Checks the package at path and writes each problem to standard error as
// "opcdir: COMMAND: warning: PATH: PART: MESSAGE". Returns how many there were.
std::size_t warnAboutProblems(const std::string& command, const std::string& path, const Options& options);

}  // namespace opcdir

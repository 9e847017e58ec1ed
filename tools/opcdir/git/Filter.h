// opcdir as git's clean and smudge filter: a ZIP-based package kept in the
// repository in one canonical stored form, checked out deflated.
#pragma once

#include "cli/Options.h"
#include "zip/Spool.h"
#include "zip/ZipWriter.h"

#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace opcdir {

// The time every entry of the canonical form is dated: the earliest a ZIP
// header holds, 1980-01-01 00:00:00 UTC.
constexpr std::time_t kCanonicalEntryTime = 315532800;

// Whether the entry named a (a part name less its "/") comes before b in
// the canonical form: [Content_Types].xml first, then by bytes.
bool canonicalBefore(const std::string& a, const std::string& b);

// What rewritePackage made of a package.
struct Rewrite {
    std::unique_ptr<ZipWriter> archive;  // closed: the canonical form, when it could be made
    std::string why;     // else why not; empty when the input is no package at all
    bool damaged = false;  // why is about the input's own bytes, not this system (a full disk)
};

// The canonical form of a ZIP-based package at level: every entry that is a
// part (no folder entries, no [trash] ones), its bytes as they were,
// [Content_Types].xml first and then in the byte order of the names, each
// dated 1980-01-01 00:00:00 with no extra fields; stored at level 0, else
// deflated. The same parts give the same bytes, whatever the input's
// compression, times, order or the time zone.
//
// Written in memory when small, else in a scratch file: what the process
// holds stays bounded whatever the parts' sizes. No archive when input is no
// ZIP-based package (why empty: not a ZIP archive, or no
// [Content_Types].xml) or is one that cannot be rewritten whole (why says
// what: a damaged or encrypted entry, a name given twice or not UTF-8, an
// entry that expands far beyond what documents do). Throws Interrupted on a
// signal.
Rewrite rewritePackage(const Spool& input, const std::string& label, int level);

// clean and smudge: standard input to standard output, rewritten at level 0
// or at the default level. Input that is no package passes unchanged; so
// does one that cannot be rewritten, with a warning: of a file's own damage
// once in a repository for the same bytes under the same name (the record
// is kept in git's folder, found as git runs a filter: $GIT_DIR, else .git
// in the current folder), so that git's later add, status or stash of the
// file is not warned of again. args: at most the file's name, for messages.
int runClean(const std::vector<std::string>& args, const Options& options);
int runSmudge(const std::vector<std::string>& args, const Options& options);

// git's long-running filter process (filter.<driver>.process): clean and
// smudge for every file git asks for, over pkt-lines on standard input and
// output, until git closes standard input.
int runFilterProcess(const std::vector<std::string>& args, const Options& options);

}  // namespace opcdir

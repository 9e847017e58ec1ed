// opcdir diff --name-only and --stat, and the parts --ignore leaves out.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace opcdir {

// Whether the part name is one of patterns or matches it as a glob, as
// fnmatch(3) reads them with "*" and "?" matching "/" too, so "/docProps/*"
// covers everything below /docProps/. A pattern without a leading "/" (or
// wildcard) is taken as if it had one.
bool isIgnored(const std::string& name, const std::vector<std::string>& patterns);

// What differs in one part, counted in the lines of the text diff compares.
struct PartChange {
    enum class Kind { Added, Removed, Changed };
    std::string name;
    Kind kind = Kind::Changed;
    bool binary = false;  // compared by size and SHA-256: no lines
    std::size_t added = 0;
    std::size_t removed = 0;
};

// The lines of --stat: "NAME | COUNT" for each change in the order given,
// the names padded to one width, where COUNT is "N (+A -R)", "0 (layout
// only)" or "binary", with ", added" or ", removed" for a whole part; then
// the summary "N parts differ: A added, R removed, C changed; X lines
// added, Y removed". Empty when changes is.
std::string statLines(const std::vector<PartChange>& changes);

}  // namespace opcdir

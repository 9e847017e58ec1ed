// Which names can be parts of a folder package, and the message forms that
// name them. A name here is a part name less its leading "/", in UTF-8: the
// form a ZIP item name and a file path below the package folder share.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace opcdir {

// Why rel cannot be stored as a file below the package folder without
// escaping it or changing its meaning, or null when it can. Checks the form
// only (absolute, "." and ".." segments, empty segments, backslash, NUL), not
// the encoding.
const char* whyNotStorable(std::string_view rel);

// Part names beginning with "/[trash]" are never parts of a folder package.
bool isTrashName(std::string_view rel);

// Two names of which one would be a file and a folder at once ("a" and
// "a/b"), or an empty pair when there is none.
std::pair<std::string, std::string> findFileFolderClash(const std::set<std::string>& rels);

// text with every control byte shown as \xNN, so that a message stays on one
// line whatever a name holds.
std::string printable(std::string_view text);

}  // namespace opcdir

namespace opcdir {

// Stored part names grouped into the parts they make: each name is its own
// part, except that a complete run of interleaved pieces "P/[0].piece" ...
// "P/[n].last.piece" (decimal numbers without leading zeros, none missing or
// given twice, and no stored name P) becomes the one part P, its pieces in
// order. The result is in name order.
std::map<std::string, std::vector<std::string>> groupPieces(const std::vector<std::string>& stored);

}  // namespace opcdir

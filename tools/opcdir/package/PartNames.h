// Which names can be parts of a folder package, and the message forms that
// name them. A name here is a part name less its leading "/", in UTF-8: the
// form a ZIP item name and a file path below the package folder share.
#pragma once

#include <opc/core/Names.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace opcdir {

// The folder package's own rules, so that the tool refuses what the library
// would (on top of them, the tool refuses absolute names and backslashes in
// what it stores: kToolRules), and quotes names as it does.
using opc::isTrashName;
using opc::printable;
using opc::whyNotStorable;
constexpr unsigned kToolRules = opc::kRefuseAbsolute | opc::kRefuseBackslash | opc::kHostRules;

// The part name of the content-types stream.
extern const char* const kContentTypesName;

// Two names of which one would be a file and a folder at once ("a" and
// "a/b"), or an empty pair when there is none.
std::pair<std::string, std::string> findFileFolderClash(const std::set<std::string>& rels);

}  // namespace opcdir

namespace opcdir {

// Stored part names grouped into the parts they make: each name is its own
// part, except that a complete run of interleaved pieces "P/[0].piece" ...
// "P/[n].last.piece" (decimal numbers without leading zeros, none missing or
// given twice, and no stored name P) becomes the one part P, its pieces in
// order. The result is in name order.
std::map<std::string, std::vector<std::string>> groupPieces(const std::vector<std::string>& stored);

}  // namespace opcdir

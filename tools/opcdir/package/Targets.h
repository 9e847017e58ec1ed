// Where the target of an internal relationship leads, by OPC's rule: what
// check holds relationship parts to, and what a reader follows.
#pragma once

#include <string>

namespace opcdir {

struct ResolvedTarget {
    enum class Kind {
        Part,          // name is the part name it leads to, not yet looked up
        SourceItself,  // empty, or a fragment alone
        AbsoluteUri,   // has a scheme: external, whatever its TargetMode says
        OutOfPackage,  // ".." past the package root
    };
    Kind kind = Kind::SourceItself;
    std::string name;
};

// target as written in the relationship part of a part in folder (ending in
// "/"; "/" for the package): the fragment dropped, relative to folder, "."
// and ".." applied, empty segments dropped but a last one (so "a/" names no
// part). Percent escapes and letter case are left to the lookup
// (equivalenceKey).
ResolvedTarget resolveTarget(const std::string& folder, const std::string& target);

}  // namespace opcdir

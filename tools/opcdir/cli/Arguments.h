// What the commands check of the paths and part names they are given.
#pragma once

#include <string>

namespace opcdir {

// A part name given on the command line: it must begin with "/" and be
// valid UTF-8, or it is wrong usage.
std::u16string partArgument(const std::string& arg);

// The folder that holds path, by its text alone: "." for a bare name.
std::string parentOf(const std::string& path);

// Throws Failure naming path when the folder it would be made in is missing
// or no folder: what pack, unpack and new make, they make in a folder that is.
void requireParentFolder(const std::string& path);

// Whether path, which need not exist, is at or below the folder at folder
// once links are resolved; false when folder does not exist.
bool isInside(const std::string& path, const std::string& folder);

}  // namespace opcdir

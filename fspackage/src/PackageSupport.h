// Small pieces the package's rooms share: where folders beside a package go,
// how a reason joins a message, relative paths.
#pragma once

#include <opc/core/FileSystemOps.h>
#include <opc/core/Names.h>
#include <opc/core/Recovery.h>

#include <boost/system/error_code.hpp>

#include <cstdint>
#include <map>
#include <string>

namespace opc {
namespace fspackage {

// A path for a folder beside the package at root, marked with its role (and
// a Ready or Backup one with the commit's generation) so that crash recovery
// can tell whose it is, what it holds and which commit made it.
inline std::u16string commitFolderPath(FileSystemOps& fs, const std::u16string& root, CommitFolderRole role,
                                       std::uint64_t generation = 0) {
    const std::u16string name = root.substr(root.rfind(u'/') + 1);
    return freshCommitFolderPath(fs, fs.getParentPath(root), name, role, generation);
}

// Left in a package by a commit that flushed nothing, so that the next
// commit that promises durability flushes every file it carries. A "[trash]"
// name: never a part, never carried.
inline const std::u16string& unflushedMarkName() {
    static const std::u16string name = fromUtf8(std::string(kTrashPrefix) + ".opc-unflushed");
    return name;
}

// message, then the code's text unless message ends with it already: a
// reason is given once.
inline std::string withReason(const std::string& message, const boost::system::error_code& code) {
    if (!code) return message;
    const std::string reason = code.message();
    if (message.size() >= reason.size() &&
        message.compare(message.size() - reason.size(), reason.size(), reason) == 0)
        return message;
    return message + ": " + reason;
}

// The folder of a relative path, "" for one at the top.
inline std::u16string_view folderOf(std::u16string_view rel) {
    const std::size_t slash = rel.rfind(u'/');
    return slash == std::u16string_view::npos ? std::u16string_view() : rel.substr(0, slash);
}

inline std::u16string joined(const std::u16string& folder, const std::u16string& segment) {
    return folder.empty() ? segment : folder + u"/" + segment;
}

}  // namespace fspackage
}  // namespace opc

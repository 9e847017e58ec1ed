// Walks of a whole folder tree: listing it, on one thread or several, and
// removing it, which must work even when the process is out of descriptors.
#pragma once

#include <opc/core/FileSystemOps.h>

#include "Posix.h"

#include <boost/system/error_code.hpp>

#include <dirent.h>

#include <memory>
#include <string>

namespace opc {
namespace posix {

// Owns a DIR*; closes it quietly.
struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

// Takes ownership of fd for reading its entries.
Dir openDir(Fd fd);

inline bool isDotOrDotDot(const char* name) {
    return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0));
}

// The entry's type without following a link.
unsigned char entryType(int dirFd, const dirent* e);

// Hands each regular file below the open folder fd to found as a
// "/"-prefixed relative path, in name order (a folder's name counts as
// followed by "/"); with recursive false, only the folder's own files.
// shownRoot names the folder in messages. A link, a special file, a name
// that is not UTF-8 or a mount inside the tree fails the walk.
void listTree(Fd fd, const std::string& shownRoot, const FileSystemOps::FileFound& found, bool recursive);

// The same for the whole tree below rootFd, on several threads where the
// tree is large; rootFd itself is not read. False, having handed on
// nothing, where the process ran out of the descriptors it holds for its
// threads: listTree needs fewer.
bool listTreeInParallel(int rootFd, const std::string& shownRoot, const FileSystemOps::FileFound& found);

// Keeps the few descriptors a removal may need once every other one is
// taken; called by every local file system made, so that they exist before
// the process runs short.
void reserveDescriptors();

// Removes everything in the open folder dirFd, which stays; where the
// process runs out of descriptors on the way, starts again with few of them
// and the reserve's. Stops at the first error.
bool emptyFolder(int dirFd, boost::system::error_code& ec);

// Removes the entry name of folder dir (AT_FDCWD: a path), a file or a folder
// with all it holds, never following a link; nothing there is success.
void removeEntry(int dir, const char* name, boost::system::error_code& ec);

}  // namespace posix
}  // namespace opc

// The files and folders a session's staged folder holds for its new parts,
// and the rules that keep two parts from landing on one file.
#pragma once

#include <opc/core/FileSystemOps.h>

#include "FoundParts.h"

#include <boost/core/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include <functional>
#include <map>
#include <memory>
#include <memory_resource>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace opc {
namespace fspackage {

class FileSystemPart;

// Names that a file system folding letter case (or otherwise) stores as one.
// A new part's staged file and each folder it lies in are made exclusively
// when the part is made, so that the file system itself says when a name is
// already taken under another spelling. Every call goes through the held
// staged folder; none throws for a folder not held unless it says so.
class StagedTree : private boost::noncopyable {
public:
    // Keyed by a view of each part's own name, so that a name is kept once;
    // an entry must go before its part does.
    using PartMap = std::pmr::map<std::u16string_view, FileSystemPart*, std::less<>>;

    // folder and path are the package's held staged folder and its path,
    // borrowed: read at each call, so they may change between calls.
    StagedTree(FileSystemOps& fs, const std::unique_ptr<FileSystemOps::FolderHandle>& folder,
               const std::u16string& path);

    // Relative paths of the new parts' staged files: two names that differ
    // only in their first character share one, and must not overwrite each
    // other's bytes.
    bool holdsFile(std::u16string_view rel) const { return m_files.find(rel) != m_files.end(); }
    void addFile(const std::u16string& rel) { m_files.insert(rel); }
    // Forgets every file and folder; the disk is left as it is.
    void clear();
    // Lets the kept stream go, before its file is removed or moved.
    void dropStream() { m_stream.reset(); }

    // Makes the staged file of part name and its missing folders, each
    // exclusively; throws naming both parts (newParts says who owns what)
    // when the file system stores one of them as another part's file or
    // folder. Leaves nothing it made. The stream that made the file is kept
    // for takeStream, only the last one, so that at most one file is held.
    void reserve(const std::u16string& name, const PartMap& newParts);
    // The stream on rel's file kept by the last reserve, which nothing has
    // written to; null when it was not the last file reserved.
    boost::shared_ptr<std::ostream> takeStream(const std::u16string& rel);
    // Removes the reserved staged file of rel, and the folders no part needs
    // any more; never throws.
    void release(const std::u16string& rel) noexcept;
    // Throws naming both parts when the file system stores name, or a folder
    // of it, as the file or a folder of a part in found (the package folder's,
    // which a commit carries) under another spelling.
    void refuseFoldedFoundPart(const std::u16string& name, const FoundParts& found,
                               FileSystemOps::FolderHandle& packageFolder);

private:
    // Throws for name, whose staged entry segment in folder parent exists.
    [[noreturn]] void refuseStagedCollision(const std::u16string& name, const std::u16string& parent,
                                            const std::u16string& segment, bool asFolder, const PartMap& newParts);
    // The entry of children (name -> whether a folder) that segment, wanted
    // as a folder or not, collides with: segment itself, there as the other
    // kind, or the one the file system takes it for; "" for none.
    std::u16string collidingChild(const std::u16string& segment, bool asFolder,
                                  const std::map<std::u16string, bool>& children);
    // Which of candidates the file system takes for the same name as segment,
    // or "" (none, or it could not tell), asked in a scratch folder inside the
    // staged folder.
    std::u16string foldedOnto(const std::u16string& segment, const std::vector<std::u16string>& candidates);

    FileSystemOps& m_fs;
    const std::unique_ptr<FileSystemOps::FolderHandle>& m_folder;
    const std::u16string& m_path;
    std::set<std::u16string, std::less<>> m_files;  // asked of every part a commit carries
    // Folders (relative paths, as spelled by the part that made them) that the
    // staged folder holds for the parts.
    std::set<std::u16string> m_folders;
    std::u16string m_streamRel;
    boost::shared_ptr<std::ostream> m_stream;
};

}  // namespace fspackage
}  // namespace opc

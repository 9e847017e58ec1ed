/*
 * Serves the folder-relative operations through the path-based ones, for any file system or handle
 * without a faster way of its own. Each call joins the handle's path and the relative path in
 * below() and passes the result to the virtual path form. The handle lends only its path here, so
 * a folder renamed meanwhile is not followed. LocalFileSystemOps overrides these methods and comes
 * back to them when a handle is not its own type.
 */
#include <opc/core/FileSystemOps.h>
#include <opc/core/Names.h>

namespace opc {

FileSystemOps::~FileSystemOps() = default;
FileSystemOps::FolderHandle::~FolderHandle() = default;
FileSystemOps::HeldFiles::~HeldFiles() = default;

namespace {

// An empty rel means the folder itself and skips appendPath, which may add a slash: the local one
// turns "/a" and "" into "/a/".
std::u16string below(FileSystemOps& fs, FileSystemOps::FolderHandle& folder, const std::u16string& rel) {
    return rel.empty() ? folder.path() : fs.appendPath(folder.path(), rel);
}

// The error-code forms report a path that cannot be formed in ec, as the
// path forms report every failure.
template <typename F>
auto intoCode(boost::system::error_code& ec, F body) -> decltype(body()) {
    try {
        return body();
    } catch (const Exception& e) {
        // Only Exception becomes a code; anything else, such as std::bad_alloc, still leaves the
        // caller.
        ec = e.code();
        // A value-initialised result: a null pointer for the stream forms, nothing for the void
        // ones.
        return decltype(body())();
    }
}

}  // namespace

bool FileSystemOps::existsIn(FolderHandle& folder, const std::u16string& rel) {
    return exists(below(*this, folder, rel));
}

void FileSystemOps::createFoldersIn(FolderHandle& folder, const std::u16string& rel) {
    createFolders(below(*this, folder, rel));
}

void FileSystemOps::createFileIn(FolderHandle& folder, const std::u16string& rel, boost::system::error_code& ec) {
    intoCode(ec, [&] { createFile(below(*this, folder, rel), ec); });
}

void FileSystemOps::createFolderIn(FolderHandle& folder, const std::u16string& rel,
                                   boost::system::error_code& ec) {
    intoCode(ec, [&] { createFolder(below(*this, folder, rel), ec); });
}

bool FileSystemOps::copyIn(FolderHandle& from, const std::u16string& fromRel, FolderHandle& to,
                           const std::u16string& toRel, ExistsMode mode) {
    return copy(below(*this, from, fromRel), below(*this, to, toRel), mode);
}

bool FileSystemOps::carryIn(FolderHandle& from, const std::u16string& fromRel, FolderHandle& to,
                            const std::u16string& toRel) {
    return copyIn(from, fromRel, to, toRel, ExistsMode::Fail);
}

// The default carryIn is a complete copyIn that puts nothing off, so no check is left and both
// output arguments stay untouched. An override of carryIn that delays its check must override this
// too.
bool FileSystemOps::checkCarriedIn(FolderHandle&, const std::u16string&, std::u16string&,
                                   boost::system::error_code&) {
    return true;
}

// Null means that nothing is held, which callers must accept.
std::unique_ptr<FileSystemOps::HeldFiles> FileSystemOps::holdLargeFilesIn(FolderHandle&,
                                                                         const std::vector<std::u16string>&) {
    return nullptr;
}

void FileSystemOps::removeAllIn(FolderHandle& folder, const std::u16string& rel, boost::system::error_code& ec) {
    intoCode(ec, [&] { removeAll(below(*this, folder, rel), ec); });
}

boost::shared_ptr<std::istream> FileSystemOps::createInputStreamIn(FolderHandle& folder, const std::u16string& rel,
                                                                   int mode, boost::system::error_code& ec) {
    return intoCode(ec, [&] { return createInputStream(below(*this, folder, rel), mode, ec); });
}

boost::shared_ptr<std::ostream> FileSystemOps::createOutputStreamIn(FolderHandle& folder, const std::u16string& rel,
                                                                    int mode, boost::system::error_code& ec) {
    return intoCode(ec, [&] { return createOutputStream(below(*this, folder, rel), mode, ec); });
}

// The returned pointer is null even on success: ec alone tells whether the file was made, and the
// caller opens it separately.
boost::shared_ptr<std::ostream> FileSystemOps::createNewOutputStreamIn(FolderHandle& folder,
                                                                       const std::u16string& rel,
                                                                       boost::system::error_code& ec) {
    createFileIn(folder, rel, ec);
    return {};
}

void FileSystemOps::syncFileIn(FolderHandle& folder, const std::u16string& rel) {
    syncFile(below(*this, folder, rel));
}

void FileSystemOps::syncFolderIn(FolderHandle& folder, const std::u16string& rel) {
    syncFolder(below(*this, folder, rel));
}

void FileSystemOps::listFilesIn(FolderHandle& folder, const FileFound& found) {
    const std::u16string& root = folder.path();
    std::vector<std::u16string> files;
    getFiles(root, files, true);
    std::u16string rel;
    // With root "/p", "/p/x" passes, while "/pq/x" fails because 'q' stands where the slash must
    // be. Files before a bad path have already been handed to found.
    for (const std::u16string& path : files) {
        // Anything else would name a file outside the folder, or the folder itself.
        if (path.size() <= root.size() + 1 || path.compare(0, root.size(), root) != 0 || path[root.size()] != u'/')
            throw Exception("Listed file " + quoted(path) + " is not below the folder " + quoted(root));
        // Copying from root.size() keeps the leading slash: "/p/x" gives "/x".
        rel.assign(path, root.size(), std::u16string::npos);
        found(rel);
    }
}

}  // namespace opc

/*
 * Supplies default file system operations, building those that take a folder handle out of those
 * that take a full path. A folder-relative call joins the handle's path and the relative one
 * through below, then goes on to the path operation. The handle openFolder gives here pins
 * nothing, so such a call reaches whatever is at that path at that moment. Operations with no
 * path-based equivalent do nothing, throw, or return a null or fixed result that callers must be
 * ready for. Calls that take an error code mostly run their work inside reportingIn.
 */
#include <opc/core/FileSystemOps.h>
#include <opc/core/Names.h>

#include "Reporting.h"

#include <ios>

namespace opc {

FileSystemOps::~FileSystemOps() = default;
FileSystemOps::FolderHandle::~FolderHandle() = default;
FileSystemOps::HeldFiles::~HeldFiles() = default;

namespace {

// An empty rel stands for the folder itself, so existsIn with "" asks about folder.path() and no
// separator is appended.
std::u16string below(FileSystemOps& fs, FileSystemOps::FolderHandle& folder, const std::u16string& rel) {
    return rel.empty() ? folder.path() : fs.appendPath(folder.path(), rel);
}

// A folder known by its path alone: whatever folder is at a path passes for
// it, since nothing else can be asked there.
class PathFolderHandle final : public FileSystemOps::FolderHandle {
public:
    PathFolderHandle(FileSystemOps& fs, const std::u16string& path) : FolderHandle(path), m_fs(fs) {}
    bool isAt(const std::u16string& path) override { return m_fs.isFolder(path); }

private:
    // Held by reference: the file system must outlive each handle it gave out.
    FileSystemOps& m_fs;
};

boost::system::error_code codeOf(boost::system::errc::errc_t e) {
    return boost::system::errc::make_error_code(e);
}

}  // namespace

// Parents may exist already, but the last folder must not: createFolder answers file_exists for
// it. It is not tried once the parents have failed, which keeps their error in ec.
void FileSystemOps::createPrivateFolder(const std::u16string& path, boost::system::error_code& ec) {
    reportingIn(ec, [&] {
        createFolders(getParentPath(path), ec);
        if (!ec) createFolder(path, ec);
    });
}

void FileSystemOps::adoptFolderPermissions(const std::u16string&, const std::u16string&) {}

// Throws on each call and touches neither path; the exception carries not_supported, so a caller
// can tell this from a failed exchange and take another way.
void FileSystemOps::exchange(const std::u16string& a, const std::u16string& b) {
    const boost::system::error_code code = codeOf(boost::system::errc::not_supported);
    throw Exception("Cannot exchange " + printable(a) + " and " + printable(b) + ": " + code.message(), code);
}

// Returning normally says nothing about the disk: no flush is made here or in syncFolder.
void FileSystemOps::syncFile(const std::u16string&) {}

void FileSystemOps::syncFolder(const std::u16string&) {}

void FileSystemOps::getEntries(const std::u16string& folder, std::vector<std::u16string>& out) {
    std::vector<std::u16string> files;
    getFiles(folder, files, false);
    for (const std::u16string& file : files) {
        const std::size_t slash = file.rfind(u'/');
        // Keeps what follows the last slash: "/a/b.txt" gives "b.txt". Names are appended, so what
        // out already held stays.
        out.push_back(slash == std::u16string::npos ? file : file.substr(slash + 1));
    }
}

// The lock mode and the wait are ignored: no lock is taken and the call does not wait for one.
std::unique_ptr<FileSystemOps::FolderHandle> FileSystemOps::openFolder(const std::u16string& path, LockMode,
                                                                       std::chrono::milliseconds) {
    if (!isFolder(path)) {
        const boost::system::error_code code =
            codeOf(exists(path) ? boost::system::errc::not_a_directory : boost::system::errc::no_such_file_or_directory);
        throw Exception("Cannot open the folder " + quoted(path) + ": " + code.message(), code);
    }
    return std::unique_ptr<FolderHandle>(new PathFolderHandle(*this, path));
}

void FileSystemOps::createFile(const std::u16string& path, boost::system::error_code& ec) {
    reportingIn(ec, [&] {
        if (exists(path)) {
            ec = codeOf(boost::system::errc::file_exists);
            return;
        }
        // The returned stream is dropped at once; it was wanted for the file that opening it
        // creates.
        createOutputStream(path, std::ios_base::out | std::ios_base::binary, ec);
    });
}

void FileSystemOps::createFolder(const std::u16string& path, boost::system::error_code& ec) {
    reportingIn(ec, [&] {
        if (exists(path)) {
            ec = codeOf(boost::system::errc::file_exists);
            return;
        }
        createFolders(path, ec);
    });
}

std::u16string FileSystemOps::resolvePath(const std::u16string& path) {
    return normalizePath(path);
}

bool FileSystemOps::existsIn(FolderHandle& folder, const std::u16string& rel) {
    return exists(below(*this, folder, rel));
}

void FileSystemOps::createFoldersIn(FolderHandle& folder, const std::u16string& rel) {
    createFolders(below(*this, folder, rel));
}

// The path is joined inside the lambda, so that a failure in joining is handled by reportingIn
// too.
void FileSystemOps::createFileIn(FolderHandle& folder, const std::u16string& rel, boost::system::error_code& ec) {
    reportingIn(ec, [&] { createFile(below(*this, folder, rel), ec); });
}

void FileSystemOps::createFolderIn(FolderHandle& folder, const std::u16string& rel,
                                   boost::system::error_code& ec) {
    reportingIn(ec, [&] { createFolder(below(*this, folder, rel), ec); });
}

// Both paths are joined and copied by this object, so both handles must hold paths that mean
// something to it.
bool FileSystemOps::copyIn(FolderHandle& from, const std::u16string& fromRel, FolderHandle& to,
                           const std::u16string& toRel, ExistsMode mode) {
    return copy(below(*this, from, fromRel), below(*this, to, toRel), mode);
}

bool FileSystemOps::carryIn(FolderHandle& from, const std::u16string& fromRel, FolderHandle& to,
                            const std::u16string& toRel) {
    return copyIn(from, fromRel, to, toRel, ExistsMode::Fail);
}

// Examines nothing and leaves the string and ec as they came in.
bool FileSystemOps::checkCarriedIn(FolderHandle&, const std::u16string&, std::u16string&,
                                   boost::system::error_code&) {
    return true;
}

// Null here means that nothing is held; callers must test before using it.
std::unique_ptr<FileSystemOps::HeldFiles> FileSystemOps::holdLargeFilesIn(FolderHandle&,
                                                                         const std::vector<std::u16string>&) {
    return nullptr;
}

// An empty rel removes the folder the handle stands for, not just its contents.
void FileSystemOps::removeAllIn(FolderHandle& folder, const std::u16string& rel, boost::system::error_code& ec) {
    reportingIn(ec, [&] { removeAll(below(*this, folder, rel), ec); });
}

boost::shared_ptr<std::istream> FileSystemOps::createInputStreamIn(FolderHandle& folder, const std::u16string& rel,
                                                                   int mode, boost::system::error_code& ec) {
    return reportingIn(ec, [&] { return createInputStream(below(*this, folder, rel), mode, ec); });
}

boost::shared_ptr<std::ostream> FileSystemOps::createOutputStreamIn(FolderHandle& folder, const std::u16string& rel,
                                                                    int mode, boost::system::error_code& ec) {
    return reportingIn(ec, [&] { return createOutputStream(below(*this, folder, rel), mode, ec); });
}

// The pointer is null on success as well, so ec alone tells whether the file was created. A caller
// that gets null without an error has an empty file and must open it for writing itself.
boost::shared_ptr<std::ostream> FileSystemOps::createNewOutputStreamIn(FolderHandle& folder,
                                                                       const std::u16string& rel,
                                                                       boost::system::error_code& ec) {
    createFileIn(folder, rel, ec);
    return {};
}

void FileSystemOps::syncFileIn(FolderHandle& folder, const std::u16string& rel) {
    syncFile(below(*this, folder, rel));
}

bool FileSystemOps::syncStreamIn(FolderHandle&, const std::u16string&, std::ostream&) {
    return false;
}

void FileSystemOps::syncFolderIn(FolderHandle& folder, const std::u16string& rel) {
    syncFolder(below(*this, folder, rel));
}

// The listing is complete before the first call of found, but paths are checked one by one, so
// found may have run for earlier files when a bad one throws. The folder's path must not end in a
// slash, or the check for a slash right after it fails.
void FileSystemOps::listFilesIn(FolderHandle& folder, const FileFound& found) {
    const std::u16string& root = folder.path();
    std::vector<std::u16string> files;
    getFiles(root, files, true);
    std::u16string rel;
    for (const std::u16string& path : files) {
        // Anything else would name a file outside the folder, or the folder itself.
        if (path.size() <= root.size() + 1 || path.compare(0, root.size(), root) != 0 || path[root.size()] != u'/')
            throw Exception("Listed file " + quoted(path) + " is not below the folder " + quoted(root));
        // The leading slash stays: with root "/p", "/p/a/b" gives "/a/b", while "/pq/a" was
        // refused above because 'q' follows the root. The string is reused on each turn, so found
        // must copy what it keeps.
        rel.assign(path, root.size(), std::u16string::npos);
        found(rel);
    }
}

}  // namespace opc

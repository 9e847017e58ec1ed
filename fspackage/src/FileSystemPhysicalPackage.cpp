#include <opc/fspackage/FileSystemPhysicalPackage.h>

#include "FileSystemPart.h"
#include "FileSystemStream.h"
#include "RetryPolicy.h"

#include <opc/core/Recovery.h>

#include <boost/bind/bind.hpp>
#include <boost/core/noncopyable.hpp>
#include <boost/function.hpp>
#include <boost/system/error_code.hpp>

#include <cerrno>
#include <functional>
#include <memory>
#include <thread>

namespace opc {
namespace fspackage {

namespace {

void sleepFor(std::chrono::milliseconds wait) {
    std::this_thread::sleep_for(wait);
}

detail::RetrySleeper g_retrySleeper = &sleepFor;

// Runs op; while it fails with a permission denial, waits and tries again, up
// to five attempts with waits doubling from half a second. Every other
// failure, and the fifth denial, leaves unchanged.
void retryOnPermissionDenied(std::function<void()> op) {
    double waitSeconds = 0.5;
    for (int attempt = 1;; ++attempt) {
        try {
            op();
            return;
        } catch (const Exception& e) {
            if (e.code() != boost::system::errc::permission_denied || attempt == 5) throw;
        }
        g_retrySleeper(std::chrono::milliseconds(static_cast<std::int64_t>(waitSeconds * 1000.0)));
        waitSeconds *= 2.0;
    }
}

void renameWithRetry(FileSystemOps& fs, const std::u16string& from, const std::u16string& to) {
    retryOnPermissionDenied([&fs, &from, &to] { fs.rename(from, to); });
}

void removeAllWithRetry(FileSystemOps& fs, const std::u16string& path) {
    retryOnPermissionDenied([&fs, &path] { fs.removeAll(path); });
}

void exchangeWithRetry(FileSystemOps& fs, const std::u16string& a, const std::u16string& b) {
    retryOnPermissionDenied([&fs, &a, &b] { fs.exchange(a, b); });
}

std::chrono::milliseconds g_commitLockWait(60000);

// A path for a folder beside the package at root, marked with its role so
// that crash recovery can tell whose it is and what it holds.
std::u16string commitFolderPath(FileSystemOps& fs, const std::u16string& root, CommitFolderRole role) {
    const std::u16string name = root.substr(root.rfind(u'/') + 1);
    return fs.getTempName(fs.getParentPath(root)) + commitFolderMark(role, name);
}

boost::system::error_code staleCode() {
    // What a file system answers for a handle on something replaced meanwhile.
    return boost::system::error_code(ESTALE, boost::system::system_category());
}

// Runs cleanup on every way out of close.
class CleanupGuard : private boost::noncopyable {
public:
    explicit CleanupGuard(boost::function<void()> fn) : m_fn(std::move(fn)) {}
    ~CleanupGuard() {
        if (m_fn) m_fn();
    }

private:
    boost::function<void()> m_fn;
};

// A part name as it can be quoted in a one-line message: control characters
// escaped, and a stand-in when it is not valid UTF-16.
std::string quoted(const std::u16string& name) {
    std::string utf8;
    try {
        utf8 = toUtf8(name);
    } catch (const Exception&) {
        return "(a name that is not valid UTF-16)";
    }
    std::string out = "\"";
    for (unsigned char c : utf8) {
        if (c < 0x20 || c == 0x7F) {
            static const char hex[] = "0123456789ABCDEF";
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Why a part name cannot be stored as a file below the staged folder, or
// null when it can. A part name comes from documents anyone may have written.
const char* unsafePartName(const std::u16string& name) {
    const std::u16string rel = name.substr(1);
    if (rel.empty()) return "it names no file";
    if (rel.find(u'\0') != std::u16string::npos) return "it holds a NUL character";
    // Judged on the file it names: "x[trash]a" would be hidden just the same.
    if (rel.compare(0, 7, u"[trash]") == 0) return "names beginning with /[trash] are not parts";
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = std::min(rel.find(u'/', start), rel.size());
        const std::u16string_view segment(rel.data() + start, end - start);
        if (segment.empty()) return "it has an empty segment";
        if (segment == u"." || segment == u"..") return "it has a \".\" or \"..\" segment";
        if (end == rel.size()) return nullptr;
        start = end + 1;
    }
}

}  // namespace

namespace detail {

RetrySleeper setRetrySleeper(RetrySleeper sleeper) {
    RetrySleeper previous = g_retrySleeper;
    g_retrySleeper = sleeper;
    return previous;
}

std::chrono::milliseconds setCommitLockWait(std::chrono::milliseconds wait) {
    const std::chrono::milliseconds previous = g_commitLockWait;
    g_commitLockWait = wait;
    return previous;
}

}  // namespace detail

FileSystemPhysicalPackage::FileSystemPhysicalPackage(const std::u16string& path)
    : FileSystemPhysicalPackage(path, m_localFS) {}

FileSystemPhysicalPackage::FileSystemPhysicalPackage(const std::u16string& path, FileSystemOps& fs)
    : m_localFS(),
      m_fs(&fs),
      m_packageRoot(),
      m_tempPackageRoot(),
      m_contentTypesPartName(u"/[Content_Types].xml"),
      m_openMode(interfaces::Write),
      m_open(false),
      m_dirty(false) {
    m_packageRoot = m_fs->normalizePath(path);
}

FileSystemPhysicalPackage::~FileSystemPhysicalPackage() {
    try {
        close(true);
    } catch (...) {
        // A destructor cannot report; close(true) commits nothing either way.
    }
    dropStagingFolder(true);
    destroyParts();
}

FileSystemOps& FileSystemPhysicalPackage::getFSImpl() {
    return *m_fs;
}

FileSystemOps& FileSystemPhysicalPackage::getLocalFSImpl() {
    return m_localFS;
}

std::u16string FileSystemPhysicalPackage::getPackageRoot() const {
    return m_packageRoot;
}

std::u16string FileSystemPhysicalPackage::getTempPackageRoot() const {
    return m_tempPackageRoot;
}

bool FileSystemPhysicalPackage::isOpen() const {
    return m_open;
}

bool FileSystemPhysicalPackage::hasContentTypeStream() const {
    return true;
}

void FileSystemPhysicalPackage::retire(FileSystemPart* part) {
    part->retire();
    m_retiredParts.push_back(part);
}

void FileSystemPhysicalPackage::destroyParts() {
    for (const PartMap* map : {&m_newParts, &m_existingParts}) {
        for (const auto& entry : *map) delete entry.second;
    }
    m_newParts.clear();
    m_existingParts.clear();
    m_stagedFiles.clear();
    for (FileSystemPart* part : m_retiredParts) delete part;
    m_retiredParts.clear();
}

void FileSystemPhysicalPackage::dropStagingFolder(bool askFirst) noexcept {
    if (m_tempPackageRoot.empty()) return;
    try {
        if (!askFirst || m_fs->exists(m_tempPackageRoot)) {
            boost::system::error_code ignored;  // a staged folder that cannot go stays on disk
            m_fs->removeAll(m_tempPackageRoot, ignored);
        }
    } catch (...) {
        // Runs from destructors and the cleanup guard, which must not throw.
    }
    m_tempPackageRoot.clear();
}

void FileSystemPhysicalPackage::requireStagingFolder() const {
    if (m_tempPackageRoot.empty()) throw Exception("Package is not open for writing");
}

void FileSystemPhysicalPackage::open(const interfaces::OpenMode& mode) {
    if (m_open) return;
    // What an open that threw left behind: its parts and its staged folder.
    destroyParts();
    dropStagingFolder(true);
    m_stagingFolder.reset();
    m_packageFolder.reset();
    m_dirty = false;
    m_openMode = mode;
    const int m = mode;

    if ((m & ~2) == 0) listPackage(mode);

    if (static_cast<unsigned>(m - 1) < 2u) {
        m_tempPackageRoot = commitFolderPath(*m_fs, m_packageRoot, CommitFolderRole::Staged);
        boost::system::error_code ec;
        m_fs->createPrivateFolder(m_tempPackageRoot, ec);
        if (ec) {
            // Not ours: whatever is at that path now must never be removed by us.
            m_tempPackageRoot.clear();
            throw Exception("Could not create temporary directory structure for output: " + ec.message(), ec);
        }
        try {
            m_stagingFolder =
                m_fs->openFolder(m_tempPackageRoot, FileSystemOps::LockMode::Shared, std::chrono::milliseconds(0));
        } catch (const Exception& e) {
            dropStagingFolder(false);
            throw Exception("Could not create temporary directory structure for output: " + e.code().message(),
                            e.code());
        }
        if (m == interfaces::Write) {
            const FileSystemPartInfo info;
            static_cast<interfaces::IPhysicalPackage*>(this)->createPart(m_contentTypesPartName, u"", info);
        }
    }
    m_open = true;
}

void FileSystemPhysicalPackage::listPackage(const interfaces::OpenMode& mode) {
    FileSystemOps& fs = *m_fs;
    // Another process's commit may swap the folder while it is listed; such a
    // listing is of no one version, so it is made again.
    constexpr int kAttempts = 5;
    // Where folders cannot be exchanged, the path is empty between the two
    // renames of a commit, which holds the parent's lock meanwhile; holding
    // it shared keeps the next commit out until the listing is done.
    std::unique_ptr<FileSystemOps::FolderHandle> commitsHeldOff;
    bool waited = false;
    for (int attempt = 1;; ++attempt) {
        if (!fs.exists(m_packageRoot) || !fs.isFolder(m_packageRoot)) {
            // Gone between the two questions is gone too: wait once either way.
            if (!waited) {
                waited = true;
                try {
                    commitsHeldOff = fs.openFolder(fs.getParentPath(m_packageRoot), FileSystemOps::LockMode::Shared,
                                                   g_commitLockWait);
                } catch (const Exception&) {
                    // No parent, or no lock: the package is not there either way.
                }
                continue;
            }
            throw Exception("Package does not exist", boost::system::errc::make_error_code(
                                                          boost::system::errc::no_such_file_or_directory));
        }
        std::unique_ptr<FileSystemOps::FolderHandle> pinned;
        try {
            pinned = fs.openFolder(m_packageRoot, FileSystemOps::LockMode::None, std::chrono::milliseconds(0));
            std::vector<std::u16string> files;
            fs.getFiles(m_packageRoot, files, true);
            for (const std::u16string& path : files) {
                // Dropping such a file would delete it at the next commit.
                if (path.size() <= m_packageRoot.size() ||
                    path.compare(0, m_packageRoot.size(), m_packageRoot) != 0 || path[m_packageRoot.size()] != u'/')
                    throw Exception("Listed file " + quoted(path) + " is not below the package folder");
                const std::u16string name = path.substr(m_packageRoot.size());
                if (name.compare(0, 8, u"/[trash]") == 0) continue;
                std::unique_ptr<FileSystemPart> part(new FileSystemPart(this, name, u"", mode));
                FileSystemPart*& slot = m_existingParts[name];
                if (slot) retire(slot);
                slot = part.release();
            }
        } catch (const Exception&) {
            if (attempt < kAttempts && !(pinned && pinned->isAt(m_packageRoot))) {
                destroyParts();
                continue;
            }
            throw;
        }
        if (!pinned->isAt(m_packageRoot)) {
            destroyParts();
            if (attempt < kAttempts) continue;
            throw Exception("Package " + quoted(m_packageRoot) + " kept changing while it was opened", staleCode());
        }
        getContentTypesPart();
        m_packageFolder = std::move(pinned);
        return;
    }
}

FileSystemPart* FileSystemPhysicalPackage::getContentTypesPart() const {
    auto it = m_existingParts.find(m_contentTypesPartName);
    if (it != m_existingParts.end()) return it->second;
    it = m_newParts.find(m_contentTypesPartName);
    if (it != m_newParts.end()) return it->second;
    throw Exception("Content types stream does not exist");
}

std::vector<interfaces::IPhysicalPart*> FileSystemPhysicalPackage::getParts() {
    const FileSystemPart* contentTypes = getContentTypesPart();
    std::vector<interfaces::IPhysicalPart*> parts;
    parts.reserve(m_newParts.size() + m_existingParts.size());
    for (const PartMap* map : {&m_newParts, &m_existingParts}) {
        for (const auto& entry : *map)
            if (entry.second != contentTypes) parts.push_back(entry.second);
    }
    return parts;
}

interfaces::IPhysicalPart* FileSystemPhysicalPackage::createPart(const std::u16string& name,
                                                                 const std::u16string& contentType,
                                                                 const interfaces::IPhysicalPartInfo&) {
    if (!name.empty()) {
        if (const char* why = unsafePartName(name))
            throw Exception("Part name " + quoted(name) + " is not allowed: " + why);
        requireStagingFolder();
        // A part of the same name is replaced; one of another name keeps its file.
        if (!m_newParts.count(name) && m_stagedFiles.count(name.substr(1)))
            throw Exception("Part name " + quoted(name) + " names the file of another new part");
    }
    std::unique_ptr<FileSystemPart> part(new FileSystemPart(this, name, contentType, interfaces::Write));
    FileSystemPart*& slot = m_newParts[name];
    if (slot) retire(slot);
    slot = part.release();
    m_stagedFiles.insert(slot->relativePath());
    m_dirty = true;
    return slot;
}

void FileSystemPhysicalPackage::deletePart(const std::u16string& name) {
    auto it = m_existingParts.find(name);
    if (it != m_existingParts.end()) {
        FileSystemPart* part = it->second;
        m_existingParts.erase(it);
        part->closeStreams();
        delete part;
        m_dirty = true;
        return;
    }
    if (m_newParts.count(name))
        throw Exception(
            "A part cannot be deleted if it has just been created or modified. Package must be closed first.");
    throw Exception("Part does not exist");
}

interfaces::IPhysicalInputStream* FileSystemPhysicalPackage::getContentTypeInputStream() {
    return getContentTypesPart()->getInputStream();
}

interfaces::IPhysicalOutputStream* FileSystemPhysicalPackage::getContentTypeOutputStream() {
    m_dirty = true;
    return getContentTypesPart()->getOutputStream();
}

FileSystemInputStream* FileSystemPhysicalPackage::createFileSystemPartInputStream(FileSystemPart* part) {
    // A file opened after another writer's commit belongs to another version
    // than the parts read before it.
    std::unique_ptr<FileSystemInputStream> stream;
    try {
        stream.reset(new FileSystemInputStream(*m_fs, part->getPackagePath()));
    } catch (const Exception&) {
        requireUnchangedSinceOpen("read");
        throw;
    }
    requireUnchangedSinceOpen("read");
    return stream.release();
}

FileSystemOutputStream* FileSystemPhysicalPackage::createFileSystemPartOutputStream(FileSystemPart* part) {
    FileSystemOps& fs = *m_fs;
    // Its staged file belongs to the part that replaced it.
    if (part->isRetired()) throw Exception("Part " + quoted(part->getName()) + " was replaced by a newer part");
    requireStagingFolder();
    bool moved = false;
    if (m_openMode == interfaces::ReadWrite) {
        const std::u16string name = part->getName();
        auto it = m_existingParts.find(name);
        // Only the part found on disk moves, and never over a part created
        // under its name: that one's bytes win.
        if (it != m_existingParts.end() && it->second == part) {
            if (m_stagedFiles.count(part->relativePath()))
                throw Exception("Part " + quoted(name) +
                                " was created anew since the package was opened; write to the new part");
            m_newParts[name] = part;
            m_existingParts.erase(it);
            m_stagedFiles.insert(part->relativePath());
            moved = true;
        }
    }
    try {
        const std::u16string path = part->getTempPackagePath();
        try {
            const std::u16string parent = fs.getParentPath(path);
            if (!fs.exists(parent)) fs.createFolders(parent);
            m_dirty = true;
        } catch (const Exception& e) {
            throw Exception("Could not create directory structure for part output stream: " + e.code().message(),
                            e.code());
        }
        return new FileSystemOutputStream(fs, path);
    } catch (...) {
        // Without a stream the part's bytes are still those on disk: back to
        // be copied by the commit, which would otherwise publish it empty.
        if (moved) {
            m_newParts.erase(part->getName());
            m_stagedFiles.erase(part->relativePath());
            m_existingParts[part->getName()] = part;
        }
        throw;
    }
}

void FileSystemPhysicalPackage::close(bool discard) {
    if (!m_open) return;
    m_open = false;
    CleanupGuard guard(boost::bind(&FileSystemPhysicalPackage::cleanup, this));
    if (m_openMode != interfaces::Read && m_dirty && !discard)
        commitChanges();
    else
        closeParts();
}

void FileSystemPhysicalPackage::closeParts() {
    for (const PartMap* map : {&m_newParts, &m_existingParts}) {
        for (const auto& entry : *map) entry.second->closeStreams();
    }
}

void FileSystemPhysicalPackage::revertChanges() {
    closeParts();
}

void FileSystemPhysicalPackage::commitChanges() {
    requireStagingFolder();
    // A folder without it could never be opened again.
    getContentTypesPart();
    std::vector<std::u16string> unsynced;
    flushNewParts(unsynced);
    std::unique_ptr<FileSystemOps::FolderHandle> lock = lockParentFolder();
    requireUnchangedSinceOpen("commit");
    carryUntouchedParts(unsynced);
    std::u16string old;
    try {
        try {
            m_fs->adoptFolderPermissions(m_tempPackageRoot, m_packageRoot);
        } catch (const Exception& e) {
            throw Exception("Could not give the new package the permissions of the original", e.code());
        }
        makeStagedFolderDurable(unsynced);
        old = publishStagedFolder();
    } catch (const Exception& e) {
        throw Exception("Could not commit changes: " + std::string(e.what()) + ": " + e.code().message(),
                        e.code());
    }
    lock.reset();
    removeOldPackage(old);
}

void FileSystemPhysicalPackage::flushNewParts(std::vector<std::u16string>& unsynced) {
    for (const auto& entry : m_newParts) {
        FileSystemPart* part = entry.second;
        if (part->isUnchanged()) part->getOutputStream();
        part->closeStreams();
        if (part->writeFailed())
            throw Exception("Could not write part " + quoted(entry.first) + ": its data did not reach the disk",
                            boost::system::errc::make_error_code(boost::system::errc::io_error));
        unsynced.push_back(part->getTempPackagePath());
    }
}

std::unique_ptr<FileSystemOps::FolderHandle> FileSystemPhysicalPackage::lockParentFolder() {
    // Every commit in the folder takes this lock, so two never interleave and
    // crash recovery never mistakes a running commit for a dead one.
    const std::u16string parent = m_fs->getParentPath(m_packageRoot);
    try {
        return m_fs->openFolder(parent, FileSystemOps::LockMode::Exclusive, g_commitLockWait);
    } catch (const Exception& e) {
        if (e.code() == boost::system::errc::device_or_resource_busy)
            throw Exception("Could not commit changes: another commit in " + quoted(parent) +
                                " did not finish in time; nothing was changed",
                            e.code());
        throw Exception("Could not commit changes: could not lock " + quoted(parent) + ": " + e.code().message(),
                        e.code());
    }
}

void FileSystemPhysicalPackage::requireUnchangedSinceOpen(const char* doing) const {
    if (!m_packageFolder || m_packageFolder->isAt(m_packageRoot)) return;
    if (std::string(doing) == "commit")
        throw Exception("Package " + quoted(m_packageRoot) +
                            " was changed by another writer since it was opened; nothing was committed",
                        staleCode());
    throw Exception("Package " + quoted(m_packageRoot) +
                        " changed since it was opened; open it again to read the new version",
                    staleCode());
}

void FileSystemPhysicalPackage::carryUntouchedParts(std::vector<std::u16string>& unsynced) {
    if (m_openMode != interfaces::ReadWrite) return;
    FileSystemOps& fs = *m_fs;
    // The map keeps the parts of one folder side by side: each staged folder
    // is looked up once, not once per part.
    std::u16string lastParent;
    for (const auto& entry : m_existingParts) {
        FileSystemPart* part = entry.second;
        part->closeStreams();
        // A part created for the same file supersedes the one on disk.
        if (!part->isUnchanged() || m_stagedFiles.count(part->relativePath())) continue;
        const std::u16string source = part->getPackagePath();
        const std::u16string destination = part->getTempPackagePath();
        try {
            std::u16string parent = fs.getParentPath(destination);
            if (parent != lastParent) {
                if (!fs.exists(parent)) fs.createFolders(parent);
                lastParent = std::move(parent);
            }
            // A hard link shares the old package's file, already on disk.
            if (!fs.copy(source, destination, ExistsMode::Overwrite)) unsynced.push_back(destination);
        } catch (const Exception& e) {
            throw Exception("Could not copy original part to destination package: " + e.code().message(),
                            e.code());
        }
    }
}

void FileSystemPhysicalPackage::makeStagedFolderDurable(const std::vector<std::u16string>& unsynced) {
    FileSystemOps& fs = *m_fs;
    // Only what this commit wrote: a sync of the whole file system would wait
    // for every other program's unwritten data as well.
    for (const std::u16string& file : unsynced) fs.syncFile(file);
    std::set<std::u16string> folders;
    const auto addFoldersOf = [&](const std::u16string& rel) {
        for (std::size_t slash = rel.rfind(u'/'); slash != std::u16string::npos && slash > 0;
             slash = rel.rfind(u'/', slash - 1)) {
            if (!folders.insert(rel.substr(0, slash)).second) break;
        }
    };
    for (const PartMap* map : {&m_newParts, &m_existingParts})
        for (const auto& entry : *map) addFoldersOf(entry.second->relativePath());
    for (const std::u16string& rel : folders) fs.syncFolder(fs.appendPath(m_tempPackageRoot, rel));
    fs.syncFolder(m_tempPackageRoot);
}

namespace {

// Runs step; on any failure runs undo, then reports the failure as message
// with the step's code. A failure of undo itself is what reaches the caller.
template <typename Step, typename Undo>
void guardedStep(const char* message, Step step, Undo undo) {
    try {
        step();
    } catch (const Exception& e) {
        undo();
        throw Exception(message, e.code());
    } catch (...) {
        // Not ours to wrap, but the packages must not stay where nobody knows.
        undo();
        throw;
    }
}

const char kRenameFailed[] = "Could not rename the temporary package to final location";

}  // namespace

std::u16string FileSystemPhysicalPackage::publishStagedFolder() {
    FileSystemOps& fs = *m_fs;
    const std::u16string root = m_packageRoot;
    const std::u16string parent = fs.getParentPath(root);
    const std::u16string staged = m_tempPackageRoot;
    // An operation can take effect and still report failure; only our own
    // folder is ever moved back, so nothing another writer put there is lost.
    const auto oursAt = [this](const std::u16string& path) { return m_stagingFolder->isAt(path); };

    if (!fs.exists(root)) {
        guardedStep(
            kRenameFailed,
            [&] {
                renameWithRetry(fs, staged, root);
                fs.syncFolder(parent);
            },
            [&] {
                if (oursAt(root)) renameWithRetry(fs, root, staged);
            });
        m_tempPackageRoot.clear();
        return u"";
    }

    // Should swapping back fail too, the old package stays at the staged
    // folder's name, which cleanup then must not remove.
    const auto exchangeBack = [&] {
        if (!oursAt(root)) return;
        try {
            exchangeWithRetry(fs, staged, root);
        } catch (...) {
            m_tempPackageRoot.clear();
            throw;
        }
    };
    bool exchanged = false;
    try {
        // One step: the path holds a whole package, old or new, at every moment.
        exchangeWithRetry(fs, staged, root);
        exchanged = true;
    } catch (const Exception& e) {
        if (e.code() != boost::system::errc::not_supported) {
            exchangeBack();
            throw Exception(kRenameFailed, e.code());
        }
    }
    if (!exchanged) return publishByTwoRenames();
    // Not known to survive a power cut: undone, so that nobody builds on it.
    guardedStep(kRenameFailed, [&] { fs.syncFolder(parent); }, exchangeBack);
    m_tempPackageRoot.clear();
    return staged;  // the old package, now at the staged folder's name
}

std::u16string FileSystemPhysicalPackage::publishByTwoRenames() {
    FileSystemOps& fs = *m_fs;
    const std::u16string root = m_packageRoot;
    const std::u16string parent = fs.getParentPath(root);
    const auto oursAt = [this](const std::u16string& path) { return m_stagingFolder->isAt(path); };

    // Marked ready first: after a crash between the two renames, recovery
    // knows this folder is complete and newer than the backup.
    const std::u16string staged = m_tempPackageRoot;
    const std::u16string ready = commitFolderPath(fs, root, CommitFolderRole::Ready);
    guardedStep(
        kRenameFailed,
        [&] {
            renameWithRetry(fs, staged, ready);
            m_tempPackageRoot = ready;
            fs.syncFolder(parent);
        },
        [&] {
            if (oursAt(ready)) renameWithRetry(fs, ready, staged);
            m_tempPackageRoot = staged;
        });
    const std::u16string backup = commitFolderPath(fs, root, CommitFolderRole::Backup);
    guardedStep(
        "Could not move the original package to temporary location", [&] { renameWithRetry(fs, root, backup); },
        [&] {
            if (!fs.exists(root) && fs.exists(backup)) renameWithRetry(fs, backup, root);
        });
    guardedStep(
        kRenameFailed,
        [&] {
            renameWithRetry(fs, ready, root);
            fs.syncFolder(parent);
        },
        [&] {
            if (oursAt(root)) renameWithRetry(fs, root, ready);
            if (!fs.exists(root)) renameWithRetry(fs, backup, root);
        });
    m_tempPackageRoot.clear();
    return backup;
}

void FileSystemPhysicalPackage::removeOldPackage(const std::u16string& old) noexcept {
    if (old.empty()) return;
    try {
        removeAllWithRetry(*m_fs, old);
    } catch (...) {
        // The new package is complete at the root and the commit stands. A
        // removal that failed part-way has already damaged the old folder; the
        // leftover (marked as this package's) may be deleted by hand or by
        // crash recovery.
    }
}

void FileSystemPhysicalPackage::cleanup() {
    destroyParts();
    dropStagingFolder(false);
    m_stagingFolder.reset();
    m_packageFolder.reset();
    m_dirty = false;
}

}  // namespace fspackage
}  // namespace opc

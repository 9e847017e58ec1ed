#include <opc/fspackage/FileSystemPhysicalPackage.h>

#include "FileSystemPart.h"
#include "FileSystemStream.h"
#include "OpenModes.h"
#include "PackageSupport.h"
#include "PackageImpl.h"
#include "Retry.h"
#include "StagedTree.h"

#include <opc/core/Names.h>
#include <opc/core/Recovery.h>

#include <boost/bind/bind.hpp>
#include <boost/core/noncopyable.hpp>
#include <boost/function.hpp>
#include <boost/system/error_code.hpp>

#include <memory>

namespace opc {
namespace fspackage {

namespace {

// Runs cleanup on every way out of close.
class CleanupGuard : private boost::noncopyable {
public:
    explicit CleanupGuard(boost::function<void()> fn) : m_fn(std::move(fn)) {}
    ~CleanupGuard() {
        try {
            if (m_fn) m_fn();
        } catch (...) {
            // cleanup reports nothing; a destructor must not throw.
        }
    }

private:
    boost::function<void()> m_fn;
};

// Stores part under its own name; returns the part it took the place of, or
// null. Parts stored in name order, as open lists them, go at the end
// without a search.
FileSystemPart* putPart(StagedTree::PartMap& map, FileSystemPart* part) {
    const std::u16string_view name = part->nameView();
    auto it = map.end();
    if (!map.empty() && !(std::prev(it)->first < name)) it = map.lower_bound(name);
    if (it == map.end() || it->first != name) {
        map.emplace_hint(it, name, part);
        return nullptr;
    }
    FileSystemPart* replaced = it->second;
    // Keyed anew on the new part's name: the old part may be destroyed first.
    // Moving the node allocates nothing, so nothing is lost on the way.
    auto node = map.extract(it);
    node.key() = name;
    node.mapped() = part;
    map.insert(std::move(node));
    return replaced;
}

}  // namespace

FileSystemPhysicalPackage::FileSystemPhysicalPackage(const std::u16string& path)
    : m_impl(new Impl(*this, path, nullptr)) {}

FileSystemPhysicalPackage::FileSystemPhysicalPackage(const std::u16string& path, FileSystemOps& fs)
    : m_impl(new Impl(*this, path, &fs)) {}

FileSystemPhysicalPackage::~FileSystemPhysicalPackage() {
    try {
        close(true);
    } catch (...) {
        // A destructor cannot report; close(true) commits nothing either way.
    }
    m_impl->dropStagingFolder(true);
    m_impl->destroyParts();
}

FileSystemOps& FileSystemPhysicalPackage::getFSImpl() {
    return *m_impl->m_fs;
}

FileSystemOps& FileSystemPhysicalPackage::getLocalFSImpl() {
    return m_impl->m_localFS;
}

std::u16string FileSystemPhysicalPackage::getPackageRoot() const {
    return m_impl->m_packageRoot;
}

std::u16string FileSystemPhysicalPackage::getTempPackageRoot() const {
    return m_impl->m_tempPackageRoot;
}

bool FileSystemPhysicalPackage::hasContentTypeStream() const {
    return true;
}

interfaces::IPhysicalInputStream* FileSystemPhysicalPackage::getContentTypeInputStream() {
    return getContentTypesPart()->getInputStream();
}

interfaces::IPhysicalOutputStream* FileSystemPhysicalPackage::getContentTypeOutputStream() {
    m_impl->m_dirty = true;
    return getContentTypesPart()->getOutputStream();
}

std::vector<interfaces::IPhysicalPart*> FileSystemPhysicalPackage::getParts() {
    return m_impl->getParts();
}

void FileSystemPhysicalPackage::open(const interfaces::OpenMode& mode) {
    m_impl->open(mode);
}

void FileSystemPhysicalPackage::close(bool discard) {
    Impl& d = *m_impl;
    if (!d.m_open) return;
    d.m_open = false;
    CleanupGuard guard(boost::bind(&FileSystemPhysicalPackage::cleanup, this));
    if (!stagesOutput(d.m_openMode) || !d.m_dirty || discard) {
        closeParts();
        return;
    }
    try {
        commitChanges();
    } catch (const Exception& e) {
        // Removed here rather than by the guard, so that a staged folder that
        // stays (a disk gone read-only) is named to the caller.
        throw d.withStagedFolderDropped(e);
    }
}

interfaces::IPhysicalPart* FileSystemPhysicalPackage::createPart(const std::u16string& name,
                                                                 const std::u16string& contentType,
                                                                 const interfaces::IPhysicalPartInfo&) {
    return m_impl->createPart(name, contentType);
}

void FileSystemPhysicalPackage::deletePart(const std::u16string& name) {
    m_impl->deletePart(name);
}

FileSystemPart* FileSystemPhysicalPackage::getContentTypesPart() const {
    return m_impl->getContentTypesPart();
}

FileSystemInputStream* FileSystemPhysicalPackage::createFileSystemPartInputStream(FileSystemPart* part) {
    return m_impl->createFileSystemPartInputStream(part);
}

FileSystemOutputStream* FileSystemPhysicalPackage::createFileSystemPartOutputStream(FileSystemPart* part) {
    return m_impl->createFileSystemPartOutputStream(part);
}

void FileSystemPhysicalPackage::closeParts() {
    m_impl->closeParts();
}

void FileSystemPhysicalPackage::revertChanges() {
    closeParts();
}

void FileSystemPhysicalPackage::cleanup() {
    Impl& d = *m_impl;
    d.destroyParts();
    d.dropStagingFolder(false);
    d.m_stagingFolder.reset();
    d.m_packageFolder.reset();
    d.m_dirty = false;
}

FileSystemPhysicalPackage::Impl::Impl(FileSystemPhysicalPackage& self, const std::u16string& path, FileSystemOps* fs)
    : m_self(self),
      m_fs(fs ? fs : &m_localFS),
      m_contentTypesPartName(u"/[Content_Types].xml"),
      m_staged(*m_fs, m_stagingFolder, m_tempPackageRoot),
      m_streamPool(new DescriptorPool()),
      m_flusher(*m_fs) {
    m_packagePath = m_fs->normalizePath(path);
    m_packageRoot = m_packagePath;
}

void FileSystemPhysicalPackage::Impl::closeParts() {
    m_staged.dropStream();
    for (const auto& entry : m_newParts) entry.second->closeStreams();
    for (const auto& entry : m_existingParts) entry.second->closeStreams();
}

void FileSystemPhysicalPackage::Impl::retire(FileSystemPart* part) {
    part->retire();
    m_retiredParts.push_back(part);
}

void FileSystemPhysicalPackage::Impl::PartDestroyer::operator()(FileSystemPart* part) const {
    part->~FileSystemPart();
}

FileSystemPhysicalPackage::Impl::MadePart FileSystemPhysicalPackage::Impl::makePart(
    const std::u16string& name, const std::u16string& contentType, const interfaces::OpenMode& mode,
    FileSystemPart::FileCheck check) {
    void* at = m_partMemory.allocate(sizeof(FileSystemPart), alignof(FileSystemPart));
    try {
        return MadePart(new (at) FileSystemPart(&m_self, name, contentType, mode, check, &m_partMemory));
    } catch (...) {
        m_partMemory.deallocate(at, sizeof(FileSystemPart), alignof(FileSystemPart));
        throw;
    }
}

void FileSystemPhysicalPackage::Impl::destroyParts() {
    // Its flushes use the staged folder's handle, which may go next.
    m_flusher.cancel();
    const PartDestroyer destroy;
    for (const auto& entry : m_newParts) destroy(entry.second);
    for (const auto& entry : m_existingParts) destroy(entry.second);
    m_newParts.clear();
    m_existingParts.clear();
    m_staged.clear();
    for (FileSystemPart* part : m_retiredParts) destroy(part);
    m_retiredParts.clear();
    m_leftBehind.clear();
    // Nothing refers to it any more: the maps are empty and the parts gone.
    m_partMemory.release();
}

boost::system::error_code FileSystemPhysicalPackage::Impl::dropStagingFolder(bool askFirst) noexcept {
    boost::system::error_code failure;
    if (m_tempPackageRoot.empty()) return failure;
    try {
        // A staged folder that cannot go stays on disk; the caller says so
        // where it can.
        if (!askFirst || m_fs->exists(m_tempPackageRoot)) m_fs->removeAll(m_tempPackageRoot, failure);
        if (failure && !m_fs->exists(m_tempPackageRoot)) failure.clear();
    } catch (...) {
        // Runs from destructors and the cleanup guard, which must not throw.
        failure = boost::system::errc::make_error_code(boost::system::errc::io_error);
    }
    m_tempPackageRoot.clear();
    return failure;
}

Exception FileSystemPhysicalPackage::Impl::withStagedFolderDropped(const Exception& e) {
    const std::u16string staged = m_tempPackageRoot;
    // Its streams let their files go first.
    destroyParts();
    const boost::system::error_code left = dropStagingFolder(false);
    if (!left) return e;
    return Exception(std::string(e.what()) + "; its staged folder " + quoted(staged) + " could not be removed (" +
                         left.message() + "): delete it, or let crash recovery remove it",
                     e.code());
}

void FileSystemPhysicalPackage::Impl::requireStagingFolder() const {
    if (m_tempPackageRoot.empty()) throw Exception("Package is not open for writing");
}

void FileSystemPhysicalPackage::Impl::open(const interfaces::OpenMode& mode) {
    if (m_open) return;
    // What an open that threw left behind: its parts and its staged folder.
    destroyParts();
    dropStagingFolder(true);
    m_stagingFolder.reset();
    m_packageFolder.reset();
    m_dirty = false;
    m_unflushedMark = false;
    m_replacesEmptyFolder = false;
    m_openMode = mode;
    const int m = mode;
    // A package path that is a link stays one: the commit replaces the folder
    // it leads to, and the staged folder lies beside that folder, on its disk.
    m_packageRoot = m_fs->resolvePath(m_packagePath);

    if (readsPackageFolder(m))
        listPackage(mode);
    else if (m == interfaces::Write)
        pinForWrite();

    if (stagesOutput(m)) {
        makeStagingFolder();
        if (m == interfaces::Write) createPart(m_contentTypesPartName, u"");
    }
    m_open = true;
}

void FileSystemPhysicalPackage::Impl::makeStagingFolder() {
    // Crash recovery, or another commit tidying up, removes a staged folder
    // that nobody holds: one made a moment ago and not yet held may go, and
    // then another is made. A process short of the processor can lose that
    // moment several times in a row to a recovery that keeps running (seen
    // with 5 tries on a loaded machine); each try costs two system calls.
    constexpr int kAttempts = 16;
    for (int attempt = 1;; ++attempt) {
        m_tempPackageRoot = commitFolderPath(*m_fs, m_packageRoot, CommitFolderRole::Staged);
        boost::system::error_code ec;
        m_fs->createPrivateFolder(m_tempPackageRoot, ec);
        if (ec) {
            // Not ours: whatever is at that path now must never be removed by us.
            m_tempPackageRoot.clear();
            // Made, then removed before its permissions were set.
            if (ec == boost::system::errc::no_such_file_or_directory && attempt < kAttempts) continue;
            throw Exception("Could not create temporary directory structure for output: " + ec.message(), ec);
        }
        try {
            m_stagingFolder =
                m_fs->openFolder(m_tempPackageRoot, FileSystemOps::LockMode::Shared, std::chrono::milliseconds(0));
            // Held now; the one made is the one held only if still at its path.
            if (m_stagingFolder->isAt(m_tempPackageRoot)) return;
            m_stagingFolder.reset();
            m_tempPackageRoot.clear();
            if (attempt < kAttempts) continue;
            throw Exception("Could not create temporary directory structure for output: it was removed as it was made",
                            boost::system::errc::make_error_code(boost::system::errc::no_such_file_or_directory));
        } catch (const Exception& e) {
            if (m_tempPackageRoot.empty()) throw;
            // Gone, or held for a moment by whoever is removing it.
            const bool vanished = e.code() == boost::system::errc::no_such_file_or_directory ||
                                  e.code() == boost::system::errc::device_or_resource_busy;
            dropStagingFolder(false);
            if (vanished && attempt < kAttempts) continue;
            if (e.code() == boost::system::errc::no_lock_available) throw locksRefused(e.code());
            throw Exception("Could not create temporary directory structure for output: " + e.code().message(),
                            e.code());
        }
    }
}

std::unique_ptr<FileSystemOps::FolderHandle> FileSystemPhysicalPackage::Impl::waitForCommitInFolder() {
    // Where folders cannot be exchanged, the path is empty between the two
    // renames of a commit, which holds the parent's lock meanwhile; holding
    // it shared keeps the next commit out while the package is looked at.
    try {
        return m_fs->openFolder(m_fs->getParentPath(m_packageRoot), FileSystemOps::LockMode::Shared,
                                m_waits.commitLockWait);
    } catch (const Exception&) {
        // No parent, or no lock: what is at the path is what there is.
        return nullptr;
    }
}

void FileSystemPhysicalPackage::Impl::pinForWrite() {
    FileSystemOps& fs = *m_fs;
    std::unique_ptr<FileSystemOps::FolderHandle> commitsHeldOff;
    if (!fs.exists(m_packageRoot)) {
        commitsHeldOff = waitForCommitInFolder();
        // Nothing there: the commit publishes only onto nothing, and only
        // where no interrupted commit waits for recovery to put it back.
        if (!fs.exists(m_packageRoot)) {
            refuseOverInterruptedCommit();
            return;
        }
    }
    const auto refuse = [this](const std::string& what) {
        throw Exception("Cannot write package " + quoted(m_packageRoot) + ": " + what +
                            "; a commit would replace it. Remove it first, or write the package elsewhere",
                        boost::system::errc::make_error_code(boost::system::errc::file_exists));
    };
    if (!fs.isFolder(m_packageRoot)) refuse("something that is not a folder is at the path");
    std::unique_ptr<FileSystemOps::FolderHandle> pinned =
        fs.openFolder(m_packageRoot, FileSystemOps::LockMode::None, std::chrono::milliseconds(0));
    if (!fs.existsIn(*pinned, m_contentTypesPartName.substr(1))) {
        // Made to write the package into: nothing in it is lost.
        if (!packageFolderEmpty() || !pinned->isAt(m_packageRoot))
            refuse("the folder at the path is not a package (it has no " + toUtf8(m_contentTypesPartName.substr(1)) +
                   ")");
        refuseOverInterruptedCommit();
        m_replacesEmptyFolder = true;
    }
    m_packageFolder = std::move(pinned);
}

bool FileSystemPhysicalPackage::Impl::packageFolderEmpty() const {
    std::vector<std::u16string> entries;
    m_fs->getEntries(m_packageRoot, entries);
    return entries.empty();
}

std::u16string FileSystemPhysicalPackage::Impl::interruptedCommit() const {
    try {
        const std::vector<std::u16string> found = interruptedCommitFolders(
            *m_fs, m_fs->getParentPath(m_packageRoot), m_packageRoot.substr(m_packageRoot.rfind(u'/') + 1));
        return found.empty() ? std::u16string() : found.front();
    } catch (const Exception&) {
        // Unlisted: the commit's own check under the lock asks again.
        return std::u16string();
    }
}

namespace {

const std::u16string kNoContentType;

const char kRecoveryRuns[] = "crash recovery (opcdir recover, or opc::recoverCommits)";

}  // namespace

void FileSystemPhysicalPackage::Impl::refuseOverInterruptedCommit() const {
    const std::u16string folder = interruptedCommit();
    if (!folder.empty()) throw interruptedCommitBeside(folder, false);
}

Exception FileSystemPhysicalPackage::Impl::interruptedCommitBeside(const std::u16string& folder,
                                                                   bool committing) const {
    return Exception("Cannot write package " + quoted(m_packageRoot) + ": a commit of it was interrupted" +
                        (committing ? " since it was opened" : "") + ", and its last version is in " + quoted(folder) +
                        ", which " + kRecoveryRuns + " puts back at the path; recover it first, or write the package "
                        "elsewhere" + (committing ? "; nothing was committed" : ""),
                    boost::system::errc::make_error_code(boost::system::errc::file_exists));
}

Exception FileSystemPhysicalPackage::Impl::packageMissing() const {
    const auto code = boost::system::errc::make_error_code(boost::system::errc::no_such_file_or_directory);
    const std::u16string folder = interruptedCommit();
    if (folder.empty()) return Exception("Package does not exist", code);
    return Exception("Package does not exist: a commit of " + quoted(m_packageRoot) +
                         " was interrupted, and " + kRecoveryRuns + " puts it back from " + quoted(folder),
                     code);
}

void FileSystemPhysicalPackage::Impl::listPackage(const interfaces::OpenMode& mode) {
    FileSystemOps& fs = *m_fs;
    // Another process's commit may swap the folder while it is listed; such a
    // listing is of no one version, so it is made again.
    constexpr int kAttempts = 5;
    std::unique_ptr<FileSystemOps::FolderHandle> commitsHeldOff;
    bool waited = false;
    for (int attempt = 1;; ++attempt) {
        if (!fs.exists(m_packageRoot) || !fs.isFolder(m_packageRoot)) {
            // Gone between the two questions is gone too: wait once either way.
            if (!waited) {
                waited = true;
                commitsHeldOff = waitForCommitInFolder();
                continue;
            }
            // Asked while commits are held off: between the renames of a
            // commit the path is empty and its folders are complete.
            throw packageMissing();
        }
        std::unique_ptr<FileSystemOps::FolderHandle> pinned;
        try {
            pinned = fs.openFolder(m_packageRoot, FileSystemOps::LockMode::None, std::chrono::milliseconds(0));
            // Through the folder just pinned: the listing is of the folder
            // whose parts are read later, whatever is at the path meanwhile.
            fs.listFilesIn(*pinned, [&](const std::u16string& name) {
                if (isTrashName(std::u16string_view(name).substr(1))) {
                    if (name.compare(1, std::u16string::npos, unflushedMarkName()) == 0) m_unflushedMark = true;
                    return;
                }
                // Only a long-path prefix stores such a name, and other programs
                // reach its file under another name or not at all: refused, as
                // createPart refuses it.
                if constexpr (kHostRules != 0) {
                    if (const char* why = whyNotStorable(std::u16string_view(name).substr(1), kHostRules))
                        throw Exception("Part name " + quoted(name) + " found in the package is not allowed: " + why);
                }
                // Just listed: a second look per part would double the cost of open.
                MadePart part = makePart(name, kNoContentType, mode, FileSystemPart::FileCheck::KnownToPackage);
                // The map owns it once it is in.
                m_existingParts.add(part->nameView(), part.get());
                static_cast<void>(part.release());
            });
            // A listing out of name order, or naming a file twice (another
            // file system's), is put in order; the last of a name wins.
            for (FileSystemPart* replaced : m_existingParts.settle()) retire(replaced);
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
            throw Exception("Package " + quoted(m_packageRoot) + " kept changing while it was opened", changedSinceOpenedCode());
        }
        getContentTypesPart();
        m_packageFolder = std::move(pinned);
        return;
    }
}

FileSystemPart* FileSystemPhysicalPackage::Impl::getContentTypesPart() const {
    const auto found = m_existingParts.find(m_contentTypesPartName);
    if (found != m_existingParts.end()) return found->second;
    const auto made = m_newParts.find(m_contentTypesPartName);
    if (made != m_newParts.end()) return made->second;
    throw Exception("Content types stream does not exist");
}

std::vector<interfaces::IPhysicalPart*> FileSystemPhysicalPackage::Impl::getParts() {
    const FileSystemPart* contentTypes = getContentTypesPart();
    std::vector<interfaces::IPhysicalPart*> parts;
    parts.reserve(m_newParts.size() + m_existingParts.size());
    for (const auto& entry : m_newParts)
        if (entry.second != contentTypes) parts.push_back(entry.second);
    for (const auto& entry : m_existingParts)
        if (entry.second != contentTypes) parts.push_back(entry.second);
    return parts;
}

interfaces::IPhysicalPart* FileSystemPhysicalPackage::Impl::createPart(const std::u16string& name,
                                                                       const std::u16string& contentType) {
    FileSystemPart::FileCheck check = FileSystemPart::FileCheck::Check;
    bool reserved = false;
    if (!name.empty()) {
        // Its first character is dropped to make the file's path: any other
        // than "/" would silently name another part.
        if (name[0] != u'/') throw Exception("Part name " + quoted(name) + " is not allowed: it does not begin with \"/\"");
        if (const char* why = whyNotStorable(std::u16string_view(name).substr(1), kRefuseTrash | kHostRules))
            throw Exception("Part name " + quoted(name) + " is not allowed: " + why);
        requireStagingFolder();
        const auto same = m_newParts.find(name);
        if (same == m_newParts.end()) {
            // A part of the same name is replaced; one of another name keeps its file.
            if (m_staged.holdsFile(name.substr(1)))
                throw Exception("Part name " + quoted(name) + " names the file of another new part");
            if (m_openMode == interfaces::ReadWrite)
                m_staged.refuseFoldedFoundPart(name, m_existingParts, *m_packageFolder);
            m_staged.reserve(name, m_newParts);
            reserved = true;
        } else if (!same->second->isUnchanged()) {
            // Its file holds what was written to it.
            throw Exception("Cannot create. File already exists.");
        }
        // Either way the new part's staged file is made and holds nothing yet.
        check = FileSystemPart::FileCheck::KnownToPackage;
    }
    MadePart part;
    try {
        part = makePart(name, contentType, interfaces::Write, check);
    } catch (...) {
        if (reserved) m_staged.release(name.substr(1));
        throw;
    }
    FileSystemPart* replaced = putPart(m_newParts, part.get());
    FileSystemPart* made = part.release();
    if (replaced) retire(replaced);
    m_staged.addFile(made->relativePath());
    m_dirty = true;
    return made;
}

void FileSystemPhysicalPackage::Impl::deletePart(const std::u16string& name) {
    auto it = m_existingParts.find(name);
    if (it != m_existingParts.end()) {
        FileSystemPart* part = it->second;
        m_existingParts.erase(it);
        m_leftBehind.push_back(part->relativePath());
        part->closeStreams();
        PartDestroyer()(part);
        m_dirty = true;
        return;
    }
    if (m_newParts.count(name))
        throw Exception(
            "A part cannot be deleted if it has just been created or modified. Package must be closed first.");
    throw Exception("Part does not exist");
}

FileSystemInputStream* FileSystemPhysicalPackage::Impl::createFileSystemPartInputStream(FileSystemPart* part) {
    // A file opened after another writer's commit belongs to another version
    // than the parts read before it.
    std::unique_ptr<FileSystemInputStream> stream;
    StreamAnchor anchor;
    anchor.folder = m_packageFolder.get();
    anchor.rel = part->relativePath();
    anchor.whenOpenFails = [this] { requireUnchangedSinceOpen(ForWhat::Reading); };
    try {
        // Anchored, the stream needs no path of its own.
        const std::u16string path = anchor.folder ? std::u16string() : part->getPackagePath();
        stream.reset(new FileSystemInputStream(*m_fs, path, "part " + quoted(part->getName()), m_streamPool.get(),
                                               std::move(anchor)));
    } catch (const Exception&) {
        requireUnchangedSinceOpen(ForWhat::Reading);
        throw;
    }
    requireUnchangedSinceOpen(ForWhat::Reading);
    return stream.release();
}

FileSystemOutputStream* FileSystemPhysicalPackage::Impl::createFileSystemPartOutputStream(FileSystemPart* part) {
    FileSystemOps& fs = *m_fs;
    // Its staged file belongs to the part that replaced it.
    if (part->isRetired()) throw Exception("Part " + quoted(part->getName()) + " was replaced by a newer part");
    requireStagingFolder();
    const std::u16string name = part->getName();
    bool moved = false;
    if (m_openMode == interfaces::ReadWrite) {
        auto it = m_existingParts.find(name);
        // Only the part found on disk moves, and never over a part created
        // under its name: that one's bytes win.
        if (it != m_existingParts.end() && it->second == part) {
            if (m_staged.holdsFile(part->relativePath()))
                throw Exception("Part " + quoted(name) +
                                " was created anew since the package was opened; write to the new part");
            putPart(m_newParts, part);
            m_existingParts.erase(it);
            m_leftBehind.push_back(part->relativePath());
            moved = true;
        }
    }
    bool reserved = false;
    try {
        if (moved) {
            m_staged.reserve(name, m_newParts);
            reserved = true;
            m_staged.addFile(part->relativePath());
        }
        const std::u16string rel = part->relativePath();
        // The stream that made the file, kept since, is written through:
        // the file is opened once, and never truncated.
        boost::shared_ptr<std::ostream> made = m_staged.takeStream(rel);
        try {
            const std::u16string parent(folderOf(rel));
            if (!made && !parent.empty() && !fs.existsIn(*m_stagingFolder, parent))
                fs.createFoldersIn(*m_stagingFolder, parent);
            m_dirty = true;
        } catch (const Exception& e) {
            throw Exception("Could not create directory structure for part output stream: part " + quoted(name) +
                                ": " + e.code().message(),
                            e.code());
        }
        StreamAnchor anchor;
        anchor.folder = m_stagingFolder.get();
        anchor.rel = rel;
        return new FileSystemOutputStream(fs, std::u16string(), "part " + quoted(name), m_streamPool.get(),
                                          std::move(anchor), std::move(made), &m_flusher);
    } catch (...) {
        // Without a stream the part's bytes are still those on disk: back to
        // be copied by the commit, which would otherwise publish it empty.
        if (moved) {
            m_newParts.erase(name);
            if (reserved) m_staged.release(part->relativePath());
            m_existingParts.put(part->nameView(), part);
        }
        throw;
    }
}

Exception FileSystemPhysicalPackage::Impl::locksRefused(const boost::system::error_code& code) const {
    return Exception("Cannot write package " + quoted(m_packageRoot) +
                         ": its file system refuses locks, so a commit there cannot be kept apart from other "
                         "writers' (where no other program writes there, give the package a LocalFileSystemOps "
                         "with Locking::Optional); nothing was changed",
                     code);
}

Exception FileSystemPhysicalPackage::Impl::changedByAnotherWriter() const {
    return Exception("Package " + quoted(m_packageRoot) +
                         " was changed by another writer since it was opened; nothing was committed",
                     changedSinceOpenedCode());
}

void FileSystemPhysicalPackage::Impl::requireUnchangedSinceOpen(ForWhat what) const {
    if (!m_packageFolder || m_packageFolder->isAt(m_packageRoot)) return;
    if (what == ForWhat::Committing) throw changedByAnotherWriter();
    throw Exception("Package " + quoted(m_packageRoot) +
                        " changed since it was opened; open it again to read the new version",
                    changedSinceOpenedCode());
}

}  // namespace fspackage
}  // namespace opc

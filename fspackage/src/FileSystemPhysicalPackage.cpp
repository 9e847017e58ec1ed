#include <opc/fspackage/FileSystemPhysicalPackage.h>

#include "FileSystemPart.h"
#include "FileSystemStream.h"
#include "OpenModes.h"
#include "RetryPolicy.h"

#include <opc/core/Names.h>
#include <opc/core/Recovery.h>

#include <boost/bind/bind.hpp>
#include <boost/core/noncopyable.hpp>
#include <boost/function.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <mutex>
#include <system_error>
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

std::chrono::milliseconds g_commitLockWait(kCommitLockWait);

// A path for a folder beside the package at root, marked with its role (and
// a Ready or Backup one with the commit's generation) so that crash recovery
// can tell whose it is, what it holds and which commit made it.
std::u16string commitFolderPath(FileSystemOps& fs, const std::u16string& root, CommitFolderRole role,
                                std::uint64_t generation = 0) {
    const std::u16string name = root.substr(root.rfind(u'/') + 1);
    return freshCommitFolderPath(fs, fs.getParentPath(root), name, role, generation);
}

// Left in a package by a commit that flushed nothing, so that the next
// commit that promises durability flushes every file it carries. A "[trash]"
// name: never a part, never carried.
const std::u16string& unflushedMarkName() {
    static const std::u16string name = fromUtf8(std::string(kTrashPrefix) + ".opc-unflushed");
    return name;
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

// message, then the code's text unless message ends with it already: a
// reason is given once.
std::string withReason(const std::string& message, const boost::system::error_code& code) {
    if (!code) return message;
    const std::string reason = code.message();
    if (message.size() >= reason.size() &&
        message.compare(message.size() - reason.size(), reason.size(), reason) == 0)
        return message;
    return message + ": " + reason;
}

// The folder of a relative path, "" for one at the top.
std::u16string folderOf(const std::u16string& rel) {
    const std::size_t slash = rel.rfind(u'/');
    return slash == std::u16string::npos ? std::u16string() : rel.substr(0, slash);
}

std::u16string joined(const std::u16string& folder, const std::u16string& segment) {
    return folder.empty() ? segment : folder + u"/" + segment;
}

// The entries directly in folder (relative, "" for the root) that the sorted
// relative paths in [first, last) imply: name -> whether it is a folder.
template <typename It, typename RelOf>
void childrenIn(const std::u16string& folder, It first, It last, RelOf relOf,
                std::map<std::u16string, bool>& out) {
    const std::u16string prefix = folder.empty() ? std::u16string() : folder + u"/";
    for (It it = first; it != last; ++it) {
        const std::u16string rel = relOf(*it);
        if (rel.compare(0, prefix.size(), prefix) != 0) continue;
        const std::size_t slash = rel.find(u'/', prefix.size());
        const std::u16string child = rel.substr(prefix.size(), slash - prefix.size());
        if (!child.empty()) out[child] = out[child] || slash != std::u16string::npos;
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
      m_packagePath(),
      m_packageRoot(),
      m_tempPackageRoot(),
      m_contentTypesPartName(u"/[Content_Types].xml"),
      m_openMode(interfaces::Write),
      m_open(false),
      m_dirty(false),
      m_streamPool(new DescriptorPool()) {
    m_packagePath = m_fs->normalizePath(path);
    m_packageRoot = m_packagePath;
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
    m_stagedFolders.clear();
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
    m_unflushedMark = false;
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
        if (m == interfaces::Write) {
            const FileSystemPartInfo info;
            static_cast<interfaces::IPhysicalPackage*>(this)->createPart(m_contentTypesPartName, u"", info);
        }
    }
    m_open = true;
}

void FileSystemPhysicalPackage::makeStagingFolder() {
    // Crash recovery, or another commit tidying up, removes a staged folder
    // that nobody holds: one made a moment ago and not yet held may go, and
    // then another is made.
    constexpr int kAttempts = 5;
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

std::unique_ptr<FileSystemOps::FolderHandle> FileSystemPhysicalPackage::waitForCommitInFolder() {
    // Where folders cannot be exchanged, the path is empty between the two
    // renames of a commit, which holds the parent's lock meanwhile; holding
    // it shared keeps the next commit out while the package is looked at.
    try {
        return m_fs->openFolder(m_fs->getParentPath(m_packageRoot), FileSystemOps::LockMode::Shared,
                                g_commitLockWait);
    } catch (const Exception&) {
        // No parent, or no lock: what is at the path is what there is.
        return nullptr;
    }
}

void FileSystemPhysicalPackage::pinForWrite() {
    FileSystemOps& fs = *m_fs;
    std::unique_ptr<FileSystemOps::FolderHandle> commitsHeldOff;
    if (!fs.exists(m_packageRoot)) {
        commitsHeldOff = waitForCommitInFolder();
        // Nothing there: the commit publishes only onto nothing.
        if (!fs.exists(m_packageRoot)) return;
    }
    const auto refuse = [this](const std::string& what) {
        throw Exception("Cannot write package " + quoted(m_packageRoot) + ": " + what +
                            "; a commit would replace it. Remove it first, or write the package elsewhere",
                        boost::system::errc::make_error_code(boost::system::errc::file_exists));
    };
    if (!fs.isFolder(m_packageRoot)) refuse("something that is not a folder is at the path");
    std::unique_ptr<FileSystemOps::FolderHandle> pinned =
        fs.openFolder(m_packageRoot, FileSystemOps::LockMode::None, std::chrono::milliseconds(0));
    if (!fs.existsIn(*pinned, m_contentTypesPartName.substr(1)))
        refuse("the folder at the path is not a package (it has no " + toUtf8(m_contentTypesPartName.substr(1)) + ")");
    m_packageFolder = std::move(pinned);
}

void FileSystemPhysicalPackage::listPackage(const interfaces::OpenMode& mode) {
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
            throw Exception("Package does not exist", boost::system::errc::make_error_code(
                                                          boost::system::errc::no_such_file_or_directory));
        }
        std::unique_ptr<FileSystemOps::FolderHandle> pinned;
        try {
            pinned = fs.openFolder(m_packageRoot, FileSystemOps::LockMode::None, std::chrono::milliseconds(0));
            std::vector<std::u16string> files;
            fs.getFiles(m_packageRoot, files, true);
            for (std::u16string& listed : files) {
                // Each listed path goes once its part is made, so the parts
                // reuse its memory instead of adding to it.
                const std::u16string path = std::move(listed);
                // Dropping such a file would delete it at the next commit.
                if (path.size() <= m_packageRoot.size() || !startsWith(path, m_packageRoot) ||
                    path[m_packageRoot.size()] != u'/')
                    throw Exception("Listed file " + quoted(path) + " is not below the package folder");
                const std::u16string name = path.substr(m_packageRoot.size());
                if (isTrashName(std::u16string_view(name).substr(1))) {
                    if (name.compare(1, std::u16string::npos, unflushedMarkName()) == 0) m_unflushedMark = true;
                    continue;
                }
                // Just listed: a second look per part would double the cost of open.
                std::unique_ptr<FileSystemPart> part(
                    new FileSystemPart(this, name, u"", mode, FileSystemPart::FileCheck::KnownToPackage));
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

void FileSystemPhysicalPackage::reserveStagedFile(const std::u16string& name) {
    FileSystemOps& fs = *m_fs;
    const std::u16string rel = name.substr(1);
    const std::vector<std::u16string> segments = segmentsOf(rel);
    std::vector<std::u16string> made;  // folders made here, outermost first
    const auto undo = [&]() noexcept {
        if (made.empty()) return;
        try {
            boost::system::error_code ignored;  // an empty folder left over is harmless
            fs.removeAllIn(*m_stagingFolder, made.front(), ignored);
        } catch (...) {
            // Only a path that cannot be formed gets here; nothing more to undo.
        }
        for (const std::u16string& f : made) m_stagedFolders.erase(f);
    };
    std::u16string folder;
    for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
        const std::u16string parent = folder;
        folder = joined(folder, segments[i]);
        if (m_stagedFolders.count(folder)) continue;
        boost::system::error_code ec;
        try {
            fs.createFolderIn(*m_stagingFolder, folder, ec);
        } catch (...) {
            undo();
            throw;
        }
        if (!ec) {
            m_stagedFolders.insert(folder);
            made.push_back(folder);
            continue;
        }
        undo();
        if (ec == boost::system::errc::file_exists) refuseStagedCollision(name, parent, segments[i], true);
        throw Exception("Could not create directory structure for part output stream: part " + quoted(name) + ": " +
                            ec.message(),
                        ec);
    }
    boost::system::error_code ec;
    try {
        fs.createFileIn(*m_stagingFolder, rel, ec);
    } catch (...) {
        undo();
        throw;
    }
    if (!ec) return;
    undo();
    if (ec == boost::system::errc::file_exists) refuseStagedCollision(name, folder, segments.back(), false);
    throw Exception("Failed to create or open file system output stream: part " + quoted(name) + ": " + ec.message(),
                    ec);
}

void FileSystemPhysicalPackage::releaseStagedFile(const std::u16string& rel) noexcept {
    m_stagedFiles.erase(rel);
    try {
        boost::system::error_code ignored;  // a file that stays is refused by the next exclusive create
        m_fs->removeAllIn(*m_stagingFolder, rel, ignored);
        // Folders that no part needs any more would be published empty.
        const auto holdsAny = [](const std::set<std::u16string>& set, const std::u16string& prefix) {
            auto it = set.lower_bound(prefix);
            return it != set.end() && it->compare(0, prefix.size(), prefix) == 0;
        };
        for (std::size_t slash = rel.rfind(u'/'); slash != std::u16string::npos && slash > 0;
             slash = rel.rfind(u'/', slash - 1)) {
            const std::u16string folder = rel.substr(0, slash);
            if (!m_stagedFolders.count(folder) || holdsAny(m_stagedFiles, folder + u"/") ||
                holdsAny(m_stagedFolders, folder + u"/"))
                break;
            m_fs->removeAllIn(*m_stagingFolder, folder, ignored);
            if (ignored) break;
            m_stagedFolders.erase(folder);
        }
    } catch (...) {
        // As above.
    }
}

std::u16string FileSystemPhysicalPackage::foldedOnto(const std::u16string& segment,
                                                     const std::vector<std::u16string>& candidates) {
    if (candidates.empty()) return std::u16string();
    FileSystemOps& fs = *m_fs;
    // The usual fold is of ASCII letter case, so those candidates go first;
    // the file system's answer decides all the same.
    const auto asciiLower = [](std::u16string t) {
        for (char16_t& c : t)
            if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
        return t;
    };
    std::vector<std::u16string> order;
    order.reserve(candidates.size());
    const std::u16string lower = asciiLower(segment);
    for (const auto& c : candidates)
        if (asciiLower(c) == lower) order.push_back(c);
    for (const auto& c : candidates)
        if (asciiLower(c) != lower) order.push_back(c);

    std::u16string found;
    std::u16string scratch;
    try {
        // A folder of our own that holds only segment: whatever else the file
        // system finds there is segment under another spelling.
        const std::u16string path = fs.getTempName(m_tempPackageRoot);
        boost::system::error_code ec;
        fs.createFolderIn(*m_stagingFolder, path.substr(path.rfind(u'/') + 1), ec);
        if (ec) return std::u16string();
        scratch = path.substr(path.rfind(u'/') + 1);
        fs.createFileIn(*m_stagingFolder, scratch + u"/" + segment, ec);
        if (!ec) {
            for (const auto& c : order) {
                if (fs.existsIn(*m_stagingFolder, scratch + u"/" + c)) {
                    found = c;
                    break;
                }
            }
        }
    } catch (const Exception&) {
        // Could not tell: the caller refuses without naming the other part.
    }
    if (!scratch.empty()) {
        boost::system::error_code ignored;  // a probe left behind holds no part's data
        fs.removeAllIn(*m_stagingFolder, scratch, ignored);
    }
    return found;
}

void FileSystemPhysicalPackage::refuseStagedCollision(const std::u16string& name, const std::u16string& parent,
                                                      const std::u16string& segment, bool asFolder) {
    std::map<std::u16string, bool> children;
    const auto self = [](const std::u16string& rel) { return rel; };
    childrenIn(parent, m_stagedFolders.begin(), m_stagedFolders.end(), self, children);
    childrenIn(parent, m_stagedFiles.begin(), m_stagedFiles.end(), self, children);
    std::u16string other;
    auto exact = children.find(segment);
    if (exact != children.end() && exact->second != asFolder) {
        other = segment;  // a file where a folder is needed, or the reverse
    } else {
        std::vector<std::u16string> candidates;
        for (const auto& c : children)
            if (c.first != segment) candidates.push_back(c.first);
        other = foldedOnto(segment, candidates);
    }
    const std::u16string mine = u"/" + joined(parent, segment);
    if (other.empty()) {
        if (!asFolder) throw Exception("Cannot create. File already exists.");
        throw Exception("Could not create directory structure for part output stream: part " + quoted(name) +
                            ": the staged folder already holds " + quoted(mine),
                        boost::system::errc::make_error_code(boost::system::errc::file_exists));
    }
    const std::u16string otherRel = joined(parent, other);
    const bool otherIsFolder = children[other];
    // The part that owns the entry: a part's file, or the first part below the folder.
    std::u16string owner;
    if (otherIsFolder) {
        auto it = m_stagedFiles.lower_bound(otherRel + u"/");
        if (it != m_stagedFiles.end() && it->compare(0, otherRel.size() + 1, otherRel + u"/") == 0) owner = *it;
    } else {
        owner = otherRel;
    }
    std::u16string ownerName;
    if (!owner.empty()) {
        auto byName = m_newParts.find(u"/" + owner);
        if (byName != m_newParts.end()) {
            ownerName = byName->first;
        } else {
            for (const auto& entry : m_newParts)
                if (entry.second->relativePath() == owner) ownerName = entry.first;
        }
    }
    const std::string what = otherIsFolder ? "a folder" : "the file";
    const std::string whose = ownerName.empty() ? "of another part" : "of part " + quoted(ownerName);
    if (other == segment)
        throw Exception("Cannot create part " + quoted(name) + ": " + quoted(mine) + " is " + what + " " + whose);
    throw Exception("Cannot create part " + quoted(name) + ": the file system stores " + quoted(mine) + " as " +
                    quoted(u"/" + otherRel) + ", " + what + " " + whose);
}

void FileSystemPhysicalPackage::refuseFoldedFoundPart(const std::u16string& name) {
    FileSystemOps& fs = *m_fs;
    const std::vector<std::u16string> segments = segmentsOf(name.substr(1));
    const auto relOf = [](const PartMap::value_type& entry) { return entry.first.substr(1); };
    // Found parts below folder (relative), as ordered names "/folder/...".
    const auto rangeBelow = [&](const std::u16string& folder) {
        const std::u16string prefix = u"/" + (folder.empty() ? folder : folder + u"/");
        auto first = m_existingParts.lower_bound(prefix);
        auto last = first;
        while (last != m_existingParts.end() && last->first.compare(0, prefix.size(), prefix) == 0) ++last;
        return std::make_pair(first, last);
    };
    std::u16string folder;  // a folder of found parts, spelled as on disk
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const bool last = i + 1 == segments.size();
        const std::u16string path = joined(folder, segments[i]);
        if (last && m_existingParts.count(u"/" + path)) return;  // the same file: the new part replaces it
        if (!last) {
            auto below = m_existingParts.lower_bound(u"/" + path + u"/");
            if (below != m_existingParts.end() && below->first.compare(0, path.size() + 2, u"/" + path + u"/") == 0) {
                folder = path;
                continue;
            }
        }
        // Nothing there: nothing deeper either, and nothing to collide with.
        if (!fs.existsIn(*m_packageFolder, path)) return;
        const auto range = rangeBelow(folder);
        std::map<std::u16string, bool> children;
        childrenIn(folder, range.first, range.second, relOf, children);
        std::u16string other;
        auto exact = children.find(segments[i]);
        if (exact != children.end()) {
            other = segments[i];  // a file where a folder is needed, or the reverse
        } else {
            std::vector<std::u16string> candidates;
            for (const auto& c : children) candidates.push_back(c.first);
            other = foldedOnto(segments[i], candidates);
        }
        // What is there belongs to no part the commit carries: a folder left
        // empty, a deleted part, a hidden [trash] file.
        if (other.empty()) return;
        const std::u16string otherRel = joined(folder, other);
        const bool otherIsFolder = children[other];
        std::u16string owner = u"/" + otherRel;
        if (otherIsFolder) owner = rangeBelow(otherRel).first->first;
        const std::u16string mine = u"/" + path;
        const std::string what = otherIsFolder ? "a folder" : "the file";
        if (other == segments[i])
            throw Exception("Cannot create part " + quoted(name) + ": " + quoted(mine) + " is " + what +
                            " of part " + quoted(owner));
        throw Exception("Cannot create part " + quoted(name) + ": the file system stores " + quoted(mine) + " as " +
                        quoted(u"/" + otherRel) + ", " + what + " of part " + quoted(owner));
    }
}

interfaces::IPhysicalPart* FileSystemPhysicalPackage::createPart(const std::u16string& name,
                                                                 const std::u16string& contentType,
                                                                 const interfaces::IPhysicalPartInfo&) {
    FileSystemPart::FileCheck check = FileSystemPart::FileCheck::Check;
    bool reserved = false;
    if (!name.empty()) {
        // Its first character is dropped to make the file's path: any other
        // than "/" would silently name another part.
        if (name[0] != u'/') throw Exception("Part name " + quoted(name) + " is not allowed: it does not begin with \"/\"");
        if (const char* why = whyNotStorable(std::u16string_view(name).substr(1), kRefuseTrash))
            throw Exception("Part name " + quoted(name) + " is not allowed: " + why);
        requireStagingFolder();
        const auto same = m_newParts.find(name);
        if (same == m_newParts.end()) {
            // A part of the same name is replaced; one of another name keeps its file.
            if (m_stagedFiles.count(name.substr(1)))
                throw Exception("Part name " + quoted(name) + " names the file of another new part");
            if (m_openMode == interfaces::ReadWrite) refuseFoldedFoundPart(name);
            reserveStagedFile(name);
            reserved = true;
        } else if (!same->second->isUnchanged()) {
            // Its file holds what was written to it.
            throw Exception("Cannot create. File already exists.");
        }
        // Either way the new part's staged file is made and holds nothing yet.
        check = FileSystemPart::FileCheck::KnownToPackage;
    }
    std::unique_ptr<FileSystemPart> part;
    try {
        part.reset(new FileSystemPart(this, name, contentType, interfaces::Write, check));
    } catch (...) {
        if (reserved) releaseStagedFile(name.substr(1));
        throw;
    }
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

FileSystemOutputStream* FileSystemPhysicalPackage::createFileSystemPartOutputStream(FileSystemPart* part) {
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
            if (m_stagedFiles.count(part->relativePath()))
                throw Exception("Part " + quoted(name) +
                                " was created anew since the package was opened; write to the new part");
            m_newParts[name] = part;
            m_existingParts.erase(it);
            moved = true;
        }
    }
    bool reserved = false;
    try {
        if (moved) {
            reserveStagedFile(name);
            reserved = true;
            m_stagedFiles.insert(part->relativePath());
        }
        const std::u16string rel = part->relativePath();
        try {
            const std::u16string parent = folderOf(rel);
            if (!parent.empty() && !fs.existsIn(*m_stagingFolder, parent)) fs.createFoldersIn(*m_stagingFolder, parent);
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
                                          std::move(anchor));
    } catch (...) {
        // Without a stream the part's bytes are still those on disk: back to
        // be copied by the commit, which would otherwise publish it empty.
        if (moved) {
            m_newParts.erase(name);
            if (reserved) releaseStagedFile(part->relativePath());
            m_existingParts[name] = part;
        }
        throw;
    }
}

void FileSystemPhysicalPackage::close(bool discard) {
    if (!m_open) return;
    m_open = false;
    CleanupGuard guard(boost::bind(&FileSystemPhysicalPackage::cleanup, this));
    if (stagesOutput(m_openMode) && m_dirty && !discard)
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
    requireWhatOpenSaw();
    m_commitGeneration = tidyCommitFolders(*m_fs, m_fs->getParentPath(m_packageRoot),
                                           m_packageRoot.substr(m_packageRoot.rfind(u'/') + 1), m_tempPackageRoot);
    carryUntouchedParts(unsynced);
    std::u16string old;
    try {
        markIfUnflushed();
        try {
            m_fs->adoptFolderPermissions(m_tempPackageRoot, m_packageRoot);
        } catch (const Exception& e) {
            throw Exception("Could not give the new package the permissions of the original", e.code());
        }
        makeStagedFolderDurable(unsynced);
        old = publishStagedFolder();
    } catch (const Exception& e) {
        // Said whole already: what is at the path is not what open found.
        if (e.code() == staleCode()) throw;
        if (!m_packageFolder && e.code() == boost::system::errc::file_exists) throw appearedSinceOpen();
        std::string message = withReason("Could not commit changes: " + std::string(e.what()), e.code());
        if (e.code() == boost::system::errc::cross_device_link)
            message += ". On overlayfs this is a package in the lower layer (in a container image): mount the "
                       "overlay with redirect_dir=on, or copy the package into the upper layer first";
        throw Exception(message, e.code());
    }
    lock.reset();
    removeOldPackage(old);
}

void FileSystemPhysicalPackage::requireWhatOpenSaw() {
    if (m_packageFolder) {
        requireUnchangedSinceOpen(ForWhat::Committing);
        // The very folder, but emptied of its content types meanwhile: no
        // package any more, and not ours to replace.
        if (!m_fs->existsIn(*m_packageFolder, m_contentTypesPartName.substr(1)))
            throw Exception("Package " + quoted(m_packageRoot) +
                                " was changed by another writer since it was opened; nothing was committed",
                            staleCode());
        return;
    }
    if (m_fs->exists(m_packageRoot)) throw appearedSinceOpen();
}

Exception FileSystemPhysicalPackage::locksRefused(const boost::system::error_code& code) const {
    return Exception("Cannot write package " + quoted(m_packageRoot) +
                         ": its file system refuses locks, so a commit there cannot be kept apart from other "
                         "writers' (where no other program writes there, give the package a LocalFileSystemOps "
                         "with Locking::Optional); nothing was changed",
                     code);
}

Exception FileSystemPhysicalPackage::appearedSinceOpen() const {
    return Exception("Something appeared at " + quoted(m_packageRoot) +
                         " since the package was opened; nothing was committed",
                     boost::system::errc::make_error_code(boost::system::errc::file_exists));
}

void FileSystemPhysicalPackage::markIfUnflushed() {
    if (m_fs->flushes()) return;
    boost::system::error_code ec;
    m_fs->createFileIn(*m_stagingFolder, unflushedMarkName(), ec);
    if (ec) throw Exception("could not mark the package as not flushed", ec);
}

void FileSystemPhysicalPackage::flushNewParts(std::vector<std::u16string>& unsynced) {
    for (const auto& entry : m_newParts) {
        FileSystemPart* part = entry.second;
        if (part->isUnchanged()) part->getOutputStream();
        part->closeStreams();
        if (part->writeFailed()) {
            const boost::system::error_code why = part->writeFailure();
            throw Exception(withReason("Could not write part " + quoted(entry.first) + ": its data did not reach the disk", why),
                            why ? why : boost::system::errc::make_error_code(boost::system::errc::io_error));
        }
        unsynced.push_back(part->relativePath());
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
        if (e.code() == boost::system::errc::no_lock_available) throw locksRefused(e.code());
        throw Exception("Could not commit changes: could not lock " + quoted(parent) + ": " + e.code().message(),
                        e.code());
    }
}

void FileSystemPhysicalPackage::requireUnchangedSinceOpen(ForWhat what) const {
    if (!m_packageFolder || m_packageFolder->isAt(m_packageRoot)) return;
    if (what == ForWhat::Committing)
        throw Exception("Package " + quoted(m_packageRoot) +
                            " was changed by another writer since it was opened; nothing was committed",
                        staleCode());
    throw Exception("Package " + quoted(m_packageRoot) +
                        " changed since it was opened; open it again to read the new version",
                    staleCode());
}

void FileSystemPhysicalPackage::carryUntouchedParts(std::vector<std::u16string>& unsynced) {
    if (m_openMode != interfaces::ReadWrite) return;
    std::vector<const PartMap::value_type*> carried;
    for (const auto& entry : m_existingParts) {
        entry.second->closeStreams();
        // A part created for the same file supersedes the one on disk.
        if (entry.second->isUnchanged() && !m_stagedFiles.count(entry.second->relativePath()))
            carried.push_back(&entry);
    }
    FileSystemOps& fs = *m_fs;
    FileSystemOps::FolderHandle& from = *m_packageFolder;
    FileSystemOps::FolderHandle& to = *m_stagingFolder;
    // A package that a commit without flushing left may hold data not on the
    // disk yet, in files this commit only links.
    const bool flushEvery = m_unflushedMark && fs.flushes();
    std::mutex lock;  // over unsynced and failure
    std::exception_ptr failure;
    std::atomic<bool> failed(false);
    // Carries carried[begin, end): the map keeps the parts of one folder side
    // by side, so each staged folder is looked up once, not once per part.
    const auto carry = [&](std::size_t begin, std::size_t end) {
        std::u16string lastParent;
        for (std::size_t i = begin; i < end && !failed; ++i) {
            const auto& entry = *carried[i];
            try {
                const std::u16string rel = entry.second->relativePath();
                try {
                    std::u16string parent = folderOf(rel);
                    if (parent != lastParent) {
                        if (!parent.empty() && !fs.existsIn(to, parent)) fs.createFoldersIn(to, parent);
                        lastParent = std::move(parent);
                    }
                    // Fail: a destination that exists is another part's file. A
                    // hard link shares the old package's file, already on disk.
                    if (!fs.copyIn(from, rel, to, rel, ExistsMode::Fail) || flushEvery) {
                        std::lock_guard<std::mutex> held(lock);
                        unsynced.push_back(rel);
                    }
                } catch (const Exception& e) {
                    throw Exception("Could not copy original part to destination package: part " +
                                        quoted(entry.first) + ": " + e.code().message(),
                                    e.code());
                }
            } catch (...) {
                std::lock_guard<std::mutex> held(lock);
                if (!failure) failure = std::current_exception();
                failed = true;
            }
        }
    };
    // A link costs a walk of both paths in the kernel; several cores walk
    // several at once. Small packages, and file systems that want their calls
    // in order, stay on this thread.
    constexpr std::size_t kPartsPerThread = 2048;
    const std::size_t wanted = fs.allowsConcurrentCalls() ? carried.size() / kPartsPerThread : 1;
    const std::size_t threads =
        std::max<std::size_t>(1, std::min<std::size_t>({wanted, std::thread::hardware_concurrency(), 8}));
    std::vector<std::thread> workers;
    const std::size_t share = (carried.size() + threads - 1) / threads;
    try {
        for (std::size_t t = 1; t < threads; ++t)
            workers.emplace_back(carry, t * share, std::min(carried.size(), (t + 1) * share));
    } catch (const std::system_error&) {
        // No more threads: what they would have carried stays with this one.
        for (std::size_t t = workers.size() + 1; t < threads; ++t)
            carry(t * share, std::min(carried.size(), (t + 1) * share));
    }
    carry(0, std::min(carried.size(), share));
    for (std::thread& w : workers) w.join();
    if (failure) std::rethrow_exception(failure);
}

void FileSystemPhysicalPackage::makeStagedFolderDurable(const std::vector<std::u16string>& unsynced) {
    FileSystemOps& fs = *m_fs;
    // Only what this commit wrote: a sync of the whole file system would wait
    // for every other program's unwritten data as well.
    for (const std::u16string& file : unsynced) fs.syncFileIn(*m_stagingFolder, file);
    std::set<std::u16string> folders;
    const auto addFoldersOf = [&](const std::u16string& rel) {
        for (std::size_t slash = rel.rfind(u'/'); slash != std::u16string::npos && slash > 0;
             slash = rel.rfind(u'/', slash - 1)) {
            if (!folders.insert(rel.substr(0, slash)).second) break;
        }
    };
    for (const PartMap* map : {&m_newParts, &m_existingParts})
        for (const auto& entry : *map) addFoldersOf(entry.second->relativePath());
    for (const std::u16string& rel : folders) fs.syncFolderIn(*m_stagingFolder, rel);
    fs.syncFolderIn(*m_stagingFolder, u"");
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

    if (!m_packageFolder) {
        // Onto nothing only: the rename never replaces what appeared since.
        guardedStep(
            kRenameFailed,
            [&] {
                renameWithRetry(fs, staged, root);
                fs.syncFolder(parent);
            },
            [&] {
                if (oursAt(root)) renameWithRetry(fs, root, staged);
            });
        try {
            requireContentAfterRename(root);
        } catch (...) {
            // An empty folder is no package: ours, so back to be removed.
            if (oursAt(root)) renameWithRetry(fs, root, staged);
            throw;
        }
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
    // What went out must be the folder open found; another program may have
    // put its own there after the check under the lock.
    if (!m_packageFolder->isAt(staged)) {
        exchangeBack();
        requireUnchangedSinceOpen(ForWhat::Committing);
        throw Exception("Package " + quoted(root) +
                            " was changed by another writer since it was opened; nothing was committed",
                        staleCode());
    }
    // Not known to survive a power cut: undone, so that nobody builds on it.
    guardedStep(kRenameFailed, [&] { fs.syncFolder(parent); }, exchangeBack);
    m_tempPackageRoot.clear();
    return staged;  // the old package, now at the staged folder's name
}

void FileSystemPhysicalPackage::requireContentAfterRename(const std::u16string& folder) {
    // Some FAT drivers lose a folder's entries when they rename it; moving the
    // old package aside there would lose it as well.
    // The folder is listed, not looked up: a lookup may be answered from a
    // cache that still remembers the lost entries.
    std::vector<std::u16string> entries;
    m_fs->getEntries(folder, entries);
    for (const std::u16string& entry : entries)
        if (entry == m_contentTypesPartName.substr(1)) return;
    throw Exception("the file system lost the content of a folder it renamed; the old package was not moved",
                    boost::system::errc::make_error_code(boost::system::errc::io_error));
}

std::u16string FileSystemPhysicalPackage::publishByTwoRenames() {
    FileSystemOps& fs = *m_fs;
    const std::u16string root = m_packageRoot;
    const std::u16string parent = fs.getParentPath(root);
    const auto oursAt = [this](const std::u16string& path) { return m_stagingFolder->isAt(path); };

    // Marked ready first: after a crash between the two renames, recovery
    // knows this folder is complete and newer than the backup.
    const std::u16string staged = m_tempPackageRoot;
    const std::u16string ready = commitFolderPath(fs, root, CommitFolderRole::Ready, m_commitGeneration);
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
    // Before the old package is moved at all.
    requireContentAfterRename(ready);
    const std::u16string backup = commitFolderPath(fs, root, CommitFolderRole::Backup, m_commitGeneration);
    const auto putBack = [&] {
        if (!fs.exists(root) && fs.exists(backup)) renameWithRetry(fs, backup, root);
    };
    guardedStep(
        "Could not move the original package to temporary location", [&] { renameWithRetry(fs, root, backup); },
        putBack);
    if (!m_packageFolder->isAt(backup)) {
        putBack();
        throw Exception("Package " + quoted(root) +
                            " was changed by another writer since it was opened; nothing was committed",
                        staleCode());
    }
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

void FileSystemPhysicalPackage::removeOldPackage(const std::u16string& old) {
    if (old.empty()) return;
    try {
        removeAllWithRetry(*m_fs, old);
    } catch (const Exception& e) {
        // Done, though reported failed.
        if (!m_fs->exists(old)) return;
        // The new package is complete at the root and the commit stands; but
        // a caller must not believe nothing is left beside it.
        throw Exception(withReason("Changes were committed to " + quoted(m_packageRoot) +
                                       ", but its old version could not be removed from " + quoted(old) +
                                       "; delete that folder, or let crash recovery remove it",
                                   e.code()),
                        e.code());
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

// The commit: the steps of the README's "What a commit guarantees", in order.
#include <opc/fspackage/FileSystemPhysicalPackage.h>

#include "FileSystemPart.h"
#include "PackageSupport.h"
#include "PackageImpl.h"
#include "Retry.h"
#include "StagedTree.h"

#include <opc/core/internal/ParallelFor.h>

#include <opc/core/Names.h>
#include <opc/core/Recovery.h>

#include <boost/system/error_code.hpp>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>

namespace opc {
namespace fspackage {

namespace {

// How many flushes a thread takes at a time: a flush waits for the disk far
// longer than a thread takes to start, so a few are enough.
constexpr std::size_t kFlushGrain = 2;

const char kCommitFailed[] = "Could not commit changes: ";

}  // namespace

void FileSystemPhysicalPackage::commitChanges() {
    Impl& d = *m_impl;
    d.requireStagingFolder();
    // A folder without it could never be opened again.
    d.getContentTypesPart();
    std::vector<std::u16string> unsynced;
    d.flushNewParts(unsynced);
    std::unique_ptr<FileSystemOps::FolderHandle> lock = d.lockParentFolder();
    d.requireWhatOpenSaw();
    d.tidyBesidePackage();
    d.carryUntouchedParts(unsynced);
    std::u16string old;
    try {
        d.markIfUnflushed();
        d.adoptPackagePermissions();
        d.makeStagedFolderDurable(unsynced);
        old = d.publishStagedFolder();
    } catch (const Exception& e) {
        throw d.commitFailure(e);
    }
    lock.reset();
    // The old package's folder is gone when close returns; the storage of
    // its large files is freed after, which on a disk that discards freed
    // blocks takes about half a second a gigabyte.
    std::unique_ptr<FileSystemOps::HeldFiles> freedLater;
    if (!old.empty() && d.m_packageFolder) {
        freedLater = d.m_fs->holdLargeFilesIn(*d.m_packageFolder, d.m_leftBehind);
        // Nothing reads the old folder any more: let it go before it is
        // removed, since Windows keeps a removed name until its last handle
        // closes.
        d.m_packageFolder.reset();
    }
    d.removeOldPackage(old);
}

Exception FileSystemPhysicalPackage::Impl::commitFailure(const Exception& e) const {
    // Said whole already: what is at the path is not what open found, or a
    // roll-back that failed too.
    if (e.code() == changedSinceOpenedCode() || startsWith(e.what(), kCommitFailed)) return e;
    if (!m_packageFolder && e.code() == boost::system::errc::file_exists) return appearedSinceOpen();
    std::string message = withReason(kCommitFailed + std::string(e.what()), e.code());
    if (e.code() == boost::system::errc::cross_device_link)
        message += ". On overlayfs this is a package in the lower layer (in a container image): mount the "
                   "overlay with redirect_dir=on, or copy the package into the upper layer first";
    return Exception(message, e.code());
}

void FileSystemPhysicalPackage::Impl::requireWhatOpenSaw() {
    if (m_packageFolder) {
        requireUnchangedSinceOpen(ForWhat::Committing);
        if (m_replacesEmptyFolder) {
            if (!packageFolderEmpty())
                throw Exception("Cannot write package " + quoted(m_packageRoot) +
                                    ": something appeared in the empty folder at the path since the package was "
                                    "opened, and a commit would replace it; nothing was committed",
                                boost::system::errc::make_error_code(boost::system::errc::file_exists));
            return;
        }
        // The very folder, but emptied of its content types meanwhile: no
        // package any more, and not ours to replace.
        if (!m_fs->existsIn(*m_packageFolder, m_contentTypesPartName.substr(1)))
            throw changedByAnotherWriter();
        return;
    }
    if (m_fs->exists(m_packageRoot)) throw appearedSinceOpen();
}

void FileSystemPhysicalPackage::Impl::tidyBesidePackage() {
    // Under the lock, so that the generation taken is above every other commit's.
    std::vector<std::u16string> interrupted;
    m_commitGeneration = tidyCommitFolders(*m_fs, m_fs->getParentPath(m_packageRoot),
                                           m_packageRoot.substr(m_packageRoot.rfind(u'/') + 1), m_tempPackageRoot,
                                           &interrupted);
    // Where no package is at the path, a commit killed between its renames
    // since open left its versions beside it: recovery puts one back there,
    // and this commit must not take its place.
    if ((!m_packageFolder || m_replacesEmptyFolder) && !interrupted.empty())
        throw interruptedCommitBeside(interrupted.front(), true);
}

void FileSystemPhysicalPackage::Impl::adoptPackagePermissions() {
    try {
        m_fs->adoptFolderPermissions(m_tempPackageRoot, m_packageRoot);
    } catch (const Exception& e) {
        throw Exception("Could not give the new package the permissions of the original", e.code());
    }
}

Exception FileSystemPhysicalPackage::Impl::appearedSinceOpen() const {
    return Exception("Something appeared at " + quoted(m_packageRoot) +
                         " since the package was opened; nothing was committed",
                     boost::system::errc::make_error_code(boost::system::errc::file_exists));
}

void FileSystemPhysicalPackage::Impl::markIfUnflushed() {
    if (m_fs->flushes()) return;
    boost::system::error_code ec;
    m_fs->createFileIn(*m_stagingFolder, unflushedMarkName(), ec);
    if (ec) throw Exception("could not mark the package as not flushed", ec);
}

void FileSystemPhysicalPackage::Impl::flushNewParts(std::vector<std::u16string>& unsynced) {
    const auto lost = [](std::u16string_view name, const boost::system::error_code& why) {
        return Exception(withReason("Could not write part " + quoted(name) + ": its data did not reach the disk", why),
                         why ? why : boost::system::errc::make_error_code(boost::system::errc::io_error));
    };
    for (const auto& entry : m_newParts) {
        FileSystemPart* part = entry.second;
        if (part->isUnchanged()) part->getOutputStream();
        part->closeStreams(true);
        if (part->writeFailed()) throw lost(entry.first, part->writeFailure());
    }
    m_staged.dropStream();
    // The held streams' files are flushed through the descriptors that wrote
    // them (earlier ones were, a batch at a time); the commit opens the
    // others again to flush them.
    m_flusher.drain();
    for (const auto& entry : m_newParts) {
        const StreamFlush* flushed = entry.second->flushedOnClose();
        if (flushed && flushed->state == StreamFlush::Failed) throw lost(entry.first, flushed->failure);
        if (!flushed || flushed->state != StreamFlush::Durable) unsynced.push_back(entry.second->relativePath());
    }
}

std::unique_ptr<FileSystemOps::FolderHandle> FileSystemPhysicalPackage::Impl::lockParentFolder() {
    // Every commit in the folder takes this lock, so two never interleave and
    // crash recovery never mistakes a running commit for a dead one.
    const std::u16string parent = m_fs->getParentPath(m_packageRoot);
    try {
        return m_fs->openFolder(parent, FileSystemOps::LockMode::Exclusive, m_waits.commitLockWait);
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

void FileSystemPhysicalPackage::Impl::carryUntouchedParts(std::vector<std::u16string>& unsynced) {
    if (m_openMode != interfaces::ReadWrite) return;
    std::vector<const FoundParts::value_type*> carried;
    for (const auto& entry : m_existingParts) {
        entry.second->closeStreams();
        // A part created for the same file supersedes the one on disk.
        if (!entry.second->isUnchanged()) continue;
        if (m_staged.holdsFile(entry.second->nameView().substr(1)))
            m_leftBehind.push_back(entry.second->relativePath());
        else
            carried.push_back(&entry);
    }
    FileSystemOps& fs = *m_fs;
    FileSystemOps::FolderHandle& from = *m_packageFolder;
    FileSystemOps::FolderHandle& to = *m_stagingFolder;
    // A package that a commit without flushing left may hold data not on the
    // disk yet, in files this commit only links.
    const bool flushEvery = m_unflushedMark && fs.flushes();
    std::mutex lock;  // over unsynced and folders
    std::vector<std::u16string> folders;  // the staged folders carried into
    const auto failed = [&](std::u16string_view part, const boost::system::error_code& why) {
        return Exception("Could not copy original part to destination package: part " + quoted(part) + ": " +
                             why.message(),
                         why);
    };
    // The map keeps the parts of one folder side by side: each run of them
    // is carried by one thread, which looks its staged folder up once.
    struct Run {
        std::size_t begin, end;
    };
    std::vector<Run> runs;
    std::size_t largestRun = 0;
    std::u16string_view lastFolder;
    for (std::size_t i = 0; i < carried.size(); ++i) {
        const std::u16string_view folder = folderOf(carried[i]->second->nameView().substr(1));
        if (runs.empty() || folder != lastFolder) runs.push_back(Run{i, i});
        lastFolder = folder;
        largestRun = std::max(largestRun, ++runs.back().end - runs.back().begin);
    }
    const auto carry = [&](std::size_t begin, std::size_t end, const std::atomic<bool>& stopped) {
        std::vector<std::u16string> mine;
        std::u16string rel;  // one buffer for all the thread's parts
        for (std::size_t r = begin; r < end; ++r) {
            for (std::size_t i = runs[r].begin; i < runs[r].end && !stopped; ++i) {
                const auto& entry = *carried[i];
                rel.assign(entry.second->nameView().substr(1));
                try {
                    if (i == runs[r].begin) {
                        mine.emplace_back(folderOf(rel));
                        if (!mine.back().empty() && !fs.existsIn(to, mine.back())) fs.createFoldersIn(to, mine.back());
                    }
                    // Fail: a destination that exists is another part's file. A
                    // hard link shares the old package's file, already on disk.
                    if (!fs.carryIn(from, rel, to, rel) || flushEvery) {
                        std::lock_guard<std::mutex> held(lock);
                        unsynced.push_back(rel);
                    }
                } catch (const Exception& e) {
                    throw failed(entry.first, e.code());
                }
            }
        }
        std::lock_guard<std::mutex> held(lock);
        folders.insert(folders.end(), mine.begin(), mine.end());
        return true;
    };
    // A link costs a walk of both paths in the kernel; several cores walk
    // several at once. But links into one folder wait on that folder's lock,
    // where more threads only spin: a thread carries whole runs, the longest
    // first, and there are no more threads than leave none waiting for the
    // longest run alone. Small packages, and file systems that want their
    // calls in order, stay on this thread.
    const std::size_t threads = fs.allowsConcurrentCalls()
                                    ? internal::threadsForRuns(carried.size(), largestRun, internal::kPartsPerCarryThread)
                                    : 1;
    if (threads > 1)
        std::stable_sort(runs.begin(), runs.end(),
                         [](const Run& a, const Run& b) { return a.end - a.begin > b.end - b.begin; });
    // Neighbouring short runs go to one thread together: sibling folders
    // carried on different threads at once were a fifth slower.
    std::vector<std::size_t> chunks{0};  // where each thread's turn begins in runs
    const std::size_t most = std::max(internal::kPartsPerCarryThread, carried.size() / (threads * 4));
    for (std::size_t r = 0, parts = 0; r < runs.size(); ++r) {
        const std::size_t length = runs[r].end - runs[r].begin;
        if (parts > 0 && parts + length > most) {
            chunks.push_back(r);
            parts = 0;
        }
        parts += length;
    }
    chunks.push_back(runs.size());
    internal::parallelFor(chunks.size() - 1, threads, 1,
                          [&](std::size_t c, std::size_t, const std::atomic<bool>& stopped) {
                              return carry(chunks[c], chunks[c + 1], stopped);
                          });

    // Only regular files may arrive: a part's file swapped for a link or a
    // pipe since open is linked as what it is now. Checked here, in folders
    // nobody else writes to, where it cannot be swapped again.
    std::sort(folders.begin(), folders.end());
    folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
    // A folder's listing costs about what starting a thread does: on the
    // carry's threads, eight folders to each at least. Of two bad entries,
    // the one in the first folder is reported, whichever thread met it.
    std::size_t firstBad = folders.size();
    std::u16string bad;
    boost::system::error_code why;
    internal::parallelFor(folders.size(), std::min(threads, std::max<std::size_t>(1, folders.size() / 8)), 1,
                          [&](std::size_t i, std::size_t, const std::atomic<bool>&) {
                              std::u16string mine;
                              boost::system::error_code reason;
                              if (fs.checkCarriedIn(to, folders[i], mine, reason)) return true;
                              std::lock_guard<std::mutex> held(lock);
                              if (i < firstBad) {
                                  firstBad = i;
                                  bad = std::move(mine);
                                  why = reason;
                              }
                              return true;  // the others go on: one of theirs may come first
                          });
    if (firstBad == folders.size()) return;
    for (const auto* entry : carried)
        if (entry->second->relativePath() == bad) throw failed(entry->first, why);
    throw Exception("Could not copy original part to destination package: " + quoted(bad) + ": " + why.message(),
                    why);
}

void FileSystemPhysicalPackage::Impl::makeStagedFolderDurable(const std::vector<std::u16string>& unsynced) {
    FileSystemOps& fs = *m_fs;
    // Only what this commit wrote: a sync of the whole file system would wait
    // for every other program's unwritten data as well. Flushes issued
    // together share the file system's journal commits (on ext4, eight
    // threads flush a thousand small files in a third of the time one takes).
    const auto syncAll = [&](const std::vector<std::u16string>& rels, bool files) {
        internal::parallelFor(rels.size(), flushThreads(fs, rels.size()), kFlushGrain,
                              [&](std::size_t begin, std::size_t end, const std::atomic<bool>& stopped) {
                                  for (std::size_t i = begin; i < end && !stopped; ++i)
                                      files ? fs.syncFileIn(*m_stagingFolder, rels[i])
                                            : fs.syncFolderIn(*m_stagingFolder, rels[i]);
                                  return true;
                              });
    };
    syncAll(unsynced, true);
    std::set<std::u16string, std::less<>> folders;
    // The maps keep most parts of a folder side by side: a part in the folder
    // of the one before adds nothing, and costs no copy of its path.
    std::u16string_view last;
    const auto addFoldersOf = [&](std::u16string_view rel) {
        const std::u16string_view folder = folderOf(rel);
        if (folder.empty() || folder == last) return;
        last = folder;
        for (std::size_t end = folder.size(); end != std::u16string_view::npos && end > 0;
             end = folder.rfind(u'/', end - 1)) {
            const std::u16string_view f = folder.substr(0, end);
            if (folders.find(f) != folders.end()) break;
            folders.emplace(f);
        }
    };
    for (const auto& entry : m_newParts) addFoldersOf(entry.second->nameView().substr(1));
    for (const auto& entry : m_existingParts) addFoldersOf(entry.second->nameView().substr(1));
    syncAll(std::vector<std::u16string>(folders.begin(), folders.end()), false);
    fs.syncFolderIn(*m_stagingFolder, u"");
}

namespace {

const char kRenameFailed[] = "Could not rename the temporary package to final location";

// Runs undo after the failure failed (its code), and when undo fails too,
// throws that it did, where left() says the versions are now, and what
// brings the package back.
template <typename Undo, typename Left>
void undoOrSay(const char* failed, const boost::system::error_code& why, Undo undo, Left left) {
    std::string undoFailure;
    try {
        undo();
        return;
    } catch (const std::exception& u) {
        undoFailure = u.what();
    }
    throw Exception(std::string(kCommitFailed) + withReason(failed, why) + "; undoing it failed too (" + undoFailure +
                        "): " + left(),
                    why);
}

// Runs step; on any failure runs undo, then reports the failure as message
// with the step's code; where undo fails too, as undoOrSay says.
template <typename Step, typename Undo, typename Left>
void guardedStep(const char* message, Step step, Undo undo, Left left) {
    try {
        step();
    } catch (const Exception& e) {
        undoOrSay(message, e.code(), undo, left);
        throw Exception(message, e.code());
    } catch (...) {
        // Not ours to wrap, but the packages must not stay where nobody knows.
        undo();
        throw;
    }
}

}  // namespace

std::string FileSystemPhysicalPackage::Impl::whereLeft(const std::u16string& oldAt) const {
    FileSystemOps& fs = *m_fs;
    // The new version's own folder, if not at the path, goes with the session.
    const bool atPath = fs.exists(m_packageRoot);
    std::string out = atPath ? "a package is at " + quoted(m_packageRoot) : "nothing is at " + quoted(m_packageRoot);
    if (!oldAt.empty() && fs.exists(oldAt)) out += ", its old version is in " + quoted(oldAt);
    if (!atPath)
        out += "; crash recovery (opcdir recover, or opc::recoverCommits) puts the newest whole version back at the "
               "path";
    return out;
}

std::u16string FileSystemPhysicalPackage::Impl::publishStagedFolder() {
    FileSystemOps& fs = *m_fs;
    const std::u16string root = m_packageRoot;
    const std::u16string parent = fs.getParentPath(root);
    std::u16string staged = m_tempPackageRoot;  // returned: moved out
    // An operation can take effect and still report failure; only our own
    // folder is ever moved back, so nothing another writer put there is lost.
    const auto oursAt = [this](const std::u16string& path) { return m_stagingFolder->isAt(path); };

    if (!m_packageFolder) {
        // Onto nothing only: the rename never replaces what appeared since.
        guardedStep(
            kRenameFailed,
            [&] {
                renameWithRetry(m_waits, fs, staged, root);
                fs.syncFolder(parent);
            },
            [&] {
                if (oursAt(root)) renameWithRetry(m_waits, fs, root, staged);
            },
            [&] { return whereLeft(u""); });
        try {
            requireContentAfterRename(root);
        } catch (...) {
            // An empty folder is no package: ours, so back to be removed.
            if (oursAt(root)) renameWithRetry(m_waits, fs, root, staged);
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
            exchangeWithRetry(m_waits, fs, staged, root);
        } catch (...) {
            m_tempPackageRoot.clear();
            throw;
        }
    };
    // After a failed exchange back the path holds the new version (or what
    // another writer put there) and the staged folder's name the old one.
    const auto left = [&] { return whereLeft(staged); };
    bool exchanged = false;
    try {
        // One step: the path holds a whole package, old or new, at every moment.
        exchangeWithRetry(m_waits, fs, staged, root);
        exchanged = true;
    } catch (const Exception& e) {
        if (e.code() != boost::system::errc::not_supported) {
            undoOrSay(kRenameFailed, e.code(), exchangeBack, left);
            throw Exception(kRenameFailed, e.code());
        }
    }
    if (!exchanged) return publishByTwoRenames();
    // What went out must be the folder open found; another program may have
    // put its own there after the check under the lock.
    if (!m_packageFolder->isAt(staged)) {
        undoOrSay("another writer's folder was at the path", changedSinceOpenedCode(), exchangeBack, left);
        requireUnchangedSinceOpen(ForWhat::Committing);
        throw changedByAnotherWriter();
    }
    // Not known to survive a power cut: undone, so that nobody builds on it.
    guardedStep(kRenameFailed, [&] { fs.syncFolder(parent); }, exchangeBack, left);
    m_tempPackageRoot.clear();
    return staged;  // the old package, now at the staged folder's name
}

void FileSystemPhysicalPackage::Impl::requireContentAfterRename(const std::u16string& folder) {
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

std::u16string FileSystemPhysicalPackage::Impl::publishByTwoRenames() {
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
            renameWithRetry(m_waits, fs, staged, ready);
            m_tempPackageRoot = ready;
            fs.syncFolder(parent);
        },
        [&] {
            if (oursAt(ready)) renameWithRetry(m_waits, fs, ready, staged);
            m_tempPackageRoot = staged;
        },
        [&] { return whereLeft(u""); });
    // Before the old package is moved at all.
    requireContentAfterRename(ready);
    std::u16string backup = commitFolderPath(fs, root, CommitFolderRole::Backup, m_commitGeneration);
    const auto putBack = [&] {
        if (!fs.exists(root) && fs.exists(backup)) renameWithRetry(m_waits, fs, backup, root);
    };
    const auto left = [&] { return whereLeft(backup); };
    guardedStep(
        "Could not move the original package to temporary location", [&] { renameWithRetry(m_waits, fs, root, backup); },
        putBack, left);
    if (!m_packageFolder->isAt(backup)) {
        undoOrSay("another writer's folder was at the path", changedSinceOpenedCode(), putBack, left);
        throw changedByAnotherWriter();
    }
    guardedStep(
        kRenameFailed,
        [&] {
            renameWithRetry(m_waits, fs, ready, root);
            fs.syncFolder(parent);
        },
        [&] {
            if (oursAt(root)) renameWithRetry(m_waits, fs, root, ready);
            if (!fs.exists(root)) renameWithRetry(m_waits, fs, backup, root);
        },
        left);
    m_tempPackageRoot.clear();
    return backup;
}

void FileSystemPhysicalPackage::Impl::removeOldPackage(const std::u16string& old) {
    if (old.empty()) return;
    // The empty folder replaced: what somebody put into it during the
    // commit is theirs, never removed.
    if (m_replacesEmptyFolder) {
        std::vector<std::u16string> entries;
        boost::system::error_code listed;
        try {
            m_fs->getEntries(old, entries);
        } catch (const Exception& e) {
            listed = e.code();
        }
        if (listed || !entries.empty())
            throw Exception(withReason("Changes were committed to " + quoted(m_packageRoot) +
                                           ", but the folder it replaced was no longer empty; it was kept at " +
                                           quoted(old),
                                       listed),
                            listed ? listed : boost::system::errc::make_error_code(boost::system::errc::file_exists));
    }
    try {
        removeAllWithRetry(m_waits, *m_fs, old);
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

}  // namespace fspackage
}  // namespace opc

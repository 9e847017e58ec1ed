// The state of a FileSystemPhysicalPackage, kept out of its exported header,
// and the steps its members are made of.
#pragma once

#include <opc/fspackage/FileSystemPhysicalPackage.h>

#include "FileSystemPart.h"
#include "FileSystemStream.h"
#include "FoundParts.h"
#include "StagedTree.h"
#include "WaitPolicy.h"

#include <boost/core/noncopyable.hpp>

#include <cstdint>
#include <memory>
#include <memory_resource>
#include <string>
#include <vector>

namespace opc {
namespace fspackage {

// Hidden, though nested in an exported class: nothing outside the library
// reaches it, and its symbols change with every step added.
struct __attribute__((visibility("hidden"))) FileSystemPhysicalPackage::Impl : private boost::noncopyable {
    // fs null: the package works through its own local file system.
    Impl(FileSystemPhysicalPackage& self, const std::u16string& path, FileSystemOps* fs);

    void open(const interfaces::OpenMode& mode);
    std::vector<interfaces::IPhysicalPart*> getParts();
    interfaces::IPhysicalPart* createPart(const std::u16string& name, const std::u16string& contentType);
    void deletePart(const std::u16string& name);
    FileSystemPart* getContentTypesPart() const;
    FileSystemInputStream* createFileSystemPartInputStream(FileSystemPart* part);
    FileSystemOutputStream* createFileSystemPartOutputStream(FileSystemPart* part);
    void closeParts();

    // The steps of a commit, in order. unsynced collects the staged files
    // whose data is not yet durable.
    void flushNewParts(std::vector<std::u16string>& unsynced);
    std::unique_ptr<FileSystemOps::FolderHandle> lockParentFolder();
    // Throws unless the package path holds what open found there: the same
    // package folder (changedSinceOpenedCode() otherwise), or nothing (file_exists otherwise).
    void requireWhatOpenSaw();
    // Removes what earlier commits left beside the package; takes the generation.
    void tidyBesidePackage();
    void carryUntouchedParts(std::vector<std::u16string>& unsynced);
    // Where the file system flushes nothing, leaves a mark in the new package
    // that makes the next commit that flushes flush every file it carries.
    void markIfUnflushed();
    void adoptPackagePermissions();
    void makeStagedFolderDurable(const std::vector<std::u16string>& unsynced);
    // Returns where the old package is now, or an empty path when there was none.
    std::u16string publishStagedFolder();
    // Where folders cannot be exchanged: aside, then in.
    std::u16string publishByTwoRenames();
    // Throws unless folder, just renamed, still holds the content types.
    void requireContentAfterRename(const std::u16string& folder);
    // Throws, naming it, when the old folder could not be removed: the
    // commit stands, but something is left beside the package.
    void removeOldPackage(const std::u16string& old);
    // Where the package's versions are after a roll-back failed: at the
    // path, at oldAt (may be ""), and what puts one back.
    std::string whereLeft(const std::u16string& oldAt) const;
    // What a failure of the steps from the mark to the swap tells the caller.
    Exception commitFailure(const Exception& e) const;

    // Throws, with changedSinceOpenedCode(), when another folder than the one open found is at
    // the package root now; the message says what cannot go on.
    enum class ForWhat { Reading, Committing };
    void requireUnchangedSinceOpen(ForWhat what) const;
    Exception appearedSinceOpen() const;
    // Another writer put another folder at the path, or changed the one open found.
    Exception changedByAnotherWriter() const;
    Exception locksRefused(const boost::system::error_code& code) const;
    // "Package does not exist", and, where a commit of it was interrupted
    // between its renames, that recovery puts it back.
    Exception packageMissing() const;
    // The folder crash recovery would put back at the package path, or ""
    // when none (or when the folder holding the package cannot be listed).
    std::u16string interruptedCommit() const;
    // Throws while such a folder is beside a path with no package: the path
    // is where recovery puts it back, and nothing else may go there first.
    void refuseOverInterruptedCommit() const;
    // That refusal, naming folder (as a commit's, when committing).
    Exception interruptedCommitBeside(const std::u16string& folder, bool committing) const;
    // Whether the folder at the package path holds no entry at all.
    bool packageFolderEmpty() const;

    // Lists the package folder into the existing-part map, pinning it.
    void listPackage(const interfaces::OpenMode& mode);
    // Write: pins the package at the path, if any; refuses anything else there.
    void pinForWrite();
    // Holds off commits in the package's folder for as long as the handle is
    // kept, once a running one is over; null where that cannot be had.
    std::unique_ptr<FileSystemOps::FolderHandle> waitForCommitInFolder();
    // Makes and holds the staged folder.
    void makeStagingFolder();

    // Parts no map refers to any more (replaced by a part of the same name,
    // or left by an open that threw); destroyed by the next close, open or
    // the destructor, so a caller's pointer stays valid until then.
    void retire(FileSystemPart* part);
    // Destroys every part: both maps' and the retired ones.
    void destroyParts();
    // Parts are made in the part memory; destroying one leaves its memory
    // there until destroyParts.
    struct PartDestroyer {
        void operator()(FileSystemPart* part) const;
    };
    using MadePart = std::unique_ptr<FileSystemPart, PartDestroyer>;
    MadePart makePart(const std::u16string& name, const std::u16string& contentType,
                      const interfaces::OpenMode& mode, FileSystemPart::FileCheck check);
    // Removes the staged folder, if any (askFirst: only after exists says
    // something is there), and forgets it. Never throws; returns why the
    // folder is still there, or a clear code.
    boost::system::error_code dropStagingFolder(bool askFirst) noexcept;
    // After a failed commit: destroys the parts and drops the staged folder;
    // returns e, naming the staged folder where it could not be removed.
    Exception withStagedFolderDropped(const Exception& e);
    void requireStagingFolder() const;

    FileSystemPhysicalPackage& m_self;
    LocalFileSystemOps m_localFS;
    FileSystemOps* m_fs;
    // The normalized path as given; open resolves its links into the root.
    std::u16string m_packagePath;
    std::u16string m_packageRoot;
    std::u16string m_tempPackageRoot;
    std::u16string m_contentTypesPartName;
    int m_openMode = interfaces::Write;
    bool m_open = false;
    bool m_dirty = false;
    // The package was left by a commit that flushed nothing.
    bool m_unflushedMark = false;
    // Where the parts and the maps' entries live, released at once when the
    // parts are destroyed: a package of many parts frees them in one go, not
    // one by one. Declared before the maps, which use it.
    std::pmr::monotonic_buffer_resource m_partMemory;
    // Owned by the package.
    FoundParts m_existingParts;
    PartMap m_newParts{&m_partMemory};
    std::vector<FileSystemPart*> m_retiredParts;
    // Files of the package folder that the commit does not carry (parts
    // replaced or deleted): the old package's only files whose removal frees
    // storage.
    std::vector<std::u16string> m_leftBehind;
    // The package folder as open found it, or null where open found nothing
    // (Write): another writer's commit puts another folder at the path, which
    // this one then tells apart. Parts are read through it.
    std::unique_ptr<FileSystemOps::FolderHandle> m_packageFolder;
    // Write onto an empty folder: m_packageFolder holds it, and the commit
    // replaces it only while it is still empty.
    bool m_replacesEmptyFolder = false;
    // Held, with a shared lock, while the staged folder is ours: crash
    // recovery leaves a locked staged folder alone.
    std::unique_ptr<FileSystemOps::FolderHandle> m_stagingFolder;
    // What the staged folder holds for the new parts.
    StagedTree m_staged;
    // Taken under the commit lock; names the Ready and Backup folders.
    std::uint64_t m_commitGeneration = 0;
    // How this package waits for other commits and for denials to clear.
    WaitPolicy m_waits;
    // Streams of this package holding an open file at once are few.
    std::unique_ptr<DescriptorPool> m_streamPool;
    // Makes the new parts' files durable as their streams close. After the
    // staged folder, whose handle its flushes use: it goes first.
    StreamFlusher m_flusher;
};

}  // namespace fspackage
}  // namespace opc

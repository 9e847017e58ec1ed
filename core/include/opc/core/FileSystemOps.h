#pragma once

#include <opc/core/Exception.h>
#include <opc/core/Export.h>

#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <functional>
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace opc {

// What copy does when the destination exists.
enum class ExistsMode : int {
    Fail = 0,       // refuse with an Exception
    Overwrite = 1,  // replace the destination
};

// The file-system facade: every disk access of the folder package goes
// through it, so a wrapper (a test double) can record or fail any call.
//
// Paths are UTF-16 with "/" between folder names. Text that is not valid
// UTF-16 (a lone surrogate) is refused with an Exception, never mangled.
//
// Errors, one rule: a member throws Exception on failure, unless it has a
// boost::system::error_code& ec last. Those forms exist only where a failure
// is an answer the caller acts on rather than the end of what it does, or
// where the caller must not throw:
//   createFile, createFolder, createPrivateFolder and their anchored forms:
//     file_exists is how a caller learns that a name is taken, and picks
//     another or reports whose it is;
//   createInputStream, createOutputStream and their anchored forms: the
//     package opens one per part, and words the failure itself, naming the
//     part;
//   removeAll, which has the throwing form too: the ec form is for clean-up
//     on a path that is already failing, and in destructors, where a second
//     exception must not escape;
//   createFolders, which has the throwing form too: the ec form is for the
//     error-code members built on it (the defaults of createFolder and
//     createPrivateFolder).
// An ec form reports every failure there (a path that cannot be formed
// included), leaves ec clear on success, and throws only std::bad_alloc.
// checkCarriedIn's why is no such form: it describes the entry refused.
//
// Failures carry errno in the generic category (on Windows the Win32 error in
// the system category): compare them with the portable conditions, such as
// permission_denied, never with raw numbers. One exception: a path that must be
// a regular file and is something else (a link, pipe, socket, device or
// folder) fails with a code of its own category whose message says what it
// is, and which compares equal to operation_not_supported.
class OPC_CORE_API FileSystemOps {
public:
    virtual ~FileSystemOps();

    // Absolute path to the same place, without a trailing separator, whether
    // or not anything exists there. A relative path is resolved against the
    // working directory of the moment; "." and ".." are resolved lexically.
    // The result is the exact prefix getFiles starts each listed path with.
    virtual std::u16string normalizePath(const std::u16string& path) = 0;

    // root joined with rel by one "/".
    virtual std::u16string appendPath(const std::u16string& root,
                                      const std::u16string& rel) = 0;

    // The folder that holds path (lexically).
    virtual std::u16string getParentPath(const std::u16string& path) = 0;

    // A fresh path inside folder that names nothing yet: a fixed prefix and at
    // least 64 bits from the operating system's random source.
    virtual std::u16string getTempName(const std::u16string& folder) = 0;

    // Whether anything (file, folder, link) is at path / a folder is at path
    // (following a link). A path that cannot be examined counts as absent;
    // only text that is not valid UTF-16 throws.
    virtual bool exists(const std::u16string& path) = 0;
    virtual bool isFolder(const std::u16string& path) = 0;

    // Appends to out every regular file below root (at any depth when
    // recursive), each as root + "/" + its relative path. Never follows a link
    // below root; root itself may be a link to a folder. Throws, naming the
    // entry, on anything it cannot carry as a file: a symbolic link, a device
    // or pipe, an unreadable folder, a name that is not valid UTF-8.
    virtual void getFiles(const std::u16string& root, std::vector<std::u16string>& out,
                          bool recursive) = 0;

    // Makes path and every missing ancestor; succeeds when path is a folder.
    virtual void createFolders(const std::u16string& path) = 0;
    virtual void createFolders(const std::u16string& path, boost::system::error_code& ec) = 0;

    // Makes the missing ancestors of path, then path itself as a new folder
    // that only its owner can enter (mode 0700; on a file system without
    // permission bits, as private as it allows). Fails if path exists. On
    // failure nothing is left at path. The default makes the ancestors with
    // createFolders and the folder with createFolder, no more private than
    // any other folder.
    virtual void createPrivateFolder(const std::u16string& path, boost::system::error_code& ec);

    // Gives folder the permission bits of model, or, when no folder is at
    // model, those of a folder newly made under the process's umask. Succeeds
    // without a change where the file system has no permission bits, as the
    // default always does.
    virtual void adoptFolderPermissions(const std::u16string& folder, const std::u16string& model);

    // Copies one regular file, never following a link: a source that is not a
    // regular file fails (see above) and leaves nothing at to. The destination
    // keeps the source's permission bits where the file system has them. The
    // local file system may share the file's storage (a hard link or a clone)
    // instead of copying bytes; where links are refused it copies. Overwrite
    // replaces an existing destination by a new file, never writing into it.
    // True when the destination is the source's very file (a hard link),
    // whose data needs no flush of its own.
    virtual bool copy(const std::u16string& from, const std::u16string& to, ExistsMode mode) = 0;

    // Moves a file or folder. Never replaces: fails with file_exists when
    // anything is at to. Nothing is flushed (see syncFolder).
    virtual void rename(const std::u16string& from, const std::u16string& to) = 0;

    // Removes a file or a folder tree, never following a link out of it.
    // Nothing at path is success. Nothing is flushed.
    virtual void removeAll(const std::u16string& path) = 0;
    virtual void removeAll(const std::u16string& path, boost::system::error_code& ec) = 0;

    // Standard streams on one file; mode holds std::ios_base open-mode bits.
    // Output creates or truncates the file at once (with app: appends to it).
    // Neither follows a link nor waits on a pipe or device: anything but a
    // regular file fails (see above). On failure ec is set and the result is
    // null.
    virtual boost::shared_ptr<std::istream> createInputStream(const std::u16string& path, int mode,
                                                              boost::system::error_code& ec) = 0;
    virtual boost::shared_ptr<std::ostream> createOutputStream(const std::u16string& path,
                                                               int mode,
                                                               boost::system::error_code& ec) = 0;

    // --- Several processes on one package, and durability as calls of
    // their own, so that a test can fail or drop any of them.

    // Swaps what a and b name, in one step that nobody can see half-done;
    // both must exist. Fails with errc::not_supported where the file system
    // cannot, changing nothing, as the default always does: a commit then
    // publishes by two renames.
    virtual void exchange(const std::u16string& a, const std::u16string& b);

    // Makes a file's data durable / the entries of a folder (names made,
    // removed or moved in it) durable. No-ops where durability was declined,
    // and in the default, which flushes nothing (see flushes()).
    virtual void syncFile(const std::u16string& path);
    virtual void syncFolder(const std::u16string& path);

    // The names of the entries directly in folder, in no set order. The
    // default has only getFiles to ask, so it lists the regular files alone:
    // no folder, so none that a commit left beside a package is found.
    virtual void getEntries(const std::u16string& folder, std::vector<std::u16string>& out);

    enum class LockMode { None, Shared, Exclusive };

    // A folder held open. While it is held its identity cannot pass to
    // another folder, and the advisory lock taken with it (if any) stays.
    class OPC_CORE_API FolderHandle {
    public:
        virtual ~FolderHandle();
        // Whether path names this very folder now (following links); false
        // when nothing is there.
        virtual bool isAt(const std::u16string& path) = 0;
        // The path it was opened at; the folder may have moved since.
        const std::u16string& path() const { return m_path; }

    protected:
        explicit FolderHandle(std::u16string path) : m_path(std::move(path)) {}
        FolderHandle(const FolderHandle&) = delete;
        FolderHandle& operator=(const FolderHandle&) = delete;

    private:
        std::u16string m_path;
    };

    // Opens the folder at path and takes lock on it, waiting up to wait for
    // a lock another process holds. Throws Exception when the folder cannot
    // be opened, with errc::device_or_resource_busy when the lock was not
    // granted in time, and with errc::no_lock_available where the file system
    // refuses locks (some network file systems), unless the implementation
    // was told that locks are optional: then the folder is held without one.
    // The default holds nothing open: it checks that a folder is at path,
    // takes no lock (as LocalFileSystemOps with Locking::Optional where locks
    // are refused), and its handle's isAt tells only whether a folder is at
    // the path asked about, the one identity check a path allows.
    virtual std::unique_ptr<FolderHandle> openFolder(const std::u16string& path, LockMode lock,
                                                     std::chrono::milliseconds wait);

    // Makes path as a new, empty regular file, never following a link. Fails
    // with file_exists when its folder already holds an entry the file system
    // takes the name for, whatever spelling that entry was made with (a file
    // system that folds letter case stores "A.xml" and "a.xml" as one). The
    // default asks exists, then opens an output stream: two steps, and
    // whatever exists says about spellings.
    virtual void createFile(const std::u16string& path, boost::system::error_code& ec);

    // Makes path as one new folder in an existing folder; fails with
    // file_exists as createFile does. The default asks exists, then calls
    // createFolders.
    virtual void createFolder(const std::u16string& path, boost::system::error_code& ec);

    // The absolute path that path reaches once every symbolic link in it is
    // followed, without a trailing separator; the part of it that does not
    // exist yet is kept as it is. Throws on a loop of links. The default
    // follows no link: it is normalizePath.
    virtual std::u16string resolvePath(const std::u16string& path);

    // --- Anchored forms. rel is a relative path below a held folder ("a/b.xml";
    // "" is the folder itself), found one name at a time from the folder the
    // handle holds, never through a symbolic link at any name: a folder on the
    // way swapped for a link fails with a code that compares equal to
    // operation_not_supported, as a file that became a link does, and a folder
    // moved away meanwhile is still the one reached. Each behaves as its path
    // form otherwise. The defaults call the path forms on
    // appendPath(folder.path(), rel), so that an implementation without
    // handles of its own (a caller's file system) sees ordinary path calls;
    // they keep none of the guarantees against links and moves above.
    virtual bool existsIn(FolderHandle& folder, const std::u16string& rel);
    virtual void createFoldersIn(FolderHandle& folder, const std::u16string& rel);
    virtual void createFileIn(FolderHandle& folder, const std::u16string& rel, boost::system::error_code& ec);
    virtual void createFolderIn(FolderHandle& folder, const std::u16string& rel, boost::system::error_code& ec);
    // from and to may be the same handle.
    virtual bool copyIn(FolderHandle& from, const std::u16string& fromRel, FolderHandle& to,
                        const std::u16string& toRel, ExistsMode mode);
    // copyIn with ExistsMode::Fail, for many entries into folders nobody else
    // writes to: where the implementation can, what arrived is checked later,
    // for a whole folder at once, by checkCarriedIn, which must follow before
    // the destination is used. The default is copyIn, which checks each.
    virtual bool carryIn(FolderHandle& from, const std::u16string& fromRel, FolderHandle& to,
                         const std::u16string& toRel);
    // After carryIn into the folder rel of to ("" the folder itself): false
    // when an entry there is neither a regular file nor a folder, with that
    // entry's path below the handle in bad and what it is in why; the entry
    // is removed. Throws when the folder cannot be listed. The default has
    // nothing left to check.
    virtual bool checkCarriedIn(FolderHandle& to, const std::u16string& rel, std::u16string& bad,
                                boost::system::error_code& why);
    virtual void removeAllIn(FolderHandle& folder, const std::u16string& rel, boost::system::error_code& ec);
    virtual boost::shared_ptr<std::istream> createInputStreamIn(FolderHandle& folder, const std::u16string& rel,
                                                                int mode, boost::system::error_code& ec);
    virtual boost::shared_ptr<std::ostream> createOutputStreamIn(FolderHandle& folder, const std::u16string& rel,
                                                                 int mode, boost::system::error_code& ec);
    // createFileIn, and where the implementation can, an output stream on
    // the new file through the descriptor that made it, so that the file is
    // opened once and never truncated. The default makes the file and
    // returns null: the caller opens it when it writes, through the calls a
    // test double sees. On failure ec is set (file_exists as createFileIn)
    // and the result is null.
    virtual boost::shared_ptr<std::ostream> createNewOutputStreamIn(FolderHandle& folder, const std::u16string& rel,
                                                                    boost::system::error_code& ec);
    virtual void syncFileIn(FolderHandle& folder, const std::u16string& rel);
    // syncFileIn through stream, an output stream this file system made on
    // that file (createOutputStreamIn, createNewOutputStreamIn) and that the
    // caller flushed: the file is not opened again, and a write-back error
    // of the very descriptor that wrote it is seen. False where the
    // implementation cannot (the default, or a stream it did not make): the
    // caller then calls syncFileIn. Throws as syncFileIn does.
    virtual bool syncStreamIn(FolderHandle& folder, const std::u16string& rel, std::ostream& stream);
    virtual void syncFolderIn(FolderHandle& folder, const std::u16string& rel);
    // Calls found once for every regular file below the held folder, at any
    // depth, with "/" + its relative path ("/a/b.xml"), a string valid during
    // the call only; in name order where the implementation can give it
    // cheaply, else in any. Throws as getFiles does, and then may have called
    // found for some files already. The default lists the folder's path with
    // getFiles.
    using FileFound = std::function<void(const std::u16string& slashRel)>;
    virtual void listFilesIn(FolderHandle& folder, const FileFound& found);

    // Files about to be removed, held open; see holdLargeFilesIn.
    class OPC_CORE_API HeldFiles {
    public:
        virtual ~HeldFiles();
    };
    // Holds those of rels below folder whose storage takes long to free (on
    // a disk that discards freed blocks, about half a second a gigabyte), so
    // that removing their names afterwards returns at once. When the result
    // is destroyed, their storage is freed on a thread of the library's own,
    // and by the process's exit at the latest. A file that cannot be held is
    // freed by its removal, as usual. Never throws; null when nothing is
    // held, which the default always is. The local file system holds files
    // on ext4, xfs and btrfs only.
    virtual std::unique_ptr<HeldFiles> holdLargeFilesIn(FolderHandle& folder,
                                                        const std::vector<std::u16string>& rels);

    // Whether syncFile and syncFolder make data durable; false where the
    // caller declined durability, so that what was left unflushed can be
    // marked and flushed by a later caller that needs it. False in the
    // default, which flushes nothing.
    virtual bool flushes() const { return false; }

    // Whether members may be called from several threads at once; a caller
    // with many independent calls to make (the links of a commit) then
    // spreads them. False unless an implementation says otherwise, so that
    // one written for a thread at a time gets its calls one at a time.
    virtual bool allowsConcurrentCalls() const { return false; }

protected:
    FileSystemOps() = default;
    FileSystemOps(const FileSystemOps&) = delete;
    FileSystemOps& operator=(const FileSystemOps&) = delete;
};

// UTF-16 <-> UTF-8 conversion used for every path that reaches the disk.
// Both throw Exception on invalid input (a lone surrogate, a bad byte).
OPC_CORE_API std::string toUtf8(const std::u16string& text);
OPC_CORE_API std::u16string fromUtf8(const std::string& text);

}  // namespace opc

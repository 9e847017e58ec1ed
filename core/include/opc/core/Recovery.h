// The folders a commit keeps beside a package, and the rule that tidies them
// after a crash.
#pragma once

#include <opc/core/Export.h>
#include <opc/core/FileSystemOps.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace opc {

// What a ".opc-tmp-*" folder beside a package is for. Its name carries the
// role and the package's name, so any number of packages can share a parent.
enum class CommitFolderRole : char {
    Staged = 's',  // output of an open session; complete only once Ready
    Ready = 'r',   // a complete, flushed new package about to be published
    Backup = 'b',  // the old package, moved aside while the new one goes in
};

// How long a commit, and crash recovery, wait for a commit that is running
// in the same folder before they give up.
constexpr std::chrono::seconds kCommitLockWait(60);

// The end of the name of a temporary folder of the package named
// packageName (a file name, no "/") in role: "-s-" and the name, or, for a
// name too long to fit, "-S-" and 16 hex digits of a hash of it.
OPC_CORE_API std::u16string commitFolderMark(CommitFolderRole role, const std::u16string& packageName);

// A fresh path in parent (from fs.getTempName) for a folder of the package
// named packageName in role. A Ready or Backup folder's name carries
// generation, so that recovery can tell which commit is the newest; a Staged
// folder's name is random. Throws what getTempName throws.
OPC_CORE_API std::u16string freshCommitFolderPath(FileSystemOps& fs, const std::u16string& parent,
                                                  const std::u16string& packageName, CommitFolderRole role,
                                                  std::uint64_t generation);

// Whether a whole package is at path: a folder that holds [Content_Types].xml.
// Anything else there (nothing, a file, an empty folder) is no package, and
// the Ready and Backup folders beside it may hold its only whole copy.
OPC_CORE_API bool holdsPackage(FileSystemOps& fs, const std::u16string& path);

// The Ready and Backup folders in parent marked with the package named
// packageName, as paths, in the order recovery tries them (the one it puts
// back first comes first). Where no package is at its path they are what a
// commit interrupted between its renames left: the last committed version
// and the one being published. Nothing may be published at that path until
// recovery has run. Throws Exception when parent cannot be listed.
OPC_CORE_API std::vector<std::u16string> interruptedCommitFolders(FileSystemOps& fs, const std::u16string& parent,
                                                                  const std::u16string& packageName);

// For a commit of the package named packageName in parent, called while the
// commit holds the lock of parent. When a package is at its path, removes
// the folders marked with its name that earlier commits or dead sessions
// left, except ownStaged (the commit's own staged folder, a path), a folder a
// running session holds, and an empty staged folder (a session may be about
// to lock it). With no package at its path (see holdsPackage) nothing is
// removed: those folders may hold its only whole copy. Best effort: what cannot be listed or
// removed stays for crash recovery, and only std::bad_alloc is thrown.
// Returns the generation of this commit's folders: higher than that of every
// Ready or Backup folder of the package found, and at least the clock's
// nanoseconds since 1970. With interrupted, fills it as
// interruptedCommitFolders does from the same listing (removed ones
// included), so that a commit publishing where no package is can refuse to;
// left empty when parent cannot be listed.
OPC_CORE_API std::uint64_t tidyCommitFolders(FileSystemOps& fs, const std::u16string& parent,
                                             const std::u16string& packageName, const std::u16string& ownStaged,
                                             std::vector<std::u16string>* interrupted = nullptr);

// One thing the crash-recovery rule did (or, in a dry run, would do).
struct RecoveryStep {
    enum class Action {
        RemoveLeftover,    // a .opc-tmp-* folder of a package that is complete at its path
        Restore,           // a complete folder renamed to the missing package path
        RemoveUnfinished,  // staging of a package never published
        InUse,             // a running session's staged folder: left alone
        Keep,              // left alone; why says why
    };
    Action action;
    std::u16string folder;   // the .opc-tmp-* folder concerned
    std::u16string package;  // the package path it belongs to
    std::string why;         // one line for a person
};

// Applies the crash-recovery rule to the .opc-tmp-* folders in parent that
// belong to the package named name (a file name in parent), or to those of
// every package when name is empty. Waits for any commit running in parent.
// A missing package gets the Ready or Backup folder of the highest
// generation back, a Ready one on a tie; where something that is no package
// is at its path, its Ready and Backup folders are kept (Keep), since
// nothing may be put back over it. A folder that is gone by the time
// it is acted on (a committer removes its old folder after the lock) is
// skipped. With dryRun nothing changes. Throws Exception when parent cannot
// be read or a folder that is still there cannot be moved or removed.
OPC_CORE_API std::vector<RecoveryStep> recoverCommits(FileSystemOps& fs, const std::u16string& parent,
                                                      const std::u16string& name, bool dryRun);

}  // namespace opc

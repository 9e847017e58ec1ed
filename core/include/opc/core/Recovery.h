// The folders a commit keeps beside a package, and the rule that tidies them
// after a crash.
#pragma once

#include <opc/core/Export.h>
#include <opc/core/FileSystemOps.h>

#include <chrono>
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
// With dryRun nothing changes. Throws Exception when parent cannot be read.
OPC_CORE_API std::vector<RecoveryStep> recoverCommits(FileSystemOps& fs, const std::u16string& parent,
                                                      const std::u16string& name, bool dryRun);

}  // namespace opc

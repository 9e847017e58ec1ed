// The folder package a command works on, and the change that is made again
// when another writer commits first.
#pragma once

#include "cli/Errors.h"
#include "cli/Options.h"
#include "package/WaitingFileSystemOps.h"

#include <opc/fspackage/FileSystemPhysicalPackage.h>

#include <chrono>
#include <memory>
#include <string>

namespace opcdir {

// What the file-system operations of a command's packages are made with:
// flushes unless --no-sync, the wait --wait allows for a lock, and locks
// done without where refused under --without-locks.
opc::LocalFileSystemOps::Durability durability(const Options& options);
std::chrono::milliseconds lockWait(const Options& options);
opc::LocalFileSystemOps::Locking locking(const Options& options);

// The folder package at a path given on the command line. Every access to
// the package folder goes through the library's IPhysicalPackage, through
// WaitingFileSystemOps made as the options ask.
class Package {
public:
    Package(const std::string& path, const Options& options);
    opc::interfaces::IPhysicalPackage& get() { return *m_interface; }
    const std::string& path() const { return m_path; }
    // The file system the package is reached through.
    WaitingFileSystemOps& fileSystem() { return m_fs; }

    // open, close(false): failures become a Failure naming this package,
    // PackageMissing when open finds no package folder, NotAPackageFolder
    // when the folder has no [Content_Types].xml, ChangedMeanwhile when
    // another writer committed in between. Where the change cannot be staged
    // beside the package, the Failure names the folder that must be writable. A Write commit that finds
    // something appeared at the path says so.
    void open(opc::interfaces::OpenMode mode);
    void commit();

    // open(Write) for a package made only where nothing is: Failure(path,
    // "", refusal) when anything is at the path, or as open when the change
    // cannot be staged. What appears there later
    // the commit refuses to replace.
    void openWhereNothingIs(const std::string& refusal);

    // What a regular file at the path is, as the end of a message ("is a
    // ZIP-based package, ..."); "" when no file can be read there.
    std::string whatIsThereInstead();

    // The part of that name among getParts, or null.
    opc::interfaces::IPhysicalPart* findPart(const std::u16string& name);

private:
    std::string m_path;
    WaitingFileSystemOps m_fs;
    std::unique_ptr<opc::fspackage::FileSystemPhysicalPackage> m_package;
    opc::interfaces::IPhysicalPackage* m_interface;
    opc::interfaces::OpenMode m_mode = opc::interfaces::Read;
};

// How often a change is made again on a newer version before giving up.
constexpr int kCommitAttempts = 10;

// Runs attempt again while it throws ChangedMeanwhile, at most
// kCommitAttempts times in all; attempt opens the package at path, makes its
// change and commits it. Then gives up with a Failure naming path.
template <typename F>
void commitOnLatest(const std::string& path, F&& attempt) {
    for (int n = 1;; ++n) {
        try {
            attempt();
            return;
        } catch (const ChangedMeanwhile&) {
            if (n == kCommitAttempts)
                throw Failure(path, "", "other writers committed it first " + std::to_string(n) +
                                            " times in a row; nothing was committed");
        }
    }
}

}  // namespace opcdir

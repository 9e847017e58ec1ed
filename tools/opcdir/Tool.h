// What the commands of opcdir share: their failures, the package they open,
// the copying of part streams and the progress line.
#pragma once

#include "WaitingFileSystemOps.h"

#include <opc/fspackage/FileSystemPhysicalPackage.h>

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace opcdir {

// A failed operation (exit status 1). subject is the package or archive
// concerned; part says which part or entry, as partLabel or entryLabel make
// it, and is empty when none is concerned.
class Failure : public std::runtime_error {
public:
    Failure(std::string subject, std::string part, const std::string& message)
        : std::runtime_error(message), m_subject(std::move(subject)), m_part(std::move(part)) {}
    const std::string& subject() const { return m_subject; }
    const std::string& part() const { return m_part; }

private:
    std::string m_subject;
    std::string m_part;
};

// The library found no package folder at the path (nothing, or no folder).
class PackageMissing : public Failure {
public:
    using Failure::Failure;
};

// Another writer committed the package after it was opened: the library
// refused to open or commit a version that is no longer current. Opening it
// again and redoing the change may succeed.
class ChangedMeanwhile : public Failure {
public:
    using Failure::Failure;
};

// Standard output is a pipe nobody reads any more: the command ends
// quietly, as if by SIGPIPE.
class OutputClosed : public std::exception {
public:
    const char* what() const noexcept override { return "standard output closed"; }
};

// Wrong usage (exit status 2).
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// "part \"/a.xml\"" and "entry \"a.xml\"", for Failure.
std::string partLabel(const std::string& name);
std::string entryLabel(const std::string& name);

// The message of a library exception, with its error text when the message
// does not carry it already.
std::string describe(const opc::Exception& e);

// The part name of the content-types stream.
extern const char* const kContentTypesName;

// The options besides --json, set by main before a command runs.
struct Options {
    bool noSync = false;  // --no-sync: nothing written is flushed to the disk
    int level = 6;        // pack --level
    unsigned jobs = 0;    // pack --jobs; 0: one thread per core
    std::string contentType;  // put --content-type
    bool strict = false;      // pack --strict
    bool dryRun = false;      // recover --dry-run
    unsigned waitSeconds = 60;  // --wait: for another program's commit lock
};
Options& options();

// What the file-system operations of a command's packages are made with:
// flushes unless --no-sync, and the wait --wait allows for a lock.
opc::LocalFileSystemOps::Durability durability();
std::chrono::milliseconds lockWait();

// The folder package at a path given on the command line. Every access to
// the package folder goes through the library's IPhysicalPackage, through
// WaitingFileSystemOps made with durability() and lockWait().
class Package {
public:
    explicit Package(const std::string& path);
    opc::interfaces::IPhysicalPackage& get() { return *m_interface; }
    const std::string& path() const { return m_path; }

    // open, close(false): failures become a Failure naming this package,
    // PackageMissing when open finds no package folder, ChangedMeanwhile when
    // another writer committed in between. A Write commit that finds
    // something appeared at the path says so.
    void open(opc::interfaces::OpenMode mode);
    void commit();

    // Throws Failure(path, "", refusal) when anything is at the path. After
    // open(Write) it leaves only the race that commit refuses.
    void requireNothingThere(const std::string& refusal);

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

// Whether the library refused because another writer committed the package
// since it was opened.
bool isStale(const opc::Exception& e);

// Runs fn; a library exception becomes a Failure naming subject and part
// (ChangedMeanwhile where isStale).
template <typename F>
auto guarded(const std::string& subject, const std::string& part, F&& fn) -> decltype(fn()) {
    try {
        return fn();
    } catch (const opc::Exception& e) {
        const std::string message = describe(e);
        // The library's message may name the part itself; once is enough.
        const std::string label = part.empty() ? part : partLabel(part);
        const std::string named = message.find(label) != std::string::npos ? std::string() : label;
        if (isStale(e)) throw ChangedMeanwhile(subject, named, message);
        throw Failure(subject, named, message);
    }
}

// A part name given on the command line: it must begin with "/" and be
// valid UTF-8, or it is wrong usage.
std::u16string partArgument(const std::string& arg);

// Throws Failure naming path when the folder it would be made in is missing
// or no folder: what pack, unpack and new make, they make in a folder that is.
void requireParentFolder(const std::string& path);

// Whether path, which need not exist, is at or below the folder at folder
// once links are resolved; false when folder does not exist.
bool isInside(const std::string& path, const std::string& folder);

// Bytes left in the stream, reading it to its end and closing it. The
// interface cannot tell a read error from the end of the data.
std::uint64_t countBytes(opc::interfaces::IPhysicalInputStream& in);

// Writes everything, then checks that the stream took it; part is the name.
void writeAll(opc::interfaces::IPhysicalOutputStream& out, const char* data, std::size_t size,
              const std::string& subject, const std::string& part);

// A percentage line on standard error, shown only for large jobs and only
// when standard error is a terminal.
class Progress {
public:
    Progress(std::string label, std::uint64_t totalBytes);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    void update(double fraction);
    // Ends the line; call on success only, so a failure message starts a line.
    void finish();

    static constexpr std::uint64_t kLargeBytes = 8u << 20;

private:
    std::string m_label;
    bool m_shown;
    int m_lastPercent = -1;
    bool m_finished = false;
};

// Interruption. SIGINT, SIGTERM and SIGHUP only note the signal (and make
// blocking reads and writes return EINTR); the copy loops call
// throwIfInterrupted, so the stack unwinds and every destructor discards
// what the command had begun. main then ends by the signal itself.
class Interrupted : public std::exception {
public:
    const char* what() const noexcept override { return "interrupted"; }
};
// Installs the handlers, leaving alone a signal the caller ignores; makes
// SIGPIPE ignored, so a closed output shows as EPIPE.
void installSignalHandlers();
// The signal noted, or 0.
int pendingSignal();
// A descriptor that turns readable once a signal is noted, or -1.
int interruptFd();
// Throws Interrupted when a signal was noted.
void throwIfInterrupted();
// Whether a signal was noted or is waiting while SignalsHeld holds it back.
bool signalArrived();
// Holds SIGINT, SIGTERM and SIGHUP back while it lives, so that a step that
// must finish (a commit, the rename of an archive) is not cut short by a
// system call the signal interrupts; they are noted once it ends.
class SignalsHeld {
public:
    SignalsHeld();
    ~SignalsHeld();
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;

private:
    sigset_t m_old;
};
// Ends the process by signo with its default action (status 128 + signo in
// the shell).
[[noreturn]] void dieBySignal(int signo);

int runLs(const std::vector<std::string>& args, bool json);
int runCat(const std::vector<std::string>& args);
int runPut(const std::vector<std::string>& args);
int runRm(const std::vector<std::string>& args);
int runNew(const std::vector<std::string>& args);
int runUnpack(const std::vector<std::string>& args);
int runPack(const std::vector<std::string>& args);
int runDiff(const std::vector<std::string>& args);
int runCheck(const std::vector<std::string>& args);
int runTextconv(const std::vector<std::string>& args);
int runRecover(const std::vector<std::string>& args);

}  // namespace opcdir

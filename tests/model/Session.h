// Random sessions of package operations over a real folder, checked step by
// step against a small model of what the folder and each call must give.
// Shared by the model test and the fuzz target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace opc {
namespace model {

enum class Kind {
    Open,       // a: mode
    Close,      // a: discard
    Destroy,    // the package object; the next step makes a new one
    Create,     // a: index into partNames()
    Delete,     // a: index into partNames()
    GetParts,
    Write,      // a: handle, b: length, c: chunk (0: a write of count -1), seed: bytes and flushes
    Read,       // a: handle, b: chunk (0: a read of count -1), c: reads (0: to the end)
    CloseIn,    // a: handle
    ReopenIn,   // a: handle
    CloseOut,   // a: handle
    CtWrite,    // the content-types output stream; b, c, seed as Write
    CtRead,     // the content-types input stream; b, c as Read
    Fault,      // fuzzing only; a: member (faultTarget), b: calls to let through, c: times, seed: FaultEffect
    LimitOut,   // fuzzing only; a: bytes an output stream made from now on takes
    Count,      // not a step: the number of kinds
};

// The a of a Fault step that fails member (one of testing::op, or "" for
// any); throws std::invalid_argument for a member no step can fail.
int faultTarget(const std::string& member);

// What a Fault step does, by its seed modulo 8; the values not named here
// fail with EIO too, which makes it the likeliest.
struct FaultEffect {
    enum : std::uint32_t { Eio = 0, Denied = 4, DiskFull = 5, OutOfMemory = 6, Missing = 7 };
};

struct Op {
    Kind kind;
    int a = 0;
    int b = 0;
    int c = 0;
    std::uint32_t seed = 0;
};

struct InitialFile {
    int name;  // index into initialFileNames()
    int length;
    std::uint32_t seed;
};

struct Session {
    bool hasPackage = true;           // false: nothing at the package path
    bool hasParent = true;            // false: not even the folder that would hold it
    bool fileAtPath = false;          // without a package: a plain file at its path
    int spelling = 0;                 // how the path is given: plain, "pkg/", "./pkg", "x/../pkg"
    unsigned folderMode = 0755;       // of the package folder
    std::vector<InitialFile> files;   // below the package folder
    std::vector<Op> ops;
};

// Part names a session creates and deletes: valid ones first (nested,
// non-ASCII, differing only in case), then names createPart must refuse.
const std::vector<std::u16string>& partNames();
// Relative paths a package folder may start with; some are not parts.
const std::vector<std::string>& initialFileNames();

// faults: also arms failures of file-system calls and full disks.
Session generateSession(std::uint64_t seed, bool faults = false);
std::string describe(const Session& s);

struct RunOptions {
    // Wraps the file system in the fault-injecting double and honours Fault
    // and LimitOut steps. The model is trusted only while no fault has hit;
    // after that the structural checks go on until the package is at rest.
    bool faults = false;
};

struct RunResult {
    std::string failure;  // empty: every check passed
    std::size_t failedStep = 0;
    std::size_t steps = 0;
    std::size_t modelSteps = 0;  // steps checked against the model
};

RunResult runSession(const Session& s, const RunOptions& options = RunOptions());

// The shortest session found by dropping steps and files that still fails.
Session shrink(const Session& s, const RunOptions& options = RunOptions());

// Builds a session from arbitrary bytes, for the fuzz target.
Session decodeSession(const std::uint8_t* data, std::size_t size);
// The inverse, near enough for a seed corpus.
std::vector<std::uint8_t> encodeSession(const Session& s);

}  // namespace model
}  // namespace opc

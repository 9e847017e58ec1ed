/*
 * Runs sessions of package operations against a real FileSystemPhysicalPackage and, in step,
 * against an in-memory model of what it should do, and reports the first difference. A Runner lays
 * out a temporary folder from the session, applies each step to the model and then to the package,
 * and compares the results, the part objects and the bytes on disk. Once an injected fault hits,
 * the model is no longer believed, and looser checks apply until the package is closed or
 * destroyed and the model is rebuilt from the disk. Sessions are drawn from a seed or decoded from
 * bytes, and can be encoded, printed and shrunk. Steps hold indexes into the name and fault tables
 * here, so the order of those tables is part of what a session means.
 */
#include "Session.h"

#include <opc/core/LocalFileSystemOps.h>
#include <opc/core/Names.h>
#include <opc/fspackage/FileSystemPhysicalPackage.h>

#include "FaultInjectingFileSystemOps.h"
#include "OpenModes.h"
#include "PackageTestAccess.h"
#include "TempDir.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>

namespace opc {
namespace model {

using fspackage::FileSystemPhysicalPackage;
using fspackage::TestAccess;
using interfaces::IPhysicalInputStream;
using interfaces::IPhysicalOutputStream;
using interfaces::IPhysicalPart;
using testing::u16;

namespace {

// The model speaks POSIX; Windows says "not found" in two ways of its own,
// by whether the file's folder is there, which the model does not track.
std::string inPosixWords(std::string what) {
#if defined(_WIN32)
    const std::string missing = boost::system::error_code(ENOENT, boost::system::generic_category()).message();
    for (int code : {2, 3}) {  // ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND
        const std::string text = boost::system::error_code(code, boost::system::system_category()).message();
        // The search goes on after the inserted text, so a replacement is not scanned again and
        // the loop ends.
        for (std::size_t at = what.find(text); at != std::string::npos; at = what.find(text, at + missing.size()))
            what.replace(at, text.size(), missing);
    }
#endif
    return what;
}

// Names that differ only in letter case are one name on a disk that folds
// case; the model keeps them apart, so they are left out there. The refusal
// of such clashes has tests of its own.
bool diskFoldsCase() {
    // Answered once, on the first call, because the probe has to touch the disk; nameCases()
    // builds its table from the answer.
    static const bool folds = [] {
        const testing::TempDir probe;
        return testing::foldsCase(probe.path());
    }();
    return folds;
}

// A package needs this part to open or commit. It is also entry 0 of nameCases(), which
// generateSession() relies on when it gives a package its first file.
const std::u16string kContentTypes = u"/[Content_Types].xml";
// Given to the parts that Create steps make. Parts found on disk have an empty type in the model,
// so a getParts that mixes the two up shows.
const std::u16string kCreatedType = u"application/x-model";

// One name to try, with the answer createPart must give for it.
struct NameCase {
    std::u16string name;
    const char* refusal;  // the exact message, or null when the name is valid
};

// Valid names come first and refused ones after them, so an index below validNameCount() is a
// valid name. A new valid name must go into the first list. On a disk that folds case the table
// has three entries fewer, so the same index can mean another name there.
const std::vector<NameCase>& nameCases() {
    static const std::vector<NameCase> cases = [] {
        std::vector<NameCase> c;
        // "/\xC3\xA9.txt" and "/e\xCC\x81.txt" look alike but are different code points, and the
        // model holds them as two names. "/sub/[trash]/a.xml" and "/[Trash]/b.xml" are valid
        // because the rule covers just names that begin with "/[trash]" in lower case.
        for (const char* n : {"/[Content_Types].xml", "/a.xml", "/A.xml", "/word/document.xml",
                              "/Word/document.xml", "/docProps/core.xml", "/Ünïcødé/文档.xml", "/emoji😀.bin",
                              "/\xC3\xA9.txt", "/e\xCC\x81.txt", "/sub/[trash]/a.xml", "/[Trash]/b.xml",
                              "/deep/er/still/deeper/x.bin", "/_rels/.rels", "/[content_types].xml"}) {
            const std::string name = n;
            if (diskFoldsCase() && (name == "/A.xml" || name == "/Word/document.xml" || name == "/[content_types].xml"))
                continue;
            c.push_back({u16(n), nullptr});
        }
        // The empty name is expected to end in std::out_of_range, which outcome() reports as this
        // bare word without the "Exception: " prefix.
        c.push_back({u"", "out_of_range"});
        c.push_back({u"/", "Exception: Part name \"/\" is not allowed: it names no file"});
        c.push_back({u"x", "Exception: Part name \"x\" is not allowed: it does not begin with \"/\""});
        c.push_back({u"ab.xml", "Exception: Part name \"ab.xml\" is not allowed: it does not begin with \"/\""});
        c.push_back({u"//a.xml", "Exception: Part name \"//a.xml\" is not allowed: it has an empty segment"});
        c.push_back({u"/a.xml/", "Exception: Part name \"/a.xml/\" is not allowed: it has an empty segment"});
        c.push_back({u"/word//document.xml",
                     "Exception: Part name \"/word//document.xml\" is not allowed: it has an empty segment"});
        c.push_back({u"/./a.xml", "Exception: Part name \"/./a.xml\" is not allowed: it has a \".\" or \"..\" segment"});
        c.push_back({u"/word/../a.xml",
                     "Exception: Part name \"/word/../a.xml\" is not allowed: it has a \".\" or \"..\" segment"});
        c.push_back({u"/..", "Exception: Part name \"/..\" is not allowed: it has a \".\" or \"..\" segment"});
        c.push_back({u"/[trash]/x.xml",
                     "Exception: Part name \"/[trash]/x.xml\" is not allowed: names beginning with /[trash] are not parts"});
        c.push_back({u"/[trash]y.xml",
                     "Exception: Part name \"/[trash]y.xml\" is not allowed: names beginning with /[trash] are not parts"});
        c.push_back({u"x[trash]a.xml",
                     "Exception: Part name \"x[trash]a.xml\" is not allowed: it does not begin with \"/\""});
        // The length is given because a string made from the bare literal would stop at the NUL:
        // "/", "a", NUL and "b.xml" are 8 units. The message is expected to spell the NUL as \x00.
        c.push_back({std::u16string(u"/a\0b.xml", 8),
                     "Exception: Part name \"/a\\x00b.xml\" is not allowed: it holds a NUL character"});
        return c;
    }();
    return cases;
}

// Callers use the count as the border between valid and refused names, which holds while the valid
// ones come first in the table.
std::size_t validNameCount() {
    std::size_t n = 0;
    for (const NameCase& c : nameCases()) n += c.refusal == nullptr;
    return n;
}

// The numbers are the ones step() casts to interfaces::OpenMode, after taking op.a modulo 3.
const char* modeName(int m) {
    switch (m) {
    case 0: return "Read";
    case 1: return "Write";
    case 2: return "ReadWrite";
    }
    return "?";
}

// Fault targets by member name; "" is any member.
const std::vector<std::string>& faultMembers() {
    namespace op = testing::op;
    // A Fault step stores an index into this list, so inserting or reordering entries changes what
    // stored sessions do. With 36 entries, an op.a of 36 wraps round to "" again.
    static const std::vector<std::string> m = {
        "", op::getParentPath, op::getTempName, op::exists, op::isFolder, op::getFiles, op::createFolders,
        op::createFoldersEc, op::createPrivateFolder, op::adoptFolderPermissions, op::copy, op::rename,
        op::removeAll, op::removeAllEc, op::createInputStream, op::createOutputStream, op::appendPath,
        op::normalizePath, op::exchange, op::syncFolder, op::getEntries, op::openFolder, op::resolvePath,
        op::existsIn, op::createFoldersIn, op::createFolderIn, op::carryIn, op::checkCarriedIn, op::removeAllIn,
        op::createInputStreamIn, op::createOutputStreamIn, op::createNewOutputStreamIn, op::syncFileIn,
        op::syncFolderIn, op::listFilesIn, op::holdLargeFilesIn};
    return m;
}

// Reads a Fault step as: a picks the member, b counts the calls to let through first, c says how
// many calls fail, and the seed picks the effect. With a = 0, b = 2 and c = 1, the third call of
// any member fails, and so does the one after it, as nth is 3 and times is 2. describe() uses this
// too, so the printed fault is the one armed.
testing::Fault faultOf(const Op& op) {
    testing::Fault f;
    f.member = faultMembers()[static_cast<std::size_t>(op.a) % faultMembers().size()];
    f.nth = static_cast<std::size_t>(op.b) + 1;
    // From c = 3 upwards the fault does not wear off by itself; it lasts until clearFaults().
    f.times = op.c >= 3 ? SIZE_MAX : static_cast<std::size_t>(op.c) + 1;
    using boost::system::generic_category;
    // Residues without a case of their own also end in the default, which makes that effect
    // likelier than the others.
    switch (op.seed % 8) {
    case FaultEffect::Denied: f.code = boost::system::error_code(EACCES, generic_category()); break;
    case FaultEffect::DiskFull: f.code = boost::system::error_code(ENOSPC, generic_category()); break;
    case FaultEffect::OutOfMemory: f.action = testing::FaultAction::ThrowBadAlloc; break;
    case FaultEffect::Missing: f.code = boost::system::error_code(ENOENT, generic_category()); break;
    default: break;  // FaultEffect::Eio, the default code
    }
    return f;
}

// Makes contents from a seed and a length, so a session need not store them, and the model and the
// package are given the same bytes. The same seed with a smaller length gives a prefix of the
// longer result. The length must not be negative, since it is cast to an unsigned size.
std::string bytesOf(std::uint32_t seed, int length) {
    std::string out(static_cast<std::size_t>(length), '\0');
    // The + 1 gives seed 0 a start of 1; from a state of 0 the xorshift below would produce
    // nothing but zeros.
    std::uint32_t x = seed * 2654435761u + 1;
    for (char& ch : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        ch = static_cast<char>(x >> 24);
    }
    return out;
}

// A splitmix64 generator. It uses plain unsigned 64-bit arithmetic, so a seed gives the same
// session with any standard library, which the std distributions do not promise.
struct Rng {
    std::uint64_t s;
    std::uint64_t next() {
        std::uint64_t z = (s += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // n must be above 0, as it is the divisor. The slight bias of the modulo does not matter for
    // picking test steps.
    int below(int n) { return static_cast<int>(next() % static_cast<std::uint64_t>(n)); }
    // Both ends are included: between(1, 3) is 1 + below(3), so 1, 2 or 3. hi must not be less
    // than lo.
    int between(int lo, int hi) { return lo + below(hi - lo + 1); }
    // Takes one draw whatever the percentage, so changing a percentage does not by itself shift
    // the draws that follow.
    bool chance(int percent) { return below(100) < percent; }
};

// Quotes a name the way the expected messages of modelOutput() and modelInput() contain it.
std::string q(const std::u16string& name) {
    return "\"" + toUtf8(name) + "\"";
}

// Turns a call into text that can be compared with the model's answer, where an empty string means
// that it returned normally. The handlers go from special to general: std::out_of_range and
// std::bad_alloc derive from std::exception and would be swallowed by its handler if that came
// first.
template <typename F>
std::string outcome(F&& f) {
    try {
        f();
    } catch (const Exception& e) {
        return std::string("Exception: ") + inPosixWords(e.what());
    } catch (const std::out_of_range&) {
        return "out_of_range";
    } catch (const std::bad_alloc&) {
        return "bad_alloc";
    } catch (const std::exception& e) {
        return std::string("std::exception: ") + e.what();
    }
    return "";
}

using Files = std::map<std::string, std::string>;

// What can be seen at the package path. The same type holds the model's idea of it and the state
// read back by actualDisk().
struct Disk {
    bool exists = false;
    bool file = false;  // a plain file where the package folder would be
    Files files;
    unsigned mode = 0;  // always 0 on Windows, which keeps no mode bits
    // Files and mode count just when the folder exists, so two absent folders are equal whatever
    // else the objects still hold.
    bool operator==(const Disk& o) const {
        return exists == o.exists && file == o.file && (!exists || (files == o.files && mode == o.mode));
    }
};

// Prints sizes and not contents, so two folders that differ in bytes alone look the same in a
// message.
std::string show(const Disk& d) {
    if (!d.exists) return d.file ? "(a file at the package path)" : "(no package folder)";
    std::ostringstream os;
    os << "mode " << std::oct << d.mode << std::dec << ", " << d.files.size() << " files:";
    for (const auto& f : d.files) os << " " << printable(f.first) << "(" << f.second.size() << " bytes)";
    return os.str();
}

// The file system of a fuzzed session: notes what a commit's folder swap
// could not do (which excuses leftovers) and any change outside the folder
// that holds the package.
class WatchedFileSystemOps final : public testing::FaultInjectingFileSystemOps {
public:
    WatchedFileSystemOps(FileSystemOps& target, std::string parent)
        : FaultInjectingFileSystemOps(target), m_parent(std::move(parent) + "/") {}

    // Failures of exchange, rename and removeAll during the current step; step() sets it back to
    // 0. leftovers() excuses extra folders from 1 upwards, and afterStep() allows any folder state
    // from 2, when both a swap and its undoing may have failed.
    int swapFailures = 0;
    // The first path changed outside the parent folder, or empty. It is not reset between steps,
    // since one such change ends the run.
    std::string outside;

    void exchange(const std::u16string& a, const std::u16string& b) override {
        noting([&] { FaultInjectingFileSystemOps::exchange(a, b); });
    }
    void rename(const std::u16string& from, const std::u16string& to) override {
        noting([&] { FaultInjectingFileSystemOps::rename(from, to); });
    }
    void removeAll(const std::u16string& p) override {
        noting([&] { FaultInjectingFileSystemOps::removeAll(p); });
    }
    void removeAll(const std::u16string& p, boost::system::error_code& ec) override {
        noting([&] { FaultInjectingFileSystemOps::removeAll(p, ec); });
        // This overload reports by error code and not by throwing, so noting() alone would miss
        // its failures. If it does throw, this line is not reached, and the failure is still
        // counted once.
        if (ec) ++swapFailures;
    }

protected:
    // Every call that changes the disk, by path or below a held folder.
    boost::system::error_code before(Invocation& call) override {
        if (changes(call.op())) {
            if (call.folderCount() == 0) {
                for (std::size_t i = 0; i < call.pathCount(); ++i) watch(call.path(i));
            } else {
                // Calls below a held folder give their paths in pairs: the folder, then the path
                // under it. "/t/p/pkg" and "a.xml" are watched as "/t/p/pkg/a.xml", and an empty
                // second path means the folder itself.
                for (std::size_t i = 0; i + 1 < call.pathCount(); i += 2)
                    watch(call.path(i + 1).empty() ? call.path(i) : call.path(i) + u"/" + call.path(i + 1));
            }
        }
        return FaultInjectingFileSystemOps::before(call);
    }

private:
    // Counts a throw and passes it on, because the package must still see the failure and react to
    // it.
    template <typename F>
    void noting(F&& f) {
        try {
            f();
        } catch (...) {
            ++swapFailures;
            throw;
        }
    }
    // An operation missing from this list counts as reading, so a new operation that changes the
    // disk has to be added here or watch() will not see it.
    static bool changes(Op op) {
        switch (op) {
        case Op::createFolders:
        case Op::createFoldersEc:
        case Op::createPrivateFolder:
        case Op::adoptFolderPermissions:
        case Op::copy:
        case Op::exchange:
        case Op::rename:
        case Op::removeAll:
        case Op::removeAllEc:
        case Op::createOutputStream:
        case Op::createFile:
        case Op::createFolder:
        case Op::createFoldersIn:
        case Op::createFileIn:
        case Op::createFolderIn:
        case Op::copyIn:
        case Op::carryIn:
        case Op::checkCarriedIn:
        case Op::removeAllIn:
        case Op::createOutputStreamIn:
        case Op::createNewOutputStreamIn:
            return true;
        default:
            return false;
        }
    }
    // The test is on the text of the path. m_parent ends in "/", so for "/t/p/" a neighbour such
    // as "/t/p2/x" is outside, and so is "/t/p" itself.
    void watch(const std::u16string& p) {
        const std::string s = printable(p);
        if (s.compare(0, m_parent.size(), m_parent) == 0) return;
        const std::lock_guard<std::mutex> held(m_lock);  // a carry may call from several threads
        if (outside.empty()) outside = s;
    }

    std::string m_parent;
    std::mutex m_lock;
};

// Takes the place of the package's sleep when faults are on, so that its waits cost a fuzzed run
// no time.
void noWait(std::chrono::milliseconds) {}

// The model's view of one part object: which object it is, and how its input and output streams
// stand. Parts are referred to by their index in m_parts, which stays valid until resync() clears
// the list.
struct MPart {
    std::u16string name;
    // The name without its leading slash, in UTF-8, which is how Disk::files and m_stagedFiles are
    // keyed.
    std::string rel;
    std::u16string contentType;
    // True while the package should still hold the object. checkModel() reports a living part
    // whose object is gone.
    bool alive = true;
    // Replaced by a later createPart of the same name. The object lives on until the package is
    // closed, but can no longer be written.
    bool retired = false;
    bool unchanged = true;
    // The object the caller was given for this part, or null while none has been seen. Later
    // answers must give the same address.
    IPhysicalPart* real = nullptr;
    // Set once the stream has been handed out, and still set after it is closed; inClosed keeps
    // track of that.
    bool hasIn = false;
    bool inClosed = false;
    // Goes false after a read that got fewer bytes than it asked for, which is when eof() must
    // start to answer true.
    bool inGood = true;
    std::size_t inPos = 0;
    // The file's bytes as they were when the stream was first asked for; inPos counts how many of
    // them have been read.
    std::string inData;
    IPhysicalInputStream* realIn = nullptr;
    bool hasOut = false;
    bool outClosed = false;
    // The bytes accepted so far. A commit makes them the content of the file, so a part created
    // and not written becomes an empty file.
    std::string written;
    IPhysicalOutputStream* realOut = nullptr;
};

// A part pointer that the caller of the package still keeps. resync() drops the handles before the
// model is believed again, so a part of -1 does not reach modelPart().
struct Handle {
    int part;  // model part, or -1 while the model is not trusted
    IPhysicalPart* real;
};

// Owns one run: the temporary folder, the real package and the model of it. A step returns an
// empty string when nothing is wrong, or the text of the failure.
class Runner {
public:
    // Builds the starting disk through m_local, which no fault can hit, and then reads it back as
    // the model's first state.
    Runner(const Session& s, const RunOptions& o)
        : m_session(s), m_opts(o), m_parent(m_dir / "p"), m_root(m_parent + "/pkg"),
          m_local(LocalFileSystemOps::Durability::None) {
        // The mask can be read only by setting it, so it is put back on the next line. It belongs
        // to the whole process, so another thread making files between the two calls would be
        // affected.
        const mode_t mask = static_cast<mode_t>(::umask(0));
        ::umask(mask);
#if defined(_WIN32)
        m_newFolderMode = 0;
#else
        // The mode expected of a package folder that a commit makes where there was none: a mask
        // of 022 gives 0755.
        m_newFolderMode = 0777 & ~mask;
#endif
        if (s.hasParent || s.hasPackage) m_local.createFolders(u16(m_parent));
        if (s.hasPackage) {
            m_local.createFolders(u16(m_root));
            for (const InitialFile& f : s.files) {
                const auto& names = initialFileNames();
                testing::writeFile(m_root + "/" + names[static_cast<std::size_t>(f.name) % names.size()],
                                   bytesOf(f.seed, f.length));
            }
#if !defined(_WIN32)
            ::chmod(m_root.c_str(), s.folderMode);  // Windows keeps no mode bits
#endif
        } else if (s.fileAtPath) {
            // Needs the parent folder to exist; generateSession() and decodeSession() set
            // fileAtPath only when it does.
            testing::writeFile(m_root, "not a package");
            ::chmod(m_root.c_str(), 0644);
        }
        // Without faults the package works straight on m_local. The watcher's checks in
        // afterStep() are then skipped, and Fault and LimitOut steps do nothing.
        if (o.faults) {
            m_watched.reset(new WatchedFileSystemOps(m_local, m_parent));
            m_fs = m_watched.get();
        } else {
            m_fs = &m_local;
        }
        // Read from the disk and not put together from the session's list, because that list may
        // name one file twice.
        m_disk = actualDisk();
        m_rest = m_disk;
    }

    // Faults go first, so that an armed one does not stop the package from removing its staged
    // folder as it is destroyed.
    ~Runner() {
        if (m_watched) m_watched->clearFaults();
        m_pkg.reset();
    }

    // Stops at the first failure. Steps are numbered from 1, so failedStep is also the number of
    // steps to keep, as shrink() does. modelSteps counts the steps that began with the model in
    // sync, which tells how much of a run was fully checked.
    RunResult run() {
        RunResult r;
        for (std::size_t i = 0; i < m_session.ops.size(); ++i) {
            r.steps = i + 1;
            if (m_inSync) ++r.modelSteps;
            std::string f = step(m_session.ops[i]);
            if (f.empty()) f = afterStep(m_session.ops[i]);
            if (!f.empty()) {
                r.failure = f;
                r.failedStep = i + 1;
                return r;
            }
        }
        return r;
    }

private:
    // ---- the real package ------------------------------------------------

    std::string spelledRoot() const {
        // Four spellings of one folder, while the checks use m_root throughout. No folder "x" is
        // made, so on POSIX the last spelling works only if the package takes ".." out of the text
        // before it asks the file system.
        switch (m_session.spelling % 4) {
        case 1: return m_root + "/";
        case 2: return m_parent + "/./pkg";
        case 3: return m_parent + "/x/../pkg";
        }
        return m_root;
    }

    // False when there is no package object; failure says why when no
    // injected fault explains it.
    bool ensurePackage(std::string& failure) {
        // The object is made when a step first needs it, so a session goes on with a new one after
        // a Destroy step or a resync().
        if (m_pkg) return true;
        try {
            m_pkg.reset(new FileSystemPhysicalPackage(u16(spelledRoot()), *m_fs));
        } catch (const std::exception& e) {
            // A throw is a failure when no fault hit during this step. step() sets m_hitsBefore
            // before it calls here.
            if (!m_watched || m_watched->faultsHit() == m_hitsBefore)
                failure = std::string("making the package object threw: ") + e.what();
            return false;
        }
        if (m_opts.faults) TestAccess::waits(*m_pkg).sleep = &noWait;
        return true;
    }
    // Steps go through the interface, as callers do; TestAccess is otherwise used to look at the
    // package's inner state.
    interfaces::IPhysicalPackage& api() { return TestAccess::api(*m_pkg); }

    // The part objects the package holds now: those found on disk, those newly made and those
    // replaced. Being a set, it counts an object once.
    std::set<IPhysicalPart*> realLive() const {
        std::set<IPhysicalPart*> live;
        if (!m_pkg) return live;
        for (const auto& e : TestAccess::existingParts(*m_pkg)) live.insert(e.second);
        for (const auto& e : TestAccess::newParts(*m_pkg)) live.insert(e.second);
        for (auto* p : TestAccess::retiredParts(*m_pkg)) live.insert(p);
        return live;
    }

    // Runs after each successful step, so that pick() does not offer a part the package has
    // destroyed. It compares addresses and does not look into the objects, which may be gone.
    void pruneHandles() {
        const std::set<IPhysicalPart*> live = realLive();
        m_handles.erase(std::remove_if(m_handles.begin(), m_handles.end(),
                                       [&](const Handle& h) { return !live.count(h.real); }),
                        m_handles.end());
    }

    // An object is held once, and its first entry stays as it is.
    void registerHandle(int part, IPhysicalPart* real) {
        for (const Handle& h : m_handles)
            if (h.real == real) return;
        m_handles.push_back({part, real});
    }

    Disk actualDisk() const {
        Disk d;
        struct stat st;
        // lstat does not follow links, so a symbolic link at the path counts as a file and not as
        // a folder. A failed call is taken to mean that nothing is there.
        if (::lstat(m_root.c_str(), &st) != 0) return d;
        if (!S_ISDIR(st.st_mode)) {
            d.file = true;
            return d;
        }
        d.exists = true;
        d.files = testing::snapshot(m_root);
#if !defined(_WIN32)
        d.mode = st.st_mode & 07777;
#endif
        return d;
    }

    // ---- the model ---------------------------------------------------------

    int newPart(const std::u16string& name, const std::u16string& contentType) {
        MPart p;
        p.name = name;
        p.rel = toUtf8(name.substr(1));
        p.contentType = contentType;
        m_parts.push_back(p);
        return static_cast<int>(m_parts.size()) - 1;
    }
    MPart& modelPart(int id) { return m_parts[static_cast<std::size_t>(id)]; }

    // Forgets everything that lives as long as one opening of the package. The entries of m_parts
    // stay, marked dead, so indexes remain valid; m_open and m_disk are left to the caller.
    void killAll() {
        for (const auto* map : {&m_existing, &m_fresh})
            for (const auto& e : *map) modelPart(e.second).alive = false;
        for (int id : m_retired) modelPart(id).alive = false;
        m_existing.clear();
        m_fresh.clear();
        m_retired.clear();
        m_stagedFiles.clear();
        m_staged = false;
        m_dirty = false;
    }

    // The existing part is looked for first, as the name can be in both maps after createPart was
    // called for it. -1 means that there is none, and a commit is then refused.
    int contentTypesPart() const {
        auto it = m_existing.find(kContentTypes);
        if (it != m_existing.end()) return it->second;
        it = m_fresh.find(kContentTypes);
        if (it != m_fresh.end()) return it->second;
        return -1;
    }

    // The order matters, because compareParts() compares it with getParts: new and rewritten parts
    // by name, then the untouched ones by name. Just the part contentTypesPart() picks is left
    // out, so a second one of that name is listed.
    std::vector<int> expectedParts() const {
        const int ct = contentTypesPart();
        std::vector<int> out;
        for (const auto* map : {&m_fresh, &m_existing})
            for (const auto& e : *map)
                if (e.second != ct) out.push_back(e.second);
        return out;
    }

    // Predicts open(). Opening an open package changes nothing and succeeds; otherwise the old
    // parts are dropped before the folder is looked at, so a refused open loses them too.
    std::string modelOpen(int m) {
        if (m_open) return "";
        killAll();
        m_mode = m;
        if (fspackage::readsPackageFolder(m)) {
            if (!m_disk.exists) return "Exception: Package does not exist";
            for (const auto& f : m_disk.files) {
                const std::u16string name = u"/" + fromUtf8(f.first);
                // Files under such names are no parts. They are still in m_disk, but a commit
                // builds the new folder from parts, so it leaves them behind.
                if (startsWith(name, u"/[trash]")) continue;
                m_existing[name] = newPart(name, u"");
            }
            // This return leaves m_existing filled although the package is not open. checkModel()
            // then expects the package to hold those part objects as well.
            if (!m_existing.count(kContentTypes)) return "Exception: Content types stream does not exist";
        }
        if (m == interfaces::Write && (m_disk.exists || m_disk.file)) {
            // Write replaces only a package it found there, or an empty folder.
            const char* what = m_disk.file ? "something that is not a folder is at the path"
                                           : "the folder at the path is not a package (it has no [Content_Types].xml)";
            // m_disk counts all files, so a folder that holds nothing but "[trash]junk.bin" is
            // refused, while an empty one is accepted.
            if (m_disk.file || (!m_disk.files.count("[Content_Types].xml") && !m_disk.files.empty()))
                return "Exception: Cannot write package \"" + m_root + "\": " + what +
                       "; a commit would replace it. Remove it first, or write the package elsewhere";
        }
        if (fspackage::stagesOutput(m)) {
            m_staged = true;
            // A package opened to Write starts with a content types part and is dirty at once, so
            // committing it untouched still replaces the folder, with one empty file in it.
            // ReadWrite starts clean, and closing it unchanged leaves the disk alone.
            if (m == interfaces::Write) {
                m_fresh[kContentTypes] = newPart(kContentTypes, u"");
                m_dirty = true;
            }
        }
        m_open = true;
        return "";
    }

    // Predicts close(). The disk changes only when the mode stages output, something was changed
    // and the close is not a discard. The parts die in each case, also when the commit is refused.
    std::string modelClose(bool discard) {
        if (!m_open) return "";
        m_open = false;
        std::string r;
        if (fspackage::stagesOutput(m_mode) && m_dirty && !discard) {
            if (contentTypesPart() < 0) {
                r = "Exception: Content types stream does not exist";
            } else {
                // Built apart from m_disk, because the parts carried over are still read from the
                // old state in the loop below.
                Disk next;
                next.exists = true;
                // A replaced folder keeps its mode; a new one gets what the process mask allows.
                next.mode = m_disk.exists ? m_disk.mode : m_newFolderMode;
                for (const auto& e : m_fresh) next.files[modelPart(e.second).rel] = modelPart(e.second).written;
                if (m_mode == interfaces::ReadWrite) {
                    // A part that was neither rewritten nor made anew keeps its old bytes. With
                    // a.xml and b.xml on disk and a.xml rewritten, a.xml comes from m_fresh and
                    // b.xml from here. Deleted parts are no longer in the map, so they vanish.
                    for (const auto& e : m_existing)
                        if (!m_fresh.count(e.first)) next.files[modelPart(e.second).rel] = m_disk.files.at(modelPart(e.second).rel);
                }
                m_disk = next;
            }
        }
        killAll();
        return r;
    }

    // Moves a part that createPart replaced out of use. Its streams are forgotten, so a later read
    // may start a new stream, while asking for its output gets the "was replaced" answer.
    void retire(int id) {
        MPart& p = modelPart(id);
        p.retired = true;
        p.hasIn = p.hasOut = false;
        p.realIn = nullptr;
        p.realOut = nullptr;
        m_retired.push_back(id);
    }

    // Predicts createPart(). The order of the checks decides which message is expected when
    // several apply: a bad name is named before a package that is not open. created is written
    // only on success.
    std::string modelCreate(const NameCase& c, int* created) {
        if (c.refusal) return c.refusal;
        if (!m_staged) return "Exception: Package is not open for writing";
        const std::string rel = toUtf8(c.name.substr(1));
        // A name is taken once its output stream has been asked for. Creating /a.xml twice in a
        // row replaces the first part; creating it, writing to it and creating it again is
        // refused.
        if (m_stagedFiles.count(rel)) return "Exception: Cannot create. File already exists.";
        auto it = m_fresh.find(c.name);
        if (it != m_fresh.end()) retire(it->second);
        *created = newPart(c.name, kCreatedType);
        // A part of the same name in m_existing stays there, so both objects are held until one is
        // deleted or the package is closed.
        m_fresh[c.name] = *created;
        m_dirty = true;
        return "";
    }

    // Predicts deletePart(). The part from the disk is looked for first, so when a name is in both
    // maps the first delete removes the old part and a second one is refused. The mode is not
    // asked: a delete also works in a package opened to Read, where close then writes nothing.
    std::string modelDelete(const std::u16string& name) {
        auto it = m_existing.find(name);
        if (it != m_existing.end()) {
            modelPart(it->second).alive = false;
            m_existing.erase(it);
            m_dirty = true;
            return "";
        }
        if (m_fresh.count(name))
            return "Exception: A part cannot be deleted if it has just been created or modified. Package must be "
                   "closed first.";
        return "Exception: Part does not exist";
    }

    std::string modelOutput(int id) {
        MPart& p = modelPart(id);
        // A second request gets the same stream, even after it was closed; nothing reopens it, and
        // it goes on taking no bytes.
        if (p.hasOut) {
            p.unchanged = false;
            return "";
        }
        if (p.retired) return "Exception: Part " + q(p.name) + " was replaced by a newer part";
        if (!m_staged) return "Exception: Package is not open for writing";
        // Asking for the output of a part from the disk turns it into a rewritten one, so it moves
        // from m_existing to m_fresh and the commit takes its new bytes.
        if (m_mode == interfaces::ReadWrite) {
            auto it = m_existing.find(p.name);
            if (it != m_existing.end() && it->second == id) {
                auto created = m_fresh.find(p.name);
                // When createPart has made a newer part of this name, the older object may no
                // longer be written, or two parts would claim one staged file.
                if (created != m_fresh.end())
                    return "Exception: Part " + q(p.name) +
                           " was created anew since the package was opened; write to the new part";
                m_fresh[p.name] = id;
                m_existing.erase(it);
            }
        }
        m_dirty = true;
        // From here on modelCreate() refuses this name.
        m_stagedFiles.insert(p.rel);
        p.hasOut = true;
        p.outClosed = false;
        // The content starts empty and not from the old file, so a part opened for output and left
        // unwritten is committed with no bytes.
        p.written.clear();
        p.unchanged = false;
        return "";
    }

    // Predicts getInputStream(), which reads the folder as last committed and not what is staged.
    // A part created in this session thus has no input, unless the old package has a file of that
    // name; then the old bytes come back.
    std::string modelInput(int id) {
        MPart& p = modelPart(id);
        if (p.hasIn) return "";
        if (!m_disk.exists || !m_disk.files.count(p.rel))
        {
            // A file at the package path is not a folder to look into.
            const int err = !m_disk.exists && m_session.fileAtPath ? ENOTDIR : ENOENT;
            return "Exception: Failed to create or open file system input stream: part " + q(p.name) + ": " +
                   boost::system::error_code(err, boost::system::generic_category()).message();
        }
        p.hasIn = true;
        p.inClosed = false;
        p.inGood = true;
        p.inPos = 0;
        // A copy is enough, since the package folder does not change until a close, and that ends
        // the stream.
        p.inData = m_disk.files.at(p.rel);
        return "";
    }

    // ---- steps -----------------------------------------------------------

    std::string mismatch(const std::string& what, const std::string& expected, const std::string& got) {
        return what + ": expected [" + printable(expected) + "] got [" + printable(got) + "]";
    }

    // False once a fault has hit during this step: the model no longer knows.
    bool trusted() {
        if (m_watched && m_watched->faultsHit() != m_hitsBefore) m_inSync = false;
        return m_inSync;
    }

    // Carries out one step. The model answers first, the package second, and the two are compared
    // if no fault hit in between. Out of sync, the package is still driven but its answers are not
    // judged.
    std::string step(const Op& op) {
        m_hitsBefore = m_watched ? m_watched->faultsHit() : 0;
        if (m_watched) m_watched->swapFailures = 0;
        m_syncBefore = m_inSync;
        // The folder as it must be if this step commits nothing. Out of sync, m_disk cannot be
        // relied on, so the last confirmed state is used.
        m_diskBefore = m_inSync ? m_disk : m_rest;
        m_everythingDied = false;
        switch (op.kind) {
        case Kind::Fault:
            // Only arms the fault. It hits in a later step, and until then the model stays in use.
            if (m_watched) m_watched->addFault(faultOf(op));
            return "";
        case Kind::LimitOut:
            if (m_watched) {
                // The model does not count bytes against a limit, so it is given up at once and
                // not at the first write that fails.
                m_watched->setOutputByteLimit(op.a);
                m_inSync = false;
            }
            return "";
        case Kind::Destroy: {
            // Destroying an open package is a discard. killAll() is still needed after it, because
            // modelClose() returns early for a closed package, and a refused open may have left
            // parts behind.
            if (m_inSync) {
                modelClose(true);
                killAll();
            }
            m_pkg.reset();
            m_everythingDied = true;
            trusted();
            return "";
        }
        default:
            break;
        }
        // Steps from here on need a package object. If a fault kept it from being made, the step
        // does nothing and the model is out of sync.
        if (std::string failure; !ensurePackage(failure)) {
            m_inSync = false;
            return failure;
        }
        switch (op.kind) {
        case Kind::Open: {
            const int m = op.a % 3;
            const bool wasOpen = TestAccess::isOpen(*m_pkg);
            const std::string expected = m_inSync ? modelOpen(m) : "";
            const interfaces::OpenMode mode = static_cast<interfaces::OpenMode>(m);
            const std::string got = outcome([&] { api().open(mode); });
            // Trying to open a closed package drops its old parts even when the open is refused,
            // so the caller's handles are void either way.
            m_everythingDied = !wasOpen;
            // The record of changed names starts anew only if this step really opened the package;
            // a repeated open must not wipe it.
            if (!wasOpen && TestAccess::isOpen(*m_pkg)) {
                m_touched.clear();
                m_realMode = m;
            }
            if (trusted() && expected != got) return mismatch(std::string("open(") + modeName(m) + ")", expected, got);
            return "";
        }
        case Kind::Close: {
            const bool wasOpen = TestAccess::isOpen(*m_pkg);
            // An odd op.a discards, an even one commits.
            const std::string expected = m_inSync ? modelClose(op.a % 2 != 0) : "";
            const std::string got = outcome([&] { api().close(op.a % 2 != 0); });
            m_everythingDied = wasOpen;
            if (trusted() && expected != got) return mismatch("close", expected, got);
            return "";
        }
        case Kind::Create: {
            const NameCase& c = nameCases()[static_cast<std::size_t>(op.a) % nameCases().size()];
            int created = -1;
            const std::string expected = m_inSync ? modelCreate(c, &created) : "";
            IPhysicalPart* real = nullptr;
            const fspackage::FileSystemPartInfo info;
            // Noted before the call, since a fault may strike after the package has already taken
            // up the change. untouchedKept() must then not expect the old bytes.
            m_touched.insert(c.name);
            const std::string got = outcome([&] { real = api().createPart(c.name, kCreatedType, info); });
            // The part is kept even when the model is out of sync, so that later steps can go on
            // using it.
            if (real) registerHandle(trusted() ? created : -1, real);
            if (!trusted()) return "";
            if (expected != got) return mismatch("createPart(" + printable(c.name) + ")", expected, got);
            if (real) {
                modelPart(created).real = real;
                if (real->getName() != c.name || real->getContentType() != kCreatedType)
                    return "createPart(" + toUtf8(c.name) + ") made a part with another name or content type";
            }
            return "";
        }
        case Kind::Delete: {
            // Valid names only, unlike Create, so that each delete is judged by whether the part
            // is there.
            const std::u16string& name = nameCases()[static_cast<std::size_t>(op.a) % validNameCount()].name;
            const std::string expected = m_inSync ? modelDelete(name) : "";
            m_touched.insert(name);
            const std::string got = outcome([&] { api().deletePart(name); });
            if (trusted() && expected != got) return mismatch("deletePart(" + toUtf8(name) + ")", expected, got);
            return "";
        }
        case Kind::GetParts:
            return compareParts(true);
        case Kind::Write:
        case Kind::CtWrite:
            return write(op);
        case Kind::Read:
        case Kind::CtRead:
            return read(op);
        case Kind::CloseIn:
        case Kind::ReopenIn:
        case Kind::CloseOut:
            return streamOp(op);
        default:
            return "";
        }
    }

    // The handle a step works on, or null when the caller holds none.
    const Handle* pick(int a) const {
        if (m_handles.empty()) return nullptr;
        // The number wraps: with three handles held, 5 means the one at index 2. A step thus still
        // has something to work on when shrink() has removed steps before it.
        return &m_handles[static_cast<std::size_t>(a) % m_handles.size()];
    }

    // Compares getParts with the model. With registering false, as checkModel() calls it after a
    // step, it records nothing, so the caller does not come to hold parts it has not asked for.
    std::string compareParts(bool registering) {
        std::string expected;
        std::vector<int> ids;
        if (m_inSync) {
            if (contentTypesPart() < 0)
                expected = "Exception: Content types stream does not exist";
            else
                ids = expectedParts();
        }
        std::vector<IPhysicalPart*> real;
        const std::string got = outcome([&] { real = api().getParts(); });
        if (!trusted()) {
            if (registering)
                for (auto* p : real) registerHandle(-1, p);
            return "";
        }
        if (expected != got) return mismatch("getParts", expected, got);
        std::string want, have;
        // Joining the names compares their number and order in one go, which makes it sound to
        // index both lists alike below.
        for (int id : ids) want += toUtf8(modelPart(id).name) + " ";
        for (auto* p : real) have += toUtf8(p->getName()) + " ";
        if (want != have) return mismatch("getParts names", want, have);
        for (std::size_t i = 0; i < ids.size(); ++i) {
            MPart& m = modelPart(ids[i]);
            if (real[i]->getContentType() != m.contentType)
                return "getParts: " + toUtf8(m.name) + " has content type " + toUtf8(real[i]->getContentType());
            if (m.real && m.real != real[i]) return "getParts: " + toUtf8(m.name) + " is another object than before";
            if (!m.real) {
                // Two living parts must not share one object. Dead ones are skipped, since the
                // address of a destroyed object may be used again.
                for (const MPart& other : m_parts)
                    if (other.alive && other.real == real[i])
                        return "getParts: " + toUtf8(m.name) + " is the object of " + toUtf8(other.name);
                if (registering) m.real = real[i];
            }
            if (registering) registerHandle(ids[i], real[i]);
        }
        return "";
    }

    // Writes op.b bytes made from the seed in chunks of op.c, to a held part or to the content
    // types stream. A null part stands for the content types. Without any handle the step does
    // nothing.
    std::string write(const Op& op) {
        int id = -1;
        IPhysicalPart* part = nullptr;
        std::string expected;
        if (op.kind == Kind::CtWrite) {
            if (m_inSync) {
                // Asking for the content types output is expected to mark the package dirty even
                // when the request is then refused.
                m_dirty = true;
                id = contentTypesPart();
                expected = id < 0 ? "Exception: Content types stream does not exist" : modelOutput(id);
            }
        } else {
            const Handle* h = pick(op.a);
            if (!h) return "";
            part = h->real;
            id = h->part;
            if (m_inSync) expected = modelOutput(id);
        }
        IPhysicalOutputStream* out = nullptr;
        const std::string got = outcome([&] {
            out = part ? part->getOutputStream() : api().getContentTypeOutputStream();
        });
        // Getting the stream is enough to count as a change, as it empties the part.
        if (out) m_touched.insert(part ? part->getName() : kContentTypes);
        if (!trusted()) {
            if (out) looseWrite(out, op);
            return "";
        }
        if (expected != got) return mismatch("getOutputStream", expected, got);
        if (!out) return "";
        MPart& m = modelPart(id);
        if (m.realOut && m.realOut != out) return "getOutputStream of " + toUtf8(m.name) + " made a second stream";
        m.realOut = out;
        const std::string data = bytesOf(op.seed, op.b);
        // A chunk of 0 means a single write with a count of -1, which must take nothing, return 0
        // and leave fail() as it was.
        if (op.c == 0) {
            const std::streamsize n = out->write(data.data(), -1);
            if (n != 0) return "write(-1) returned " + std::to_string(n);
        } else {
            // The <= lets a write of no bytes in. 10 bytes in chunks of 4 go out as 4, 4 and 2; 8
            // bytes go out as 4, 4 and 0, where n == 0 ends the loop; no data at all makes one
            // write of 0.
            for (std::size_t off = 0; off <= data.size(); off += static_cast<std::size_t>(op.c)) {
                const std::size_t n = std::min(static_cast<std::size_t>(op.c), data.size() - off);
                const std::streamsize r = out->write(data.data() + off, static_cast<std::streamsize>(n));
                // A closed stream must take nothing, and the model then adds nothing either.
                const std::streamsize want = m.outClosed ? 0 : static_cast<std::streamsize>(n);
                if (r != want)
                    return "write of " + std::to_string(n) + " bytes returned " + std::to_string(r) + " not " +
                           std::to_string(want);
                if (!m.outClosed) m.written.append(data, off, n);
                // Bits of the seed decide after which chunks to flush, so the buffer is emptied at
                // varied but repeatable points.
                if ((op.seed >> (off % 31)) & 1) out->flush();
                if (n == 0) break;
            }
        }
        if (out->fail() != m.outClosed) return std::string("fail() answered ") + (m.outClosed ? "false" : "true");
        return "";
    }

    // Works the stream without judging it, for use when the model is out of sync. A chunk of 0
    // becomes one larger than the data, so the loop makes a single write and its step is not 0.
    void looseWrite(IPhysicalOutputStream* out, const Op& op) {
        const std::string data = bytesOf(op.seed, op.b);
        const std::size_t chunk = op.c == 0 ? data.size() + 1 : static_cast<std::size_t>(op.c);
        for (std::size_t off = 0; off < data.size(); off += chunk)
            out->write(data.data() + off, static_cast<std::streamsize>(std::min(chunk, data.size() - off)));
        out->flush();
        out->fail();
    }

    // Reads in chunks of op.b bytes, op.c times, or to the end when op.c is 0, and checks each
    // count, the bytes and eof() against the model.
    std::string read(const Op& op) {
        int id = -1;
        IPhysicalPart* part = nullptr;
        std::string expected;
        if (op.kind == Kind::CtRead) {
            if (m_inSync) {
                id = contentTypesPart();
                expected = id < 0 ? "Exception: Content types stream does not exist" : modelInput(id);
            }
        } else {
            const Handle* h = pick(op.a);
            if (!h) return "";
            part = h->real;
            id = h->part;
            if (m_inSync) expected = modelInput(id);
        }
        IPhysicalInputStream* in = nullptr;
        const std::string got = outcome([&] { in = part ? part->getInputStream() : api().getContentTypeInputStream(); });
        if (!trusted()) {
            if (in) {
                std::vector<char> buf(4096);
                // At most 64 reads of 4096 bytes, because after a fault the stream cannot be
                // relied on to reach its end.
                for (int i = 0; i < 64 && !in->eof(); ++i) in->read(buf.data(), static_cast<std::streamsize>(buf.size()));
            }
            return "";
        }
        if (expected != got) return mismatch("getInputStream", expected, got);
        if (!in) return "";
        MPart& m = modelPart(id);
        if (m.realIn && m.realIn != in) return "getInputStream of " + toUtf8(m.name) + " made a second stream";
        m.realIn = in;
        // A chunk of 0 in the step stands for a read count of -1, which must return 0 and must not
        // bring on eof().
        const std::streamsize chunk = op.b == 0 ? -1 : op.b;
        // At least one byte, so that the buffer has storage even for a count of -1.
        std::vector<char> buf(static_cast<std::size_t>(std::max<std::streamsize>(chunk, 1)));
        // Reading to the end is capped, so a stream that does not end cannot hang the run.
        for (int i = 0; op.c == 0 ? i < 100000 : i < op.c; ++i) {
            const bool ended = m.inClosed || !m.inGood;
            // A fixed number of reads goes on past the end instead, to check that they return 0.
            if (op.c == 0 && ended) break;
            std::size_t want = 0;
            if (!ended && chunk > 0) {
                want = std::min<std::size_t>(static_cast<std::size_t>(chunk), m.inData.size() - m.inPos);
                // Just a read that comes up short ends the stream. 10 bytes in chunks of 5 give 5,
                // 5 and then 0 with eof(); in chunks of 4 they give 4, 4 and 2, with eof() after
                // the 2.
                if (want < static_cast<std::size_t>(chunk)) m.inGood = false;
            }
            const std::streamsize n = in->read(buf.data(), chunk);
            if (n != static_cast<std::streamsize>(want))
                return "read(" + std::to_string(chunk) + ") returned " + std::to_string(n) + " not " +
                       std::to_string(want);
            if (std::string(buf.data(), want) != m.inData.substr(m.inPos, want))
                return "read(" + std::to_string(chunk) + ") at " + std::to_string(m.inPos) + " gave other bytes";
            m.inPos += want;
            if (in->eof() != (m.inClosed || !m.inGood)) return "eof() disagrees after " + std::to_string(m.inPos);
            // A count of -1 makes no progress, so reading "to the end" stops after one try.
            if (chunk <= 0 && op.c == 0) break;
        }
        return "";
    }

    // Closes or reopens a stream. In sync it touches just streams already handed out, since asking
    // for a new one would itself change the part; out of sync it asks regardless and ignores the
    // result.
    std::string streamOp(const Op& op) {
        const Handle* h = pick(op.a);
        if (!h) return "";
        IPhysicalPart* part = h->real;
        if (!m_inSync) {
            // Asking for the output stream rewrites the part, even to nothing.
            if (op.kind == Kind::CloseOut) m_touched.insert(part->getName());
            outcome([&] {
                if (op.kind == Kind::CloseOut)
                    part->getOutputStream()->close();
                else if (op.kind == Kind::CloseIn)
                    part->getInputStream()->close();
                else
                    part->getInputStream()->open();
            });
            return "";
        }
        MPart& m = modelPart(h->part);
        std::string expected, got;
        if (op.kind == Kind::CloseOut) {
            if (!m.hasOut) return "";
            // The model expects closing to succeed, and from now on writes to take nothing and
            // fail() to be true.
            m.outClosed = true;
            got = outcome([&] { m.realOut->close(); });
        } else if (op.kind == Kind::CloseIn) {
            if (!m.hasIn) return "";
            m.inClosed = true;
            got = outcome([&] { m.realIn->close(); });
        } else {
            if (!m.hasIn) return "";
            // Reopening a closed stream starts again at the first byte with eof() cleared. Opening
            // one that is still open must change nothing, so the position stays.
            if (m.inClosed) {
                m.inClosed = false;
                m.inGood = true;
                m.inPos = 0;
            }
            got = outcome([&] { m.realIn->open(); });
        }
        if (trusted() && expected != got) return mismatch("stream close/open", expected, got);
        return "";
    }

    // ---- checks after every step ----------------------------------------------

    std::string afterStep(const Op& op) {
        if (m_everythingDied) m_handles.clear();
        pruneHandles();
        const bool atRest = !m_pkg || !TestAccess::isOpen(*m_pkg);
        const bool ending = op.kind == Kind::Close || op.kind == Kind::Destroy || op.kind == Kind::Open;
        if (m_watched) {
            if (!m_watched->outside.empty()) return "changed outside the package's parent: " + m_watched->outside;
            m_watched->clearCalls();
            // The temporary folder may hold the parent folder "p" or nothing at all.
            const std::vector<std::string> top = testing::listNames(m_dir.path());
            if (!top.empty() && top != std::vector<std::string>{"p"})
                return "something appeared beside the package's parent folder";
            if (ending) {
                if (std::string f = leftovers(); !f.empty()) return f;
            }
            if (atRest && (op.kind == Kind::Close || op.kind == Kind::Destroy)) {
                const Disk now = actualDisk();
                // One failure may be the swap, and a second its undoing. After both the folder may
                // be in any state, so it is not judged.
                const bool rollBackFailed = m_watched->swapFailures >= 2;
                if (!rollBackFailed) {
                    // Being still the old package is accepted after any close or destruction here.
                    // It is the one state accepted for a Destroy step.
                    bool ok = now == m_diskBefore;
                    // Asks m_syncBefore and not m_inSync: a fault during this very close drops the
                    // sync, but the model had already worked out the new package before the call.
                    if (m_syncBefore && !ok && op.kind == Kind::Close) ok = now == m_disk;
                    // With no model of the new package, it is enough that it has its content types
                    // and kept the parts that were not touched.
                    if (!m_syncBefore && !ok && op.kind == Kind::Close)
                        ok = now.exists && now.files.count("[Content_Types].xml") && untouchedKept(now);
                    if (!ok)
                        return "the package folder is neither the old nor the new package: " + show(now) +
                               "; old: " + show(m_diskBefore) + (m_syncBefore ? "; new: " + show(m_disk) : "");
                }
            }
            // With the package closed or gone, the disk alone tells the state, so the model can
            // start afresh from it.
            if (!m_inSync && ending && atRest) resync();
        }
        if (!m_inSync) return "";
        return checkModel();
    }

    // A ReadWrite commit carries over, byte for byte, every part the session
    // neither created, deleted nor got an output stream for.
    bool untouchedKept(const Disk& now) const {
        // Write mode carries nothing over, and without an old folder there is nothing to compare,
        // so both pass.
        if (m_realMode != interfaces::ReadWrite || !m_diskBefore.exists) return true;
        for (const auto& f : m_diskBefore.files) {
            const std::u16string name = u"/" + fromUtf8(f.first);
            if (startsWith(name, u"/[trash]") || m_touched.count(name)) continue;
            auto it = now.files.find(f.first);
            if (it == now.files.end() || it->second != f.second) return false;
        }
        return true;
    }

    // No staged or backup folder outlives a close or a destruction, unless
    // a folder operation of the swap or the clean-up failed.
    std::string leftovers() {
        if (m_watched->swapFailures > 0) return "";
        std::set<std::string> allowed = {"pkg"};
        if (m_pkg) {
            // An open package may have its staged folder beside it; its last path segment is
            // allowed, along with "pkg".
            const std::string staged = toUtf8(TestAccess::tempRoot(*m_pkg));
            if (!staged.empty()) allowed.insert(staged.substr(staged.rfind('/') + 1));
        }
        const std::vector<std::string> names = testing::listNames(m_parent);
        if (allowed.size() > 1) allowStagedLock(names, allowed);
        for (const std::string& n : names)
            if (!allowed.count(n)) return "left beside the package: " + n;
        return "";
    }

    // Starts the model afresh after a fault. Faults and the byte limit go first, so they cannot
    // disturb the destruction of the package; the package goes before the folders beside it are
    // removed and the disk is read.
    void resync() {
        m_watched->clearFaults();
        m_watched->setOutputByteLimit(-1);
        m_pkg.reset();
        m_handles.clear();
        for (const std::string& n : testing::listNames(m_parent)) {
            if (n == "pkg") continue;
            boost::system::error_code ignored;
            m_local.removeAll(u16(m_parent + "/" + n), ignored);
        }
        m_disk = actualDisk();
        m_rest = m_disk;
        // Must come before m_parts is cleared, because it looks its parts up there.
        killAll();
        m_parts.clear();
        m_open = false;
        m_mode = 1;
        m_inSync = true;
    }

    // On Windows a staged folder's lock file is beside it, named by the
    // folder's identity: one such name joins allowed while one is staged.
    static void allowStagedLock(const std::vector<std::string>& names, std::set<std::string>& allowed) {
#if defined(_WIN32)
        for (const std::string& n : names)
            if (startsWith(n, ".opc-lock-")) {
                allowed.insert(n);
                return;
            }
#else
        static_cast<void>(names);
        static_cast<void>(allowed);
#endif
    }

    // The full comparison, made while the model is in sync: names beside the package, the staged
    // folder, the package folder with its bytes, the open and dirty flags, and the part objects.
    std::string checkModel() {
        std::set<std::string> expected;
        if (m_disk.exists || m_disk.file) expected.insert("pkg");
        std::string staged;
        if (m_pkg && m_staged) {
            staged = toUtf8(TestAccess::tempRoot(*m_pkg));
            const std::string base = staged.substr(staged.rfind('/') + 1);
            if (!startsWith(base, ".opc-tmp-")) return "staged folder " + base + " lacks the prefix";
            expected.insert(base);
        }
        const std::vector<std::string> names = testing::listNames(m_parent);
        if (!staged.empty()) allowStagedLock(names, expected);
        const std::set<std::string> have(names.begin(), names.end());
        if (have != expected) {
            std::string h;
            for (const auto& n : have) h += n + " ";
            return "beside the package: " + h + "(expected " + std::to_string(expected.size()) + " entries)";
        }
#if !defined(_WIN32)  // no mode bits there: its access list is checked by the package tests
        if (!staged.empty()) {
            struct stat st;
            // Group and others must have no access to staged content, so the mode has to be
            // exactly 0700.
            if (::stat(staged.c_str(), &st) != 0 || (st.st_mode & 07777) != 0700)
                return "the staged folder is not private";
        }
#endif
        const Disk now = actualDisk();
        if (!(now == m_disk)) return "package folder: " + show(now) + "; expected " + show(m_disk);
        if (now.exists)
            for (const auto& f : now.files)
                if (f.second != m_disk.files.at(f.first)) return "bytes of " + f.first + " differ";
        // Remembered as the last confirmed state, which step() falls back on once the model is out
        // of sync.
        m_rest = now;
        if (!m_pkg) return "";
        if (TestAccess::isOpen(*m_pkg) != m_open) return "open flag differs";
        if (TestAccess::isDirty(*m_pkg) != m_dirty) return std::string("dirty flag is ") + (m_dirty ? "clear" : "set");
        // Dead parts' addresses may be reused, so only the living are looked up.
        const std::set<IPhysicalPart*> live = realLive();
        for (const MPart& p : m_parts)
            if (p.alive && p.real && !live.count(p.real)) return "part " + toUtf8(p.name) + " was destroyed";
        // The counts must agree as well, so an object the package holds but the model does not
        // know is noticed. Retired parts count, as they live until the close.
        if (live.size() != m_existing.size() + m_fresh.size() + m_retired.size())
            return "the package holds " + std::to_string(live.size()) + " part objects, expected " +
                   std::to_string(m_existing.size() + m_fresh.size() + m_retired.size());
        return compareParts(false);
    }

    // A reference, so the session must outlive the Runner; runSession() keeps it for the whole
    // call.
    const Session& m_session;
    RunOptions m_opts;
    // The order of these members matters. m_parent and m_root are built from m_dir, and members
    // are destroyed in reverse order, so the package goes before the file systems it works on and
    // the folder goes last.
    testing::TempDir m_dir;
    const std::string m_parent;
    const std::string m_root;
    LocalFileSystemOps m_local;
    std::unique_ptr<WatchedFileSystemOps> m_watched;
    FileSystemOps* m_fs = nullptr;
    std::unique_ptr<FileSystemPhysicalPackage> m_pkg;
    std::vector<Handle> m_handles;
    unsigned m_newFolderMode = 0755;
    // Names the caller changed since the package was last opened, and how.
    std::set<std::u16string> m_touched;
    // The mode of the last open that really succeeded. Unlike m_mode it is kept up to date out of
    // sync, which untouchedKept() needs.
    int m_realMode = -1;

    // The model.
    std::vector<MPart> m_parts;
    Disk m_disk;
    bool m_open = false;
    int m_mode = 1;
    bool m_staged = false;
    bool m_dirty = false;
    // Parts found on disk at the open and not deleted or rewritten since, from name to index in
    // m_parts.
    std::map<std::u16string, int> m_existing;
    // Parts created or rewritten since the open. In ReadWrite a name may be here and in m_existing
    // at once, when createPart named a part that was already there; the commit then takes this
    // one.
    std::map<std::u16string, int> m_fresh;
    std::vector<int> m_retired;
    // Paths whose output stream has been asked for since the open; createPart is refused for them.
    std::set<std::string> m_stagedFiles;

    // Bookkeeping of the step under way.
    bool m_inSync = true;
    bool m_syncBefore = true;
    bool m_everythingDied = false;
    std::size_t m_hitsBefore = 0;
    Disk m_diskBefore;
    Disk m_rest;  // the package folder at the last point where it was known
};

const char* kindName(Kind k) {
    switch (k) {
    case Kind::Open: return "open";
    case Kind::Close: return "close";
    case Kind::Destroy: return "destroy";
    case Kind::Create: return "createPart";
    case Kind::Delete: return "deletePart";
    case Kind::GetParts: return "getParts";
    case Kind::Write: return "write";
    case Kind::Read: return "read";
    case Kind::CloseIn: return "closeInput";
    case Kind::ReopenIn: return "reopenInput";
    case Kind::CloseOut: return "closeOutput";
    case Kind::CtWrite: return "writeContentTypes";
    case Kind::CtRead: return "readContentTypes";
    case Kind::Fault: return "fault";
    case Kind::LimitOut: return "limitOutput";
    case Kind::Count: break;
    }
    return "?";
}

// decodeSession() takes the kind byte modulo this, so a new kind changes what stored bytes decode
// to.
constexpr int kKinds = static_cast<int>(Kind::Count);

}  // namespace

// Turns a member's name into the op.a that makes faultOf() pick it; the empty name gives 0, any
// member. It throws for a member not in the list, so a misspelled name does not quietly arm
// another fault.
int faultTarget(const std::string& member) {
    const std::vector<std::string>& m = faultMembers();
    const auto found = std::find(m.begin(), m.end(), member);
    if (found == m.end()) throw std::invalid_argument("no fault step fails " + member);
    return static_cast<int>(found - m.begin());
}

// The names in the order of nameCases(), refused ones included, so a position here is the op.a of
// a Create step.
const std::vector<std::u16string>& partNames() {
    static const std::vector<std::u16string> names = [] {
        std::vector<std::u16string> n;
        for (const NameCase& c : nameCases()) n.push_back(c.name);
        return n;
    }();
    return names;
}

// Paths for the files of the starting package: the valid names without their slash, then two trash
// files that must not turn up as parts. Index 0 is the content types file.
const std::vector<std::string>& initialFileNames() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> n;
        for (std::size_t i = 0; i < validNameCount(); ++i) n.push_back(toUtf8(nameCases()[i].name.substr(1)));
        n.push_back("[trash]/old.xml");
        n.push_back("[trash]junk.bin");
        return n;
    }();
    return names;
}

// The session follows from the order of the draws, so adding, removing or moving one changes what
// a seed gives. Turning faults on does the same for the steps, as the weights then add up to 95
// and not 86.
Session generateSession(std::uint64_t seed, bool faults) {
    Rng r{seed};
    Session s;
    s.hasPackage = !r.chance(20);
    // The draw is made just when there is no package, since a package needs its parent folder.
    s.hasParent = s.hasPackage || !r.chance(30);
    s.spelling = r.chance(75) ? 0 : r.between(1, 3);
    s.fileAtPath = !s.hasPackage && s.hasParent && r.chance(30);
    const unsigned modes[] = {0755, 0750, 0700, 0775};
    s.folderMode = modes[r.below(4)];
    if (s.hasPackage) {
        // About one package in eight lacks its content types, so that a refused open is tried too.
        // Draws inside the braces happen from left to right, which the language guarantees and
        // function arguments would not.
        if (!r.chance(12)) s.files.push_back({0, r.between(0, 200), static_cast<std::uint32_t>(r.next())});
        // Up to six more files from index 1 on. Names may repeat, and then stand for one file on
        // disk.
        const int n = r.between(0, 6);
        for (int i = 0; i < n; ++i)
            s.files.push_back({r.between(1, static_cast<int>(initialFileNames().size()) - 1),
                               r.chance(15) ? 0 : r.chance(4) ? r.between(60000, 140000) : r.between(1, 2500),
                               static_cast<std::uint32_t>(r.next())});
    }
    // Indexed by the value of the Kind. The assertion below checks the number of entries but not
    // their order, so a kind moved in the enum needs its weight moved here.
    const int weights[] = {12, 9, 3, 14, 6, 5, 14, 10, 2, 2, 2, 4, 3, faults ? 8 : 0, faults ? 1 : 0};
    static_assert(sizeof weights / sizeof weights[0] == kKinds, "one weight per kind of step");
    int total = 0;
    for (int w : weights) total += w;
    const int steps = r.between(4, 36);
    for (int i = 0; i < steps; ++i) {
        // Walks the weights until the draw falls inside one. A draw of 25 loses 12, 9 and 3,
        // leaving 1, which is below 14, so k is 3. The draw is below the total, so k stays inside
        // the table, and a weight of 0 is not picked.
        int pickW = r.below(total), k = 0;
        while (pickW >= weights[k]) pickW -= weights[k++];
        Op op;
        op.kind = static_cast<Kind>(k);
        op.seed = static_cast<std::uint32_t>(r.next());
        switch (op.kind) {
        // ReadWrite comes up in about 63 of 100 opens: 45 directly and a third of the remaining
        // 55.
        case Kind::Open: op.a = r.chance(45) ? 2 : r.below(3); break;
        case Kind::Close: op.a = r.chance(25); break;
        case Kind::Create:
            // 15 of 100 creations take a refused name, to check the exact message.
            op.a = r.chance(85) ? r.below(static_cast<int>(validNameCount()))
                                : r.between(static_cast<int>(validNameCount()), static_cast<int>(nameCases().size()) - 1);
            break;
        case Kind::Delete: op.a = r.below(static_cast<int>(validNameCount())); break;
        case Kind::Write:
        case Kind::CtWrite: {
            op.a = r.below(8);
            const int size = r.below(4);
            // Four equally likely size ranges, from nothing to 5000 bytes, so that small and empty
            // writes are common.
            op.b = size == 0 ? 0 : size == 1 ? r.between(1, 16) : size == 2 ? r.between(17, 700) : r.between(701, 5000);
            const int chunk = r.below(20);
            op.c = chunk == 0 ? 0 : chunk < 6 ? r.between(1, 9) : chunk < 14 ? r.between(10, 300) : r.between(301, 6000);
            // Past the streams' 64 KiB buffer, in pieces that straddle it.
            if (r.chance(4)) {
                // 65436 to 200000 bytes, half the time in chunks of 65533 to 65539, which is
                // within three bytes of 64 KiB on either side.
                op.b = r.between(65536 - 100, 200000);
                op.c = r.chance(50) ? r.between(65536 - 3, 65536 + 3) : r.between(3000, 100000);
            }
            break;
        }
        case Kind::Read:
        case Kind::CtRead:
            op.a = r.below(8);
            op.b = r.chance(5) ? 0 : r.chance(50) ? r.between(1, 64) : r.chance(90) ? r.between(65, 5000) : r.between(60000, 70000);
            op.c = r.chance(60) ? 0 : r.between(1, 5);
            break;
        case Kind::Fault:
            // Wraps in faultOf(). As the table has 36 entries, 0 to 27 come up twice as often as
            // 28 to 35.
            op.a = r.below(64);
            op.b = r.chance(50) ? r.below(3) : r.below(40);
            op.c = r.below(4);
            break;
        case Kind::LimitOut: op.a = r.below(3000); break;
        default: op.a = r.below(8); break;
        }
        s.ops.push_back(op);
    }
    return s;
}

// Prints a session for a failure report. It applies the same modulo rules as the Runner, so the
// names and modes shown are the ones used; handle numbers are printed as stored, before pick()
// wraps them.
std::string describe(const Session& s) {
    std::ostringstream os;
    const char* spellings[] = {"", " given as \"pkg/\"", " given as \"./pkg\"", " given as \"x/../pkg\""};
    os << "  package path" << spellings[s.spelling % 4] << "\n";
    if (!s.hasPackage) {
        os << (s.fileAtPath ? "  (a file at the package path)\n"
                            : s.hasParent ? "  (nothing at the package path)\n" : "  (not even its parent folder)\n");
    } else {
        os << "  package folder, mode " << std::oct << s.folderMode << std::dec << ", files:";
        for (const InitialFile& f : s.files)
            os << " " << initialFileNames()[static_cast<std::size_t>(f.name) % initialFileNames().size()] << "("
               << f.length << " bytes)";
        os << "\n";
    }
    int i = 0;
    for (const Op& op : s.ops) {
        os << "  " << ++i << ". " << kindName(op.kind);
        switch (op.kind) {
        case Kind::Open: os << "(" << modeName(op.a % 3) << ")"; break;
        case Kind::Close: os << "(" << (op.a % 2 ? "discard" : "commit") << ")"; break;
        case Kind::Create:
        case Kind::Delete: {
            const std::size_t n = op.kind == Kind::Create ? nameCases().size() : validNameCount();
            std::string name;
            try {
                name = toUtf8(nameCases()[static_cast<std::size_t>(op.a) % n].name);
            } catch (const Exception&) {
            }
            os << "(\"" << printable(name) << "\")";
            break;
        }
        case Kind::Write:
        case Kind::CtWrite:
            if (op.kind == Kind::Write) os << " handle " << op.a << ",";
            os << " " << op.b << " bytes ";
            if (op.c == 0)
                os << "as one write of count -1";
            else
                os << "in chunks of " << op.c;
            os << " (seed " << op.seed << ")";
            break;
        case Kind::Read:
        case Kind::CtRead:
            if (op.kind == Kind::Read) os << " handle " << op.a << ",";
            os << " chunks of " << (op.b == 0 ? -1 : op.b) << ", " << (op.c == 0 ? std::string("to the end") : std::to_string(op.c) + " reads");
            break;
        case Kind::CloseIn:
        case Kind::ReopenIn:
        case Kind::CloseOut: os << " handle " << op.a; break;
        case Kind::Fault: {
            const testing::Fault f = faultOf(op);
            os << " " << (f.member.empty() ? "any call" : f.member) << " from call " << f.nth << ", "
               << (f.times == SIZE_MAX ? std::string("always") : std::to_string(f.times) + " times") << ", "
               << (f.action == testing::FaultAction::ThrowBadAlloc ? std::string("bad_alloc") : f.code.message());
            break;
        }
        case Kind::LimitOut: os << " " << op.a << " bytes"; break;
        default: break;
        }
        os << "\n";
    }
    return os.str();
}

// Each run gets its own Runner and temporary folder, so runs do not affect one another, which
// shrink() depends on.
RunResult runSession(const Session& s, const RunOptions& options) {
    Runner runner(s, options);
    return runner.run();
}

// Looks for a smaller session that still fails by leaving out steps and then files, keeping each
// cut that fails. Any failure counts, so the result may fail with another message than the
// original did. A session that passes is returned as it is.
Session shrink(const Session& s, const RunOptions& options) {
    Session best = s;
    int budget = 3000;
    // Once the budget is used up this answers false without running anything, so no more cuts are
    // accepted and the loops run out quickly.
    auto fails = [&](const Session& t) { return --budget > 0 && !runSession(t, options).failure.empty(); };
    // Steps after the failing one never matter.
    const RunResult first = runSession(best, options);
    if (first.failure.empty()) return best;
    best.ops.resize(first.failedStep);
    // Goes round again while something was removed, as one cut can make another possible, such as
    // a file that only a removed step needed.
    for (bool progress = true; progress && budget > 0;) {
        progress = false;
        // Large pieces first: with 12 steps it tries 6, then 3, then 1 at a time.
        for (std::size_t chunk = std::max<std::size_t>(best.ops.size() / 2, 1); chunk >= 1; chunk /= 2) {
            for (std::size_t i = 0; i + chunk <= best.ops.size();) {
                Session t = best;
                t.ops.erase(t.ops.begin() + static_cast<std::ptrdiff_t>(i),
                            t.ops.begin() + static_cast<std::ptrdiff_t>(i + chunk));
                if (fails(t)) {
                    // i stays where it is, because the steps after the cut have moved into its
                    // place.
                    best = t;
                    progress = true;
                } else {
                    i += chunk;
                }
            }
            if (chunk == 1) break;
        }
        for (std::size_t i = 0; i < best.files.size();) {
            Session t = best;
            t.files.erase(t.files.begin() + static_cast<std::ptrdiff_t>(i));
            if (fails(t)) {
                best = t;
                progress = true;
            } else {
                ++i;
            }
        }
    }
    return best;
}

namespace {

// Past its end it gives 0, so input that stops in the middle of a step still decodes.
struct Reader {
    const std::uint8_t* p;
    std::size_t left;
    bool done() const { return left == 0; }
    int byte() {
        if (!left) return 0;
        --left;
        return *p++;
    }
};

// Byte fields: a, b and c of each kind in the units decode multiplies by.
int bUnit(Kind k) {
    // encodeSession() divides by the same unit, so a write of 50 bytes is stored as 2 and comes
    // back as 40.
    return (k == Kind::Write || k == Kind::CtWrite) ? 20 : (k == Kind::Read || k == Kind::CtRead) ? 16 : 1;
}

}  // namespace

// Makes a session out of any bytes at all: one byte of flags, one for the number of files, three
// per file and five per step (kind, a, b, c, seed). At most 64 steps are read, and the rest is
// ignored.
Session decodeSession(const std::uint8_t* data, std::size_t size) {
    Reader r{data, size};
    Session s;
    // Bit 0 is no package, bits 1 and 2 the mode, bits 3 and 4 the spelling, bit 5 no parent and
    // bit 6 a file at the path. 75 is 64 + 8 + 2 + 1: no package, mode 0750, spelling 1, a parent
    // folder and a file at the path. 0 is an ordinary package.
    const int flags = r.byte();
    s.hasPackage = (flags & 1) == 0;
    const unsigned modes[] = {0755, 0750, 0700, 0775};
    s.folderMode = modes[(flags >> 1) & 3];
    s.spelling = (flags >> 3) & 3;
    s.hasParent = s.hasPackage || (flags & 32) == 0;
    s.fileAtPath = !s.hasPackage && s.hasParent && (flags & 64) != 0;
    const int files = r.byte() % 8;
    // Without a package no file entries are read, whatever the count says, and the next bytes are
    // taken as steps.
    for (int i = 0; i < files && s.hasPackage; ++i) {
        InitialFile f;
        f.name = r.byte();
        const int len = r.byte();
        // One byte covers small and large files: 249 gives 1992 bytes, 250 gives 30000 and 255
        // gives 180000.
        f.length = len < 250 ? len * 8 : (len - 249) * 30000;
        f.seed = static_cast<std::uint32_t>(r.byte());
        s.files.push_back(f);
    }
    while (!r.done() && s.ops.size() < 64) {
        Op op;
        op.kind = static_cast<Kind>(r.byte() % kKinds);
        op.a = r.byte();
        const int rawB = r.byte();
        op.b = rawB * bUnit(op.kind);
        // The top six values reach past the streams' buffer: 249 is still 4980 bytes, 250 is 60000
        // and 255 is 185000.
        if ((op.kind == Kind::Write || op.kind == Kind::CtWrite) && rawB >= 250) op.b = 60000 + (rawB - 250) * 25000;
        op.c = r.byte();
        // Likewise for chunks near 64 KiB: 250 gives 65532, 252 gives 65536 and 255 gives 65542.
        if ((op.kind == Kind::Write || op.kind == Kind::CtWrite) && op.c >= 250) op.c = 65536 + (op.c - 252) * 2;
        // Repeats the byte in all four places, so 0x2A becomes 0x2A2A2A2A. The low byte is the
        // original, which is what encodeSession() stores.
        op.seed = static_cast<std::uint32_t>(r.byte()) * 0x01010101u;
        if (op.kind == Kind::LimitOut) op.a *= 16;
        // A b of 0 with an odd c becomes a chunk of c bytes, which the unit of 16 could not
        // express: c = 3 makes three reads of 3 bytes. With an even c it stays a read count of -1.
        if ((op.kind == Kind::Read || op.kind == Kind::CtRead) && op.b == 0 && op.c % 2) op.b = op.c;
        s.ops.push_back(op);
    }
    return s;
}

// Writes the layout that decodeSession() reads. Sizes are rounded to the units of the format and
// seeds are cut to one byte, so the session that comes back is close to this one but need not be
// equal to it.
std::vector<std::uint8_t> encodeSession(const Session& s) {
    std::vector<std::uint8_t> out;
    // Values are clamped and not wrapped, so one too large for a byte becomes 255.
    auto put = [&](int v) { out.push_back(static_cast<std::uint8_t>(std::max(0, std::min(v, 255)))); };
    int modeBits = 0;
    const unsigned modes[] = {0755, 0750, 0700, 0775};
    // The mode table must match the one in decodeSession(). A mode that is not in it is stored as
    // index 0, which is 0755.
    for (int i = 0; i < 4; ++i)
        if (modes[i] == s.folderMode) modeBits = i;
    put((s.hasPackage ? 0 : 1) | (modeBits << 1) | ((s.spelling & 3) << 3) | (s.hasParent ? 0 : 32) | (s.fileAtPath ? 64 : 0));
    // At most 7 files, because the reader takes the count modulo 8 and would read 8 as none.
    put(static_cast<int>(std::min<std::size_t>(s.files.size(), 7)));
    for (std::size_t i = 0; i < s.files.size() && i < 7; ++i) {
        put(s.files[i].name);
        // Lengths from 2000 to 29999 have no value of their own and become 249, which reads back
        // as 1992; 60000 becomes 251 and comes back unchanged.
        put(s.files[i].length < 2000 ? s.files[i].length / 8 : 249 + s.files[i].length / 30000);
        put(static_cast<int>(s.files[i].seed & 0xFF));
    }
    for (const Op& op : s.ops) {
        put(static_cast<int>(op.kind));
        put(op.kind == Kind::LimitOut ? op.a / 16 : op.a);
        const bool writing = op.kind == Kind::Write || op.kind == Kind::CtWrite;
        // The large sizes have codes from 250 up: 60000 is 250 and 200000 is 255. A size of 5000
        // falls to 248 and comes back as 4960.
        put(writing && op.b >= 5000 ? 250 + (op.b - 60000) / 25000 : op.b / bUnit(op.kind));
        // A chunk of 65536 is stored as 252. Ordinary chunks stop at 249, as larger codes mean
        // sizes near 64 KiB, so 300 comes back as 249.
        put(writing && op.c >= 65000 ? 252 + (op.c - 65536) / 2 : std::min(op.c, 249));
        put(static_cast<int>(op.seed & 0xFF));
    }
    return out;
}

}  // namespace model
}  // namespace opc

// Packages before and after a commit, for tests that break a commit part-way
// and then check that the folder holds one whole version, never a mix.
#pragma once

#include "FaultInjectingFileSystemOps.h"
#include "NoExchangeFileSystemOps.h"
#include "PackageTestAccess.h"
#include "TempDir.h"

#include <opc/core/LocalFileSystemOps.h>
#include <opc/core/Names.h>
#include <opc/fspackage/FileSystemPhysicalPackage.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace opc {
namespace testing {

using Files = std::map<std::string, std::string>;

struct CommitScenario {
    const char* name;
    interfaces::OpenMode mode;
    bool hasOld;  // false: the package is written to a path where nothing is
    Files before;
    Files after;
    // What the caller does between open and close.
    std::function<void(interfaces::IPhysicalPackage&)> change;
};

inline std::ostream& operator<<(std::ostream& os, const CommitScenario& s) {
    return os << s.name;
}

inline void writeAll(interfaces::IPhysicalOutputStream* out, const std::string& bytes) {
    out->write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline interfaces::IPhysicalPart* findPart(interfaces::IPhysicalPackage& pkg, const std::u16string& name) {
    for (interfaces::IPhysicalPart* p : pkg.getParts())
        if (p->getName() == name) return p;
    return nullptr;
}

// Opens, changes and commits sc's package at root through fs, which ends the
// process with exitCode at call k of the commit (0: never). Throws as the
// commit does.
inline void commitEndingAtCall(FaultInjectingFileSystemOps& fs, const std::string& root, const CommitScenario& sc,
                               std::size_t k, int exitCode) {
    fspackage::FileSystemPhysicalPackage pkg(u16(root), fs);
    fspackage::TestAccess::api(pkg).open(sc.mode);
    sc.change(fspackage::TestAccess::api(pkg));
    if (k) {
        Fault f;  // any member: the kth call from here on
        f.nth = k;
        f.action = FaultAction::Exit;
        f.exitCode = exitCode;
        fs.addFault(f);
    }
    fspackage::TestAccess::api(pkg).close(false);
}

// Write to a new path, write over an old package, and change an old package
// in place: one part rewritten, one deleted, one created in nested folders,
// the rest carried over. Every scenario leaves at least one created part
// unwritten, so that the commit has to make its empty file.
inline std::vector<CommitScenario> commitScenarios() {
    using interfaces::IPhysicalPackage;
    std::vector<CommitScenario> s;
    s.push_back({"WriteToNewPath",
                 interfaces::Write,
                 false,
                 {},
                 {{"[Content_Types].xml", "<Types new/>"},
                  {"word/document.xml", "new document"},
                  {"docProps/core.xml", ""}},
                 [](IPhysicalPackage& pkg) {
                     const fspackage::FileSystemPartInfo i;
                     writeAll(pkg.getContentTypeOutputStream(), "<Types new/>");
                     writeAll(pkg.createPart(u"/word/document.xml", u"", i)->getOutputStream(), "new document");
                     pkg.createPart(u"/docProps/core.xml", u"", i);
                 }});
    s.push_back({"WriteOverOldPackage",
                 interfaces::Write,
                 true,
                 {{"[Content_Types].xml", "<Types old/>"},
                  {"word/document.xml", "old document"},
                  {"old/only.xml", "only in the old package"}},
                 {{"[Content_Types].xml", "<Types new/>"},
                  {"word/document.xml", "new document, longer than the old one"},
                  {"empty.xml", ""}},
                 [](IPhysicalPackage& pkg) {
                     const fspackage::FileSystemPartInfo i;
                     writeAll(pkg.getContentTypeOutputStream(), "<Types new/>");
                     interfaces::IPhysicalOutputStream* out =
                         pkg.createPart(u"/word/document.xml", u"", i)->getOutputStream();
                     writeAll(out, "new document, longer than the old one");
                     out->close();
                     pkg.createPart(u"/empty.xml", u"", i);
                 }});
    s.push_back({"ReadWriteInPlace",
                 interfaces::ReadWrite,
                 true,
                 {{"[Content_Types].xml", "<Types old/>"},
                  {"rewritten.xml", "old rewritten"},
                  {"deleted.xml", "to be deleted"},
                  {"kept/a.xml", "kept a"},
                  {"kept/deep/b.xml", "kept b"},
                  {"z.bin", std::string("\0\x01\xff binary", 10)}},
                 {{"[Content_Types].xml", "<Types old/>"},
                  {"rewritten.xml", "new"},
                  {"kept/a.xml", "kept a"},
                  {"kept/deep/b.xml", "kept b"},
                  {"z.bin", std::string("\0\x01\xff binary", 10)},
                  {"new/nested/created.xml", "created"},
                  {"new/empty.xml", ""}},
                 [](IPhysicalPackage& pkg) {
                     const fspackage::FileSystemPartInfo i;
                     writeAll(findPart(pkg, u"/rewritten.xml")->getOutputStream(), "new");
                     pkg.deletePart(u"/deleted.xml");
                     writeAll(pkg.createPart(u"/new/nested/created.xml", u"", i)->getOutputStream(), "created");
                     pkg.createPart(u"/new/empty.xml", u"", i);
                 }});
    return s;
}

inline void writeFiles(const std::string& root, const Files& files) {
    for (const auto& f : files) writeFile(root + "/" + f.first, f.second);
}

// The files below root, or a marker when nothing is there, so that a missing
// package shows in a failed comparison instead of throwing.
inline Files contentOf(const std::string& root) {
    if (!pathExists(root)) return {{"<no package folder>", ""}};
    return snapshot(root);
}

inline bool isTempName(const std::string& name) {
    return opc::startsWith(name, ".opc-tmp-");
}

// The folders beside the package folder that a commit made.
inline std::vector<std::string> tempFolders(const std::string& parent) {
    std::vector<std::string> out;
    for (const std::string& n : listNames(parent))
        if (isTempName(n)) out.push_back(parent + "/" + n);
    return out;
}

// How a commit puts the staged folder in the old package's place: in one
// exchange, or, where the file system cannot, in two renames.
enum class Publish { Exchange, TwoRenames };

inline const char* publishName(Publish p) {
    return p == Publish::Exchange ? "Exchange" : "TwoRenames";
}

inline std::ostream& operator<<(std::ostream& os, Publish p) {
    return os << publishName(p);
}

// Whether the file system of folder can swap two folders in one step; the
// Exchange path of a test is skipped where it cannot, not run as the other.
inline bool canExchange(const std::string& folder) {
    LocalFileSystemOps local(LocalFileSystemOps::Durability::None);
    const std::u16string a = u16(folder + "/.probe-a"), b = u16(folder + "/.probe-b");
    local.createFolders(a);
    local.createFolders(b);
    bool can = true;
    try {
        local.exchange(a, b);
    } catch (const Exception& e) {
        if (e.code() != boost::system::errc::not_supported) throw;
        can = false;
    }
    local.removeAll(a);
    local.removeAll(b);
    return can;
}

// A scenario's package at dir/pkg, opened and changed, not yet closed, on a
// recording, fault-injecting file system that publishes as publish says.
struct CommitRig {
    explicit CommitRig(const CommitScenario& sc, Publish publish = Publish::Exchange)
        : root(dir / "pkg"),
          local(LocalFileSystemOps::Durability::None),
          noExchange(local),
          fs(publish == Publish::Exchange ? static_cast<FileSystemOps&>(local) : noExchange) {
        if (sc.hasOld) writeFiles(root, sc.before);
        pkg.reset(new fspackage::FileSystemPhysicalPackage(u16(root), fs));
        api().open(sc.mode);
        sc.change(api());
    }
    interfaces::IPhysicalPackage& api() { return fspackage::TestAccess::api(*pkg); }

    TempDir dir;
    std::string root;
    LocalFileSystemOps local;
    NoExchangeFileSystemOps noExchange;
    FaultInjectingFileSystemOps fs;
    std::unique_ptr<fspackage::FileSystemPhysicalPackage> pkg;
};

// How many file-system calls the commit of sc makes: the calls a crash test
// ends the process at, one after the other.
inline std::size_t callsOfCommit(const CommitScenario& sc, Publish publish) {
    CommitRig rig(sc, publish);
    rig.fs.clearCalls();
    rig.api().close(false);
    return rig.fs.calls().size();
}

// The package racing writers start from.
inline Files basePackage() {
    return {{"[Content_Types].xml", "<Types/>"}, {"shared.xml", "base"}, {"kept.xml", "kept"}};
}

// Takes the place of the retry policy's sleep in the packages it is put on,
// so that a denial that never clears costs no real time; keeps what each
// wait asked for. Outlives the packages it is on.
class RecordedWaits {
public:
    RecordedWaits() = default;
    RecordedWaits(const RecordedWaits&) = delete;
    RecordedWaits& operator=(const RecordedWaits&) = delete;

    void on(fspackage::FileSystemPhysicalPackage& pkg) {
        fspackage::TestAccess::waits(pkg).sleep = [this](std::chrono::milliseconds wait) {
            m_waits.push_back(wait.count());
        };
    }
    // The waits asked for so far, in milliseconds.
    const std::vector<std::int64_t>& waits() const { return m_waits; }

private:
    std::vector<std::int64_t> m_waits;
};

}  // namespace testing
}  // namespace opc

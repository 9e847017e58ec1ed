// A commit broken at each of its file-system calls in turn, and the
// safeguards of the commit against lost writes, missing content types,
// shadowed parts and leaked permissions.
#include "CommitScenarios.h"
#include "FaultInjectingFileSystemOps.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <new>
#include <sstream>

namespace opc {
namespace testing {
namespace {

using boost::system::error_code;
using boost::system::system_category;
using fspackage::FileSystemPhysicalPackage;
using fspackage::TestAccess;

const error_code kEio(EIO, system_category());
const error_code kDenied(EACCES, system_category());

// ---------------------------------------------------------------------------
// Every call of the commit fails in turn.

enum class FaultKind { Permanent, DeniedTwice, DeniedAlways, OutOfMemory };

const char* kindName(FaultKind k) {
    switch (k) {
    case FaultKind::Permanent: return "EIO";
    case FaultKind::DeniedTwice: return "EACCES twice";
    case FaultKind::DeniedAlways: return "EACCES always";
    case FaultKind::OutOfMemory: return "bad_alloc";
    }
    return "?";
}

// What the commit must do when one call fails.
struct Expected {
    enum Result { Commits, Throws, ThrowsBadAlloc } result = Throws;
    std::string message;       // exact, with "<backup>" for a random folder name
    bool defaultCode = false;  // the library drops the failing call's code
    enum Where { OldAtRoot, NewAtRoot, OldAtBackup } where = OldAtRoot;
    bool backupLeft = false;  // the old package stays beside the new one
    std::vector<std::int64_t> waits;
};

const std::vector<std::int64_t> kTwoWaits = {500, 1000};
const std::vector<std::int64_t> kFourWaits = {500, 1000, 2000, 4000};

std::string injected(const Call& c, const error_code& code) {
    return "Injected failure of " + c.member + " " + c.args.front() + ": " + code.message();
}

// The part whose staged file is at path: "/" and what follows the staged folder.
std::string partAt(const std::string& stagedPath) {
    const std::size_t folder = stagedPath.find("/" + std::string(LocalFileSystemOps::tempNamePrefix()));
    return "\"" + stagedPath.substr(stagedPath.find('/', folder + 1)) + "\"";
}

// The outcome the library owes for a fault of this kind on call k of the
// commit recorded in calls (1-based, counted from the start of close), once
// it hit the call `actual` of a package at root.
Expected expectFor(const std::vector<Call>& calls, std::size_t k, FaultKind kind, const CommitScenario& sc,
                   const Call& actual, const std::string& root) {
    const error_code code = kind == FaultKind::Permanent ? kEio : kDenied;
    const std::string err = code.message();
    const Call& c = actual;
    std::size_t adopt = 0;
    for (const Call& x : calls)
        if (x.member == op::adoptFolderPermissions) adopt = x.index;
    const bool staging = k < adopt;
    const bool removesBackup = c.member == op::removeAll && !staging;
    Expected e;

    if (kind == FaultKind::OutOfMemory) {
        // Passes unchanged, but never with the package moved aside; once the
        // new package is in place the commit stands, as for any failure there.
        e.result = Expected::ThrowsBadAlloc;
        if (removesBackup) {
            e.result = Expected::Commits;
            e.where = Expected::NewAtRoot;
            e.backupLeft = true;
        }
        return e;
    }
    if (staging) {
        if (c.member == op::appendPath) {
            e.message = injected(c, code);  // forming a part's path is not wrapped
            return e;
        }
        // The next stream or copy shows which part of the staging this call serves.
        std::string anchor, part;
        for (std::size_t i = k - 1; i < calls.size() && anchor.empty(); ++i) {
            if (calls[i].member == op::createOutputStream) part = partAt(calls[i].args.at(0));
            if (calls[i].member == op::copy) part = partAt(calls[i].args.at(1));
            if (!part.empty()) anchor = calls[i].member;
        }
        if (c.member == op::createOutputStream) {
            e.message = "Failed to create or open file system output stream: part " + part + ": " + err;
        } else if (anchor == op::createOutputStream) {
            e.message = "Could not create directory structure for part output stream: part " + part + ": " + err;
        } else {
            e.message = "Could not copy original part to destination package: part " + part + ": " + err;
        }
        return e;
    }
    const std::string wrap = "Could not commit changes: ";
    if (c.member == op::adoptFolderPermissions) {
        e.message = wrap + "Could not give the new package the permissions of the original: " + err;
        return e;
    }
    const bool retried = c.member == op::rename || c.member == op::removeAll;
    if (!retried) {
        e.message = wrap + injected(c, code);  // the reason once
        return e;
    }
    if (kind == FaultKind::DeniedAlways) e.waits = kFourWaits;
    if (kind == FaultKind::DeniedTwice) {
        e.result = Expected::Commits;
        e.where = Expected::NewAtRoot;
        e.waits = kTwoWaits;
        return e;
    }
    if (removesBackup) {
        // The new package is complete at the root: the commit stands.
        e.result = Expected::Commits;
        e.where = Expected::NewAtRoot;
        e.backupLeft = true;
        return e;
    }
    if (c.args[0] == root) {
        e.message = wrap + "Could not move the original package to temporary location: " + err;
        return e;
    }
    if (kind == FaultKind::DeniedAlways && sc.hasOld) {
        // Putting the old package back is a rename too, and is refused as well.
        e.where = Expected::OldAtBackup;
        e.waits.insert(e.waits.end(), kFourWaits.begin(), kFourWaits.end());
        e.message = wrap + "Injected failure of rename <backup>: " + err;
        return e;
    }
    e.message = wrap + "Could not rename the temporary package to final location: " + err;
    return e;
}

std::vector<Call> dryRun(const CommitScenario& sc) {
    CommitRig rig(sc);
    rig.fs.clearCalls();
    rig.api().close(false);
    EXPECT_EQ(contentOf(rig.root), sc.after) << "the scenario itself does not commit what it claims";
    std::vector<Call> calls = rig.fs.calls();
    for (std::size_t i = 0; i < calls.size(); ++i) calls[i].index = i + 1;
    return calls;
}

std::string describe(const Call& c) {
    std::ostringstream os;
    os << "call " << c.index << " " << c.member << "(";
    for (std::size_t i = 0; i < c.args.size(); ++i) os << (i ? ", " : "") << c.args[i];
    os << ")";
    return os.str();
}

Fault faultOn(const std::vector<Call>& calls, std::size_t k, FaultKind kind) {
    Fault f;
    f.member = calls[k - 1].member;
    f.nth = 0;
    for (std::size_t i = 0; i < k; ++i) f.nth += calls[i].member == f.member;
    f.times = kind == FaultKind::DeniedTwice ? 2 : kind == FaultKind::DeniedAlways ? SIZE_MAX : 1;
    f.code = kind == FaultKind::Permanent ? kEio : kDenied;
    if (kind == FaultKind::OutOfMemory) f.action = FaultAction::ThrowBadAlloc;
    return f;
}

class FaultAtEveryCall : public ::testing::TestWithParam<CommitScenario> {};

TEST_P(FaultAtEveryCall, LeavesOneWholeVersionAndTheRightMessage) {
    const CommitScenario& sc = GetParam();
    const std::vector<Call> calls = dryRun(sc);
    ASSERT_GE(calls.size(), 8u);

    std::size_t cases = 0;
    for (FaultKind kind :
         {FaultKind::Permanent, FaultKind::DeniedTwice, FaultKind::DeniedAlways, FaultKind::OutOfMemory}) {
        for (std::size_t k = 1; k <= calls.size(); ++k) {
            SCOPED_TRACE(std::string(kindName(kind)) + " at " + describe(calls[k - 1]));
            RecordedWaits waits;
            CommitRig rig(sc);
            const Fault f = faultOn(calls, k, kind);
            rig.fs.clearCalls();
            rig.fs.addFault(f);
            ++cases;

            Expected::Result result = Expected::Commits;
            std::string message;
            error_code code;
            try {
                rig.api().close(false);
            } catch (const Exception& e) {
                result = Expected::Throws;
                message = e.what();
                code = e.code();
            } catch (const std::bad_alloc&) {
                result = Expected::ThrowsBadAlloc;
            }
            ASSERT_GE(rig.fs.faultsHit(), 1u) << "the fault never fired: the commit's calls changed";
            ASSERT_GE(rig.fs.calls().size(), k);
            ASSERT_EQ(rig.fs.calls()[k - 1].member, f.member);
            const Expected want = expectFor(calls, k, kind, sc, rig.fs.calls()[k - 1], rig.root);

            EXPECT_EQ(result, want.result) << message;
            if (want.result == Expected::Throws && want.where != Expected::OldAtBackup) {
                EXPECT_EQ(message, want.message);
                EXPECT_EQ(code, want.defaultCode ? error_code() : f.code);
            }
            const std::vector<std::string> temps = tempFolders(rig.dir.path());
            switch (want.where) {
            case Expected::OldAtRoot:
                if (sc.hasOld)
                    EXPECT_EQ(contentOf(rig.root), sc.before);
                else
                    EXPECT_FALSE(pathExists(rig.root));
                break;
            case Expected::NewAtRoot:
                EXPECT_EQ(contentOf(rig.root), sc.after);
                break;
            case Expected::OldAtBackup: {
                // Nothing is lost, and the message names the folder that holds the old package.
                const std::string prefix = "Could not commit changes: Injected failure of rename ";
                ASSERT_EQ(message.compare(0, prefix.size(), prefix), 0) << message;
                const std::string rest = message.substr(prefix.size());
                const std::string backup = rest.substr(0, rest.find(':'));
                EXPECT_EQ(prefix + "<backup>" + rest.substr(backup.size()), want.message);
                EXPECT_FALSE(pathExists(rig.root));
                ASSERT_EQ(temps, std::vector<std::string>{backup});
                EXPECT_EQ(contentOf(backup), sc.before);
                break;
            }
            }
            if (want.backupLeft) {
                ASSERT_EQ(temps.size(), 1u);
                EXPECT_EQ(contentOf(temps.front()), sc.before);
            } else if (want.where != Expected::OldAtBackup) {
                EXPECT_TRUE(temps.empty()) << temps.front();
            }
            EXPECT_EQ(RecordedWaits::waits(), want.waits);

            EXPECT_FALSE(TestAccess::isOpen(*rig.pkg));
            EXPECT_TRUE(TestAccess::tempRoot(*rig.pkg).empty());
            EXPECT_TRUE(TestAccess::newParts(*rig.pkg).empty());
            EXPECT_TRUE(TestAccess::existingParts(*rig.pkg).empty());
            const std::size_t before = rig.fs.calls().size();
            EXPECT_NO_THROW(rig.api().close(false));
            EXPECT_EQ(rig.fs.calls().size(), before) << "a second close touched the disk";
        }
    }
    RecordProperty("fault_cases", static_cast<int>(cases));
}

INSTANTIATE_TEST_SUITE_P(Scenarios, FaultAtEveryCall, ::testing::ValuesIn(commitScenarios()),
                         [](const ::testing::TestParamInfo<CommitScenario>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// A folder operation that takes effect and still reports failure, as a
// rename does when flushing it fails and undoing it fails too.

class EffectThenFailure : public FaultInjectingFileSystemOps {
public:
    EffectThenFailure(FileSystemOps& target, std::string member, std::size_t nth)
        : FaultInjectingFileSystemOps(target), m_member(std::move(member)), m_nth(nth) {}
    void rename(const std::u16string& from, const std::u16string& to) override {
        FaultInjectingFileSystemOps::rename(from, to);
        after(op::rename);
    }
    void removeAll(const std::u16string& p) override {
        FaultInjectingFileSystemOps::removeAll(p);
        after(op::removeAll);
    }
    bool armed = false;

private:
    void after(const char* member) {
        if (!armed || m_member != member || ++m_seen != m_nth) return;
        throw Exception(std::string("Reported failure of ") + member, kEio);
    }
    std::string m_member;
    std::size_t m_nth;
    std::size_t m_seen = 0;
};

struct EffectCase {
    const char* name;
    const char* member;
    std::size_t nth;
    const char* message;  // empty: the commit stands
};

std::ostream& operator<<(std::ostream& os, const EffectCase& c) {
    return os << c.name;
}

class OperationDoneButReportedFailed : public ::testing::TestWithParam<EffectCase> {};

TEST_P(OperationDoneButReportedFailed, LeavesOneWholeVersionAtTheRoot) {
    const EffectCase& c = GetParam();
    for (const CommitScenario& sc : commitScenarios()) {
        if (!sc.hasOld) continue;
        SCOPED_TRACE(sc.name);
        TempDir dir;
        const std::string root = dir / "pkg";
        writeFiles(root, sc.before);
        LocalFileSystemOps local(LocalFileSystemOps::Durability::None);
        EffectThenFailure fs(local, c.member, c.nth);
        FileSystemPhysicalPackage pkg(u16(root), fs);
        TestAccess::api(pkg).open(sc.mode);
        sc.change(TestAccess::api(pkg));
        fs.armed = true;
        std::string message;
        try {
            TestAccess::api(pkg).close(false);
        } catch (const Exception& e) {
            message = e.what();
        }
        EXPECT_EQ(message, c.message);
        EXPECT_EQ(contentOf(root), *c.message ? sc.before : sc.after);
        EXPECT_TRUE(tempFolders(dir.path()).empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OperationDoneButReportedFailed,
    ::testing::Values(
        EffectCase{"MoveOfOldPackage", op::rename, 1,
                   "Could not commit changes: Could not move the original package to temporary location: "
                   "Input/output error"},
        EffectCase{"RenameOfStagedFolder", op::rename, 2,
                   "Could not commit changes: Could not rename the temporary package to final location: "
                   "Input/output error"},
        EffectCase{"RemovalOfOldPackage", op::removeAll, 1, ""}),
    [](const ::testing::TestParamInfo<EffectCase>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// Safeguards of the commit.

const Files kOld = {{"[Content_Types].xml", "<Types old/>"},
                    {"word/document.xml", "old document"},
                    {"word/styles.xml", "old styles"}};

CommitScenario oldPackage(interfaces::OpenMode mode) {
    return {"old", mode, true, kOld, {}, [](interfaces::IPhysicalPackage&) {}};
}

void expectUntouched(CommitRig& rig) {
    EXPECT_EQ(contentOf(rig.root), kOld);
    EXPECT_TRUE(tempFolders(rig.dir.path()).empty());
    EXPECT_EQ(rig.fs.count(op::rename), 0u);
    EXPECT_FALSE(TestAccess::isOpen(*rig.pkg));
}

struct LostWriteCase {
    const char* name;
    interfaces::OpenMode mode;
    bool buffered;      // the bytes fail to go out only at the final flush
    bool callerCloses;  // the caller closed the stream before the commit
};

std::ostream& operator<<(std::ostream& os, const LostWriteCase& c) {
    return os << c.name;
}

class LostWrite : public ::testing::TestWithParam<LostWriteCase> {};

TEST_P(LostWrite, FailsTheCommitNamingThePartAndLeavesThePackage) {
    const LostWriteCase& c = GetParam();
    CommitRig rig(oldPackage(c.mode));
    rig.fs.setOutputByteLimit(10);
    rig.fs.setOutputBuffering(c.buffered ? 4096 : 0);
    interfaces::IPhysicalPart* part = c.mode == interfaces::ReadWrite
                                          ? findPart(rig.api(), u"/word/document.xml")
                                          : rig.api().createPart(u"/word/document.xml", u"", fspackage::FileSystemPartInfo());
    ASSERT_NE(part, nullptr);
    interfaces::IPhysicalOutputStream* out = part->getOutputStream();
    writeAll(out, std::string(100, 'x'));
    EXPECT_EQ(out->fail(), !c.buffered) << "the double must hold the bytes back until the flush";
    if (c.callerCloses) out->close();

    try {
        rig.api().close(false);
        ADD_FAILURE() << "a commit published a part whose bytes were lost";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Could not write part \"/word/document.xml\": its data did not reach the disk");
        EXPECT_NE(e.code(), error_code());
    }
    expectUntouched(rig);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LostWrite,
    ::testing::Values(LostWriteCase{"RewrittenPartFullAtFinalFlush", interfaces::ReadWrite, true, false},
                      LostWriteCase{"RewrittenPartFullAtFlushOfCallersClose", interfaces::ReadWrite, true, true},
                      LostWriteCase{"CreatedPartFullAtFinalFlush", interfaces::Write, true, false},
                      LostWriteCase{"CreatedPartFullAtFlushOfCallersClose", interfaces::Write, true, true},
                      LostWriteCase{"RewrittenPartFullAtWrite", interfaces::ReadWrite, false, true}),
    [](const ::testing::TestParamInfo<LostWriteCase>& i) { return std::string(i.param.name); });

TEST(CommitSafeguards, CommitWithoutContentTypesPartFailsBeforeStagingAnything) {
    CommitRig rig(oldPackage(interfaces::ReadWrite));
    writeAll(findPart(rig.api(), u"/word/document.xml")->getOutputStream(), "new document");
    rig.api().deletePart(u"/[Content_Types].xml");
    rig.fs.clearCalls();
    try {
        rig.api().close(false);
        ADD_FAILURE() << "committed a package that could never be opened again";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Content types stream does not exist");
    }
    EXPECT_EQ(rig.fs.count(op::copy), 0u);
    EXPECT_EQ(rig.fs.count(op::createOutputStream), 0u);
    EXPECT_EQ(rig.fs.count(op::adoptFolderPermissions), 0u);
    expectUntouched(rig);
}

struct ShadowCase {
    const char* name;
    bool write;         // bytes written to the created part
    bool callerCloses;  // the caller closed its stream
};

std::ostream& operator<<(std::ostream& os, const ShadowCase& c) {
    return os << c.name;
}

class CreatedPartOverPartOnDisk : public ::testing::TestWithParam<ShadowCase> {};

TEST_P(CreatedPartOverPartOnDisk, CommitsTheCreatedPartsBytes) {
    const ShadowCase& c = GetParam();
    CommitRig rig(oldPackage(interfaces::ReadWrite));
    interfaces::IPhysicalPart* created =
        rig.api().createPart(u"/word/document.xml", u"", fspackage::FileSystemPartInfo());
    if (c.write) {
        interfaces::IPhysicalOutputStream* out = created->getOutputStream();
        writeAll(out, "created");
        if (c.callerCloses) out->close();
    }
    rig.api().close(false);
    Files want = kOld;
    want["word/document.xml"] = c.write ? "created" : "";
    EXPECT_EQ(contentOf(rig.root), want);
    EXPECT_TRUE(tempFolders(rig.dir.path()).empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, CreatedPartOverPartOnDisk,
                         ::testing::Values(ShadowCase{"Written", true, false}, ShadowCase{"WrittenAndClosed", true, true},
                                           ShadowCase{"NeverWritten", false, false}),
                         [](const ::testing::TestParamInfo<ShadowCase>& i) { return std::string(i.param.name); });

mode_t modeOf(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// Sets the process's umask for a scope.
class Umask {
public:
    explicit Umask(mode_t mask) : m_previous(::umask(mask)) {}
    ~Umask() { ::umask(m_previous); }

private:
    mode_t m_previous;
};

class PackageFolderMode : public ::testing::TestWithParam<std::pair<interfaces::OpenMode, mode_t>> {};

TEST_P(PackageFolderMode, IsKeptByTheCommitAndTheStagedFolderIsPrivate) {
    const interfaces::OpenMode mode = GetParam().first;
    const mode_t folderMode = GetParam().second;
    const Umask umask(022);
    CommitScenario sc = oldPackage(mode);
    sc.change = [](interfaces::IPhysicalPackage& pkg) {
        writeAll(pkg.createPart(u"/new.xml", u"", fspackage::FileSystemPartInfo())->getOutputStream(), "new");
    };
    TempDir dir;
    const std::string root = dir / "pkg";
    writeFiles(root, kOld);
    ASSERT_EQ(::chmod(root.c_str(), folderMode), 0);
    LocalFileSystemOps local(LocalFileSystemOps::Durability::None);
    FileSystemPhysicalPackage pkg(u16(root), local);
    TestAccess::api(pkg).open(mode);
    sc.change(TestAccess::api(pkg));
    EXPECT_EQ(modeOf(toUtf8(TestAccess::tempRoot(pkg))), 0700u);
    TestAccess::api(pkg).close(false);
    ASSERT_EQ(contentOf(root).at("new.xml"), "new");
    EXPECT_EQ(modeOf(root), folderMode) << std::oct << "got 0" << modeOf(root);
}

INSTANTIATE_TEST_SUITE_P(Modes, PackageFolderMode,
                         ::testing::Values(std::make_pair(interfaces::ReadWrite, mode_t(0700)),
                                           std::make_pair(interfaces::Write, mode_t(0700)),
                                           std::make_pair(interfaces::ReadWrite, mode_t(0750)),
                                           std::make_pair(interfaces::ReadWrite, mode_t(02775))));

TEST(CommitSafeguards, NewPackageGetsTheModeOfANewFolder) {
    const Umask umask(027);
    TempDir dir;
    const std::string root = dir / "pkg";
    LocalFileSystemOps local(LocalFileSystemOps::Durability::None);
    FileSystemPhysicalPackage pkg(u16(root), local);
    TestAccess::api(pkg).open(interfaces::Write);
    EXPECT_EQ(modeOf(toUtf8(TestAccess::tempRoot(pkg))), 0700u);
    TestAccess::api(pkg).close(false);
    EXPECT_EQ(modeOf(root), 0750u) << std::oct << "got 0" << modeOf(root);
}

TEST(CommitSafeguards, FailedRemovalOfOldPackageKeepsTheNewOne) {
    const RecordedWaits waits;
    CommitScenario sc = commitScenarios()[1];  // Write over an old package
    CommitRig rig(sc);
    Fault f;
    f.member = op::removeAll;
    f.times = SIZE_MAX;
    rig.fs.addFault(f);
    EXPECT_NO_THROW(rig.api().close(false));
    EXPECT_EQ(contentOf(rig.root), sc.after);
    const std::vector<std::string> left = tempFolders(rig.dir.path());
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(contentOf(left.front()), sc.before);
    EXPECT_FALSE(TestAccess::isOpen(*rig.pkg));

    // The package that stands opens again.
    rig.fs.clearFaults();
    rig.api().open(interfaces::Read);
    EXPECT_NE(findPart(rig.api(), u"/word/document.xml"), nullptr);
    rig.api().close(false);
}

}  // namespace
}  // namespace testing
}  // namespace opc

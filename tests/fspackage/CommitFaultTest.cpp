// A commit broken at each of its file-system calls in turn, and the
// safeguards of the commit against lost writes, missing content types,
// shadowed parts and leaked permissions.
#include "CommitScenarios.h"
#include "FaultInjectingFileSystemOps.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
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

// Everything the tests of this file need for one package at dir/pkg.
struct Rig {
    explicit Rig(const CommitScenario& sc)
        : root(dir / "pkg"), local(LocalFileSystemOps::Durability::None), fs(local) {
        if (sc.hasOld) writeFiles(root, sc.before);
        pkg.reset(new FileSystemPhysicalPackage(u16(root), fs));
        api().open(sc.mode);
        sc.change(api());
    }
    interfaces::IPhysicalPackage& api() { return TestAccess::api(*pkg); }

    TempDir dir;
    std::string root;
    LocalFileSystemOps local;
    FaultInjectingFileSystemOps fs;
    std::unique_ptr<FileSystemPhysicalPackage> pkg;
};

// ---------------------------------------------------------------------------
// Every call of the commit fails in turn.

enum class FaultKind { Permanent, DeniedTwice, DeniedAlways };

const char* kindName(FaultKind k) {
    switch (k) {
    case FaultKind::Permanent: return "EIO";
    case FaultKind::DeniedTwice: return "EACCES twice";
    case FaultKind::DeniedAlways: return "EACCES always";
    }
    return "?";
}

// What the commit must do when one call fails.
struct Expected {
    bool throws = false;
    std::string message;          // exact; see backupNamedInMessage
    bool defaultCode = false;     // the library drops the failing call's code
    bool oldLeftAtBackup = false; // the roll-back failed: old package beside the root
    bool backupLeft = false;      // success, but the old package stays beside it
    std::vector<std::int64_t> waits;
};

const std::vector<std::int64_t> kTwoWaits = {500, 1000};
const std::vector<std::int64_t> kFourWaits = {500, 1000, 2000, 4000};

std::string injected(const Call& c, const error_code& code) {
    return "Injected failure of " + c.member + " " + c.args.front() + ": " + code.message();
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
    Expected e;
    e.throws = true;

    if (staging) {
        if (c.member == op::appendPath) {
            e.message = injected(c, code);  // forming a part's path is not wrapped
            return e;
        }
        // The next stream or copy shows which part of the staging this call serves.
        std::string anchor;
        for (std::size_t i = k - 1; i < calls.size() && anchor.empty(); ++i)
            if (calls[i].member == op::createOutputStream || calls[i].member == op::copy) anchor = calls[i].member;
        if (c.member == op::createOutputStream) {
            e.message = "Failed to create or open file system output stream";
            e.defaultCode = true;
        } else if (anchor == op::createOutputStream) {
            e.message = "Could not create directory structure for part output stream: " + err;
        } else {
            e.message = "Could not copy original part to destination package: " + err;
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
        e.message = wrap + injected(c, code) + ": " + err;
        return e;
    }
    if (kind == FaultKind::DeniedTwice) {
        e.throws = false;
        e.waits = kTwoWaits;
        return e;
    }
    if (kind == FaultKind::DeniedAlways) e.waits = kFourWaits;
    if (c.member == op::removeAll) {
        // The new package is complete at the root: the commit stands.
        e.throws = false;
        e.backupLeft = true;
        return e;
    }
    if (c.args[0] == root) {
        e.message = wrap + "Could not move the original package to temporary location: " + err;
        return e;
    }
    if (kind == FaultKind::DeniedAlways && sc.hasOld) {
        // Putting the old package back is a rename too, and is refused as well.
        e.oldLeftAtBackup = true;
        e.waits.insert(e.waits.end(), kFourWaits.begin(), kFourWaits.end());
        e.message = wrap + "Injected failure of rename <backup>: " + err + ": " + err;
        return e;
    }
    e.message = wrap + "Could not rename the temporary package to final location: " + err;
    return e;
}

std::vector<Call> dryRun(const CommitScenario& sc) {
    Rig rig(sc);
    rig.fs.clearCalls();
    rig.api().close(false);
    EXPECT_EQ(snapshot(rig.root), sc.after) << "the scenario itself does not commit what it claims";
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

class FaultAtEveryCall : public ::testing::TestWithParam<CommitScenario> {};

TEST_P(FaultAtEveryCall, LeavesOneWholeVersionAndTheRightMessage) {
    const CommitScenario& sc = GetParam();
    const std::vector<Call> calls = dryRun(sc);
    ASSERT_GE(calls.size(), 10u);

    std::size_t cases = 0;
    for (FaultKind kind : {FaultKind::Permanent, FaultKind::DeniedTwice, FaultKind::DeniedAlways}) {
        for (std::size_t k = 1; k <= calls.size(); ++k) {
            const Call& target = calls[k - 1];
            SCOPED_TRACE(std::string(kindName(kind)) + " at " + describe(target));

            RecordedWaits waits;
            Rig rig(sc);
            Fault f;
            f.member = target.member;
            f.nth = 0;
            for (std::size_t i = 0; i < k; ++i) f.nth += calls[i].member == target.member;
            f.times = kind == FaultKind::Permanent ? 1 : kind == FaultKind::DeniedTwice ? 2 : SIZE_MAX;
            f.code = kind == FaultKind::Permanent ? kEio : kDenied;
            rig.fs.clearCalls();
            rig.fs.addFault(f);
            ++cases;

            bool threw = false;
            std::string message;
            error_code code;
            try {
                rig.api().close(false);
            } catch (const Exception& e) {
                threw = true;
                message = e.what();
                code = e.code();
            }
            ASSERT_GE(rig.fs.faultsHit(), 1u) << "the fault never fired: the commit's calls changed";
            ASSERT_GE(rig.fs.calls().size(), k);
            ASSERT_EQ(rig.fs.calls()[k - 1].member, target.member);
            const Expected want = expectFor(calls, k, kind, sc, rig.fs.calls()[k - 1], rig.root);

            EXPECT_EQ(threw, want.throws) << message;
            const std::vector<std::string> temps = tempFolders(rig.dir.path());
            if (want.oldLeftAtBackup) {
                // Nothing is lost: the message names the folder that holds the old package.
                const std::string prefix = "Could not commit changes: Injected failure of rename ";
                ASSERT_EQ(message.compare(0, prefix.size(), prefix), 0) << message;
                const std::string rest = message.substr(prefix.size());
                const std::string backup = rest.substr(0, rest.find(':'));
                EXPECT_EQ(prefix + "<backup>" + rest.substr(backup.size()), want.message);
                EXPECT_FALSE(pathExists(rig.root));
                ASSERT_EQ(temps, std::vector<std::string>{backup});
                EXPECT_EQ(snapshot(backup), sc.before);
            } else if (want.throws) {
                EXPECT_EQ(message, want.message);
                EXPECT_EQ(code, want.defaultCode ? error_code() : f.code);
                if (sc.hasOld)
                    EXPECT_EQ(snapshot(rig.root), sc.before);
                else
                    EXPECT_FALSE(pathExists(rig.root));
                EXPECT_TRUE(temps.empty()) << temps.front();
            } else {
                EXPECT_EQ(snapshot(rig.root), sc.after);
                if (want.backupLeft) {
                    ASSERT_EQ(temps.size(), 1u);
                    EXPECT_EQ(snapshot(temps.front()), sc.before);
                } else {
                    EXPECT_TRUE(temps.empty()) << temps.front();
                }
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
    EXPECT_EQ(cases, 3 * calls.size());
}

INSTANTIATE_TEST_SUITE_P(Scenarios, FaultAtEveryCall, ::testing::ValuesIn(commitScenarios()),
                         [](const ::testing::TestParamInfo<CommitScenario>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace testing
}  // namespace opc

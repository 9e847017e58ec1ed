// The retry policy of a commit's folder operations, seen through a commit:
// which failures are retried, how long it waits, what reaches the caller.
#include "CommitScenarios.h"
#include "FaultInjectingFileSystemOps.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <new>

namespace opc {
namespace testing {
namespace {

using boost::system::error_code;
using boost::system::generic_category;
using boost::system::system_category;
using fspackage::TestAccess;

const error_code kGenericDenied(13, generic_category());
const error_code kSystemDenied(EACCES, system_category());

const std::vector<std::int64_t> kTwoWaits = {500, 1000};
const std::vector<std::int64_t> kFourWaits = {500, 1000, 2000, 4000};

CommitScenario writeOverOld() {
    return commitScenarios()[1];
}

Fault renameFault(std::size_t nth, std::size_t times, error_code code) {
    Fault f;
    f.member = op::rename;
    f.nth = nth;
    f.times = times;
    f.code = code;
    return f;
}

// Attempts to move the old package aside.
std::size_t movesOfOldPackage(const CommitRig& rig) {
    std::size_t n = 0;
    for (const Call& c : rig.fs.calls()) n += c.member == op::rename && c.args.at(0) == rig.root;
    return n;
}

struct PolicyCase {
    const char* name;
    std::vector<Fault> faults;  // on the move of the old package aside
    std::size_t attempts;
    std::vector<std::int64_t> waits;
    bool commits;
    error_code code;  // of the exception when it does not
};

std::ostream& operator<<(std::ostream& os, const PolicyCase& c) {
    return os << c.name;
}

class RetryPolicy : public ::testing::TestWithParam<PolicyCase> {};

TEST_P(RetryPolicy, RetriesOnlyPermissionDenials) {
    const PolicyCase& c = GetParam();
    const RecordedWaits waits;
    const CommitScenario sc = writeOverOld();
    CommitRig rig(sc);
    for (const Fault& f : c.faults) rig.fs.addFault(f);
    rig.fs.clearCalls();
    try {
        rig.api().close(false);
        EXPECT_TRUE(c.commits) << "a failure that should end the commit was swallowed";
        EXPECT_EQ(contentOf(rig.root), sc.after);
    } catch (const Exception& e) {
        EXPECT_FALSE(c.commits) << e.what();
        EXPECT_EQ(std::string(e.what()),
                  "Could not commit changes: Could not move the original package to temporary location: " +
                      c.code.message());
        // The code of the last attempt, not a translation of it.
        EXPECT_EQ(e.code(), c.code);
        EXPECT_EQ(&e.code().category(), &c.code.category());
        EXPECT_EQ(contentOf(rig.root), sc.before);
    }
    EXPECT_EQ(movesOfOldPackage(rig), c.attempts);
    EXPECT_EQ(RecordedWaits::waits(), c.waits);
    EXPECT_TRUE(tempFolders(rig.dir.path()).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RetryPolicy,
    ::testing::Values(
        PolicyCase{"SucceedsAtOnce", {}, 1, {}, true, {}},
        PolicyCase{"GenericDeniedTwiceThenSucceeds", {renameFault(1, 2, kGenericDenied)}, 3, kTwoWaits, true, {}},
        PolicyCase{"SystemEaccesDeniedTwiceThenSucceeds", {renameFault(1, 2, kSystemDenied)}, 3, kTwoWaits, true, {}},
        PolicyCase{"DeniedFourTimesThenSucceeds", {renameFault(1, 4, kSystemDenied)}, 5, kFourWaits, true, {}},
        // The fifth denial carries a code of its own, to show which one reaches the caller.
        PolicyCase{"AlwaysDeniedGivesUpAfterFiveAttempts",
                   {renameFault(5, 1, kSystemDenied), renameFault(1, 4, kGenericDenied)},
                   5,
                   kFourWaits,
                   false,
                   kSystemDenied},
        PolicyCase{"NoSuchFileIsNotRetried",
                   {renameFault(1, SIZE_MAX, error_code(ENOENT, generic_category()))},
                   1,
                   {},
                   false,
                   error_code(ENOENT, generic_category())},
        // EPERM reads like a denial but is another condition.
        PolicyCase{"OperationNotPermittedIsNotRetried",
                   {renameFault(1, SIZE_MAX, error_code(EPERM, system_category()))},
                   1,
                   {},
                   false,
                   error_code(EPERM, system_category())},
        PolicyCase{"IoErrorIsNotRetried",
                   {renameFault(1, SIZE_MAX, error_code(EIO, system_category()))},
                   1,
                   {},
                   false,
                   error_code(EIO, system_category())}),
    [](const ::testing::TestParamInfo<PolicyCase>& i) { return std::string(i.param.name); });

// Refuses every rename with the default error code, which is nobody's denial.
class RefusingRenames : public FaultInjectingFileSystemOps {
public:
    using FaultInjectingFileSystemOps::FaultInjectingFileSystemOps;
    void rename(const std::u16string& from, const std::u16string&) override {
        ++attempts;
        throw Exception("Refused: " + toUtf8(from));
    }
    std::size_t attempts = 0;
};

TEST(RetryPolicyOther, DefaultErrorCodeIsNotRetried) {
    const RecordedWaits waits;
    const CommitScenario sc = writeOverOld();
    TempDir dir;
    const std::string root = dir / "pkg";
    writeFiles(root, sc.before);
    LocalFileSystemOps local(LocalFileSystemOps::Durability::None);
    RefusingRenames fs(local);
    fspackage::FileSystemPhysicalPackage pkg(u16(root), fs);
    TestAccess::api(pkg).open(sc.mode);
    sc.change(TestAccess::api(pkg));
    try {
        TestAccess::api(pkg).close(false);
        ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
        // A default code has no reason to give.
        EXPECT_EQ(std::string(e.what()), "Could not commit changes: Could not move the original package to temporary location");
        EXPECT_EQ(e.code(), error_code());
    }
    EXPECT_EQ(fs.attempts, 1u);
    EXPECT_TRUE(RecordedWaits::waits().empty());
    EXPECT_EQ(contentOf(root), sc.before);
}

TEST(RetryPolicyOther, BadAllocReachesTheCallerAfterOneAttempt) {
    const RecordedWaits waits;
    const CommitScenario sc = writeOverOld();
    CommitRig rig(sc);
    Fault f = renameFault(1, SIZE_MAX, {});
    f.action = FaultAction::ThrowBadAlloc;
    rig.fs.addFault(f);
    rig.fs.clearCalls();
    EXPECT_THROW(rig.api().close(false), std::bad_alloc);
    EXPECT_EQ(movesOfOldPackage(rig), 1u);
    EXPECT_TRUE(RecordedWaits::waits().empty());
    EXPECT_EQ(contentOf(rig.root), sc.before);
    EXPECT_TRUE(tempFolders(rig.dir.path()).empty());
    EXPECT_FALSE(TestAccess::isOpen(*rig.pkg));
    EXPECT_NO_THROW(rig.api().close(false));
}

// Which calls of a commit are retried: each case denies one call twice.
struct WhichCase {
    const char* name;
    std::string member;
    std::size_t nth;  // among the commit's calls of that member
    bool retried;
    std::vector<Fault> extra;  // faults that bring the call about
};

std::ostream& operator<<(std::ostream& os, const WhichCase& c) {
    return os << c.name;
}

class RetriedOperations : public ::testing::TestWithParam<WhichCase> {};

TEST_P(RetriedOperations, AreTheSwapsRenamesAndRemovalOnly) {
    const WhichCase& c = GetParam();
    const RecordedWaits waits;
    const CommitScenario sc = commitScenarios()[2];  // copies parts as well
    CommitRig rig(sc);
    Fault f;
    f.member = c.member;
    f.nth = c.nth;
    f.times = 2;
    f.code = kSystemDenied;
    rig.fs.addFault(f);
    for (const Fault& x : c.extra) rig.fs.addFault(x);
    rig.fs.clearCalls();
    try {
        rig.api().close(false);
    } catch (const Exception&) {
        // Whether the commit stands is the business of other tests.
    }
    ASSERT_GE(rig.fs.faultsHit(), 1u) << "the call was never made";
    if (c.retried) {
        EXPECT_EQ(RecordedWaits::waits(), kTwoWaits);
        EXPECT_EQ(rig.fs.faultsHit(), 2u + c.extra.size());
    } else {
        EXPECT_TRUE(RecordedWaits::waits().empty());
        EXPECT_EQ(rig.fs.faultsHit(), 1u + c.extra.size());
    }
}

Fault failOnce(const char* member, std::size_t nth) {
    Fault f;
    f.member = member;
    f.nth = nth;
    return f;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RetriedOperations,
    ::testing::Values(WhichCase{"MoveOfOldPackage", op::rename, 1, true, {}},
                      WhichCase{"RenameOfStagedFolder", op::rename, 2, true, {}},
                      WhichCase{"RemovalOfOldPackage", op::removeAll, 1, true, {}},
                      // The staged folder's rename fails once, so the old one is put back.
                      WhichCase{"PuttingBackOfOldPackage", op::rename, 3, true, {failOnce(op::rename, 2)}},
                      WhichCase{"CopyOfUnchangedPart", op::copy, 2, false, {}},
                      WhichCase{"StagedFileOfEmptyPart", op::createOutputStream, 1, false, {}},
                      WhichCase{"StagedSubfolder", op::createFolders, 1, false, {}},
                      WhichCase{"PermissionsOfNewPackage", op::adoptFolderPermissions, 1, false, {}},
                      WhichCase{"ExistenceTest", op::exists, 6, false, {}},
                      // The commit fails, so cleanup removes the staged folder.
                      WhichCase{"CleanupOfStagedFolder", op::removeAllEc, 1, false,
                                {failOnce(op::adoptFolderPermissions, 1)}}),
    [](const ::testing::TestParamInfo<WhichCase>& i) { return std::string(i.param.name); });

TEST(RetriedOperationsOutsideCommit, CreatingTheStagedFolderIsNotRetried) {
    const RecordedWaits waits;
    TempDir dir;
    LocalFileSystemOps local(LocalFileSystemOps::Durability::None);
    FaultInjectingFileSystemOps fs(local);
    Fault f;
    f.member = op::createPrivateFolder;
    f.times = 2;
    f.code = kSystemDenied;
    fs.addFault(f);
    fspackage::FileSystemPhysicalPackage pkg(u16(dir / "pkg"), fs);
    try {
        TestAccess::api(pkg).open(interfaces::Write);
        ADD_FAILURE() << "open went on without its staged folder";
    } catch (const Exception& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Could not create temporary directory structure for output: " + kSystemDenied.message());
        EXPECT_EQ(e.code(), kSystemDenied);
    }
    EXPECT_EQ(fs.count(op::createPrivateFolder), 1u);
    EXPECT_TRUE(RecordedWaits::waits().empty());
    EXPECT_TRUE(listNames(dir.path()).empty());
}

}  // namespace
}  // namespace testing
}  // namespace opc

// The retry policy of a commit's folder operations, seen through a commit:
// which failures are retried, how long it waits, what reaches the caller.
#include "CommitScenarios.h"
#include "FaultInjectingFileSystemOps.h"
#include "NoExchangeFileSystemOps.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <new>
#include <tuple>

namespace opc {
namespace testing {
namespace {

using boost::system::error_code;
using boost::system::generic_category;
using boost::system::system_category;
using fspackage::TestAccess;

const error_code kGenericDenied(13, generic_category());
// A denial as the system reports it: errno in the system category on POSIX,
// a sharing violation (another program holds the file) on Windows.
#ifdef _WIN32
const error_code kSystemDenied(32, system_category());
#else
const error_code kSystemDenied(EACCES, system_category());
#endif

const std::vector<std::int64_t> kTwoWaits = {500, 1000};
const std::vector<std::int64_t> kFourWaits = {500, 1000, 2000, 4000};

CommitScenario writeOverOld() {
    return commitScenarios()[1];
}

// The step of a commit whose retries the policy cases watch: the exchange of
// the staged folder with the package, or, where folders cannot be exchanged,
// the move of the old package aside (the second rename; the first gives the
// staged folder its ready name).
struct Step {
    const char* member;
    std::size_t callsBefore;  // calls of member in the commit before the step
    const char* message;      // how a failure of it reaches the caller
    bool (*is)(const Call&, const std::string& root);
};

Step stepOf(Publish publish) {
    if (publish == Publish::Exchange)
        return {op::exchange, 0,
                "Could not commit changes: Could not rename the temporary package to final location: ",
                [](const Call& c, const std::string& root) { return c.member == op::exchange && c.args.at(1) == root; }};
    return {op::rename, 1, "Could not commit changes: Could not move the original package to temporary location: ",
            [](const Call& c, const std::string& root) { return c.member == op::rename && c.args.at(0) == root; }};
}

std::size_t attemptsOf(const Step& step, const CommitRig& rig) {
    std::size_t n = 0;
    for (const Call& c : rig.fs.calls()) n += step.is(c, rig.root);
    return n;
}

// A fault on the step's nth attempt and on the times - 1 after it.
struct StepFault {
    std::size_t nth;
    std::size_t times;
    error_code code;
    FaultAction action = FaultAction::Fail;
};

Fault on(const Step& step, const StepFault& s) {
    Fault f;
    f.member = step.member;
    f.nth = step.callsBefore + s.nth;
    f.times = s.times;
    f.code = s.code;
    f.action = s.action;
    return f;
}

struct PolicyCase {
    const char* name;
    std::vector<StepFault> faults;  // on the step that moves the old package
    std::size_t attempts;
    std::vector<std::int64_t> waits;
    bool commits;
    error_code code;  // of the exception when it does not
};

std::ostream& operator<<(std::ostream& os, const PolicyCase& c) {
    return os << c.name;
}

using PolicyOnPath = std::tuple<PolicyCase, Publish>;

class RetryPolicy : public ::testing::TestWithParam<PolicyOnPath> {};

TEST_P(RetryPolicy, RetriesOnlyPermissionDenials) {
    const PolicyCase& c = std::get<0>(GetParam());
    const Publish publish = std::get<1>(GetParam());
    if (publish == Publish::Exchange && !canExchange(TempDir().path()))
        GTEST_SKIP() << "the file system of the temporary folder cannot exchange two folders";
    const Step step = stepOf(publish);
    RecordedWaits waits;
    const CommitScenario sc = writeOverOld();
    CommitRig rig(sc, publish);
    waits.on(*rig.pkg);
    for (const StepFault& f : c.faults) rig.fs.addFault(on(step, f));
    rig.fs.clearCalls();
    try {
        rig.api().close(false);
        EXPECT_TRUE(c.commits) << "a failure that should end the commit was swallowed";
        EXPECT_EQ(contentOf(rig.root), sc.after);
    } catch (const Exception& e) {
        EXPECT_FALSE(c.commits) << e.what();
        EXPECT_EQ(std::string(e.what()), step.message + c.code.message());
        // The code of the last attempt, not a translation of it.
        EXPECT_EQ(e.code(), c.code);
        EXPECT_EQ(&e.code().category(), &c.code.category());
        EXPECT_EQ(contentOf(rig.root), sc.before);
    }
    EXPECT_EQ(attemptsOf(step, rig), c.attempts);
    EXPECT_EQ(waits.waits(), c.waits);
    EXPECT_TRUE(tempFolders(rig.dir.path()).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RetryPolicy,
    ::testing::Combine(
        ::testing::Values(
            PolicyCase{"SucceedsAtOnce", {}, 1, {}, true, {}},
            PolicyCase{"GenericDeniedTwiceThenSucceeds", {{1, 2, kGenericDenied}}, 3, kTwoWaits, true, {}},
            PolicyCase{"SystemEaccesDeniedTwiceThenSucceeds", {{1, 2, kSystemDenied}}, 3, kTwoWaits, true, {}},
            PolicyCase{"DeniedFourTimesThenSucceeds", {{1, 4, kSystemDenied}}, 5, kFourWaits, true, {}},
            // The fifth denial carries a code of its own, to show which one reaches the caller.
            PolicyCase{"AlwaysDeniedGivesUpAfterFiveAttempts",
                       {{5, 1, kSystemDenied}, {1, 4, kGenericDenied}},
                       5,
                       kFourWaits,
                       false,
                       kSystemDenied},
            PolicyCase{"NoSuchFileIsNotRetried",
                       {{1, SIZE_MAX, error_code(ENOENT, generic_category())}},
                       1,
                       {},
                       false,
                       error_code(ENOENT, generic_category())},
            // EPERM reads like a denial but is another condition.
            PolicyCase{"OperationNotPermittedIsNotRetried",
                       {{1, SIZE_MAX, error_code(EPERM, generic_category())}},
                       1,
                       {},
                       false,
                       error_code(EPERM, generic_category())},
            PolicyCase{"IoErrorIsNotRetried",
                       {{1, SIZE_MAX, error_code(EIO, generic_category())}},
                       1,
                       {},
                       false,
                       error_code(EIO, generic_category())}),
        ::testing::Values(Publish::Exchange, Publish::TwoRenames)),
    [](const ::testing::TestParamInfo<PolicyOnPath>& i) {
        return std::string(std::get<0>(i.param).name) + "_" + publishName(std::get<1>(i.param));
    });

// A package waits as its own policy says, and another package as its own.
TEST(RetryPolicyOfAPackage, TriesOnceMoreThanItsOwnWaitsAndLeavesOtherPackagesAlone) {
    const CommitScenario sc = writeOverOld();
    const Step step = stepOf(Publish::TwoRenames);
    RecordedWaits shortWaits;
    CommitRig rig(sc, Publish::TwoRenames);
    shortWaits.on(*rig.pkg);
    TestAccess::waits(*rig.pkg).retryWaits = {std::chrono::milliseconds(7), std::chrono::milliseconds(9)};
    RecordedWaits usualWaits;
    CommitRig other(sc, Publish::TwoRenames);
    usualWaits.on(*other.pkg);
    for (CommitRig* r : {&rig, &other}) {
        r->fs.addFault(on(step, {1, SIZE_MAX, kSystemDenied}));
        r->fs.clearCalls();
        EXPECT_THROW(r->api().close(false), Exception);
        EXPECT_EQ(contentOf(r->root), sc.before);
    }
    EXPECT_EQ(attemptsOf(step, rig), 3u);
    EXPECT_EQ(shortWaits.waits(), (std::vector<std::int64_t>{7, 9}));
    EXPECT_EQ(attemptsOf(step, other), 5u);
    EXPECT_EQ(usualWaits.waits(), kFourWaits);
}

// Refuses every call of one member with the default error code, which is
// nobody's denial.
class RefusingMember : public ForwardingFileSystemOps {
public:
    RefusingMember(FileSystemOps& target, const char* member) : ForwardingFileSystemOps(target), m_member(member) {}
    void exchange(const std::u16string& a, const std::u16string& b) override {
        if (m_member == op::exchange) refuse(a);
        ForwardingFileSystemOps::exchange(a, b);
    }
    void rename(const std::u16string& from, const std::u16string& to) override {
        if (m_member == op::rename) refuse(from);
        ForwardingFileSystemOps::rename(from, to);
    }
    std::size_t attempts = 0;

private:
    void refuse(const std::u16string& path) {
        ++attempts;
        throw Exception("Refused: " + toUtf8(path));
    }
    std::string m_member;
};

class RetryPolicyOther : public ::testing::TestWithParam<Publish> {
protected:
    void SetUp() override {
        if (GetParam() == Publish::Exchange && !canExchange(TempDir().path()))
            GTEST_SKIP() << "the file system of the temporary folder cannot exchange two folders";
    }
};

TEST_P(RetryPolicyOther, DefaultErrorCodeIsNotRetried) {
    RecordedWaits waits;
    const CommitScenario sc = writeOverOld();
    TempDir dir;
    const std::string root = dir / "pkg";
    writeFiles(root, sc.before);
    LocalFileSystemOps local(LocalFileSystemOps::Durability::None);
    NoExchangeFileSystemOps noExchange(local);
    // The first move of a package folder: the exchange, or the rename of the
    // staged folder to its ready name.
    const bool exchanges = GetParam() == Publish::Exchange;
    RefusingMember fs(exchanges ? static_cast<FileSystemOps&>(local) : noExchange,
                      exchanges ? op::exchange : op::rename);
    fspackage::FileSystemPhysicalPackage pkg(u16(root), fs);
    waits.on(pkg);
    TestAccess::api(pkg).open(sc.mode);
    sc.change(TestAccess::api(pkg));
    try {
        TestAccess::api(pkg).close(false);
        ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
        // A default code has no reason to give.
        EXPECT_EQ(std::string(e.what()),
                  "Could not commit changes: Could not rename the temporary package to final location");
        EXPECT_EQ(e.code(), error_code());
    }
    EXPECT_EQ(fs.attempts, 1u);
    EXPECT_TRUE(waits.waits().empty());
    EXPECT_EQ(contentOf(root), sc.before);
    EXPECT_TRUE(tempFolders(dir.path()).empty());
}

TEST_P(RetryPolicyOther, BadAllocReachesTheCallerAfterOneAttempt) {
    RecordedWaits waits;
    const CommitScenario sc = writeOverOld();
    const Step step = stepOf(GetParam());
    CommitRig rig(sc, GetParam());
    waits.on(*rig.pkg);
    rig.fs.addFault(on(step, {1, SIZE_MAX, {}, FaultAction::ThrowBadAlloc}));
    rig.fs.clearCalls();
    EXPECT_THROW(rig.api().close(false), std::bad_alloc);
    EXPECT_EQ(attemptsOf(step, rig), 1u);
    EXPECT_TRUE(waits.waits().empty());
    EXPECT_EQ(contentOf(rig.root), sc.before);
    EXPECT_TRUE(tempFolders(rig.dir.path()).empty());
    EXPECT_FALSE(TestAccess::isOpen(*rig.pkg));
    EXPECT_NO_THROW(rig.api().close(false));
}

INSTANTIATE_TEST_SUITE_P(Paths, RetryPolicyOther, ::testing::Values(Publish::Exchange, Publish::TwoRenames),
                         [](const ::testing::TestParamInfo<Publish>& i) { return std::string(publishName(i.param)); });

// Which calls of a commit are retried: each case denies one call twice.
struct WhichCase {
    const char* name;
    Publish publish;
    std::string member;
    std::size_t nth;  // among the commit's calls of that member
    bool retried;
    std::vector<Fault> extra;  // faults that bring the call about
};

std::ostream& operator<<(std::ostream& os, const WhichCase& c) {
    return os << c.name << "_" << publishName(c.publish);
}

class RetriedOperations : public ::testing::TestWithParam<WhichCase> {};

TEST_P(RetriedOperations, AreTheSwapsRenamesAndRemovalOnly) {
    const WhichCase& c = GetParam();
    if (c.publish == Publish::Exchange && !canExchange(TempDir().path()))
        GTEST_SKIP() << "the file system of the temporary folder cannot exchange two folders";
    RecordedWaits waits;
    const CommitScenario sc = commitScenarios()[2];  // copies parts as well
    CommitRig rig(sc, c.publish);
    waits.on(*rig.pkg);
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
        EXPECT_EQ(waits.waits(), kTwoWaits);
        EXPECT_EQ(rig.fs.faultsHit(), 2u + c.extra.size());
    } else {
        EXPECT_TRUE(waits.waits().empty());
        EXPECT_EQ(rig.fs.faultsHit(), 1u + c.extra.size());
    }
}

Fault failOnce(const char* member, std::size_t nth) {
    Fault f;
    f.member = member;
    f.nth = nth;
    return f;
}

// The commit of ReadWriteInPlace flushes its staged folders through the
// held folder, then the parent by its path after each move into it.
constexpr std::size_t kFirstSyncOfParent = 1;

std::vector<WhichCase> whichCases() {
    const Publish X = Publish::Exchange, R = Publish::TwoRenames;
    std::vector<WhichCase> cases = {
        WhichCase{"ExchangeOfPackages", X, op::exchange, 1, true, {}},
        // The flush of the parent fails, so the exchange is undone by another.
        WhichCase{"ExchangingBack", X, op::exchange, 2, true, {failOnce(op::syncFolder, kFirstSyncOfParent)}},
        // Denied twice, then refused as not supported: the two renames follow.
        WhichCase{"ExchangeOfPackages", R, op::exchange, 1, true, {}},
        WhichCase{"RenameToReadyName", R, op::rename, 1, true, {}},
        // The flush of the parent fails, so the ready folder is renamed back.
        WhichCase{"RenameBackFromReadyName", R, op::rename, 2, true,
                  {failOnce(op::syncFolder, kFirstSyncOfParent)}},
        WhichCase{"MoveOfOldPackage", R, op::rename, 2, true, {}},
        WhichCase{"RenameOfStagedFolder", R, op::rename, 3, true, {}},
        // The ready folder's rename fails once, so the old one is put back.
        WhichCase{"PuttingBackOfOldPackage", R, op::rename, 4, true, {failOnce(op::rename, 3)}},
    };
    for (const Publish p : {X, R}) {
        const std::vector<WhichCase> both = {
            {"RemovalOfOldPackage", p, op::removeAll, 1, true, {}},
            {"LockOfParentFolder", p, op::openFolder, 1, false, {}},
            {"CarryOfUnchangedPart", p, op::carryIn, 2, false, {}},
            {"CheckOfCarriedParts", p, op::checkCarriedIn, 1, false, {}},
            {"StagedSubfolder", p, op::createFoldersIn, 1, false, {}},
            {"PermissionsOfNewPackage", p, op::adoptFolderPermissions, 1, false, {}},
            {"FlushOfStagedFile", p, op::syncStreamIn, 1, false, {}},
            {"FlushOfParent", p, op::syncFolder, kFirstSyncOfParent, false, {}},
            {"ExistenceTest", p, op::existsIn, 1, false, {}},
            // The commit fails, so cleanup removes the staged folder.
            {"CleanupOfStagedFolder", p, op::removeAllEc, 1, false, {failOnce(op::adoptFolderPermissions, 1)}},
        };
        cases.insert(cases.end(), both.begin(), both.end());
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, RetriedOperations, ::testing::ValuesIn(whichCases()),
                         [](const ::testing::TestParamInfo<WhichCase>& i) {
                             return std::string(i.param.name) + "_" + publishName(i.param.publish);
                         });

TEST(RetriedOperationsOutsideCommit, CreatingTheStagedFolderIsNotRetried) {
    RecordedWaits waits;
    TempDir dir;
    LocalFileSystemOps local(LocalFileSystemOps::Durability::None);
    FaultInjectingFileSystemOps fs(local);
    Fault f;
    f.member = op::createPrivateFolder;
    f.times = 2;
    f.code = kSystemDenied;
    fs.addFault(f);
    fspackage::FileSystemPhysicalPackage pkg(u16(dir / "pkg"), fs);
    waits.on(pkg);
    try {
        TestAccess::api(pkg).open(interfaces::Write);
        ADD_FAILURE() << "open went on without its staged folder";
    } catch (const Exception& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Could not create temporary directory structure for output: " + kSystemDenied.message());
        EXPECT_EQ(e.code(), kSystemDenied);
    }
    EXPECT_EQ(fs.count(op::createPrivateFolder), 1u);
    EXPECT_TRUE(waits.waits().empty());
    EXPECT_TRUE(listNames(dir.path()).empty());
}

}  // namespace
}  // namespace testing
}  // namespace opc

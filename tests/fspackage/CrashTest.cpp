// A process killed at each file-system call of a commit leaves a package that
// crash recovery (recoverCommits) makes whole again: old or new, nothing else
// beside it.
#include "ChildProcess.h"
#include "CommitScenarios.h"
#include "FaultInjectingFileSystemOps.h"
#include "NoExchangeFileSystemOps.h"

#include <opc/core/Recovery.h>

#include <gtest/gtest.h>

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <tuple>

namespace opc {
namespace testing {
namespace {

using fspackage::FileSystemPhysicalPackage;
using fspackage::TestAccess;

constexpr int kCrashed = 86;

// What a crash during a commit leaves at a package path.
enum class Left {
    AtRoot,            // a package folder at the root; maybe folders of the commit beside it
    BetweenRenames,    // no package folder, the old one moved aside: only where folders cannot be exchanged
    NothingPublished,  // no package folder, none existed before
};

Left leftAt(const std::string& root, bool hasOld) {
    if (pathExists(root)) return Left::AtRoot;
    return hasOld ? Left::BetweenRenames : Left::NothingPublished;
}

std::string describe(const std::vector<RecoveryStep>& steps) {
    std::string out;
    for (const RecoveryStep& s : steps)
        out += std::to_string(static_cast<int>(s.action)) + " " + toUtf8(s.folder) + " (" + s.why + ")\n";
    return out;
}

// Opens, changes and commits the scenario's package at root in a child
// process that exits at call k of the commit (0: no crash). Returns the exit
// status of the child.
int commitInChild(const CommitScenario& sc, Publish publish, const std::string& root, std::size_t k) {
    return inChild([&] {
        LocalFileSystemOps local(LocalFileSystemOps::Durability::None);
        NoExchangeFileSystemOps noExchange(local);
        FaultInjectingFileSystemOps fs(publish == Publish::Exchange ? static_cast<FileSystemOps&>(local) : noExchange);
        commitEndingAtCall(fs, root, sc, k, kCrashed);
        return 0;
    });
}

using ScenarioOnPath = std::tuple<CommitScenario, Publish>;

class CrashDuringCommit : public ::testing::TestWithParam<ScenarioOnPath> {};

TEST_P(CrashDuringCommit, LeavesOldOrNewPackageWholeAndRecoverable) {
    const CommitScenario& sc = std::get<0>(GetParam());
    const Publish publish = std::get<1>(GetParam());
    if (publish == Publish::Exchange && !canExchange(TempDir().path()))
        GTEST_SKIP() << "the file system of the temporary folder cannot exchange two folders";
    const std::size_t n = callsOfCommit(sc, publish);
    ASSERT_GE(n, 8u);
    std::set<Left> seen;
    std::set<RecoveryStep::Action> done;
    for (std::size_t k = 1; k <= n + 1; ++k) {
        const bool crashes = k <= n;
        SCOPED_TRACE(crashes ? "crash at call " + std::to_string(k) + " of " + std::to_string(n) : "no crash");
        TempDir dir;
        const std::string root = dir / "pkg";
        if (sc.hasOld) writeFiles(root, sc.before);
        ASSERT_EQ(commitInChild(sc, publish, root, crashes ? k : 0), crashes ? kCrashed : 0);

        const Left left = leftAt(root, sc.hasOld);
        seen.insert(left);
        const Files atRoot = contentOf(root);
        const std::vector<std::string> beside = listNames(dir.path());
        for (const std::string& name : beside)
            EXPECT_TRUE(name == "pkg" || isTempName(name)) << "stray entry " << name;
        if (left == Left::AtRoot) {
            EXPECT_TRUE((sc.hasOld && atRoot == sc.before) || atRoot == sc.after) << "a mix of old and new at the root";
        }
        if (left == Left::BetweenRenames) {
            // Both versions whole beside the empty path: the ready new one and the old one.
            std::set<Files> found;
            for (const std::string& t : tempFolders(dir.path())) found.insert(contentOf(t));
            EXPECT_EQ(found, (std::set<Files>{sc.before, sc.after}));
            EXPECT_EQ(tempFolders(dir.path()).size(), 2u);
        }

        LocalFileSystemOps local(LocalFileSystemOps::Durability::None);
        const std::vector<RecoveryStep> planned = recoverCommits(local, u16(dir.path()), u"pkg", true);
        EXPECT_EQ(listNames(dir.path()), beside) << "a dry run changed the folder";
        const std::vector<RecoveryStep> steps = recoverCommits(local, u16(dir.path()), u"pkg", false);
        EXPECT_EQ(describe(steps), describe(planned)) << "the dry run planned other steps";
        for (const RecoveryStep& s : steps) {
            done.insert(s.action);
            EXPECT_EQ(toUtf8(s.package), root) << describe(steps);
            EXPECT_NE(s.action, RecoveryStep::Action::InUse) << "nothing runs any more: " << describe(steps);
            EXPECT_NE(s.action, RecoveryStep::Action::Keep) << describe(steps);
        }

        // Afterwards: one whole version at the root, nothing beside it.
        EXPECT_EQ(listNames(dir.path()), pathExists(root) ? std::vector<std::string>{"pkg"} : std::vector<std::string>{})
            << describe(steps);
        const Files after = contentOf(root);
        switch (left) {
        case Left::AtRoot:
            EXPECT_EQ(after, atRoot) << "recovery changed a whole package at the root";
            if (!crashes) {
                EXPECT_EQ(after, sc.after);
                EXPECT_TRUE(steps.empty()) << describe(steps);
            }
            break;
        case Left::BetweenRenames:
            // The new package was complete and ready: it is the one restored.
            EXPECT_EQ(publish, Publish::TwoRenames) << "an exchange left no package at the root";
            EXPECT_EQ(after, sc.after) << describe(steps);
            ASSERT_FALSE(steps.empty());
            EXPECT_EQ(steps.front().action, RecoveryStep::Action::Restore) << describe(steps);
            break;
        case Left::NothingPublished:
            EXPECT_FALSE(pathExists(root)) << "recovery published a package that was never committed";
            EXPECT_LE(steps.size(), 1u) << describe(steps);
            for (const RecoveryStep& s : steps) EXPECT_EQ(s.action, RecoveryStep::Action::RemoveUnfinished);
            break;
        }
    }
    // The sweep went through the states it should.
    EXPECT_TRUE(seen.count(Left::AtRoot));
    EXPECT_EQ(seen.count(Left::BetweenRenames), sc.hasOld && publish == Publish::TwoRenames ? 1u : 0u);
    EXPECT_EQ(seen.count(Left::NothingPublished), sc.hasOld ? 0u : 1u);
    // Something was left to tidy at some crash, and the two renames' gap was mended.
    EXPECT_TRUE(done.count(sc.hasOld ? RecoveryStep::Action::RemoveLeftover : RecoveryStep::Action::RemoveUnfinished));
    EXPECT_EQ(done.count(RecoveryStep::Action::Restore), seen.count(Left::BetweenRenames));
}

INSTANTIATE_TEST_SUITE_P(Scenarios, CrashDuringCommit,
                         ::testing::Combine(::testing::ValuesIn(commitScenarios()),
                                            ::testing::Values(Publish::Exchange, Publish::TwoRenames)),
                         [](const ::testing::TestParamInfo<ScenarioOnPath>& i) {
                             return std::string(std::get<0>(i.param).name) + "_" +
                                    publishName(std::get<1>(i.param));
                         });

}  // namespace
}  // namespace testing
}  // namespace opc

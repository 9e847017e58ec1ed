// A process killed at each file-system call of a commit leaves a package that
// can be recovered whole, by the rule of recoveryAfterCrash.
#include "CommitScenarios.h"
#include "FaultInjectingFileSystemOps.h"

#include <gtest/gtest.h>

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

namespace opc {
namespace testing {
namespace {

using fspackage::FileSystemPhysicalPackage;
using fspackage::TestAccess;

constexpr int kCrashed = 86;

// What a crash during a commit leaves at a package path, and what to do about it.
struct Recovery {
    enum State {
        AtRoot,            // the package folder is whole (old or new); the folders beside it are debris
        BetweenRenames,    // no package folder; two folders beside it, the old and the new package, each whole
        NothingPublished,  // no package folder, none existed before: at most unfinished staging is beside it
    };
    State state;
    std::vector<std::string> whole;   // folders that hold a whole package
    std::vector<std::string> debris;  // folders to delete
};

// The recovery rule. A commit moves the old package folder to a ".opc-tmp-"
// name beside it and then moves the staged folder, also named ".opc-tmp-",
// to the package path; the staged folder is complete before the first move.
// So only the time between the two moves lacks a package folder, and then
// both ".opc-tmp-" folders hold whole packages. Assumes no other package
// commits in the same parent folder meanwhile.
Recovery recoveryAfterCrash(const std::string& root) {
    const std::string parent = root.substr(0, root.rfind('/'));
    const std::vector<std::string> temps = tempFolders(parent);
    if (pathExists(root)) return {Recovery::AtRoot, {root}, temps};
    if (temps.size() == 2) return {Recovery::BetweenRenames, temps, {}};
    return {Recovery::NothingPublished, {}, temps};
}

// Opens, changes and commits the scenario's package at root in a child
// process that exits at call k of the commit (0: no crash). Returns the exit
// status of the child.
int commitInChild(const CommitScenario& sc, const std::string& root, std::size_t k) {
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        int status = 0;
        try {
            LocalFileSystemOps local(LocalFileSystemOps::Durability::None);
            FaultInjectingFileSystemOps fs(local);
            FileSystemPhysicalPackage pkg(u16(root), fs);
            TestAccess::api(pkg).open(sc.mode);
            sc.change(TestAccess::api(pkg));
            if (k) {
                Fault f;  // any member: the kth call from here on
                f.nth = k;
                f.action = FaultAction::Exit;
                f.exitCode = kCrashed;
                fs.addFault(f);
            }
            TestAccess::api(pkg).close(false);
        } catch (...) {
            status = 1;
        }
        ::_exit(status);
    }
    int wstatus = 0;
    if (::waitpid(pid, &wstatus, 0) != pid || !WIFEXITED(wstatus)) return -1;
    return WEXITSTATUS(wstatus);
}

std::size_t callsOfCommit(const CommitScenario& sc) {
    CommitRig rig(sc);
    rig.fs.clearCalls();
    rig.api().close(false);
    return rig.fs.calls().size();
}

class CrashDuringCommit : public ::testing::TestWithParam<CommitScenario> {};

TEST_P(CrashDuringCommit, LeavesOldOrNewPackageWholeAndRecoverable) {
    const CommitScenario& sc = GetParam();
    const std::size_t n = callsOfCommit(sc);
    ASSERT_GE(n, 8u);
    std::set<Recovery::State> seen;
    for (std::size_t k = 1; k <= n + 1; ++k) {
        const bool crashes = k <= n;
        SCOPED_TRACE(crashes ? "crash at call " + std::to_string(k) + " of " + std::to_string(n) : "no crash");
        TempDir dir;
        const std::string root = dir / "pkg";
        if (sc.hasOld) writeFiles(root, sc.before);
        ASSERT_EQ(commitInChild(sc, root, crashes ? k : 0), crashes ? kCrashed : 0);

        const Recovery r = recoveryAfterCrash(root);
        seen.insert(r.state);
        for (const std::string& name : listNames(dir.path()))
            EXPECT_TRUE(name == "pkg" || isTempName(name)) << "stray entry " << name;
        switch (r.state) {
        case Recovery::AtRoot: {
            const Files at = contentOf(root);
            EXPECT_TRUE((sc.hasOld && at == sc.before) || at == sc.after) << "a mix of old and new at the root";
            if (!crashes) {
                EXPECT_EQ(at, sc.after);
                EXPECT_TRUE(r.debris.empty());
            }
            break;
        }
        case Recovery::BetweenRenames: {
            EXPECT_TRUE(sc.hasOld) << "two folders beside a package that never existed";
            const std::set<Files> found = {contentOf(r.whole[0]), contentOf(r.whole[1])};
            EXPECT_EQ(found, (std::set<Files>{sc.before, sc.after}));
            break;
        }
        case Recovery::NothingPublished:
            EXPECT_FALSE(sc.hasOld) << "the old package is gone";
            EXPECT_LE(r.debris.size(), 1u);
            break;
        }
    }
    // The sweep went through the states it should.
    EXPECT_TRUE(seen.count(Recovery::AtRoot));
    EXPECT_EQ(seen.count(Recovery::BetweenRenames), sc.hasOld ? 1u : 0u);
    EXPECT_EQ(seen.count(Recovery::NothingPublished), sc.hasOld ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, CrashDuringCommit, ::testing::ValuesIn(commitScenarios()),
                         [](const ::testing::TestParamInfo<CommitScenario>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace testing
}  // namespace opc

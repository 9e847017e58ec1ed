// Crash recovery after several commits, some killed, on the path of two
// renames; and recovery run over and over while other processes commit.
#include "ChildProcess.h"
#include "CommitScenarios.h"
#include "FaultInjectingFileSystemOps.h"
#include "NoExchangeFileSystemOps.h"

#include <opc/core/Recovery.h>

#include <gtest/gtest.h>

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <vector>

namespace opc {
namespace testing {
namespace {

using fspackage::FileSystemPartInfo;
using fspackage::FileSystemPhysicalPackage;
using fspackage::TestAccess;
using interfaces::IPhysicalPackage;

constexpr int kCrashed = 86;

// Commit n of a package: a.xml says which, and cN.xml is new. Every earlier
// commit's cK.xml is carried, so a version shows the commits it holds.
// Started: opened, with the first byte of the staged folder written.
interfaces::IPhysicalOutputStream* startVersion(IPhysicalPackage& api) {
    api.open(interfaces::ReadWrite);
    interfaces::IPhysicalOutputStream* out = findPart(api, u"/a.xml")->getOutputStream();
    writeAll(out, "v");
    return out;
}

void finishVersion(IPhysicalPackage& api, interfaces::IPhysicalOutputStream* out, int n) {
    writeAll(out, std::to_string(n));
    writeAll(api.createPart(u16("/c" + std::to_string(n) + ".xml"), u"", FileSystemPartInfo())->getOutputStream(),
             std::to_string(n));
    api.close(false);
}

void commitVersion(FileSystemOps& fs, const std::string& root, int n) {
    FileSystemPhysicalPackage pkg(u16(root), fs);
    IPhysicalPackage& api = TestAccess::api(pkg);
    finishVersion(api, startVersion(api), n);
}

const Files kFirst = {{"[Content_Types].xml", "<Types/>"}, {"a.xml", "v0"}};

// The version after the commits listed, on top of kFirst.
Files versionOf(const std::vector<int>& commits) {
    Files f = kFirst;
    for (int n : commits) {
        f["a.xml"] = "v" + std::to_string(n);
        f["c" + std::to_string(n) + ".xml"] = std::to_string(n);
    }
    return f;
}

// One commit in a child over a file system that cannot exchange folders:
// it exits (kCrashed) before its renameAt-th rename when renameAt is set,
// and, with keepFolders, every removal fails, so that whatever it would
// remove stays beside the package. Returns the child's exit status.
int commitInChild(const std::string& root, int n, std::size_t renameAt, bool keepFolders) {
    return inChild([&] {
        LocalFileSystemOps local(LocalFileSystemOps::Durability::None);
        NoExchangeFileSystemOps noExchange(local);
        FaultInjectingFileSystemOps fs(noExchange);
        if (renameAt) {
            Fault f;
            f.member = op::rename;
            f.nth = renameAt;
            f.action = FaultAction::Exit;
            f.exitCode = kCrashed;
            fs.addFault(f);
        }
        if (keepFolders)
            for (const char* member : {op::removeAll, op::removeAllEc}) {
                Fault f;
                f.member = member;
                f.times = SIZE_MAX;
                fs.addFault(f);
            }
        try {
            commitVersion(fs, root, n);
        } catch (const Exception& e) {
            // The commit stands; it says what it could not remove.
            if (!keepFolders || std::string(e.what()).rfind("Changes were committed", 0) != 0) throw;
        }
        return 0;
    });
}

// The renames of a commit of an existing package on this path.
enum RenameOf : std::size_t {
    kNoCrash = 0,
    kStagedToReady = 1,
    kOldAside = 2,
    kReadyIn = 3,
};

struct TwoCrashes {
    const char* name;
    std::size_t lastDiesAt;  // RenameOf: where commit 4 is killed
    bool keepFolders;        // commits 2 and 3 cannot remove any folder
    Files expected;          // at the package path after recovery
};

std::ostream& operator<<(std::ostream& os, const TwoCrashes& c) {
    return os << c.name;
}

class RecoveryAfterCrashes : public ::testing::TestWithParam<TwoCrashes> {};

// Commit 1 dies with its ready folder complete and the old package still in
// place; 2 and 3 return; 4 dies at a chosen rename. Recovery must end with
// the newest version committed (or commit 4's, once its ready folder was
// complete and the old package aside), and nothing beside it.
TEST_P(RecoveryAfterCrashes, RestoreTheNewestCommittedVersion) {
    const TwoCrashes& c = GetParam();
    TempDir dir;
    const std::string root = dir / "pkg";
    writeFiles(root, kFirst);

    ASSERT_EQ(commitInChild(root, 1, kOldAside, false), kCrashed);
    ASSERT_EQ(contentOf(root), kFirst);
    ASSERT_EQ(tempFolders(dir.path()).size(), 1u) << "commit 1 left its ready folder";
    ASSERT_EQ(commitInChild(root, 2, kNoCrash, c.keepFolders), 0);
    ASSERT_EQ(commitInChild(root, 3, kNoCrash, c.keepFolders), 0);
    ASSERT_EQ(contentOf(root), versionOf({2, 3}));
    if (c.keepFolders) {
        ASSERT_EQ(tempFolders(dir.path()).size(), 3u) << "commit 1's ready folder and the old packages of 2 and 3";
    } else {
        ASSERT_TRUE(tempFolders(dir.path()).empty()) << "commit 2 removes commit 1's stale folder, 3 its own old one";
    }
    ASSERT_EQ(commitInChild(root, 4, c.lastDiesAt, false), c.lastDiesAt ? kCrashed : 0);
    if (c.lastDiesAt == kReadyIn) {
        ASSERT_FALSE(pathExists(root)) << "killed between its two renames";
    }

    LocalFileSystemOps fs(LocalFileSystemOps::Durability::None);
    const std::vector<RecoveryStep> steps = recoverCommits(fs, u16(dir.path()), u"pkg", false);
    EXPECT_EQ(contentOf(root), c.expected);
    EXPECT_EQ(listNames(dir.path()), std::vector<std::string>{"pkg"});
    for (const RecoveryStep& s : steps)
        EXPECT_TRUE(s.action == RecoveryStep::Action::RemoveLeftover || s.action == RecoveryStep::Action::Restore)
            << toUtf8(s.folder) << ": " << s.why;
}

INSTANTIATE_TEST_SUITE_P(
    Commits, RecoveryAfterCrashes,
    ::testing::Values(TwoCrashes{"LastBetweenItsRenames", kReadyIn, false, versionOf({2, 3, 4})},
                      TwoCrashes{"LastBetweenItsRenamesAmongOldFolders", kReadyIn, true, versionOf({2, 3, 4})},
                      TwoCrashes{"LastBeforeMovingTheOldAside", kOldAside, true, versionOf({2, 3})},
                      TwoCrashes{"LastBeforeItsReadyFolder", kStagedToReady, true, versionOf({2, 3})},
                      TwoCrashes{"LastReturned", kNoCrash, true, versionOf({2, 3, 4})}),
    [](const ::testing::TestParamInfo<TwoCrashes>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// Recovery beside running commits.

constexpr int kCommitters = 3;
constexpr int kCommitsEach = 60;
constexpr int kMostRecoveries = 20000;

class RecoveryBesideCommits : public ::testing::TestWithParam<Publish> {};

// Each committer commits its own package in one folder, and after each
// commit that returned writes its number to a log outside that folder.
// Recovery runs over the folder meanwhile: it never fails, never restores
// (no commit died), and no session fails, though recovery may take or remove
// a staged folder just made and not yet locked, as it does an empty folder a
// killed process left (open then makes another); each package then holds its
// committer's last commit.
TEST_P(RecoveryBesideCommits, NeverFailsNorTakesAFolderInUse) {
    const Publish publish = GetParam();
    TempDir dir, logs;
    if (publish == Publish::Exchange && !canExchange(dir.path()))
        GTEST_SKIP() << "the file system of the temporary folder cannot exchange two folders";
    std::vector<pid_t> pids;
    for (int p = 0; p < kCommitters; ++p) {
        const std::string root = dir / ("pkg" + std::to_string(p));
        writeFiles(root, kFirst);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int status = 0;
            try {
                LocalFileSystemOps local(LocalFileSystemOps::Durability::None);
                NoExchangeFileSystemOps noExchange(local);
                FileSystemOps& fs = publish == Publish::Exchange ? static_cast<FileSystemOps&>(local) : noExchange;
                for (int n = 1; n <= kCommitsEach; ++n) {
                    FileSystemPhysicalPackage pkg(u16(root), fs);
                    IPhysicalPackage& api = TestAccess::api(pkg);
                    finishVersion(api, startVersion(api), n);
                    writeFile(logs / ("pkg" + std::to_string(p)), std::to_string(n));
                }
            } catch (const std::exception& e) {
                std::fprintf(stderr, "committer %d: %s\n", p, e.what());
                status = 1;
            }
            std::fflush(stderr);
            ::_exit(status);
        }
        pids.push_back(pid);
    }

    int rounds = 0, removed = 0, running = kCommitters;
    std::vector<int> statuses(kCommitters, -1);
    // Each committer's exit status, -1 while it runs.
    const auto statusOf = [&](int p) -> int& { return statuses[static_cast<std::size_t>(p)]; };
    const auto pidOf = [&](int p) { return pids[static_cast<std::size_t>(p)]; };
    LocalFileSystemOps fs(LocalFileSystemOps::Durability::None);
    for (; rounds < kMostRecoveries && running > 0; ++rounds) {
        try {
            for (const RecoveryStep& s : recoverCommits(fs, u16(dir.path()), u"", false)) {
                EXPECT_NE(s.action, RecoveryStep::Action::Restore) << toUtf8(s.folder) << ": " << s.why;
                EXPECT_NE(s.action, RecoveryStep::Action::Keep) << toUtf8(s.folder) << ": " << s.why;
                removed += s.action == RecoveryStep::Action::RemoveLeftover ||
                           s.action == RecoveryStep::Action::RemoveUnfinished;
            }
        } catch (const Exception& e) {
            ADD_FAILURE() << "recovery failed in round " << rounds << ": " << e.what();
        }
        for (int p = 0; p < kCommitters; ++p) {
            int wstatus = 0;
            if (statusOf(p) < 0 && ::waitpid(pidOf(p), &wstatus, WNOHANG) == pidOf(p)) {
                statusOf(p) = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128;
                --running;
            }
        }
    }
    for (int p = 0; p < kCommitters; ++p) {
        if (statusOf(p) < 0) {
            int wstatus = 0;
            ::waitpid(pidOf(p), &wstatus, 0);
            statusOf(p) = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128;
        }
        EXPECT_EQ(statusOf(p), 0) << "committer " << p << " failed a commit";
        const std::string log = logs / ("pkg" + std::to_string(p));
        std::vector<int> returned;
        for (int n = 1, last = pathExists(log) ? std::stoi(readFile(log)) : 0; n <= last; ++n) returned.push_back(n);
        EXPECT_EQ(contentOf(dir / ("pkg" + std::to_string(p))), versionOf(returned))
            << "package " << p << " lost a commit that returned, or holds one that did not";
    }
    std::printf("recovery beside commits: %d rounds, %d folders removed\n", rounds, removed);
    EXPECT_GT(rounds, 1) << "recovery never ran while the commits did";
}

INSTANTIATE_TEST_SUITE_P(Commits, RecoveryBesideCommits, ::testing::Values(Publish::Exchange, Publish::TwoRenames),
                         [](const ::testing::TestParamInfo<Publish>& i) { return std::string(publishName(i.param)); });

}  // namespace
}  // namespace testing
}  // namespace opc

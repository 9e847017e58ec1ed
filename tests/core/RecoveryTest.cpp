// The generation in the names of commit folders, the tidying a commit does
// under its lock, and the order in which crash recovery picks a folder to
// restore; on real folders, with doubles only to make another process's
// removal fall between two calls.
#include "FaultInjectingFileSystemOps.h"
#include <opc/core/ForwardingFileSystemOps.h>
#include "TempDir.h"

#include <opc/core/LocalFileSystemOps.h>
#include <opc/core/Names.h>
#include <opc/core/Recovery.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <set>

namespace opc {
namespace testing {
namespace {

using Action = RecoveryStep::Action;

constexpr std::uint64_t kOlderLayout = 0;  // stands for a name of 20 random digits

std::string hex16(std::uint64_t v) {
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
    return buf;
}

std::uint64_t nowNs() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

std::string name(const std::string& path) {
    return path.substr(path.rfind('/') + 1);
}

// A folder of the package in parent, holding one file that says which it is.
// kOlderLayout: named as before generations were, with random digits only.
std::string makeFolder(const std::string& parent, const std::string& package, CommitFolderRole role,
                       std::uint64_t generation, const std::string& content) {
    LocalFileSystemOps fs(LocalFileSystemOps::Durability::None);
    const std::string path =
        toUtf8(generation == kOlderLayout ? fs.getTempName(u16(parent)) + commitFolderMark(role, u16(package))
                                          : freshCommitFolderPath(fs, u16(parent), u16(package), role, generation));
    writeFile(path + "/[Content_Types].xml", content);
    return path;
}

TEST(CommitFolderNames, ReadyAndBackupCarryTheGenerationStagedStaysRandom) {
    TempDir dir;
    LocalFileSystemOps fs(LocalFileSystemOps::Durability::None);
    const std::string longest(223, 'n'), hashed(224, 'h');
    struct Case {
        CommitFolderRole role;
        std::uint64_t generation;
        std::string package;
        std::string digitsStart;  // what the 20 characters after the prefix begin with
        std::string mark;
    };
    const Case cases[] = {
        {CommitFolderRole::Ready, 1, "report", "g" + hex16(1), "-r-report"},
        {CommitFolderRole::Backup, 0x0123456789abcdefull, "report", "g0123456789abcdef", "-b-report"},
        {CommitFolderRole::Ready, UINT64_MAX, longest, "gffffffffffffffff", "-r-" + longest},
        {CommitFolderRole::Backup, 7, hashed, "g" + hex16(7), toUtf8(commitFolderMark(CommitFolderRole::Backup, u16(hashed)))},
        {CommitFolderRole::Staged, 99, "report", "", "-s-report"},
    };
    for (const Case& c : cases) {
        const std::string path = toUtf8(freshCommitFolderPath(fs, u16(dir.path()), u16(c.package), c.role, c.generation));
        SCOPED_TRACE(path);
        EXPECT_EQ(path.substr(0, dir.path().size() + 1), dir.path() + "/");
        const std::string n = name(path);
        ASSERT_LE(n.size(), 255u);
        ASSERT_TRUE(startsWith(n, kTempNamePrefix));
        const std::string digits = n.substr(sizeof kTempNamePrefix - 1, kTempNameRandomDigits);
        EXPECT_EQ(digits.find_first_not_of("0123456789abcdef", c.digitsStart.size()), std::string::npos);
        EXPECT_EQ(digits.substr(0, c.digitsStart.size()), c.digitsStart);
        EXPECT_EQ(n.substr(sizeof kTempNamePrefix - 1 + kTempNameRandomDigits), c.mark);
    }
    // The digits of a staged folder are the random ones getTempName gives.
    const std::string a = name(toUtf8(freshCommitFolderPath(fs, u16(dir.path()), u"p", CommitFolderRole::Staged, 0)));
    const std::string b = name(toUtf8(freshCommitFolderPath(fs, u16(dir.path()), u"p", CommitFolderRole::Staged, 0)));
    EXPECT_NE(a, b);
}

// ---------------------------------------------------------------------------
// Which folder recovery puts back at a missing package path.

struct Folder {
    CommitFolderRole role;
    std::uint64_t generation;
};

struct OrderCase {
    const char* name;
    std::vector<Folder> folders;  // made in this order
    std::size_t restored;         // index of the one expected back
};

std::ostream& operator<<(std::ostream& os, const OrderCase& c) {
    return os << c.name;
}

constexpr CommitFolderRole R = CommitFolderRole::Ready;
constexpr CommitFolderRole B = CommitFolderRole::Backup;
constexpr CommitFolderRole S = CommitFolderRole::Staged;

class RestoreOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(RestoreOrder, TheNewestWholeVersionComesBackAndTheRestGoes) {
    const OrderCase& c = GetParam();
    for (bool dryRun : {true, false}) {
        SCOPED_TRACE(dryRun ? "dry run" : "for real");
        TempDir dir;
        std::vector<std::string> paths;
        for (std::size_t i = 0; i < c.folders.size(); ++i)
            paths.push_back(
                makeFolder(dir.path(), "pkg", c.folders[i].role, c.folders[i].generation, "folder " + std::to_string(i)));
        makeFolder(dir.path(), "other", R, UINT64_MAX, "another package's");
        writeFile(dir / "other/[Content_Types].xml", "other");
        const auto before = snapshot(dir.path());

        LocalFileSystemOps fs(LocalFileSystemOps::Durability::None);
        const std::vector<RecoveryStep> steps = recoverCommits(fs, u16(dir.path()), u"pkg", dryRun);
        ASSERT_EQ(steps.size(), paths.size());
        std::size_t restores = 0;
        for (const RecoveryStep& s : steps) {
            const std::string folder = toUtf8(s.folder);
            const bool chosen = folder == paths[c.restored];
            EXPECT_EQ(s.action, chosen ? Action::Restore : Action::RemoveLeftover) << folder << ": " << s.why;
            restores += s.action == Action::Restore;
        }
        EXPECT_EQ(restores, 1u);
        if (dryRun) {
            EXPECT_EQ(snapshot(dir.path()), before) << "a dry run changed something";
            continue;
        }
        EXPECT_EQ(readFile(dir / "pkg/[Content_Types].xml"), "folder " + std::to_string(c.restored));
        std::vector<std::string> left = listNames(dir.path());
        EXPECT_EQ(left.size(), 3u) << "pkg, other and other's folder";
        EXPECT_EQ(readFile(dir / "other/[Content_Types].xml"), "other");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, RestoreOrder,
    ::testing::Values(
        // A commit killed with its ready folder complete, two that returned,
        // one killed between its renames: in either order of making.
        OrderCase{"StaleReadyThenACommitBetweenItsRenames", {{R, 10}, {R, 40}, {B, 40}}, 1},
        OrderCase{"ACommitBetweenItsRenamesThenStaleReady", {{B, 40}, {R, 40}, {R, 10}}, 1},
        // The ready folder of that commit lost: its backup is newer than the stale one.
        OrderCase{"StaleReadyBelowABackup", {{R, 10}, {B, 40}}, 1},
        OrderCase{"ABackupAboveStaleReady", {{B, 40}, {R, 10}}, 0},
        OrderCase{"NewestOfSeveralBackups", {{B, 20}, {B, 50}, {B, 30}, {S, 0}}, 1},
        OrderCase{"ReadyOfTheNewestCommitAboveOlderBackups", {{B, 20}, {B, 30}, {R, 30}, {B, 29}}, 2},
        OrderCase{"OlderLayoutBelowAnyGeneration", {{R, kOlderLayout}, {B, 1}}, 1},
        OrderCase{"OlderLayoutOnlyReadyFirst", {{B, kOlderLayout}, {R, kOlderLayout}}, 1},
        OrderCase{"HighestGenerations", {{B, UINT64_MAX - 1}, {R, UINT64_MAX}, {B, UINT64_MAX}}, 1}),
    [](const ::testing::TestParamInfo<OrderCase>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// What a commit removes under its lock, and the generation it takes.

struct TidyRig {
    TidyRig() : fs(local) {
        writeFile(dir / "pkg/[Content_Types].xml", "now");
        ownStaged = makeFolder(dir.path(), "pkg", S, 0, "own");
        staleReady = makeFolder(dir.path(), "pkg", R, 1000, "a ready folder never published");
        staleBackup = makeFolder(dir.path(), "pkg", B, 2000, "an old package not removed");
        deadSession = makeFolder(dir.path(), "pkg", S, 0, "a session that died");
        openSession = makeFolder(dir.path(), "pkg", S, 0, "a session still open");
        held = local.openFolder(u16(openSession), FileSystemOps::LockMode::Shared, std::chrono::milliseconds(0));
        opening = toUtf8(freshCommitFolderPath(local, u16(dir.path()), u"pkg", S, 0));
        ::mkdir(opening.c_str(), 0700);  // empty: a session about to lock it
        otherPackage = makeFolder(dir.path(), "pk", R, UINT64_MAX, "another package's");
        unmarked = dir / ".opc-tmp-by-someone-else";
        writeFile(unmarked + "/x", "");
    }
    std::uint64_t tidy() { return tidyCommitFolders(fs, u16(dir.path()), u"pkg", u16(ownStaged)); }
    std::vector<std::string> stale() const { return {staleReady, staleBackup, deadSession}; }
    // The lock files apart: on Windows a held folder's is beside it.
    std::set<std::string> left() {
        std::set<std::string> out;
        locks = 0;
        for (const std::string& n : listNames(dir.path())) {
            if (n.rfind(".opc-lock", 0) == 0)
                ++locks;
            else
                out.insert(dir / n);
        }
        return out;
    }
    int locks = 0;

    TempDir dir;
    LocalFileSystemOps local{LocalFileSystemOps::Durability::None};
    FaultInjectingFileSystemOps fs;
    std::string ownStaged, staleReady, staleBackup, deadSession, openSession, opening, otherPackage, unmarked;
    std::unique_ptr<FileSystemOps::FolderHandle> held;
};

TEST(TidyCommitFolders, RemovesWhatNoSessionHoldsAndOrdersAfterTheRest) {
    TidyRig rig;
    const std::uint64_t before = nowNs();
    const std::uint64_t generation = rig.tidy();
    EXPECT_GE(generation, before) << "at least the clock";
    EXPECT_EQ(rig.left(), (std::set<std::string>{rig.dir / "pkg", rig.ownStaged, rig.openSession, rig.opening,
                                                 rig.otherPackage, rig.unmarked}));
#if defined(_WIN32)
    EXPECT_EQ(rig.locks, 1) << "the held session's alone: the probes' went with them";
#else
    EXPECT_EQ(rig.locks, 0);
#endif

    // Found generations above the clock's: one more than the highest of this package's.
    const std::string future = makeFolder(rig.dir.path(), "pkg", B, before * 2, "old");
    makeFolder(rig.dir.path(), "pkg", R, before * 2 - 1, "never published");
    EXPECT_EQ(rig.tidy(), before * 2 + 1);
    EXPECT_FALSE(pathExists(future));
    makeFolder(rig.dir.path(), "pkg", R, UINT64_MAX, "the highest there is");
    EXPECT_EQ(rig.tidy(), UINT64_MAX);
}

TEST(TidyCommitFolders, WithThePackageMissingRemovesNothing) {
    TidyRig rig;
    // Between the renames of a killed commit: these may be its only whole copies.
    ::rename((rig.dir / "pkg").c_str(), (rig.dir / "elsewhere").c_str());
    const std::uint64_t future = nowNs() * 2;
    makeFolder(rig.dir.path(), "pkg", B, future, "the newest old package");
    const std::set<std::string> before = rig.left();
    EXPECT_EQ(rig.tidy(), future + 1);
    EXPECT_EQ(rig.left(), before);
}

TEST(TidyCommitFolders, AFailureLeavesTheFolderAndNeverThrows) {
    struct Case {
        const char* member;
        std::size_t times;
        bool onlyWhereItHit;  // false: every stale folder stays
    };
    const Case cases[] = {
        {op::getEntries, 1, false},       // the parent's listing
        {op::exists, SIZE_MAX, false},    // whether the package is there
        {op::removeAll, SIZE_MAX, false}, // every removal
        {op::openFolder, 1, true},        // the lock of the first folder tried
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.member);
        TidyRig rig;
        Fault f;
        f.member = c.member;
        f.times = c.times;
        rig.fs.addFault(f);
        const std::uint64_t before = nowNs();
        std::uint64_t generation = 0;
        EXPECT_NO_THROW(generation = rig.tidy());
        EXPECT_GE(generation, before);
        ASSERT_GE(rig.fs.faultsHit(), 1u);
        std::string hit;
        for (const Call& call : rig.fs.calls())
            if (call.member == c.member && hit.empty()) hit = call.args.at(0);
        for (const std::string& p : rig.stale()) EXPECT_EQ(pathExists(p), !c.onlyWhereItHit || p == hit) << p;
        for (const std::string& p : {rig.openSession, rig.ownStaged, rig.opening, rig.dir / "pkg"})
            EXPECT_TRUE(pathExists(p)) << p;
    }
}

// ---------------------------------------------------------------------------
// Another process removes a folder between recovery's listing and its action.

// Before the first call of member on target, removes target as another
// process would; with enoent, the call then fails as a removal does whose
// entries vanish under it.
class RemovedMeanwhile : public ForwardingFileSystemOps {
public:
    RemovedMeanwhile(FileSystemOps& fs, std::string member, std::string target, bool enoent)
        : ForwardingFileSystemOps(fs), m_fs(fs), m_member(std::move(member)), m_target(std::move(target)),
          m_enoent(enoent) {}
    std::unique_ptr<FolderHandle> openFolder(const std::u16string& p, LockMode lock,
                                             std::chrono::milliseconds wait) override {
        strike(op::openFolder, p);
        return ForwardingFileSystemOps::openFolder(p, lock, wait);
    }
    void rename(const std::u16string& from, const std::u16string& to) override {
        strike(op::rename, from);
        ForwardingFileSystemOps::rename(from, to);
    }
    void removeAll(const std::u16string& p) override {
        strike(op::removeAll, p);
        ForwardingFileSystemOps::removeAll(p);
    }
    bool struck = false;

private:
    void strike(const char* member, const std::u16string& p) {
        if (struck || m_member != member || toUtf8(p) != m_target) return;
        struck = true;
        m_fs.removeAll(p);
        if (m_enoent)
            throw Exception("Cannot remove " + m_target,
                            boost::system::errc::make_error_code(boost::system::errc::no_such_file_or_directory));
    }
    FileSystemOps& m_fs;
    std::string m_member, m_target;
    bool m_enoent;
};

TEST(Recovery, AFolderRemovedMeanwhileIsSkippedNeverAnError) {
    struct Case {
        const char* label;
        bool packageThere;
        const char* member;
        int victim;  // 0: the newest ready folder, 1: the backup, 2: a dead session's
        bool enoent;
        std::string restoredContent;  // with the package missing
        std::size_t steps;
    };
    const Case cases[] = {
        {"leftover gone before its lock", true, op::openFolder, 2, false, "", 2},
        {"leftover removed by its committer meanwhile", true, op::removeAll, 2, true, "", 3},
        {"backup removed by its committer meanwhile", true, op::removeAll, 1, true, "", 3},
        {"newest ready gone before its rename", false, op::rename, 0, false, "backup", 2},
        {"newest ready gone before its lock", false, op::openFolder, 0, false, "backup", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        if (c.packageThere) writeFile(dir / "pkg/[Content_Types].xml", "now");
        const std::string folders[] = {makeFolder(dir.path(), "pkg", R, 30, "ready"),
                                       makeFolder(dir.path(), "pkg", B, 29, "backup"),
                                       makeFolder(dir.path(), "pkg", S, 0, "dead session")};
        LocalFileSystemOps local(LocalFileSystemOps::Durability::None);
        RemovedMeanwhile fs(local, c.member, folders[c.victim], c.enoent);
        std::vector<RecoveryStep> steps;
        ASSERT_NO_THROW(steps = recoverCommits(fs, u16(dir.path()), u"pkg", false));
        EXPECT_TRUE(fs.struck);
        EXPECT_EQ(steps.size(), c.steps);
        EXPECT_EQ(listNames(dir.path()), std::vector<std::string>{"pkg"});
        EXPECT_EQ(readFile(dir / "pkg/[Content_Types].xml"), c.packageThere ? "now" : c.restoredContent);
    }
}

}  // namespace
}  // namespace testing
}  // namespace opc

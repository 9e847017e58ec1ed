// Several processes on one package, for real: racing commits, readers during
// commits, and committing processes killed at random moments.
#include "CommitScenarios.h"
#include "NoExchangeFileSystemOps.h"

#include <opc/core/Recovery.h>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <new>
#include <random>

namespace opc {
namespace testing {
namespace {

using fspackage::FileSystemPhysicalPackage;
using fspackage::FileSystemPartInfo;
using fspackage::TestAccess;
using interfaces::IPhysicalPackage;

// Reads until the stream reports its end, in pieces of at most 4096 bytes, so a part of 10000
// bytes takes at least three reads. Each piece is appended with the count that read() returned,
// not as a C string, so zero bytes in a part survive.
std::string readAll(interfaces::IPhysicalInputStream* in) {
    std::string out;
    char buf[4096];
    while (!in->eof()) out.append(buf, static_cast<std::size_t>(in->read(buf, sizeof buf)));
    return out;
}

// The file system a child works through.
struct ChildFs {
    // The cast gives both branches of the conditional the base type, so fs binds to a member and
    // not to a temporary. The members must stay in this order: noExchange is built on local, and
    // fs refers to one of the two. A copied ChildFs would still refer to the members of its
    // source.
    explicit ChildFs(bool exchange) : local(LocalFileSystemOps::Durability::None), noExchange(local), fs(exchange ? static_cast<FileSystemOps&>(local) : noExchange) {}
    LocalFileSystemOps local;
    NoExchangeFileSystemOps noExchange;
    FileSystemOps& fs;
};

// Released all at once when the parent closes the write end.
struct Barrier {
    // A pipe used only for its end-of-file: no byte is ever written. Both ends must exist before
    // fork() so that parent and children share them.
    Barrier() {
        if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    }
    ~Barrier() {
        release();
        if (fds[0] >= 0) ::close(fds[0]);
    }
    // Blocks until no process holds the write end. The caller's own copy is closed first, because
    // read() would otherwise never see end-of-file. A process that dies has its copy closed by the
    // system, so a crashed child cannot leave the waiter hanging.
    void wait() {
        ::close(fds[1]);
        char c;
        // A signal can interrupt read() with EINTR, which is not a release, so the read is
        // repeated. End-of-file returns 0 and ends the loop.
        while (::read(fds[0], &c, 1) < 0 && errno == EINTR) {
        }
    }
    // Setting the descriptor to -1 lets the destructor call this again after an explicit release
    // without closing a number that may by then belong to another file.
    void release() {
        if (fds[1] >= 0) ::close(fds[1]);
        fds[1] = -1;
    }
    int fds[2] = {-1, -1};
};

// These values are the exit codes of the children, which is how a child reports its result to the
// parent.
enum ChildStatus { Committed = 0, Refused = 1, OtherError = 2 };

// Runs body in a forked child and turns its result into the exit code. Since the child works on a
// copy of the parent's memory, lambdas may capture the parent's locals by reference, but what they
// change there is not seen by the parent. A failed fork returns a negative pid, which is left to
// the caller.
template <typename F>
pid_t spawn(F body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Stays OtherError if body throws, so an exception never unwinds into the child's copy of
        // the test runner. _exit then skips the parent's destructors and exit handlers, which
        // would otherwise run a second time in the child, for example on the temporary directory.
        int status = OtherError;
        try {
            status = body();
        } catch (...) {
        }
        ::_exit(status);
    }
    return pid;
}

// Waits for the child and reaps it. Death by a signal is reported as 128 plus its number, so
// SIGKILL (9) gives 137 and cannot be confused with a ChildStatus.
int exitStatus(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

struct Race {
    int writers;
    bool exchange;
    bool addParts;  // each adds its own part; otherwise each rewrites shared.xml
};

// One round: every writer opens, changes, meets the others and commits at once.
void raceOnce(const Race& race, int round) {
    TempDir dir;
    const std::string root = dir / "pkg";
    writeFiles(root, basePackage());
    // The two barriers work in opposite directions. The parent waits on opened until every writer
    // has closed its write end; the writers wait on go until the parent releases it. No writer can
    // therefore commit before all have opened the same version.
    Barrier opened, go;
    std::vector<pid_t> pids;
    for (int w = 0; w < race.writers; ++w) {
        pids.push_back(spawn([&, w] {
            ::close(opened.fds[0]);
            ChildFs cfs(race.exchange);
            FileSystemPhysicalPackage pkg(u16(root), cfs.fs);
            IPhysicalPackage& api = TestAccess::api(pkg);
            api.open(interfaces::ReadWrite);
            const std::string mine = "writer " + std::to_string(w);
            if (race.addParts)
                writeAll(api.createPart(u16("/w" + std::to_string(w) + ".xml"), u"", FileSystemPartInfo())
                             ->getOutputStream(),
                         mine);
            else
                writeAll(findPart(api, u"/shared.xml")->getOutputStream(), mine);
            ::close(opened.fds[1]);
            // Also closes this writer's inherited write end of go. As long as one writer kept its
            // copy open, the others would stay blocked even after the parent's release.
            go.wait();
            try {
                api.close(false);
                return Committed;
            } catch (const Exception& e) {
                const std::string what = e.what();
                // Only the stale-package message counts as a refusal. Any other failure becomes
                // OtherError, which the parent does not accept, so a commit that breaks for
                // another reason cannot pass as a lost race.
                return what.find("was changed by another writer since it was opened") != std::string::npos
                           ? Refused
                           : OtherError;
            }
        }));
    }
    opened.wait();  // every writer has opened and changed its package
    go.release();
    // Built up from the exit codes: only the change of a writer that reported Committed is added.
    // Comparing the whole package then also shows a refused writer that left something behind,
    // such as its /w2.xml.
    Files expected = basePackage();
    int committed = 0;
    for (int w = 0; w < race.writers; ++w) {
        const int status = exitStatus(pids[static_cast<std::size_t>(w)]);
        ASSERT_TRUE(status == Committed || status == Refused) << "round " << round << " writer " << w << ": " << status;
        if (status != Committed) continue;
        ++committed;
        if (race.addParts)
            expected["w" + std::to_string(w) + ".xml"] = "writer " + std::to_string(w);
        else
            expected["shared.xml"] = "writer " + std::to_string(w);
    }
    // All opened the same version, so the first commit makes the others stale.
    EXPECT_EQ(committed, 1) << "round " << round;
    EXPECT_EQ(contentOf(root), expected) << "round " << round;
    EXPECT_TRUE(tempFolders(dir.path()).empty()) << "round " << round;
}

class RacingWriters : public ::testing::TestWithParam<Race> {};

TEST_P(RacingWriters, OneCommitWinsTheOthersAreToldAndNothingIsLost) {
    for (int round = 0; round < 60; ++round) {
        raceOnce(GetParam(), round);
        // An ASSERT inside raceOnce returns only from raceOnce, so the loop has to look for the
        // failure itself to stop.
        if (HasFailure()) return;
    }
}

INSTANTIATE_TEST_SUITE_P(Races, RacingWriters,
                         ::testing::Values(Race{4, true, true}, Race{4, true, false}, Race{4, false, true},
                                           Race{4, false, false}),
                         [](const ::testing::TestParamInfo<Race>& i) {
                             // Gives names such as ExchangeAddingParts. They must differ between
                             // the four races and hold only characters that GoogleTest accepts in
                             // a test name.
                             return std::string(i.param.exchange ? "Exchange" : "TwoRenames") +
                                    (i.param.addParts ? "AddingParts" : "RewritingOnePart");
                         });

// The same rule without a race, within one process. The sessions touch different parts, a new
// /a.xml and the existing /shared.xml, yet the second is refused: staleness is judged for the
// package, not part by part.
TEST(SequentialWriters, TheSecondOfTwoOpenSessionsIsRefusedAndTheFirstKeepsItsPart) {
    TempDir dir;
    const std::string root = dir / "pkg";
    writeFiles(root, basePackage());
    FileSystemPhysicalPackage a(u16(root)), b(u16(root));
    TestAccess::api(a).open(interfaces::ReadWrite);
    // Must come before a is closed; a session opened after that commit would not be stale.
    TestAccess::api(b).open(interfaces::ReadWrite);
    writeAll(TestAccess::api(a).createPart(u"/a.xml", u"", FileSystemPartInfo())->getOutputStream(), "from a");
    TestAccess::api(a).close(false);
    writeAll(findPart(TestAccess::api(b), u"/shared.xml")->getOutputStream(), "from b");
    try {
        TestAccess::api(b).close(false);
        ADD_FAILURE() << "the second commit overwrote the first";
    } catch (const Exception& e) {
        EXPECT_EQ(std::string(e.what()), "Package \"" + root +
                                             "\" was changed by another writer since it was opened; nothing was "
                                             "committed");
        EXPECT_EQ(e.code(), opc::changedSinceOpenedCode());
    }
    Files expected = basePackage();
    expected["a.xml"] = "from a";
    EXPECT_EQ(contentOf(root), expected);
    EXPECT_TRUE(tempFolders(dir.path()).empty());
}

TEST(CommitLock, ACommitThatCannotGetTheLockFailsAndChangesNothing) {
    TempDir dir;
    const std::string root = dir / "pkg";
    writeFiles(root, basePackage());
    LocalFileSystemOps fs;
    // The lock is taken on the folder that contains the package, not on the package itself, and is
    // held by the parent until the test ends.
    const auto held = fs.openFolder(u16(dir.path()), FileSystemOps::LockMode::Exclusive, std::chrono::seconds(1));
    Barrier done;
    // The lock is per open file, so another process must try for it.
    const pid_t pid = spawn([&] {
        FileSystemPhysicalPackage pkg(u16(root));
        // Shortens the wait for the lock, so the refusal comes after about 200 ms. The lock is
        // never given up while the child tries.
        TestAccess::waits(pkg).commitLockWait = std::chrono::milliseconds(200);
        TestAccess::api(pkg).open(interfaces::ReadWrite);
        writeAll(findPart(TestAccess::api(pkg), u"/shared.xml")->getOutputStream(), "blocked");
        try {
            TestAccess::api(pkg).close(false);
            return Committed;
        } catch (const Exception& e) {
            return std::string(e.what()).find("did not finish in time; nothing was changed") != std::string::npos &&
                           e.code() == boost::system::errc::device_or_resource_busy
                       ? Refused
                       : OtherError;
        }
    });
    EXPECT_EQ(exitStatus(pid), Refused);
    EXPECT_EQ(contentOf(root), basePackage());
    EXPECT_TRUE(tempFolders(dir.path()).empty());
}

// ---------------------------------------------------------------------------
// Readers while another process commits again and again.

// Every part of version v holds "v" and its number.
Files version(int v) {
    // Gives four files. The three parts share one text, for instance "v7", so a reader can spot a
    // mix of versions without knowing which version to expect; the content types stay the same in
    // all versions.
    Files f{{"[Content_Types].xml", "<Types/>"}};
    for (const char* name : {"a.xml", "b/c.xml", "d.xml"}) f[name] = "v" + std::to_string(v);
    return f;
}

// Where a committer is, kept in memory it shares with its parent: after a
// SIGKILL, it says what the kill interrupted.
enum class Phase : int { NotBegun, InSession, Closing, Between };

class SharedPhases {
public:
    // An atomic that is not lock-free may rely on a lock in ordinary memory, which each process
    // would have its own copy of after fork().
    static_assert(std::atomic<int>::is_always_lock_free, "the phases are shared between processes");
    explicit SharedPhases(int n) : m_n(static_cast<std::size_t>(n)) {
        // MAP_SHARED makes a child's stores visible to the parent, where ordinary memory would be
        // copied on write. The object must be created before the children are forked, so that they
        // inherit the mapping.
        void* p = ::mmap(nullptr, bytes(), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::runtime_error("mmap of the shared phases");
        m_at = static_cast<std::atomic<int>*>(p);
        for (std::size_t i = 0; i < m_n; ++i) new (m_at + i) std::atomic<int>(static_cast<int>(Phase::NotBegun));
    }
    ~SharedPhases() { ::munmap(m_at, bytes()); }
    SharedPhases(const SharedPhases&) = delete;
    SharedPhases& operator=(const SharedPhases&) = delete;

    std::atomic<int>& operator[](int i) const { return m_at[static_cast<std::size_t>(i)]; }

private:
    std::size_t bytes() const { return m_n * sizeof(std::atomic<int>); }
    std::size_t m_n;
    std::atomic<int>* m_at = nullptr;
};

// One full session that brings the package to version v. The phase is stored before the step it
// names, so Closing means that the call to close() was about to begin, was running or had just
// returned. Callers that do not track phases leave the pointer null.
void commitVersion(FileSystemOps& fs, const std::string& root, int v, std::atomic<int>* phase = nullptr) {
    const auto enter = [phase](Phase p) {
        if (phase) phase->store(static_cast<int>(p));
    };
    enter(Phase::InSession);
    FileSystemPhysicalPackage pkg(u16(root), fs);
    IPhysicalPackage& api = TestAccess::api(pkg);
    api.open(interfaces::ReadWrite);
    // The content types file, recognised by its leading '[', is not looked up as a part. The other
    // names get a slash in front: "b/c.xml" becomes "/b/c.xml".
    for (const auto& f : version(v))
        if (f.first[0] != '[') writeAll(findPart(api, u16("/" + f.first))->getOutputStream(), f.second);
    enter(Phase::Closing);
    api.close(false);
    enter(Phase::Between);
}

class ReadersDuringCommits : public ::testing::TestWithParam<bool> {};

TEST_P(ReadersDuringCommits, ReadOneVersionOrAreToldItChanged) {
    TempDir dir;
    const std::string root = dir / "pkg";
    writeFiles(root, version(0));
    const bool exchange = GetParam();
    const pid_t writer = spawn([&] {
        ChildFs cfs(exchange);
        for (int v = 1; v <= 400; ++v) commitVersion(cfs.fs, root, v);
        return 0;
    });
    int whole = 0, changed = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // A fresh package object for each read, so each one opens whatever version is current. The
    // loop is bounded both by count and by time.
    for (int i = 0; i < 2000 && std::chrono::steady_clock::now() < deadline; ++i) {
        ChildFs cfs(exchange);
        FileSystemPhysicalPackage pkg(u16(root), cfs.fs);
        IPhysicalPackage& api = TestAccess::api(pkg);
        try {
            api.open(interfaces::Read);
            std::set<std::string> seen;
            // A set keeps one copy of equal texts: three parts reading "v7" leave one entry, while
            // "v7" and "v8" together leave two.
            for (interfaces::IPhysicalPart* p : api.getParts()) seen.insert(readAll(p->getInputStream()));
            ASSERT_EQ(seen.size(), 1u) << "bytes of two versions without an error";
            ++whole;
        } catch (const Exception& e) {
            const std::string what = e.what();
            ASSERT_NE(what, "Package does not exist") << "told the package is missing while it exists";
            ASSERT_NE(what.find("changed since it was opened"), std::string::npos) << what;
            ++changed;
        }
        api.close(true);
        int status;
        // WNOHANG polls without blocking. Once it returns the pid the writer has been reaped, so
        // the test has to return here: the kill and wait below would address a process that no
        // longer exists.
        if (::waitpid(writer, &status, WNOHANG) == writer) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
            std::printf("readers: %d whole, %d told of a change, before the writer finished\n", whole, changed);
            return;
        }
    }
    ::kill(writer, SIGKILL);
    // Reaps the writer, so that it is gone before the temporary directory goes out of scope.
    exitStatus(writer);
    std::printf("readers: %d whole, %d told of a change\n", whole, changed);
    EXPECT_GT(whole, 0);
}

INSTANTIATE_TEST_SUITE_P(Commits, ReadersDuringCommits, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& i) {
                             return std::string(i.param ? "Exchange" : "TwoRenames");
                         });

// ---------------------------------------------------------------------------
// Committing processes killed together at a random moment, several packages
// in one folder; then the recovery rule. The kills that land inside a commit
// are counted, and rounds go on until enough have: a run whose kills all
// fell between commits proves nothing.

TEST(KilledCommits, RecoveryLeavesEveryPackageWholeAndNoneLost) {
    // The fixed seed repeats the sequence of delays, but where each kill lands still depends on
    // scheduling.
    std::mt19937 random(12345);
    constexpr int kPackages = 3, kLeastRounds = 40, kMostRounds = 400, kWantedInClose = 20;
    int rounds = 0, inClose = 0, inSession = 0, restored = 0;
    // Runs at least 40 rounds and goes on, up to 400, until 20 kills have landed in Closing. Even
    // rounds use the exchange and odd ones do without, so both ways of committing get killed.
    for (; rounds < kMostRounds && (rounds < kLeastRounds || inClose < kWantedInClose); ++rounds) {
        TempDir dir;
        const bool exchange = rounds % 2 == 0;
        SharedPhases phases(kPackages);
        std::vector<pid_t> pids;
        for (int p = 0; p < kPackages; ++p) {
            const std::string root = dir / ("pkg" + std::to_string(p));
            writeFiles(root, version(0));
            pids.push_back(spawn([&, root, p] {
                ChildFs cfs(exchange);
                for (int v = 1; v < 100000; ++v) commitVersion(cfs.fs, root, v, &phases[p]);
                return 0;
            }));
            if (pids.back() < 0) {
                // The negative pid has to go before the loop below: kill() with -1 signals every
                // process the user may signal.
                pids.pop_back();
                for (pid_t pid : pids) ::kill(pid, SIGKILL);
                for (pid_t pid : pids) exitStatus(pid);
                FAIL() << "fork";
            }
        }
        // The random moment counts from when every committer has begun.
        const auto startBound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // One time limit covers all packages together. If it runs out, the wait simply ends and
        // the check for NotBegun further down reports the failure.
        for (int p = 0; p < kPackages; ++p) {
            while (phases[p].load() == static_cast<int>(Phase::NotBegun) &&
                   std::chrono::steady_clock::now() < startBound)
                ::usleep(100);
        }
        ::usleep(static_cast<useconds_t>(std::uniform_int_distribution<int>(0, 20000)(random)));
        for (pid_t pid : pids) ::kill(pid, SIGKILL);
        std::vector<int> statuses;
        for (pid_t pid : pids) statuses.push_back(exitStatus(pid));
        for (int p = 0; p < kPackages; ++p) {
            // A committer that stopped by itself, through an exception or by finishing its loop,
            // gives a small exit code instead of 137. Its last phase would then say nothing about
            // a kill.
            ASSERT_EQ(statuses[static_cast<std::size_t>(p)], 128 + SIGKILL)
                << "round " << rounds << ": committer " << p << " ended before the kill";
            // Read only after every child has been reaped, so the value is final.
            const int phase = phases[p].load();
            ASSERT_NE(phase, static_cast<int>(Phase::NotBegun))
                << "round " << rounds << ": committer " << p << " never began within 30 s";
            inClose += phase == static_cast<int>(Phase::Closing);
            inSession += phase == static_cast<int>(Phase::InSession);
        }
        LocalFileSystemOps fs;
        // Recovery runs once on the common folder, after all committers are dead, and has to sort
        // out the leftovers of all three packages.
        for (const RecoveryStep& s : recoverCommits(fs, u16(dir.path()), u"", false))
            restored += s.action == RecoveryStep::Action::Restore;
        for (int p = 0; p < kPackages; ++p) {
            const Files got = contentOf(dir / ("pkg" + std::to_string(p)));
            // Four is the content types file plus the three parts of version().
            ASSERT_EQ(got.size(), 4u) << "round " << rounds << " package " << p << " lost or incomplete";
            // Which version survived depends on the moment of the kill, so it is taken from one
            // part: "v17" in a.xml gives 17, and the whole package must then equal version(17).
            ASSERT_EQ(got, version(std::stoi(got.at("a.xml").substr(1)))) << "round " << rounds << ": a mix";
        }
        ASSERT_TRUE(tempFolders(dir.path()).empty()) << "round " << rounds;
    }
    std::printf("killed commits: %d rounds, %d kills: %d inside a commit, %d while changing a package; "
                "%d packages restored from a temporary folder\n",
                rounds, rounds * kPackages, inClose, inSession, restored);
    // Fails the test if the loop stopped at its upper limit, 400 rounds or 1200 kills, without
    // enough of them in Closing.
    EXPECT_GE(inClose, kWantedInClose) << "only " << inClose << " of " << rounds * kPackages
                                       << " kills landed inside a commit";
}

}  // namespace
}  // namespace testing
}  // namespace opc

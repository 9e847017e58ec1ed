// A commit broken at each of its file-system calls in turn, and the
// safeguards of the commit against lost writes, missing content types,
// shadowed parts and leaked permissions.
#include "WindowsCompat.h"
#include "CommitScenarios.h"
#include "FaultInjectingFileSystemOps.h"
#include "NoExchangeFileSystemOps.h"

#include <opc/core/Recovery.h>
#include <opc/core/internal/ParallelFor.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <map>
#include <new>
#include <iostream>
#include <sstream>
#include <set>
#include <thread>
#include <tuple>

namespace opc {
namespace testing {
namespace {

using boost::system::error_code;
using boost::system::generic_category;
using fspackage::FileSystemPhysicalPackage;
using fspackage::TestAccess;

const error_code kEio(EIO, generic_category());
const error_code kDenied(EACCES, generic_category());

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

// The steps of a commit, in order: the new parts' files are written, the
// parent folder is locked, the untouched parts are carried; then, wrapped in
// "Could not commit changes: ", the permissions and the flushes of the staged
// tree, the publishing moves (each followed by a flush of the parent), and
// last the old package's large files are held and the old package removed.
enum class Step { NewParts, Lock, Compare, Leftovers, Carry, Flush, Publish, MoveAside, Hold, Tidy };

const char* stepName(Step s) {
    switch (s) {
    case Step::NewParts: return "new parts";
    case Step::Lock: return "lock";
    case Step::Compare: return "compare";
    case Step::Leftovers: return "leftovers";
    case Step::Carry: return "carry";
    case Step::Flush: return "flush";
    case Step::Publish: return "publish";
    case Step::MoveAside: return "move aside";
    case Step::Hold: return "hold";
    case Step::Tidy: return "tidy";
    }
    return "?";
}

// Where the steps of a dry run begin: 1-based call numbers.
struct Phases {
    std::size_t lock = 0;       // the parent's openFolder
    std::size_t adopt = 0;      // adoptFolderPermissions
    std::size_t firstMove = 0;  // the first exchange or rename
};

std::size_t indexOf(const std::vector<Call>& calls, const std::string& member) {
    for (const Call& x : calls)
        if (x.member == member) return x.index;
    return 0;
}

Phases phasesOf(const std::vector<Call>& calls) {
    Phases p;
    p.lock = indexOf(calls, op::openFolder);
    p.adopt = indexOf(calls, op::adoptFolderPermissions);
    for (const Call& c : calls)
        if (!p.firstMove && (c.member == op::exchange || c.member == op::rename)) p.firstMove = c.index;
    EXPECT_TRUE(p.lock && p.lock < p.adopt && p.adopt < p.firstMove)
        << "the commit's steps changed order: " << p.lock << ", " << p.adopt << ", " << p.firstMove;
    return p;
}

// The step that call c, number k, serves in a commit of the package at root.
Step stepOf(const Phases& p, std::size_t k, const Call& c, const std::string& root) {
    if (k < p.adopt) {
        if (c.member == op::openFolder || (c.member == op::getParentPath && c.args.front() == root)) return Step::Lock;
        if (k < p.lock) return Step::NewParts;
        // Right after the lock: is the path still what open saw (nothing, or
        // the same package with its content types)?
        const std::string contentTypes = "[Content_Types].xml";
        if (k == p.lock + 1 && ((c.member == op::exists && c.args.front() == root) ||
                                (c.member == op::existsIn && c.args == std::vector<std::string>{root, contentTypes})))
            return Step::Compare;
        // Folders earlier commits left beside the package are looked for.
        if (c.member == op::getEntries && c.args.front() == root.substr(0, root.rfind('/'))) return Step::Leftovers;
        return Step::Carry;
    }
    if (k < p.firstMove) return Step::Flush;
    if (c.member == op::rename && c.args.front() == root) return Step::MoveAside;
    if (c.member == op::holdLargeFilesIn) return Step::Hold;
    if (c.member == op::removeAll) return Step::Tidy;
    return Step::Publish;
}

// The message of a commit whose call failed, by step and failing member ("":
// the step's other members). <injected> is the double's own failure of the
// call, <err> the code's text, <parent> the package's folder, <part> a part
// of the new package on whose way the failing call was.
struct MessageRow {
    Step step;
    const char* member;
    const char* message;
};

const char* const kRenameFailed =
    "Could not commit changes: Could not rename the temporary package to final location: <err>";

const char* const kStreamFailed = "Failed to create or open file system output stream: part <part>: <err>";

const MessageRow kMessages[] = {
    // Forming the parent's path for the lock is not wrapped.
    {Step::NewParts, op::createOutputStream, kStreamFailed},
    // The flush through the stream that wrote the part's file.
    {Step::NewParts, op::syncStreamIn, "Could not write part <part>: its data did not reach the disk: <err>"},
    {Step::NewParts, "", "Could not create directory structure for part output stream: part <part>: <err>"},
    {Step::Lock, op::getParentPath, "<injected>"},
    {Step::Lock, op::openFolder, "Could not commit changes: could not lock \"<parent>\": <err>"},
    // The real test never throws; the double's failure is passed on as it is.
    {Step::Compare, "", "<injected>"},
    // A staged folder that cannot be listed for its check: as the listing failed.
    {Step::Carry, op::checkCarriedIn, "<injected>"},
    {Step::Carry, "", "Could not copy original part to destination package: part <part>: <err>"},
    {Step::Flush, op::adoptFolderPermissions,
     "Could not commit changes: Could not give the new package the permissions of the original: <err>"},
    {Step::Flush, "", "Could not commit changes: <injected>"},
    {Step::Publish, op::exchange, kRenameFailed},
    {Step::Publish, op::rename, kRenameFailed},
    // A move that may not survive a power cut is undone; flushes are not retried.
    {Step::Publish, op::syncFolder, kRenameFailed},
    {Step::Publish, "", "Could not commit changes: <injected>"},
    {Step::MoveAside, op::rename,
     "Could not commit changes: Could not move the original package to temporary location: <err>"},
    // The commit stands, and the caller is told what it leaves beside the package.
    {Step::Tidy, op::removeAll,
     "Changes were committed to \"<root>\", but its old version could not be removed from \"<arg>\"; delete that "
     "folder, or let crash recovery remove it: <err>"},
};

std::string messageFor(Step step, const std::string& member) {
    const MessageRow* any = nullptr;
    for (const MessageRow& row : kMessages) {
        if (row.step != step) continue;
        if (row.member == member) return row.message;
        if (!*row.member) any = &row;
    }
    return any ? any->message : "<no message for a failure of " + member + " in step " + stepName(step) + ">";
}

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// The path below the staged folder that path names ("" for the folder
// itself), or false when it is not in one.
bool belowStaged(const std::string& path, std::string& rest) {
    const std::size_t folder = path.find("/" + std::string(LocalFileSystemOps::tempNamePrefix()));
    if (folder == std::string::npos) return false;
    const std::size_t slash = path.find('/', folder + 1);
    rest = slash == std::string::npos ? "" : path.substr(slash);
    return true;
}

// Checks message against the row's pattern for the failed call c.
void expectMessage(const std::string& message, std::string pattern, const Call& c, const error_code& code,
                   const std::string& root, const Files& parts) {
    replaceAll(pattern, "<injected>", "Injected failure of " + c.member + " " + c.args.front() + ": <err>");
    replaceAll(pattern, "<err>", code.message());
    replaceAll(pattern, "<parent>", root.substr(0, root.rfind('/')));
    replaceAll(pattern, "<root>", root);
    replaceAll(pattern, "<arg>", c.args.front());
    const std::size_t at = pattern.find("<part>");
    if (at == std::string::npos) {
        EXPECT_EQ(message, pattern);
        return;
    }
    const std::string head = pattern.substr(0, at), tail = pattern.substr(at + 6);
    ASSERT_TRUE(message.size() > head.size() + tail.size() && message.compare(0, head.size(), head) == 0 &&
                message.compare(message.size() - tail.size(), tail.size(), tail) == 0)
        << message << "\n  is not: " << pattern;
    const std::string quoted = message.substr(head.size(), message.size() - head.size() - tail.size());
    ASSERT_TRUE(quoted.size() > 2 && quoted.front() == '"' && quoted.back() == '"') << message;
    const std::string part = quoted.substr(1, quoted.size() - 2);
    EXPECT_EQ(parts.count(part.substr(1)), 1u) << part << " is no part of the new package";
    // The failing call made the part's staged file or a folder on its way,
    // or formed the path of one (below the staged folder or the package).
    std::string made;
    bool staged = false;
    if (c.member == op::appendPath) {
        staged = true;
        made = "/" + c.args.at(1);
    }
    // An anchored member names a held folder, then the path below it.
    const std::string bare = c.member.substr(0, c.member.find('('));
    const bool anchored = bare.size() > 2 && bare.compare(bare.size() - 2, 2, "In") == 0;
    for (std::size_t i = 0; i < c.args.size() && !staged; ++i) {
        staged = belowStaged(c.args[i], made);
        if (staged && anchored && made.empty() && i + 1 < c.args.size()) made = "/" + c.args[i + 1];
    }
    ASSERT_TRUE(staged) << "the call names no staged path";
    EXPECT_TRUE(made.empty() || made == part || part.compare(0, made.size() + 1, made + "/") == 0)
        << "the failed call made " << made << ", not on the way to " << part;
}

// What the commit must do when one call fails.
struct Expected {
    enum Result { Commits, Throws, ThrowsBadAlloc } result = Throws;
    std::string message;       // a pattern of kMessages, or exact with "<backup>" for a random folder name
    bool defaultCode = false;  // the library drops the failing call's code
    enum Where { OldAtRoot, NewAtRoot, OldAtBackup } where = OldAtRoot;
    bool backupLeft = false;  // the old package stays beside the new one
    bool eitherWay = false;   // commits (new at the root) or throws (old at the root), any message
    std::vector<std::int64_t> waits;
};

const std::vector<std::int64_t> kTwoWaits = {500, 1000};
const std::vector<std::int64_t> kFourWaits = {500, 1000, 2000, 4000};

// The outcome the library owes for a fault of this kind on call c, number k
// of the commit (counted from the start of close), of the package at root.
Expected expectFor(const Phases& phases, std::size_t k, FaultKind kind, const CommitScenario& sc, const Call& c,
                   const std::string& root) {
    const Step step = stepOf(phases, k, c, root);
    Expected e;
    if (kind == FaultKind::OutOfMemory) {
        // Passes unchanged, but never with the package moved aside; once the
        // new package is in place the commit stands, as for any failure there.
        e.result = Expected::ThrowsBadAlloc;
        if (step == Step::Hold || step == Step::Tidy) {
            e.where = Expected::NewAtRoot;
            e.backupLeft = true;
        }
        return e;
    }
    const bool retried =
        step > Step::Flush && (c.member == op::rename || c.member == op::exchange || c.member == op::removeAll);
    if (retried && kind == FaultKind::DeniedAlways) e.waits = kFourWaits;
    if (retried && kind == FaultKind::DeniedTwice) {
        e.result = Expected::Commits;
        e.where = Expected::NewAtRoot;
        e.waits = kTwoWaits;
        return e;
    }
    if (step == Step::Leftovers) {
        // Folders that cannot be listed stay for recovery: the commit goes on.
        e.result = Expected::Commits;
        e.where = Expected::NewAtRoot;
        // A denial that lasts meets the commit's next listing too, which
        // then fails it: either way one whole version and nothing beside.
        e.eitherWay = kind != FaultKind::Permanent;
        return e;
    }
    if (step == Step::Hold) {
        // Nothing held: the old package's storage is freed by its removal.
        e.result = Expected::Commits;
        e.where = Expected::NewAtRoot;
        return e;
    }
    if (step == Step::Tidy) {
        // The new package is complete at the root: the commit stands.
        e.where = Expected::NewAtRoot;
        e.backupLeft = true;
        e.message = messageFor(step, c.member);
        return e;
    }
    if (c.member == op::rename && c.args[1] == root && sc.hasOld && kind == FaultKind::DeniedAlways) {
        // Putting the old package back is a rename too, and is refused as well.
        e.where = Expected::OldAtBackup;
        e.waits.insert(e.waits.end(), kFourWaits.begin(), kFourWaits.end());
        e.message = "Could not commit changes: Could not rename the temporary package to final location: " +
                    kDenied.message() + "; undoing it failed too (Injected failure of rename <backup>: " +
                    kDenied.message() + "): nothing is at \"<root>\", its old version is in \"<backup>\"; crash "
                    "recovery (opcdir recover, or opc::recoverCommits) puts the newest whole version back at the path";
        return e;
    }
    // Forming the path of the part's own file, as its stream opens.
    const bool ownFile = step == Step::NewParts && c.member == op::appendPath && sc.after.count(c.args.at(1));
    e.message = ownFile ? kStreamFailed : messageFor(step, c.member);
    return e;
}

// The calls of a whole commit of the scenario, on the publishing path asked for.
std::vector<Call> dryRun(const CommitScenario& sc, Publish publish) {
    CommitRig rig(sc, publish);
    rig.fs.clearCalls();
    rig.api().close(false);
    EXPECT_EQ(contentOf(rig.root), sc.after) << "the scenario itself does not commit what it claims";
    std::vector<Call> calls = rig.fs.calls();
    for (std::size_t i = 0; i < calls.size(); ++i) calls[i].index = i + 1;
    // Staged folder to the root; else exchanged, or to the ready name, the old
    // package aside, the ready folder to the root.
    const bool twoRenames = publish == Publish::TwoRenames;
    EXPECT_EQ(rig.fs.count(op::exchange), sc.hasOld ? 1u : 0u);
    EXPECT_EQ(rig.fs.count(op::rename), !sc.hasOld ? 1u : twoRenames ? 3u : 0u);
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

using ScenarioOnPath = std::tuple<CommitScenario, Publish>;

std::string scenarioOnPathName(const ::testing::TestParamInfo<ScenarioOnPath>& i) {
    return std::string(std::get<0>(i.param).name) + "_" + publishName(std::get<1>(i.param));
}

class FaultAtEveryCall : public ::testing::TestWithParam<ScenarioOnPath> {};

TEST_P(FaultAtEveryCall, LeavesOneWholeVersionAndTheRightMessage) {
    const CommitScenario& sc = std::get<0>(GetParam());
    const Publish publish = std::get<1>(GetParam());
    if (publish == Publish::Exchange && !canExchange(TempDir().path()))
        GTEST_SKIP() << "the file system of the temporary folder cannot exchange two folders";
    const std::vector<Call> calls = dryRun(sc, publish);
    ASSERT_GE(calls.size(), 8u);
    const Phases phases = phasesOf(calls);

    std::size_t cases = 0;
    for (FaultKind kind :
         {FaultKind::Permanent, FaultKind::DeniedTwice, FaultKind::DeniedAlways, FaultKind::OutOfMemory}) {
        for (std::size_t k = 1; k <= calls.size(); ++k) {
            SCOPED_TRACE(std::string(kindName(kind)) + " at " + describe(calls[k - 1]));
            RecordedWaits waits;
            CommitRig rig(sc, publish);
            waits.on(*rig.pkg);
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
            const Call& failed = rig.fs.calls()[k - 1];
            Expected want = expectFor(phases, k, kind, sc, failed, rig.root);
            if (want.eitherWay && result == Expected::Throws) {
                want.result = Expected::Throws;
                want.where = Expected::OldAtRoot;
                want.message.clear();
            }

            EXPECT_EQ(result, want.result) << message;
            if (want.result == Expected::Throws && !want.eitherWay) {
                if (want.where != Expected::OldAtBackup) {
                    expectMessage(message, want.message, failed, f.code, rig.root, sc.after);
                }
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
                // The failed roll-back is named, with where the old package is.
                const std::string marker = "(Injected failure of rename ";
                const std::size_t at = message.find(marker);
                ASSERT_NE(at, std::string::npos) << message;
                const std::string rest = message.substr(at + marker.size());
                // The reason follows the path's last ':' before the ')' (a drive letter holds one too).
                const std::string backup = rest.substr(0, rest.rfind(": ", rest.find(')')));
                std::string shown = message;
                replaceAll(shown, backup, "<backup>");
                std::string expected = want.message;
                replaceAll(expected, "<root>", rig.root);
                EXPECT_EQ(shown, expected);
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
            EXPECT_EQ(waits.waits(), want.waits);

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

INSTANTIATE_TEST_SUITE_P(Scenarios, FaultAtEveryCall,
                         ::testing::Combine(::testing::ValuesIn(commitScenarios()),
                                            ::testing::Values(Publish::Exchange, Publish::TwoRenames)),
                         scenarioOnPathName);

// ---------------------------------------------------------------------------
// A second fault while the commit undoes the first: it may leave the new
// package at the root, but a commit that reports failure never loses the old
// one; where the root holds no package, crash recovery puts the old one back.

class SecondFaultWhileUndoing : public ::testing::TestWithParam<ScenarioOnPath> {};

TEST_P(SecondFaultWhileUndoing, LosesNoVersion) {
    const CommitScenario& sc = std::get<0>(GetParam());
    const Publish publish = std::get<1>(GetParam());
    if (publish == Publish::Exchange && !canExchange(TempDir().path()))
        GTEST_SKIP() << "the file system of the temporary folder cannot exchange two folders";
    const std::vector<Call> calls = dryRun(sc, publish);
    const std::size_t adopt = indexOf(calls, op::adoptFolderPermissions);
    ASSERT_GT(adopt, 0u);
    std::size_t cases = 0;
    for (std::size_t k = adopt; k <= calls.size(); ++k) {
        // The calls the commit makes after a failure of call k.
        std::vector<Call> failed;
        {
            CommitRig rig(sc, publish);
            rig.fs.clearCalls();
            rig.fs.addFault(faultOn(calls, k, FaultKind::Permanent));
            try {
                rig.api().close(false);
            } catch (const Exception&) {
            }
            failed = rig.fs.calls();
        }
        for (std::size_t m = k + 1; m <= failed.size(); ++m) {
            SCOPED_TRACE("EIO at " + describe(calls[k - 1]) + ", then at call " + std::to_string(m) + " " +
                         failed[m - 1].member + " " + failed[m - 1].args.front());
            CommitRig rig(sc, publish);
            rig.fs.clearCalls();
            rig.fs.addFault(faultOn(calls, k, FaultKind::Permanent));
            Fault second = faultOn(failed, m, FaultKind::Permanent);
            if (second.member == calls[k - 1].member) --second.nth;  // the first fault's call is not counted by it
            rig.fs.addFault(second);
            ++cases;
            std::string message;
            try {
                rig.api().close(false);
            } catch (const Exception& e) {
                message = e.what();
            }
            const Files atRoot = contentOf(rig.root);
            std::vector<std::string> temps = tempFolders(rig.dir.path());
            if (failed[m - 1].member == op::removeAllEc) {
                // A staged folder that cleanup cannot remove stays, by design.
                ASSERT_GE(rig.fs.calls().size(), m);
                ASSERT_EQ(rig.fs.calls()[m - 1].member, op::removeAllEc);
                const auto staged = std::find(temps.begin(), temps.end(), rig.fs.calls()[m - 1].args.front());
                if (staged != temps.end()) temps.erase(staged);
            }
            EXPECT_LE(temps.size(), 1u);
            if (message.empty()) {
                EXPECT_EQ(atRoot, sc.after) << "a commit that returned is not at the root";
                continue;
            }
            EXPECT_TRUE(atRoot == sc.after || (sc.hasOld && atRoot == sc.before) || !pathExists(rig.root))
                << "a mix at the root after: " << message;
            if (!sc.hasOld || atRoot == sc.before) {
                EXPECT_TRUE(temps.empty()) << temps.front();
                continue;
            }
            // The old package is kept beside the root, in the one folder left there.
            ASSERT_EQ(temps.size(), 1u) << "the old package of a failed commit is gone after: " << message;
            EXPECT_EQ(contentOf(temps.front()), sc.before) << message;
            if (!pathExists(rig.root)) {
                // Marked as the package's backup, so that recovery puts it back.
                recoverCommits(rig.local, u16(rig.dir.path()), u"pkg", false);
                EXPECT_EQ(contentOf(rig.root), sc.before) << "recovery did not restore the old package";
                EXPECT_TRUE(tempFolders(rig.dir.path()).empty());
            }
        }
    }
    EXPECT_GE(cases, 1u);
    RecordProperty("fault_cases", static_cast<int>(cases));
}

INSTANTIATE_TEST_SUITE_P(Scenarios, SecondFaultWhileUndoing,
                         ::testing::Combine(::testing::ValuesIn(commitScenarios()),
                                            ::testing::Values(Publish::Exchange, Publish::TwoRenames)),
                         scenarioOnPathName);

// ---------------------------------------------------------------------------
// A folder operation that takes effect and still reports failure, as a move
// on a network share can when the reply is lost.

// The call of a commit that is made to report failure after it took effect.
enum class Effect {
    Exchange,      // the staged folder and the package swapped
    ToReadyName,   // the staged folder renamed to its ready name
    OldAside,      // the old package renamed to its backup name
    IntoRoot,      // a complete new package renamed to the package path
    RemovalOfOld,  // the old package removed after the commit
};

class EffectThenFailure : public FaultInjectingFileSystemOps {
public:
    EffectThenFailure(FileSystemOps& target, Effect effect, std::string root)
        : FaultInjectingFileSystemOps(target), m_effect(effect), m_root(std::move(root)) {}
    bool armed = false;
    bool reported = false;  // the failure was reported once

protected:
    // The call took effect; the chosen one now reports failure, once.
    void after(const Invocation& call) override {
        FaultInjectingFileSystemOps::after(call);
        if (!armed || reported || !chosen(call)) return;
        reported = true;
        throw Exception("Reported failure", kEio);
    }

private:
    bool chosen(const Invocation& call) const {
        const bool rename = call.op() == Op::rename;
        const std::string from = toUtf8(call.path(0)), to = rename ? toUtf8(call.path(1)) : "";
        const std::string ready = toUtf8(commitFolderMark(CommitFolderRole::Ready, u"pkg"));
        switch (m_effect) {
        case Effect::Exchange: return call.op() == Op::exchange;
        case Effect::ToReadyName:
            return rename && to.size() > ready.size() && to.compare(to.size() - ready.size(), ready.size(), ready) == 0;
        case Effect::OldAside: return rename && from == m_root;
        case Effect::IntoRoot: return rename && to == m_root;
        case Effect::RemovalOfOld: return call.op() == Op::removeAll;
        }
        return false;
    }
    Effect m_effect;
    std::string m_root;
};

struct EffectCase {
    const char* name;
    Effect effect;
    const char* message;  // empty: the commit stands
};

std::ostream& operator<<(std::ostream& os, const EffectCase& c) {
    return os << c.name;
}

// Whether a commit of the scenario on the path makes the call take effect.
bool makes(Effect effect, const CommitScenario& sc, Publish publish) {
    const bool twoRenames = publish == Publish::TwoRenames;
    switch (effect) {
    case Effect::Exchange: return sc.hasOld && !twoRenames;
    case Effect::ToReadyName:
    case Effect::OldAside: return sc.hasOld && twoRenames;
    case Effect::IntoRoot: return !sc.hasOld || twoRenames;
    case Effect::RemovalOfOld: return sc.hasOld;
    }
    return false;
}

class OperationDoneButReportedFailed : public ::testing::TestWithParam<EffectCase> {};

TEST_P(OperationDoneButReportedFailed, LeavesOneWholeVersionAtTheRoot) {
    const EffectCase& c = GetParam();
    std::size_t runs = 0;
    bool exchangeSkipped = false;
    for (const Publish publish : {Publish::Exchange, Publish::TwoRenames}) {
        if (publish == Publish::Exchange && !canExchange(TempDir().path())) {
            std::cout << "[ SKIPPED  ] the exchange path: the file system cannot exchange two folders\n";
            exchangeSkipped = true;
            continue;
        }
        for (const CommitScenario& sc : commitScenarios()) {
            SCOPED_TRACE(std::string(sc.name) + " " + publishName(publish));
            TempDir dir;
            const std::string root = dir / "pkg";
            if (sc.hasOld) writeFiles(root, sc.before);
            LocalFileSystemOps local(LocalFileSystemOps::Durability::None);
            NoExchangeFileSystemOps noExchange(local);
            EffectThenFailure fs(publish == Publish::Exchange ? static_cast<FileSystemOps&>(local) : noExchange,
                                 c.effect, root);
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
            const bool done = makes(c.effect, sc, publish);
            ASSERT_EQ(fs.reported, done);
            if (!done) {
                EXPECT_EQ(message, "");
                continue;
            }
            ++runs;
            EXPECT_EQ(message, c.message);
            if (*c.message && !sc.hasOld)
                EXPECT_FALSE(pathExists(root));
            else
                EXPECT_EQ(contentOf(root), *c.message ? sc.before : sc.after);
            EXPECT_TRUE(tempFolders(dir.path()).empty());
        }
    }
    if (runs == 0 && exchangeSkipped) GTEST_SKIP() << "the case needs an exchange of folders, which is not here";
    EXPECT_GE(runs, 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OperationDoneButReportedFailed,
    ::testing::Values(
        EffectCase{"ExchangeOfPackages", Effect::Exchange,
                   "Could not commit changes: Could not rename the temporary package to final location: "
                   "Input/output error"},
        EffectCase{"RenameToReadyName", Effect::ToReadyName,
                   "Could not commit changes: Could not rename the temporary package to final location: "
                   "Input/output error"},
        EffectCase{"MoveOfOldPackage", Effect::OldAside,
                   "Could not commit changes: Could not move the original package to temporary location: "
                   "Input/output error"},
        EffectCase{"RenameOfStagedFolder", Effect::IntoRoot,
                   "Could not commit changes: Could not rename the temporary package to final location: "
                   "Input/output error"},
        EffectCase{"RemovalOfOldPackage", Effect::RemovalOfOld, ""}),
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
    explicit Umask(mode_t mask) : m_previous(static_cast<mode_t>(::umask(mask))) {}
    ~Umask() { ::umask(m_previous); }

private:
    mode_t m_previous;
};

class PackageFolderMode : public ::testing::TestWithParam<std::pair<interfaces::OpenMode, mode_t>> {};

TEST_P(PackageFolderMode, IsKeptByTheCommitAndTheStagedFolderIsPrivate) {
    OPC_SKIP_ON_WINDOWS("it checks mode bits");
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
    OPC_SKIP_ON_WINDOWS("it checks mode bits");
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

TEST(CommitSafeguards, CommitThatCannotGetTheLockChangesNothing) {
    const CommitScenario sc = commitScenarios()[2];  // ReadWrite in place
    CommitRig rig(sc);
    TestAccess::waits(*rig.pkg).commitLockWait = std::chrono::milliseconds(50);
    // Another commit in the same folder holds the lock meanwhile.
    const auto other = rig.local.openFolder(u16(rig.dir.path()), FileSystemOps::LockMode::Exclusive,
                                            std::chrono::milliseconds(0));
    rig.fs.clearCalls();
    try {
        rig.api().close(false);
        ADD_FAILURE() << "committed without the lock";
    } catch (const Exception& e) {
        EXPECT_EQ(std::string(e.what()), "Could not commit changes: another commit in \"" + rig.dir.path() +
                                             "\" did not finish in time; nothing was changed");
        EXPECT_EQ(e.code(), boost::system::errc::device_or_resource_busy);
    }
    EXPECT_EQ(contentOf(rig.root), sc.before);
    EXPECT_TRUE(tempFolders(rig.dir.path()).empty());
    EXPECT_EQ(rig.fs.count(op::copy), 0u);
    EXPECT_EQ(rig.fs.count(op::exchange) + rig.fs.count(op::rename), 0u);
    EXPECT_FALSE(TestAccess::isOpen(*rig.pkg));
}

TEST(CommitSafeguards, CommitOfAPackageAnotherWriterReplacedIsRefused) {
    const CommitScenario sc = commitScenarios()[2];  // ReadWrite in place
    CommitRig rig(sc);
    // Another writer's commit puts its own folder at the path.
    const Files theirs = {{"[Content_Types].xml", "<Types theirs/>"}, {"theirs.xml", "their part"}};
    writeFiles(rig.dir / "theirs", theirs);
    ASSERT_EQ(::rename(rig.root.c_str(), (rig.dir / "replaced").c_str()), 0);
    ASSERT_EQ(::rename((rig.dir / "theirs").c_str(), rig.root.c_str()), 0);
    rig.fs.clearCalls();
    try {
        rig.api().close(false);
        ADD_FAILURE() << "overwrote another writer's commit";
    } catch (const Exception& e) {
        EXPECT_EQ(std::string(e.what()), "Package \"" + rig.root +
                                             "\" was changed by another writer since it was opened; nothing was "
                                             "committed");
        EXPECT_EQ(e.code(), opc::changedSinceOpenedCode());
    }
    EXPECT_EQ(contentOf(rig.root), theirs);
    EXPECT_EQ(contentOf(rig.dir / "replaced"), sc.before);
    EXPECT_TRUE(tempFolders(rig.dir.path()).empty());
    EXPECT_EQ(rig.fs.count(op::copy), 0u);
    EXPECT_EQ(rig.fs.count(op::exchange) + rig.fs.count(op::rename), 0u);
    EXPECT_FALSE(TestAccess::isOpen(*rig.pkg));
}

TEST(CommitSafeguards, FailedRemovalOfOldPackageKeepsTheNewOne) {
    for (const Publish publish : {Publish::Exchange, Publish::TwoRenames}) {
        SCOPED_TRACE(publishName(publish));
        RecordedWaits waits;
        CommitScenario sc = commitScenarios()[1];  // Write over an old package
        CommitRig rig(sc, publish);
        waits.on(*rig.pkg);
        Fault f;
        f.member = op::removeAll;
        f.times = SIZE_MAX;
        rig.fs.addFault(f);
        // The commit stands, and the caller is told what is left beside it.
        std::string message;
        try {
            rig.api().close(false);
        } catch (const Exception& e) {
            message = e.what();
        }
        const std::vector<std::string> left = tempFolders(rig.dir.path());
        ASSERT_EQ(left.size(), 1u);
        EXPECT_EQ(message, "Changes were committed to \"" + rig.root + "\", but its old version could not be removed from \"" +
                               left.front() + "\"; delete that folder, or let crash recovery remove it: Input/output error");
        EXPECT_EQ(contentOf(rig.root), sc.after);
        EXPECT_EQ(contentOf(left.front()), sc.before);
        EXPECT_TRUE(waits.waits().empty()) << "an I/O error is not retried";
        EXPECT_FALSE(TestAccess::isOpen(*rig.pkg));

        // The package that stands opens again.
        rig.fs.clearFaults();
        rig.api().open(interfaces::Read);
        EXPECT_NE(findPart(rig.api(), u"/word/document.xml"), nullptr);
        rig.api().close(false);

        // The leftover is marked as this package's, so recovery tidies it.
        const std::vector<RecoveryStep> steps = recoverCommits(rig.local, u16(rig.dir.path()), u"pkg", false);
        ASSERT_EQ(steps.size(), 1u);
        EXPECT_EQ(steps[0].action, RecoveryStep::Action::RemoveLeftover);
        EXPECT_EQ(toUtf8(steps[0].folder), left.front());
        EXPECT_EQ(listNames(rig.dir.path()), std::vector<std::string>{"pkg"});
        EXPECT_EQ(contentOf(rig.root), sc.after);
    }
}

// ---------------------------------------------------------------------------
// Through the double, the commit users run: parts linked below held folders,
// checked once a folder is carried, on several threads when there are many.

// A package of n parts in a few folders, and its content types.
Files manyParts(std::size_t n) {
    Files files = {{"[Content_Types].xml", "<Types/>"}};
    for (std::size_t i = 0; i < n; ++i) files["f" + std::to_string(i % 10) + "/p" + std::to_string(i) + ".xml"] = "x";
    return files;
}

CommitScenario rewriteOnePart(const Files& before) {
    Files after = before;
    after["[Content_Types].xml"] = "<Types new/>";
    return {"rewrite", interfaces::ReadWrite, true, before, after, [](interfaces::IPhysicalPackage& pkg) {
                writeAll(pkg.getContentTypeOutputStream(), "<Types new/>");
            }};
}

// How many threads made calls of member.
std::size_t threadsOf(const FaultInjectingFileSystemOps& fs, const std::string& member) {
    std::set<std::thread::id> seen;
    for (const Call& c : fs.calls())
        if (c.member == member) seen.insert(c.thread);
    return seen.size();
}

bool manyCores() {
    return std::thread::hardware_concurrency() > 1;
}

struct SwapCase {
    const char* name;
    std::size_t parts;
    bool pipe;  // else a symbolic link to a file outside the package
};

std::ostream& operator<<(std::ostream& os, const SwapCase& c) {
    return os << c.name;
}

class CarriedPartSwappedSinceOpen : public ::testing::TestWithParam<SwapCase> {};

TEST_P(CarriedPartSwappedSinceOpen, FailsTheCommitNamingItAndLeavesThePackage) {
    OPC_SKIP_ON_WINDOWS("it needs a named pipe and a symbolic link");
    const SwapCase& c = GetParam();
    const Files before = manyParts(c.parts);
    CommitRig rig(rewriteOnePart(before));
    const std::string victim = "f7/p" + std::to_string(c.parts - 3) + ".xml";
    const std::string path = rig.root + "/" + victim;
    ASSERT_EQ(::unlink(path.c_str()), 0);
    writeFile(rig.dir / "outside", "not a part");
    ASSERT_EQ(c.pipe ? ::mkfifo(path.c_str(), 0600) : ::symlink((rig.dir / "outside").c_str(), path.c_str()), 0);
    rig.fs.clearCalls();
    try {
        rig.api().close(false);
        ADD_FAILURE() << "a part that is no regular file was carried";
    } catch (const Exception& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Could not copy original part to destination package: part \"/" +
                                                  victim + "\": ",
                                              0),
                  0u)
            << e.what();
        EXPECT_EQ(e.code(), boost::system::errc::operation_not_supported);
    }
    ::unlink(path.c_str());
    Files rest = before;
    rest.erase(victim);
    EXPECT_EQ(contentOf(rig.root), rest);
    EXPECT_TRUE(tempFolders(rig.dir.path()).empty());
    EXPECT_GE(rig.fs.count(op::checkCarriedIn), 1u);
    if (c.parts > 2 * internal::kPartsPerCarryThread && manyCores()) {
        EXPECT_GT(threadsOf(rig.fs, op::carryIn), 1u) << "the carry ran on one thread";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, CarriedPartSwappedSinceOpen,
                         ::testing::Values(SwapCase{"LinkAmongFew", 20, false}, SwapCase{"PipeAmongMany", 9000, true}),
                         [](const ::testing::TestParamInfo<SwapCase>& i) { return std::string(i.param.name); });

TEST(ParallelCarryThroughTheDouble, FailedLinkStopsTheCommitAndLeavesThePackage) {
    const Files before = manyParts(9000);
    CommitRig rig(rewriteOnePart(before));
    Fault f;
    f.member = op::carryIn;
    f.nth = 4500;
    rig.fs.addFault(f);
    rig.fs.clearCalls();
    try {
        rig.api().close(false);
        ADD_FAILURE() << "committed with a part not carried";
    } catch (const Exception& e) {
        const std::string head = "Could not copy original part to destination package: part \"/";
        EXPECT_EQ(std::string(e.what()).rfind(head, 0), 0u) << e.what();
        EXPECT_EQ(e.code(), kEio);
    }
    EXPECT_EQ(rig.fs.faultsHit(), 1u);
    EXPECT_LT(rig.fs.count(op::carryIn), before.size()) << "the other threads went on after the failure";
    EXPECT_EQ(contentOf(rig.root), before);
    EXPECT_TRUE(tempFolders(rig.dir.path()).empty());
    if (manyCores()) {
        EXPECT_GT(threadsOf(rig.fs, op::carryIn), 1u) << "the carry ran on one thread";
    }
}

// The carried folders are checked on several threads too; of two parts
// swapped for pipes, the one in the first folder is named, as on one.
TEST(ParallelCarryThroughTheDouble, OfTwoPartsSwappedTheOneInTheFirstFolderIsNamed) {
    OPC_SKIP_ON_WINDOWS("it needs a named pipe");
    Files before = {{"[Content_Types].xml", "<Types/>"}};
    for (std::size_t i = 0; i < 4000; ++i)
        before["f" + std::to_string(i % 40) + "/p" + std::to_string(i) + ".xml"] = "x";
    CommitRig rig(rewriteOnePart(before));
    // Checked in name order: f3 before f30, whatever the threads do.
    for (const char* victim : {"f30/p3990.xml", "f3/p3963.xml"}) {
        const std::string path = rig.root + "/" + victim;
        ASSERT_EQ(::unlink(path.c_str()), 0);
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    }
    try {
        rig.api().close(false);
        ADD_FAILURE() << "a pipe was carried";
    } catch (const Exception& e) {
        EXPECT_NE(std::string(e.what()).find("part \"/f3/p3963.xml\""), std::string::npos) << e.what();
    }
    EXPECT_TRUE(tempFolders(rig.dir.path()).empty());
}

// Links into one folder wait on its lock: however many threads carry, each
// folder's parts are linked by one of them, and a package of one large folder
// is carried on one thread, not spun over several.
struct CarryShape {
    const char* name;
    std::size_t folders;  // the parts spread round-robin over them
    std::size_t parts;
    std::size_t mostThreads;  // 0: more than one where there are cores
};

std::ostream& operator<<(std::ostream& os, const CarryShape& c) {
    return os << c.name;
}

class CarryFollowsTheShape : public ::testing::TestWithParam<CarryShape> {};

TEST_P(CarryFollowsTheShape, EachFolderOnOneThreadAndNoThreadThatOnlyWaits) {
    const CarryShape& c = GetParam();
    Files before = {{"[Content_Types].xml", "<Types/>"}};
    for (std::size_t i = 0; i < c.parts; ++i)
        before["f" + std::to_string(i % c.folders) + "/p" + std::to_string(i) + ".xml"] = "x";
    CommitRig rig(rewriteOnePart(before));
    rig.fs.clearCalls();
    rig.api().close(false);
    std::map<std::string, std::set<std::thread::id>> byFolder;
    std::size_t carried = 0;
    for (const Call& call : rig.fs.calls()) {
        if (call.member != op::carryIn) continue;
        ++carried;
        byFolder[call.args.at(1).substr(0, call.args.at(1).rfind('/') + 1)].insert(call.thread);
    }
    EXPECT_EQ(carried, c.parts) << "every part but the rewritten one is carried";
    for (const auto& folder : byFolder)
        EXPECT_EQ(folder.second.size(), 1u) << folder.first << " was carried on several threads";
    const std::size_t threads = threadsOf(rig.fs, op::carryIn);
    if (c.mostThreads != 0) {
        EXPECT_LE(threads, c.mostThreads);
    } else if (manyCores()) {
        EXPECT_GT(threads, 1u) << "the carry ran on one thread";
    }
    EXPECT_EQ(contentOf(rig.root), rewriteOnePart(before).after);
}

INSTANTIATE_TEST_SUITE_P(Shapes, CarryFollowsTheShape,
                         ::testing::Values(CarryShape{"OneFlatFolder", 1, 1200, 1},
                                           CarryShape{"TwoLargeFolders", 2, 1200, 2},
                                           CarryShape{"ManyFolders", 30, 1200, 0}),
                         [](const ::testing::TestParamInfo<CarryShape>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace testing
}  // namespace opc

// The power is cut at every file-system call of a commit; crash recovery
// then finds one whole version, and the new one once the commit returned.
// And the recovery rule itself, folder by folder.
#include "CommitScenarios.h"
#include "FaultInjectingFileSystemOps.h"
#include "NoExchangeFileSystemOps.h"
#include "PowerCutFileSystemOps.h"

#include <opc/core/Recovery.h>

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/resource.h>
#endif
#include <sys/stat.h>

namespace opc {
namespace testing {
namespace {

using fspackage::FileSystemPhysicalPackage;
using fspackage::TestAccess;
using Action = RecoveryStep::Action;

// Cuts a commit off at a chosen file-system call, lets recoverCommits tidy the folder and compares
// the package's whole contents with the old and the new version. An uncut run first counts the
// calls of close; the sweep then cuts at each of them, with a new folder for each run. Further
// tests lay temporary folders out by hand, under names that can carry a role and a package, and
// check the action recovery reports. The last test keeps one file-system object across two
// commits, so that the second meets what the first left unflushed.
const Files kNoPackage = {{"<no package folder>", ""}};

struct PowerCutCase {
    CommitScenario scenario;
    bool exchange;
};

std::ostream& operator<<(std::ostream& os, const PowerCutCase& c) {
    return os << c.scenario.name << (c.exchange ? "" : "WithoutExchange");
}

std::vector<PowerCutCase> powerCutCases() {
    std::vector<PowerCutCase> out;
    for (const CommitScenario& sc : commitScenarios())
        for (bool exchange : {true, false}) out.push_back({sc, exchange});
    return out;
}

// One commit of the case's scenario with the power cut at call k of close
// (0: after close returned). Returns whether close returned.
bool commitWithPowerCut(const PowerCutCase& c, const TempDir& dir, std::size_t k, std::size_t* calls = nullptr) {
    const CommitScenario& sc = c.scenario;
    const std::string root = dir / "pkg";
    if (sc.hasOld) writeFiles(root, sc.before);
    LocalFileSystemOps local(LocalFileSystemOps::Durability::None);
    NoExchangeFileSystemOps noExchange(local);
    // The outermost layer: the package talks to it directly, so it sees the package's calls
    // whichever way of publishing lies beneath.
    PowerCutFileSystemOps fs(c.exchange ? static_cast<FileSystemOps&>(local) : noExchange, dir.path());
    bool returned = false;
    {
        // The block ends the package only after the power is off, so its destructor does its work
        // on a file system that is already cut.
        FileSystemPhysicalPackage pkg(u16(root), fs);
        TestAccess::api(pkg).open(sc.mode);
        sc.change(TestAccess::api(pkg));
        // Armed after open and change, so call 1 is the first one that close makes.
        fs.cutAtCall(k);
        try {
            TestAccess::api(pkg).close(false);
            returned = true;
        } catch (const PowerCut&) {
        }
        if (calls) *calls = fs.callsSinceArmed();
        // When close got through, the power goes off now, so whatever close left unflushed is put
        // to the test.
        if (!fs.isOff()) fs.cut();
    }
    return returned;
}

class PowerCutAtEveryCall : public ::testing::TestWithParam<PowerCutCase> {};

TEST_P(PowerCutAtEveryCall, RecoveryFindsOneWholeVersionAndTheNewOneAfterReturn) {
    const CommitScenario& sc = GetParam().scenario;
    std::size_t calls = 0;
    {
        TempDir dir;
        // The uncut run gives the number of calls for the sweep; its folder is dropped before the
        // sweep starts.
        ASSERT_TRUE(commitWithPowerCut(GetParam(), dir, 0, &calls));
    }
    ASSERT_GE(calls, 8u);
    // With 30 calls, k would run from 1 to 31: 1 to 30 cut during close, and 31 is passed on as 0,
    // a cut just after close has returned.
    for (std::size_t k = 1; k <= calls + 1; ++k) {
        SCOPED_TRACE("power cut at call " + std::to_string(k) + " of " + std::to_string(calls));
        TempDir dir;
        const bool returned = commitWithPowerCut(GetParam(), dir, k > calls ? 0 : k);
        // The removal of the old folder is the one call whose failure, a
        // power cut included, leaves the commit standing.
        if (k > calls) {
            EXPECT_TRUE(returned);
        }
        LocalFileSystemOps local;
        recoverCommits(local, u16(dir.path()), u"", false);
        const Files got = contentOf(dir / "pkg");
        if (returned)
            EXPECT_EQ(got, sc.after) << "a commit that returned must survive the power cut";
        else
            EXPECT_TRUE(got == sc.after || got == (sc.hasOld ? sc.before : kNoPackage)) << "a mix of versions";
        EXPECT_TRUE(tempFolders(dir.path()).empty()) << "recovery left a temporary folder";
    }
}

INSTANTIATE_TEST_SUITE_P(Scenarios, PowerCutAtEveryCall, ::testing::ValuesIn(powerCutCases()),
                         [](const ::testing::TestParamInfo<PowerCutCase>& i) {
                             std::ostringstream os;
                             os << i.param;
                             return os.str();
                         });

// ---------------------------------------------------------------------------
// New parts' files flushed through the streams that wrote them: each is made
// durable once, either so or by the commit, which opens it again; never not
// at all.

// A file system that cannot flush through a stream, as a caller's own may be.
class NoStreamFlush : public ForwardingFileSystemOps {
public:
    using ForwardingFileSystemOps::ForwardingFileSystemOps;
    bool syncStreamIn(FolderHandle&, const std::u16string&, std::ostream&) override { return false; }
};

struct WriterFlushCase {
    const char* name;
    int parts;
    // Streams written side by side, a piece to each in turn: beyond the
    // package's limit of open streams, some let their file go meanwhile.
    int sideBySide;
    bool callerCloses;  // else the commit closes the streams
    bool streamFlush;   // the file system can flush through a stream
};

std::ostream& operator<<(std::ostream& os, const WriterFlushCase& c) {
    return os << c.name;
}

class FlushThroughTheWriter : public ::testing::TestWithParam<WriterFlushCase> {};

// The Win32 back end declines to flush through a stream: the commit opens
// each file again there.
#ifdef _WIN32
constexpr bool kLocalFlushesStreams = false;
#else
constexpr bool kLocalFlushesStreams = true;
#endif

TEST_P(FlushThroughTheWriter, EveryPartSurvivesAPowerCutOnceTheCommitReturned) {
    const WriterFlushCase& c = GetParam();
    TempDir dir;
    const std::string root = dir / "pkg";
    LocalFileSystemOps local(LocalFileSystemOps::Durability::None);
    NoStreamFlush noStreamFlush(local);
    FaultInjectingFileSystemOps recorded(c.streamFlush ? static_cast<FileSystemOps&>(local) : noStreamFlush);
    PowerCutFileSystemOps fs(recorded, dir.path());
    Files expected = {{"[Content_Types].xml", "<Types/>"}};
    {
        FileSystemPhysicalPackage pkg(u16(root), fs);
        interfaces::IPhysicalPackage& api = TestAccess::api(pkg);
        api.open(interfaces::Write);
        writeAll(api.getContentTypeOutputStream(), "<Types/>");
        for (int first = 0; first < c.parts; first += c.sideBySide) {
            const int end = std::min(c.parts, first + c.sideBySide);
            std::vector<interfaces::IPhysicalOutputStream*> out;
            for (int i = first; i < end; ++i) {
                const std::string rel = "d" + std::to_string(i % 3) + "/p" + std::to_string(i) + ".xml";
                out.push_back(api.createPart(u16("/" + rel), u"", fspackage::FileSystemPartInfo())->getOutputStream());
                expected[rel] = "<p>" + std::to_string(i) + "</p>";
            }
            for (const char* piece : {"<p>", "#", "</p>"})
                for (int i = first; i < end; ++i)
                    writeAll(out[static_cast<std::size_t>(i - first)], *piece == '#' ? std::to_string(i) : piece);
            if (c.callerCloses)
                for (auto* o : out) o->close();
        }
        api.close(false);
    }
    // Each file flushed once: through its stream where that was done, else
    // opened again for it; and a file flushed through its stream not again.
    std::map<std::string, int> byStream, byOpening;
    for (const Call& call : recorded.calls()) {
        if (call.member == op::syncStreamIn) ++byStream[call.args.at(1)];
        if (call.member == op::syncFileIn) ++byOpening[call.args.at(1)];
    }
    const bool flushes = c.streamFlush && kLocalFlushesStreams;
    std::size_t throughStream = 0;
    for (const auto& file : expected) {
        SCOPED_TRACE(file.first);
        EXPECT_LE(byStream[file.first], 1);
        if (flushes && byStream[file.first]) {
            EXPECT_EQ(byOpening[file.first], 0) << "flushed through its stream, then opened again";
            ++throughStream;
        } else {
            EXPECT_EQ(byOpening[file.first], 1);
        }
    }
    if (flushes && c.sideBySide <= 64) {
        EXPECT_EQ(throughStream, expected.size()) << "a stream that kept its file flushed through it";
    }
    if (flushes && c.sideBySide > 64) {
        EXPECT_LT(throughStream, expected.size()) << "no stream let its file go: the case tests nothing";
    }
    fs.cut();
    LocalFileSystemOps anyDisk;
    recoverCommits(anyDisk, u16(dir.path()), u"", false);
    EXPECT_EQ(contentOf(root), expected) << "a commit that returned must survive the power cut";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FlushThroughTheWriter,
    ::testing::Values(WriterFlushCase{"ClosedByTheCaller", 40, 1, true, true},
                      WriterFlushCase{"ClosedByTheCommit", 40, 40, false, true},
                      WriterFlushCase{"SomeLetTheirFileGo", 100, 100, true, true},
                      WriterFlushCase{"FileSystemCannotFlushAStream", 40, 1, true, false}),
    [](const ::testing::TestParamInfo<WriterFlushCase>& i) { return std::string(i.param.name); });

#ifndef _WIN32  // the limit of open files is POSIX's
// Closed streams wait for their flush holding their files open: never more
// than a share of the process's limit of open files.
TEST(FlushThroughTheWriterHolds, NoMoreFilesThanAShareOfTheLimitOfOpenFiles) {
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    if (old.rlim_cur != RLIM_INFINITY && old.rlim_cur < 512) GTEST_SKIP() << "the limit of open files is below 512";
    struct rlimit low = old;
    low.rlim_cur = 512;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    TempDir dir;
    LocalFileSystemOps local(LocalFileSystemOps::Durability::None);
    FaultInjectingFileSystemOps fs(local);
    std::size_t mostHeld = 0;
    {
        FileSystemPhysicalPackage pkg(u16(dir / "pkg"), fs);
        interfaces::IPhysicalPackage& api = TestAccess::api(pkg);
        api.open(interfaces::Write);
        writeAll(api.getContentTypeOutputStream(), "<Types/>");
        for (std::size_t i = 1; i <= 400; ++i) {
            auto* out = api.createPart(u16("/p" + std::to_string(i) + ".xml"), u"", fspackage::FileSystemPartInfo())
                            ->getOutputStream();
            writeAll(out, "x");
            out->close();
            mostHeld = std::max(mostHeld, i - fs.count(op::syncStreamIn));
        }
        api.close(false);
    }
    ::setrlimit(RLIMIT_NOFILE, &old);
    EXPECT_LE(mostHeld, 512u / 4);
    EXPECT_GE(fs.count(op::syncStreamIn), 401u) << "every file flushed through its stream";
    EXPECT_EQ(fs.count(op::syncFileIn), 0u);
    EXPECT_EQ(contentOf(dir / "pkg").size(), 401u);
}
#endif

// A flush through a stream that fails, on several threads: the commit fails
// with its reason, and publishes nothing.
TEST(FlushThroughTheWriterFails, TheCommitFailsWithTheReasonAndNothingIsPublished) {
    TempDir dir;
    const std::string root = dir / "pkg";
    LocalFileSystemOps local(LocalFileSystemOps::Durability::None);
    FaultInjectingFileSystemOps fs(local);
    Fault f;
    f.member = op::syncStreamIn;
    f.nth = 150;
    fs.addFault(f);
    FileSystemPhysicalPackage pkg(u16(root), fs);
    interfaces::IPhysicalPackage& api = TestAccess::api(pkg);
    api.open(interfaces::Write);
    writeAll(api.getContentTypeOutputStream(), "<Types/>");
    for (int i = 0; i < 300; ++i) {
        auto* out = api.createPart(u16("/p" + std::to_string(i) + ".xml"), u"", fspackage::FileSystemPartInfo())
                        ->getOutputStream();
        writeAll(out, "x");
        out->close();
    }
    try {
        api.close(false);
        ADD_FAILURE() << "a commit whose flush failed returned";
    } catch (const Exception& e) {
        EXPECT_EQ(e.code(), f.code);
        EXPECT_NE(std::string(e.what()).find("its data did not reach the disk: " + f.code.message()), std::string::npos)
            << e.what();
    }
    EXPECT_EQ(fs.faultsHit(), 1u);
    EXPECT_FALSE(pathExists(root));
    EXPECT_TRUE(tempFolders(dir.path()).empty());
}

// ---------------------------------------------------------------------------
// The recovery rule on folders laid out as a crash leaves them.

const Files kOld = {{"[Content_Types].xml", "<old/>"}, {"a.xml", "old a"}};
// kOld, kNew and kHalf all differ, so the content found at the package path tells which folder was
// restored.
const Files kNew = {{"[Content_Types].xml", "<new/>"}, {"a.xml", "new a"}, {"b.xml", "new b"}};
const Files kHalf = {{"a.xml", "half-written"}};

// Replaces the last of 20 digits by n, so n must be 0 to 9 and distinct within a layout: role r,
// package report and n 1 give .opc-tmp-0123456789abcdef0121-r-report.
std::string tempName(char role, const std::string& package, int n) {
    std::string digits = "0123456789abcdef0123";
    digits[19] = static_cast<char>('0' + n);
    return ".opc-tmp-" + digits + "-" + role + "-" + package;
}

struct Layout {
    const char* name;
    bool package;                                 // the package folder holds kOld
    std::vector<std::pair<char, Files>> temps;    // role and content of each temporary folder
    Files expected;                               // at the package path afterwards
    // actions[i] belongs to temps[i], and both must have the same length, since recovery is
    // expected to report one step per folder.
    std::vector<Action> actions;                  // in the order of the temporary folders
};

std::ostream& operator<<(std::ostream& os, const Layout& l) {
    return os << l.name;
}

class RecoveryRule : public ::testing::TestWithParam<Layout> {};

TEST_P(RecoveryRule, RestoresOrRemovesEachFolderAndNothingElse) {
    const Layout& l = GetParam();
    // Both runs must report the same actions; the dry one, in a folder of its own, must also leave
    // everything as it was.
    for (bool dryRun : {true, false}) {
        SCOPED_TRACE(dryRun ? "dry run" : "for real");
        TempDir dir;
        if (l.package) writeFiles(dir / "report", kOld);
        writeFiles(dir / "other", kOld);  // another package in the same folder, untouched
        // Has the form of a leftover, but of another package: recovery asked about report must
        // neither report nor remove it.
        writeFiles(dir / (".opc-tmp-" + std::string(20, 'a') + "-s-other"), kHalf);
        std::vector<std::string> temps;
        for (std::size_t i = 0; i < l.temps.size(); ++i) {
            temps.push_back(dir / tempName(l.temps[i].first, "report", static_cast<int>(i)));
            // The mkdir that follows makes the folder even for a layout without files; where
            // writeFiles already made it, the call fails and changes nothing.
            writeFiles(temps.back(), l.temps[i].second);
            ::mkdir(temps.back().c_str(), 0755);
        }
        const auto before = snapshot(dir.path());
        LocalFileSystemOps fs;
        const std::vector<RecoveryStep> steps = recoverCommits(fs, u16(dir.path()), u"report", dryRun);
        ASSERT_EQ(steps.size(), l.actions.size());
        std::map<std::string, Action> byFolder;
        for (const RecoveryStep& s : steps) {
            byFolder[toUtf8(s.folder)] = s.action;
            EXPECT_EQ(toUtf8(s.package), dir / "report");
            EXPECT_FALSE(s.why.empty());
        }
        for (std::size_t i = 0; i < temps.size(); ++i) EXPECT_EQ(byFolder[temps[i]], l.actions[i]) << temps[i];
        if (dryRun) {
            EXPECT_EQ(snapshot(dir.path()), before) << "a dry run changed something";
            continue;
        }
        EXPECT_EQ(contentOf(dir / "report"), l.expected);
        EXPECT_EQ(contentOf(dir / "other"), kOld);
        EXPECT_EQ(tempFolders(dir.path()).size(), 1u) << "only the other package's folder may stay";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, RecoveryRule,
    ::testing::Values(
        Layout{"PackageWholeTheRestIsLeftOver", true, {{'s', kHalf}, {'r', kNew}, {'b', kOld}}, kOld,
               {Action::RemoveLeftover, Action::RemoveLeftover, Action::RemoveLeftover}},
        Layout{"BetweenTheRenamesTheReadyOneWins", false, {{'b', kOld}, {'r', kNew}, {'s', kHalf}}, kNew,
               {Action::RemoveLeftover, Action::Restore, Action::RemoveLeftover}},
        Layout{"OnlyTheBackupIsLeft", false, {{'b', kOld}}, kOld, {Action::Restore}},
        Layout{"NothingWasPublished", false, {{'s', kHalf}, {'s', kHalf}}, kNoPackage,
               {Action::RemoveUnfinished, Action::RemoveUnfinished}},
        Layout{"NothingAtAll", true, {}, kOld, {}}),
    [](const ::testing::TestParamInfo<Layout>& i) { return std::string(i.param.name); });

// The session holds a lock on its staged folder from open on, which lets recovery tell it from a
// leftover. The session must still be able to commit afterwards, so nothing in that folder may
// have been touched.
TEST(Recovery, LeavesTheStagedFolderOfAnOpenSessionAlone) {
    TempDir dir;
    writeFiles(dir / "report", kOld);
    FileSystemPhysicalPackage pkg(u16(dir / "report"));
    TestAccess::api(pkg).open(interfaces::ReadWrite);
    const std::string staged = toUtf8(TestAccess::tempRoot(pkg));
    LocalFileSystemOps fs;
    const std::vector<RecoveryStep> steps = recoverCommits(fs, u16(dir.path()), u"", false);
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_EQ(steps[0].action, Action::InUse);
    EXPECT_EQ(toUtf8(steps[0].folder), staged);
    EXPECT_TRUE(pathExists(staged));
    writeAll(TestAccess::api(pkg).createPart(u"/b.xml", u"", fspackage::FileSystemPartInfo())->getOutputStream(),
             "b");
    TestAccess::api(pkg).close(false);
    EXPECT_EQ(contentOf(dir / "report").at("b.xml"), "b");
}

TEST(Recovery, TellsAPackageByItsHashedNameWhenTheNameIsTooLong) {
    TempDir dir;
    // With 240 letters the full folder name would need 9 + 20 + 3 + 240 = 272 characters, more
    // than the 255 bytes common file systems allow, so the mark holds a hash of the name instead.
    const std::string name(240, 'n');
    LocalFileSystemOps fs;
    // A commit interrupted between its renames, for a name the mark cannot hold.
    const std::u16string mark = commitFolderMark(CommitFolderRole::Ready, u16(name));
    EXPECT_EQ(mark.substr(0, 3), u"-R-");
    const std::string ready = dir / (".opc-tmp-" + std::string(20, '0') + toUtf8(mark));
    writeFiles(ready, kNew);
    const std::vector<RecoveryStep> unknown = recoverCommits(fs, u16(dir.path()), u"", true);
    ASSERT_EQ(unknown.size(), 1u);
    EXPECT_EQ(unknown[0].action, Action::Keep) << "without the package's name nothing can be restored";
    // Given the name, recovery can match it to the mark and knows where to put the folder.
    const std::vector<RecoveryStep> known = recoverCommits(fs, u16(dir.path()), u16(name), false);
    ASSERT_EQ(known.size(), 1u);
    EXPECT_EQ(known[0].action, Action::Restore);
    EXPECT_EQ(contentOf(dir / name), kNew);
}

TEST(Recovery, KeepsAnUnmarkedTemporaryFolder) {
    TempDir dir;
    // The folder name ends after the 20 digits, with no role or package, so recovery cannot know
    // whose it is and must leave it.
    writeFile(dir / ".opc-tmp-0123456789abcdef0123/a.xml", "someone's");
    LocalFileSystemOps fs;
    const std::vector<RecoveryStep> steps = recoverCommits(fs, u16(dir.path()), u"", false);
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_EQ(steps[0].action, Action::Keep);
    EXPECT_TRUE(pathExists(dir / ".opc-tmp-0123456789abcdef0123/a.xml"));
}

// A file system whose caller declined durability: it flushes nothing, and
// says so, as a LocalFileSystemOps made with Durability::None does.
class DecliningPowerCut : public PowerCutFileSystemOps {
public:
    using PowerCutFileSystemOps::PowerCutFileSystemOps;
    // Has to agree with the two overrides below: claiming to flush while dropping the syncs would
    // mislead the commit code.
    bool flushes() const override { return !declined; }
    void syncFile(const std::u16string& p) override {
        if (!declined) PowerCutFileSystemOps::syncFile(p);
    }
    void syncFolder(const std::u16string& p) override {
        if (!declined) PowerCutFileSystemOps::syncFolder(p);
    }

    // Switched on the same object between commits, so the second one runs over what the first left
    // unflushed.
    bool declined = true;
};

void rewrite(FileSystemOps& fs, const std::string& root, const std::u16string& part, const std::string& bytes) {
    FileSystemPhysicalPackage pkg(u16(root), fs);
    interfaces::IPhysicalPackage& api = TestAccess::api(pkg);
    api.open(interfaces::ReadWrite);
    for (auto* p : api.getParts())
        if (p->getName() == part) p->getOutputStream()->write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    api.close(false);
}

TEST(UnflushedCommit, TheNextCommitThatFlushesKeepsItsPromiseForEveryPart) {
    TempDir dir;
    const std::string root = dir / "pkg";
    writeFiles(root, {{"[Content_Types].xml", "<Types/>"}, {"a.xml", "A"}, {"b.xml", "B"}});
    LocalFileSystemOps local(LocalFileSystemOps::Durability::None);
    DecliningPowerCut fs(local, dir.path());
    // Flushes nothing: a.xml's new bytes are in no durable state yet.
    rewrite(fs, root, u"/a.xml", "A2");
    fs.declined = false;
    // Links a.xml, written by the commit before, and returns: all of it must
    // survive the power cut.
    rewrite(fs, root, u"/b.xml", "B2");
    // The power goes only after the second commit has returned. a.xml must then hold A2 although
    // that commit never wrote it, so flushing just its own new file would not be enough.
    fs.cut();
    recoverCommits(local, u16(dir.path()), u"", false);
    EXPECT_EQ(contentOf(root), (Files{{"[Content_Types].xml", "<Types/>"}, {"a.xml", "A2"}, {"b.xml", "B2"}}));
}

}  // namespace
}  // namespace testing
}  // namespace opc

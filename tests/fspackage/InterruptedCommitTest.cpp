// After a commit killed between its two renames the package path is empty
// and its versions wait beside it: nothing may be published there before
// recovery puts one back, and every message says that recovery can.
// Also: Write onto an empty folder, and what a failed commit leaves named.
#include "ChildProcess.h"
#include "FaultInjectingFileSystemOps.h"
#include "NoExchangeFileSystemOps.h"
#include "PackageFixture.h"

#include <opc/core/Recovery.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

namespace opc {
namespace testing {
namespace {

using fspackage::FileSystemPhysicalPackage;
using interfaces::IPhysicalPackage;
using interfaces::OpenMode;

// The fault makes the child exit with this status, so the parent can tell the planned death from a
// commit that ran to its end, which exits with 0.
constexpr int kCrashed = 86;
// Both versions hold the same file names and differ only in the document's text, so a snapshot
// shows by content which of the two it came from.
const Files kReturned = {{"[Content_Types].xml", "<Types/>"}, {"word/document.xml", "returned"}};
const Files kPublishing = {{"[Content_Types].xml", "<Types/>"}, {"word/document.xml", "being published"}};

// Commits kReturned at root, then, in a child process, rewrites it to
// kPublishing and dies just before the rename that would publish it.
void crashBetweenRenames(const std::string& root) {
    {
        LocalFileSystemOps local(LocalFileSystemOps::Durability::None);
        FileSystemPhysicalPackage pkg(u16(root), local);
        IPhysicalPackage& api = pkg;
        api.open(OpenMode::Write);
        writeAll(api.createPart(u"/word/document.xml", u"application/xml", fspackage::FileSystemPartInfo())
                     ->getOutputStream(),
                 "returned");
        writeAll(api.getContentTypeOutputStream(), "<Types/>");
        api.close(false);
    }
    // The fault ends the whole process in the middle of the commit, so the rewrite runs in a child
    // and the test lives on to look at what it left.
    const int status = inChild([&] {
        LocalFileSystemOps local(LocalFileSystemOps::Durability::None);
        // Without the exchange the commit has to move the package aside first, and only that way
        // is there a moment with nothing at the path. The fault wrapper goes outermost, so it
        // counts the renames the commit asks for.
        NoExchangeFileSystemOps noExchange(local);
        FaultInjectingFileSystemOps fs(noExchange);
        FileSystemPhysicalPackage pkg(u16(root), fs);
        IPhysicalPackage& api = pkg;
        api.open(OpenMode::ReadWrite);
        for (auto* part : api.getParts())
            if (part->getName() == u"/word/document.xml") writeAll(part->getOutputStream(), "being published");
        // Staged to ready, the package aside, then (not reached) ready to the path.
        Fault crash;
        crash.member = op::rename;
        // Renames 1 and 2 go through and the process ends at the third: the path is empty, with
        // the finished new version and the old one both beside it.
        crash.nth = 3;
        crash.action = FaultAction::Exit;
        crash.exitCode = kCrashed;
        fs.addFault(crash);
        api.close(false);
        return 0;
    });
    // A failed ASSERT leaves only this helper, not the test that called it, so callers still check
    // the state they need.
    ASSERT_EQ(status, kCrashed);
    ASSERT_FALSE(pathExists(root));
}

class InterruptedCommitTest : public PackageTest {
protected:
    void removeTree(const std::string& path) {
        boost::system::error_code ec;
        fs.removeAll(u16(path), ec);
        ASSERT_FALSE(ec) << ec.message();
    }
    std::vector<std::string> interrupted() {
        std::vector<std::string> out;
        for (const std::u16string& f : interruptedCommitFolders(fs, u16(dir.path()), u"pkg")) out.push_back(toUtf8(f));
        return out;
    }
    // The versions beside the path, by content.
    std::vector<Files> versionsBeside() {
        // Keeps the order of interrupted(), so comparing with {kPublishing, kReturned} checks
        // which folder comes first as well as what each holds.
        std::vector<Files> out;
        for (const std::string& f : interrupted()) out.push_back(snapshot(f));
        return out;
    }
};

// Each case makes a fresh interrupted commit, tries one way of getting at the path, checks that
// both versions are still there, and then lets recovery finish. The cases differ only in the
// action and in how its message begins.
TEST_F(InterruptedCommitTest, NothingTakesThePlaceOfAnInterruptedCommit) {
    struct Case {
        const char* what;
        std::function<std::string()> act;  // the message it gets
        const char* begins;
    };
    const auto openIn = [this](OpenMode mode) {
        // The mode is captured by value because this lambda runs after openIn has returned; the
        // inner one runs at once and may use references.
        return [this, mode] { return errorOf([&] { api().open(mode); }); };
    };
    const Case cases[] = {
        {"open(Read)", openIn(OpenMode::Read), "Package does not exist: a commit of \""},
        {"open(ReadWrite)", openIn(OpenMode::ReadWrite), "Package does not exist: a commit of \""},
        {"open(Write)", openIn(OpenMode::Write), "Cannot write package \""},
        {"open(Write) on an empty folder made at the path",
         [this] {
             // EXPECT rather than ASSERT: a failing ASSERT returns without a value, which does not
             // compile in a lambda that returns a string.
             EXPECT_EQ(::mkdir(root.c_str(), 0755), 0);
             const std::string message = errorOf([&] { api().open(OpenMode::Write); });
             // rmdir removes only an empty folder, so its success also shows that the refused open
             // put nothing inside, and it leaves the path empty for the checks after the action.
             EXPECT_EQ(::rmdir(root.c_str()), 0);
             return message;
         },
         "Cannot write package \""},
        {"recovery with an empty folder made at the path",
         [this] {
             EXPECT_EQ(::mkdir(root.c_str(), 0755), 0);
             std::string why;
             // Recovery must not take even an empty folder's place, so every step has to be Keep.
             // With no steps at all, why stays empty and the check of the message's beginning
             // fails.
             for (const RecoveryStep& s : recoverCommits(fs, u16(dir.path()), u"pkg", false)) {
                 EXPECT_EQ(s.action, RecoveryStep::Action::Keep) << s.why;
                 why = s.why;
             }
             EXPECT_EQ(::rmdir(root.c_str()), 0);
             return why;
         },
         "a version of the package from an interrupted commit"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        crashBetweenRenames(root);
        ASSERT_EQ(versionsBeside(), (std::vector<Files>{kPublishing, kReturned}));
        // Taken before the action, while the front folder is known to hold kPublishing, the
        // version recovery is expected to put back.
        const std::string newest = interrupted().front();
        const std::string message = c.act();
        EXPECT_EQ(message.rfind(c.begins, 0), 0u) << message;
        // The messages of open name the folder recovery puts back.
        if (c.begins[0] != 'a') {
            EXPECT_NE(message.find("\"" + newest + "\""), std::string::npos) << message;
        }
        pkg.reset();
        // Nothing published, both versions kept; recovery puts the newest back.
        EXPECT_FALSE(pathExists(root));
        EXPECT_EQ(versionsBeside(), (std::vector<Files>{kPublishing, kReturned}));
        // The version being published wins although its commit never finished, since it was
        // already complete; the older one is cleared away, so nothing stays beside the package.
        recoverCommits(fs, u16(dir.path()), u"pkg", false);
        EXPECT_EQ(onDisk(), kPublishing);
        EXPECT_EQ(besidePackage(), std::vector<std::string>{});
        removeTree(root);
    }
}

// The path is empty at open and empty again at close, so looking at the path alone would show no
// change. The commit has to notice the versions waiting beside it, or it would publish over an
// interrupted commit.
TEST_F(InterruptedCommitTest, CommitOntoNothingRefusesACommitInterruptedSinceOpen) {
    api().open(OpenMode::Write);
    writeAll(api().getContentTypeOutputStream(), "<Types mine/>");
    crashBetweenRenames(root);
    const std::string message = errorOf([&] { api().close(false); });
    EXPECT_EQ(message.rfind("Cannot write package \"" + root + "\": a commit of it was interrupted since it was opened",
                            0),
              0u)
        << message;
    EXPECT_NE(message.find("nothing was committed"), std::string::npos) << message;
    EXPECT_FALSE(pathExists(root));
    EXPECT_EQ(versionsBeside(), (std::vector<Files>{kPublishing, kReturned}));
    recoverCommits(fs, u16(dir.path()), u"pkg", false);
    EXPECT_EQ(onDisk(), kPublishing);
}

TEST_F(InterruptedCommitTest, WriteReplacesAFolderThatStaysEmpty) {
    for (bool twoRenames : {false, true}) {
        SCOPED_TRACE(twoRenames ? "two renames" : "exchange");
        ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
        NoExchangeFileSystemOps noExchange(fs);
        // The cast gives both arms of the conditional one type, a reference to the base class, so
        // the package works on the chosen object itself.
        FileSystemPhysicalPackage p(u16(root), twoRenames ? static_cast<FileSystemOps&>(noExchange) : fs);
        IPhysicalPackage& a = p;
        a.open(OpenMode::Write);
        writeAll(a.getContentTypeOutputStream(), "<Types/>");
        a.close(false);
        EXPECT_EQ(onDisk(), (Files{{"[Content_Types].xml", "<Types/>"}}));
        EXPECT_EQ(besidePackage(), std::vector<std::string>{});
        removeTree(root);
    }
}

// The folder is the same one that was found at open, so its identity proves nothing; the commit
// has to see that it is no longer empty and leave the file alone.
TEST_F(InterruptedCommitTest, WriteKeepsWhatAppearedInTheEmptyFolder) {
    ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
    api().open(OpenMode::Write);
    writeAll(api().getContentTypeOutputStream(), "<Types/>");
    writeFile(root + "/notes.txt", "mine");
    const std::string message = errorOf([&] { api().close(false); });
    EXPECT_EQ(message.rfind("Cannot write package \"" + root + "\": something appeared in the empty folder", 0), 0u)
        << message;
    EXPECT_EQ(onDisk(), (Files{{"notes.txt", "mine"}}));
    EXPECT_EQ(besidePackage(), std::vector<std::string>{});
}

TEST_F(InterruptedCommitTest, FailedCommitNamesTheStagedFolderItCouldNotRemove) {
    // The disk went read-only: the write fails, and so does removing its folder.
    makePackage(kReturned);
    FaultInjectingFileSystemOps faulty(fs);
    FileSystemPhysicalPackage p(u16(root), faulty);
    IPhysicalPackage& a = p;
    a.open(OpenMode::ReadWrite);
    // Set only after open, so the staged folder already exists when the first byte written fails.
    // The write stands outside errorOf: its failure is expected to come out of close.
    faulty.setOutputByteLimit(0);
    a.createPart(u"/added.xml", u"application/xml", fspackage::FileSystemPartInfo());
    for (auto* part : a.getParts())
        if (part->getName() == u"/added.xml") part->getOutputStream()->write("x", 1);
    Fault readOnly;
    readOnly.member = op::removeAllEc;
    // Every attempt at removal fails, not just the first, so trying again cannot clear the folder.
    readOnly.times = SIZE_MAX;
    readOnly.code = boost::system::error_code(EROFS, boost::system::generic_category());
    faulty.addFault(readOnly);
    const std::string message = errorOf([&] { a.close(false); });
    const std::vector<std::string> left = besidePackage();
    ASSERT_EQ(left.size(), 1u);
    // The failure that stopped the commit comes first in the message, and the folder left behind
    // is added after it.
    EXPECT_EQ(message.rfind("Could not write part \"/added.xml\"", 0), 0u) << message;
    EXPECT_NE(message.find("its staged folder \"" + dir / left.front() + "\" could not be removed (Read-only file system)"),
              std::string::npos)
        << message;
    EXPECT_EQ(onDisk(), kReturned);
}

TEST_F(InterruptedCommitTest, RecoverySkipsAFolderGoneWhenItIsOpened) {
    // As exFAT through FUSE shows it: the name still there, the folder gone.
    makePackage(kReturned);
    writeFile(dir / ".opc-tmp-0123456789abcdef0123-s-pkg/a.xml", "unfinished");
    FaultInjectingFileSystemOps faulty(fs);
    Fault gone;
    gone.member = op::openFolder;
    gone.nth = 2;  // the first takes the folder's lock
    gone.code = boost::system::error_code(ENOENT, boost::system::generic_category());
    faulty.addFault(gone);
    std::vector<RecoveryStep> steps;
    EXPECT_EQ(errorOf([&] { steps = recoverCommits(faulty, u16(dir.path()), u"", false); }), "");
    // Shows that the second open really took place and failed; without this, an empty list of
    // steps could also mean that recovery never got that far.
    EXPECT_EQ(faulty.faultsHit(), 1u);
    EXPECT_TRUE(steps.empty());
    EXPECT_EQ(onDisk(), kReturned);
}

}  // namespace
}  // namespace testing
}  // namespace opc

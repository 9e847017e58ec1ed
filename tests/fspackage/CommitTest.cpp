/*
 * Checks what closing a file system package does to its folder on disk. A typical test lays down a
 * folder, opens the package in some mode, changes parts through the API, closes it and compares
 * the whole folder with an expected map of relative paths to contents. close(false) commits
 * pending changes and close(true) drops them. A commit builds the new state in a folder beside the
 * package and then puts it in place, so tests also look at inode numbers and at what is left
 * beside the package. The last tests make a commit fail and expect the old folder to be intact.
 */
#include "WindowsCompat.h"
#include "FaultInjectingFileSystemOps.h"
#include "NoExchangeFileSystemOps.h"
#include "PackageFixture.h"

#include <sys/stat.h>

namespace {

using namespace opc::testing;
using opc::interfaces::OpenMode;
using opc::fspackage::FileSystemPhysicalPackage;
using opc::fspackage::TestAccess;

ino_t inodeOf(const std::string& path) {
    struct stat st;
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function returning
    // ino_t cannot do.
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_ino;
}

std::string binary(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    // i * 131 alone repeats its low byte every 256 bytes. Mixing in i >> 7 changes the pattern
    // every 128 bytes and stretches the period to 32768, so a lost or swapped block of ordinary
    // buffer size alters the result. The seed sets parts apart: byte 0 equals the seed.
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed) ^ (i >> 7));
    return s;
}

TEST_F(PackageTest, WrittenChangedAndReadBackByteForByte) {
    // The literal is split before "c" and "d" because both are hex digits: unsplit, "\xAFc" would
    // be read as one escape and not as a byte followed by a letter.
    const std::string unicode = "/\xC3\x9Cn\xC3\xAF" "c\xC3\xB8" "d\xC3\xA9/\xE6\x96\x87\xE6\xA1\xA3.xml";
    api().open(OpenMode::Write);
    writeAll(api().getContentTypeOutputStream(), "<Types/>");
    writeAll(create("/word/document.xml")->getOutputStream(), "<doc/>");
    writeAll(create("/word/media/image1.png")->getOutputStream(), binary(200000, 1));
    writeAll(create("/a/b/c.xml")->getOutputStream(), "deep");
    writeAll(create(unicode)->getOutputStream(), "unicode");
    writeAll(create("/gone.xml")->getOutputStream(), "soon deleted");
    api().close(false);

    // The second round works on the folder committed by the first, mixing a replaced, a deleted, a
    // created and several untouched parts in one commit.
    api().open(OpenMode::ReadWrite);
    writeAll(find("/word/document.xml")->getOutputStream(), "<doc>changed</doc>");
    api().deletePart(u"/gone.xml");
    writeAll(create("/new/nested/part.bin")->getOutputStream(), binary(70000, 2));
    api().close(false);

    // Keys are paths relative to the package folder, so part names lose their leading slash
    // through substr(1). Comparing whole maps also catches extra files, such as a surviving
    // gone.xml.
    const Files expected{{"[Content_Types].xml", "<Types/>"},
                         {"word/document.xml", "<doc>changed</doc>"},
                         {"word/media/image1.png", binary(200000, 1)},
                         {"a/b/c.xml", "deep"},
                         {unicode.substr(1), "unicode"},
                         {"new/nested/part.bin", binary(70000, 2)}};
    EXPECT_EQ(onDisk(), expected);

    api().open(OpenMode::Read);
    Files read;
    for (auto* part : api().getParts()) read[opc::toUtf8(part->getName()).substr(1)] = readAll(part->getInputStream(), 4096);
    read["[Content_Types].xml"] = readAll(api().getContentTypeInputStream());
    EXPECT_EQ(read, expected);
    api().close(false);
    EXPECT_TRUE(besidePackage().empty());
}

TEST_F(PackageTest, CloseOfAClosedPackageDoesNothing) {
    makePackage(withContentTypes({{"a.xml", "A"}}));
    EXPECT_NO_THROW(api().close(false));
    api().open(OpenMode::ReadWrite);
    create("/b.xml");
    api().close(false);
    const Files after = onDisk();
    EXPECT_NO_THROW(api().close(false));
    EXPECT_NO_THROW(api().close(true));
    EXPECT_EQ(onDisk(), after);
    // Closing must also empty both part lists, or parts of the old session would leak into the
    // next open.
    EXPECT_FALSE(TestAccess::isOpen(package()));
    EXPECT_TRUE(TestAccess::existingParts(package()).empty());
    EXPECT_TRUE(TestAccess::newParts(package()).empty());
}

TEST_F(PackageTest, NothingIsCommittedWithoutAChangeOrInReadMode) {
    const Files files = withContentTypes({{"a.xml", "A"}, {"b.xml", "B"}});
    makePackage(files);
    // A commit puts a newly built folder at this path, so an unchanged inode tells "not committed"
    // apart from "committed with equal content".
    const ino_t folder = inodeOf(root);

    // Three ways to avoid a commit: a deletion in Read mode, a ReadWrite session that only reads,
    // and real changes dropped by close(true).
    api().open(OpenMode::Read);
    api().deletePart(u"/a.xml");
    api().close(false);

    api().open(OpenMode::ReadWrite);
    EXPECT_EQ(readAll(find("/b.xml")->getInputStream()), "B");
    api().close(false);

    api().open(OpenMode::ReadWrite);
    writeAll(find("/a.xml")->getOutputStream(), "changed");
    create("/c.xml");
    api().close(true);

    EXPECT_EQ(onDisk(), files);
    EXPECT_EQ(inodeOf(root), folder) << "the package folder was never swapped";
    EXPECT_TRUE(besidePackage().empty());
}

TEST_F(PackageTest, WriteWithNothingElseCommitsOneEmptyContentTypesFile) {
    // Unlike ReadWrite, Write mode commits even when no part was touched.
    api().open(OpenMode::Write);
    api().close(false);
    EXPECT_EQ(onDisk(), (Files{{"[Content_Types].xml", ""}}));
}

TEST_F(PackageTest, DeletedPartIsGoneAndTheRestIsCarriedOver) {
    makePackage(withContentTypes({{"a.xml", "A"}, {"x/y/z.bin", binary(5000, 3)}, {"gone.xml", "G"}}));
    api().open(OpenMode::ReadWrite);
    api().deletePart(u"/gone.xml");
    api().close(false);
    EXPECT_EQ(onDisk(), withContentTypes({{"a.xml", "A"}, {"x/y/z.bin", binary(5000, 3)}}));
}

TEST_F(PackageTest, RequestedButUnwrittenOutputLeavesAnEmptyPart) {
    makePackage(withContentTypes({{"a.xml", "old content"}}));
    api().open(OpenMode::ReadWrite);
    // Asking for the output stream is enough to mark the part as replaced. Its new content stays
    // apart until the commit, so input still yields the old bytes.
    find("/a.xml")->getOutputStream();
    EXPECT_EQ(readAll(find("/a.xml")->getInputStream()), "old content") << "input reads the package folder";
    api().close(false);
    EXPECT_EQ(readFile(root + "/a.xml"), "");
}

TEST_F(PackageTest, CreatedPartWinsOverTheFoundPartOfItsName) {
    makePackage(withContentTypes({{"a.xml", "old"}}));
    api().open(OpenMode::ReadWrite);
    // The name now stands for both a part found on disk and a created one; the commit must write a
    // single file, from the created part.
    writeAll(create("/a.xml")->getOutputStream(), "created");
    api().close(false);
    EXPECT_EQ(onDisk(), withContentTypes({{"a.xml", "created"}}));
    api().open(OpenMode::Read);
    EXPECT_EQ(readAll(find("/a.xml")->getInputStream()), "created");
}

TEST_F(PackageTest, CommitWithoutContentTypesPartIsRefused) {
    const Files files = withContentTypes({{"a.xml", "A"}});
    makePackage(files);
    api().open(OpenMode::ReadWrite);
    api().deletePart(u"/[Content_Types].xml");
    // The refusal comes out of close as an exception, yet the package ends up closed and can be
    // opened again below.
    EXPECT_EQ(errorOf([&] { api().close(false); }), "Content types stream does not exist");
    EXPECT_FALSE(TestAccess::isOpen(package()));
    EXPECT_EQ(onDisk(), files);
    EXPECT_TRUE(besidePackage().empty());

    api().open(OpenMode::ReadWrite);
    api().deletePart(u"/[Content_Types].xml");
    // Deleting the content types part is acceptable once a new one is created under its name
    // before the close.
    writeAll(create("/[Content_Types].xml")->getOutputStream(), "<Types>anew</Types>");
    api().close(false);
    EXPECT_EQ(onDisk(), withContentTypes({{"a.xml", "A"}, {"[Content_Types].xml", "<Types>anew</Types>"}}));
}

TEST_F(PackageTest, UntouchedPartsKeepTheirFileIdentity) {
    makePackage(withContentTypes({{"big.bin", binary(1 << 20, 4)}, {"small.xml", "S"}}));
    // Hard links share an inode, so the same number after the commit means the data was not
    // rewritten.
    const ino_t big = inodeOf(root + "/big.bin");
    api().open(OpenMode::ReadWrite);
    writeAll(find("/small.xml")->getOutputStream(), "changed");
    api().close(false);
    EXPECT_EQ(inodeOf(root + "/big.bin"), big) << "linked into the new folder, not copied";
    EXPECT_EQ(readFile(root + "/big.bin"), binary(1 << 20, 4));
    EXPECT_EQ(readFile(root + "/small.xml"), "changed");
}

TEST_F(PackageTest, PermissionsSurviveACommit) {
    OPC_SKIP_ON_WINDOWS("it checks mode bits");
    makePackage(withContentTypes({{"a.xml", "A"}, {"exec.sh", "#!/bin/sh"}}));
    // 0750 differs from the 0755 that a umask of 022 would give a new folder, so the later check
    // shows that the mode was carried over.
    ASSERT_EQ(::chmod(root.c_str(), 0750), 0);
    ASSERT_EQ(::chmod((root + "/exec.sh").c_str(), 0754), 0);
    api().open(OpenMode::ReadWrite);
    writeAll(find("/a.xml")->getOutputStream(), "B");
    api().close(false);
    struct stat st;
    ASSERT_EQ(::stat(root.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    ASSERT_EQ(::stat((root + "/exec.sh").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0754u);

    const std::string fresh = dir / "fresh";
    // The umask belongs to the whole process. It is fixed here so the result is known, 0777 & ~022
    // = 0755, and restored before the next ASSERT, which could leave the test early.
    const mode_t old = static_cast<mode_t>(::umask(022));
    {
        FileSystemPhysicalPackage p(u16(fresh), fs);
        TestAccess::api(p).open(OpenMode::Write);
        TestAccess::api(p).close(false);
    }
    ::umask(old);
    ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u) << "a new package folder follows the umask";
}

TEST_F(PackageTest, FailedCommitClosesAndLeavesThePackageAsItWas) {
    const Files files = withContentTypes({{"a.xml", "A"}});
    makePackage(files);
    // The step that first moves a package folder fails: the exchange, or the
    // move of the old package aside where folders cannot be exchanged (the
    // second rename: the first gives the staged folder its ready name).
    struct Case {
        const char* name;
        bool exchanges;
        const char* member;
        std::size_t nth;
        const char* message;
    };
    for (const Case& c :
         {Case{"exchange", true, op::exchange, 1,
               "Could not commit changes: Could not rename the temporary package to final location: "},
          Case{"two renames", false, op::rename, 2,
               "Could not commit changes: Could not move the original package to temporary location: "}}) {
        SCOPED_TRACE(c.name);
        NoExchangeFileSystemOps noExchange(fs);
        // The fault layer is outermost, so it counts the calls the package makes. The cast gives
        // both branches of the conditional a common base type; the objects are declared before p
        // and therefore outlive it.
        FaultInjectingFileSystemOps faulty(c.exchanges ? static_cast<opc::FileSystemOps&>(fs) : noExchange);
        Fault f;
        f.member = c.member;
        f.nth = c.nth;
        faulty.addFault(f);
        FileSystemPhysicalPackage p(u16(root), faulty);
        auto& a = TestAccess::api(p);
        a.open(OpenMode::ReadWrite);
        // Without a change the close would not commit and the fault would never be reached.
        writeAll(a.getParts()[0]->getOutputStream(), "B");
        const std::string message = errorOf([&] { a.close(false); });
        EXPECT_EQ(message, c.message + f.code.message());
        EXPECT_EQ(faulty.faultsHit(), 1u);
        EXPECT_FALSE(TestAccess::isOpen(p));
        // The failed close already closed the package, so a second one must neither retry the
        // commit nor throw.
        EXPECT_NO_THROW(a.close(false));
        EXPECT_EQ(onDisk(), files);
        EXPECT_TRUE(besidePackage().empty());
    }
}

// Enough untouched parts that the local file system carries them on several
// threads: every part arrives, and a part that cannot be carried fails the
// commit naming it, whichever thread met it.
Files manyParts(int n) {
    Files files{{"[Content_Types].xml", "<Types/>"}};
    // Spreads the parts over 37 folders: i = 40 gives "f3/p40.xml" holding "part 40". The number
    // in both name and content exposes parts that were mixed up.
    for (int i = 0; i < n; ++i)
        files["f" + std::to_string(i % 37) + "/p" + std::to_string(i) + ".xml"] = "part " + std::to_string(i);
    return files;
}

TEST_F(PackageTest, ManyUntouchedPartsAreCarriedWhole) {
    Files files = manyParts(9000);
    makePackage(files);
    // Built without the fixture's operations object, so the package uses its default one.
    FileSystemPhysicalPackage p(u16(root));
    TestAccess::api(p).open(OpenMode::ReadWrite);
    writeAll(TestAccess::api(p).createPart(u"/new.xml", u"", info)->getOutputStream(), "new");
    TestAccess::api(p).close(false);
    files["new.xml"] = "new";
    EXPECT_EQ(snapshot(root), files);
    EXPECT_EQ(listNames(dir.path()), std::vector<std::string>{"pkg"}) << "something was left beside the package";
}

TEST_F(PackageTest, APartThatCannotBeCarriedAmongManyFailsTheCommitNamingIt) {
    OPC_SKIP_ON_WINDOWS("it needs a named pipe");
    const Files files = manyParts(9000);
    makePackage(files);
    FileSystemPhysicalPackage p(u16(root));
    TestAccess::api(p).open(OpenMode::ReadWrite);
    writeAll(TestAccess::api(p).createPart(u"/new.xml", u"", info)->getOutputStream(), "new");
    // Swapped for a pipe after open, late in the map's order.
    const std::string victim = root + "/f8/p8888.xml";
    ASSERT_EQ(::unlink(victim.c_str()), 0);
    ASSERT_EQ(::mkfifo(victim.c_str(), 0600), 0);
    try {
        TestAccess::api(p).close(false);
        // Does not throw, so the cleanup below still runs.
        ADD_FAILURE() << "a pipe was carried";
    } catch (const opc::Exception& e) {
        EXPECT_NE(std::string(e.what()).find("part \"/f8/p8888.xml\""), std::string::npos) << e.what();
    }
    ::unlink(victim.c_str());
    // The test itself removed the original victim, so it is missing from the expected files. The
    // pipe goes before the snapshot, as opening a pipe for reading blocks while it has no writer.
    Files rest = files;
    rest.erase("f8/p8888.xml");
    EXPECT_EQ(snapshot(root), rest) << "the package was changed";
    EXPECT_EQ(listNames(dir.path()), std::vector<std::string>{"pkg"}) << "something was left beside the package";
}

}  // namespace

/*
 * Checks which parts a package lists, and which creates, writes and deletes it accepts, by driving
 * one through its interface and comparing the outcome with the files on disk. The tests rest on
 * two sources of parts: those the folder listing found at open and those created in the session,
 * which may share a name. Output goes to a staged folder first and reaches the package folder at
 * close, so disk contents are compared after closing. Two forwarding file systems alter the
 * listing, to show what open makes of odd names, odd order and repeats.
 */
#include <opc/core/ForwardingFileSystemOps.h>
#include "PackageFixture.h"

#include <opc/core/Names.h>

#include <algorithm>
#include <iterator>
#include <string_view>

namespace {

using namespace opc::testing;
using opc::ForwardingFileSystemOps;
using opc::interfaces::OpenMode;
using opc::fspackage::TestAccess;

// Compared in full, so any change to the wording of the package's message fails the tests that use
// it.
const char* const kJustCreated =
    "A part cannot be deleted if it has just been created or modified. Package must be closed first.";

// The files are given as b then a, so a sorted result cannot come from the order they were made
// in.
TEST_F(PackageTest, PartsAreListedNewFirstThenFoundEachInNameOrder) {
    makePackage(withContentTypes({{"b", "B"}, {"a", "A"}}));
    for (OpenMode mode : {OpenMode::Read, OpenMode::ReadWrite}) {
        api().open(mode);
        if (mode == OpenMode::ReadWrite) create("/c");
        // "/c" sorts after "/a" and "/b" yet is expected first: created parts precede found ones,
        // and name order holds only within each group.
        const std::vector<std::string> expected =
            mode == OpenMode::Read ? std::vector<std::string>{"/a", "/b"} : std::vector<std::string>{"/c", "/a", "/b"};
        EXPECT_EQ(names(api().getParts()), expected) << "mode " << mode;
        api().close(true);
    }
}

TEST_F(PackageTest, FreshWritePackageListsNothing) {
    api().open(OpenMode::Write);
    EXPECT_TRUE(api().getParts().empty());
    // Open in Write mode makes this part itself. It sits among the new parts, but the listing
    // leaves it out.
    EXPECT_EQ(TestAccess::newParts(package()).size(), 1u) << "the content-types part exists";
}

TEST_F(PackageTest, OneNameInBothMapsIsListedTwiceAndDeletesTheFoundPart) {
    makePackage(withContentTypes({{"a.xml", "old"}}));
    api().open(OpenMode::ReadWrite);
    auto* created = create("/a.xml");
    EXPECT_EQ(names(api().getParts()), (std::vector<std::string>{"/a.xml", "/a.xml"}));
    // Both entries have the same name, so only the pointer tells which part comes first.
    EXPECT_EQ(api().getParts()[0], created);
    api().deletePart(u"/a.xml");
    ASSERT_EQ(api().getParts().size(), 1u);
    EXPECT_EQ(api().getParts()[0], created);
    // The first delete took the found part. Only the created one is left under the name, so the
    // same call is now refused.
    EXPECT_EQ(errorOf([&] { api().deletePart(u"/a.xml"); }), kJustCreated);
}

TEST_F(PackageTest, FoundPartCannotWriteOverAPartCreatedUnderItsName) {
    makePackage(withContentTypes({{"a.xml", "old"}}));
    api().open(OpenMode::ReadWrite);
    auto* found = find("/a.xml");
    auto* created = create("/a.xml");
    writeAll(created->getOutputStream(), "created");
    EXPECT_NE(errorOf([&] { found->getOutputStream(); }).find("was created anew"), std::string::npos);
    // The refused request must not have displaced the created part: the map still has to hold the
    // very same object.
    EXPECT_EQ(TestAccess::newParts(package()).at(u"/a.xml"), TestAccess::part(created));
    api().close(false);
    EXPECT_EQ(readFile(root + "/a.xml"), "created");
}

TEST_F(PackageTest, SecondCreateUnderOneNameReplacesTheFirst) {
    api().open(OpenMode::Write);
    auto* first = create("/x.xml");
    auto* second = create("/x.xml");
    // Compares pointers, since a leftover first part would carry the same name as the second.
    EXPECT_EQ(api().getParts(), std::vector<opc::interfaces::IPhysicalPart*>{second});
    // The first stays valid for its holder but can no longer write: its
    // staged file belongs to the second.
    EXPECT_EQ(first->getName(), u"/x.xml");
    EXPECT_NE(errorOf([&] { first->getOutputStream(); }).find("replaced by a newer part"), std::string::npos);
    writeAll(second->getOutputStream(), "second");
    api().close(false);
    EXPECT_EQ(onDisk(), (Files{{"[Content_Types].xml", ""}, {"x.xml", "second"}}));
}

TEST_F(PackageTest, PartJustWrittenCannotBeDeleted) {
    makePackage(withContentTypes({{"a.xml", "A"}}));
    api().open(OpenMode::ReadWrite);
    // Asking for the stream is enough to count as modified; nothing is written to it here.
    find("/a.xml")->getOutputStream();
    EXPECT_EQ(errorOf([&] { api().deletePart(u"/a.xml"); }), kJustCreated);
    EXPECT_EQ(names(api().getParts()), std::vector<std::string>{"/a.xml"});
}

TEST_F(PackageTest, DeleteRefusalsInWriteMode) {
    api().open(OpenMode::Write);
    create("/a.xml");
    EXPECT_EQ(errorOf([&] { api().deletePart(u"/a.xml"); }), kJustCreated);
    // In Write mode the content-types part is itself newly created, so it gets the same refusal.
    // In a ReadWrite session, where it was found on disk, deleting it succeeds.
    EXPECT_EQ(errorOf([&] { api().deletePart(u"/[Content_Types].xml"); }), kJustCreated);
    EXPECT_EQ(errorOf([&] { api().deletePart(u"/b.xml"); }), "Part does not exist");
}

TEST_F(PackageTest, LookupsAreExact) {
    makePackage(withContentTypes({{"a.xml", "A"}}));
    api().open(OpenMode::ReadWrite);
    // Differs from the stored name by case alone. No condition on the disk is made, so the lookup
    // must miss even where the file system folds case.
    EXPECT_EQ(errorOf([&] { api().deletePart(u"/A.xml"); }), "Part does not exist");
    EXPECT_EQ(names(api().getParts()), std::vector<std::string>{"/a.xml"});
}

TEST_F(PackageTest, DeletedContentTypesPartIsMissingEverywhere) {
    makePackage(withContentTypes({{"a.xml", "A"}}));
    api().open(OpenMode::ReadWrite);
    api().deletePart(u"/[Content_Types].xml");
    const std::string missing = "Content types stream does not exist";
    // The listing fails as a whole, although "/a.xml" is still there to be listed.
    EXPECT_EQ(errorOf([&] { api().getParts(); }), missing);
    EXPECT_EQ(errorOf([&] { api().getContentTypeInputStream(); }), missing);
    EXPECT_EQ(errorOf([&] { api().getContentTypeOutputStream(); }), missing);
}

TEST_F(PackageTest, ContentTypeStreamsReachTheContentTypesPart) {
    makePackage(withContentTypes({}));
    api().open(OpenMode::ReadWrite);
    EXPECT_EQ(readAll(api().getContentTypeInputStream()), "<Types/>");
    // Has to come before the output stream is requested: it shows that reading alone leaves the
    // package unchanged.
    EXPECT_FALSE(TestAccess::isDirty(package()));
    writeAll(api().getContentTypeOutputStream(), "<Types>new</Types>");
    EXPECT_TRUE(TestAccess::isDirty(package()));
    api().close(false);
    EXPECT_EQ(readFile(root + "/[Content_Types].xml"), "<Types>new</Types>");
}

TEST_F(PackageTest, ContentTypeOutputOnAClosedPackageThrowsYetMarksItChanged) {
    EXPECT_EQ(errorOf([&] { api().getContentTypeOutputStream(); }), "Content types stream does not exist");
    // The package was never opened, and the flag is set even though the call threw. A set flag
    // therefore does not prove that a stream was handed out.
    EXPECT_TRUE(TestAccess::isDirty(package()));
}

TEST_F(PackageTest, HostileNamesAreRefusedAndNothingIsCreated) {
    // The name with a null character needs its length of 8 spelled out; built from the literal
    // alone it would end at the null and test plain "/a". The [trash] names are refused only at
    // the top level and in this exact case: "/sub/[trash]/a.xml" and "/[Trash]/a.xml" are accepted
    // further down.
    const std::u16string cases[] = {
        u"/", u"x", u"/../escape.xml", u"/a/../../escape.xml", u"/a/..", u"/./a.xml", u"/a/./b.xml",
        u"//etc/passwd", u"/a//b.xml", u"/a/", u"/..", std::u16string(u"/a\0b.xml", 8),
        u"/[trash]/a.xml", u"/[trash]x.xml", u"/[trash]", u"x[trash]hidden.xml",
    };
    api().open(OpenMode::Write);
    const std::string staged = stagedRoot();
    // Taken after open, so whatever open itself adds to the parent folder is in the baseline and a
    // later difference can only come from a refused name.
    const auto beforeParent = listNames(dir.path());
    for (const auto& name : cases) {
        try {
            api().createPart(name, u"", info);
            ADD_FAILURE() << "accepted " << opc::toUtf8(name);
        } catch (const opc::Exception& e) {
            // An empty code means the name itself was turned down, not that a system call failed
            // on it.
            EXPECT_EQ(e.code(), boost::system::error_code()) << opc::toUtf8(name);
            EXPECT_NE(std::string(e.what()).find("is not allowed"), std::string::npos) << e.what();
        }
    }
    EXPECT_TRUE(api().getParts().empty());
    EXPECT_EQ(listNames(staged), std::vector<std::string>{"[Content_Types].xml"}) << "the content-types part's only";
    EXPECT_EQ(listNames(dir.path()), beforeParent);
    api().close(false);
    EXPECT_EQ(onDisk(), (Files{{"[Content_Types].xml", ""}}));
    EXPECT_EQ(listNames(dir.path()), std::vector<std::string>{"pkg"});
}

TEST_F(PackageTest, FoundPartCreatedAnewIsWrittenThroughTheNewPart) {
    makePackage(withContentTypes({{"zz.bin", "on disk"}}));
    api().open(OpenMode::ReadWrite);
    auto* found = find("/zz.bin");
    writeAll(create("/zz.bin")->getOutputStream(), "created");
    EXPECT_NE(errorOf([&] { found->getOutputStream(); }).find("was created anew"), std::string::npos);
    api().close(false);
    EXPECT_EQ(onDisk(), withContentTypes({{"zz.bin", "created"}}));
}

TEST_F(PackageTest, OrdinaryNamesStayAccepted) {
    // Some literals are split because a hex escape takes in every hex digit after it: unsplit, the
    // "c" after \xAF and the "d" after \xB8 would become part of the escape.
    std::vector<const char*> cases = {"/a.xml", "/a/b/c.xml", "/sub/[trash]/a.xml", "/[Trash]/a.xml", "/a..b",
                                      "/.hidden", "/\xC3\x9Cn\xC3\xAF" "c\xC3\xB8" "d\xC3\xA9/\xE6\x96\x87\xE6\xA1\xA3.xml",
                                      "/case.xml"};
    // One file where the disk folds case: the probe refuses the second.
    if (!foldsCase(dir.path())) cases.push_back("/CASE.xml");
    // A separator there.
    if (!(opc::kHostRules & opc::kRefuseWindowsNames)) cases.push_back("/back\\slash.xml");
    api().open(OpenMode::Write);
    for (const char* name : cases) {
        // Each part holds its own name as content, so two parts stored under each other's names
        // would show in the final comparison.
        EXPECT_NO_THROW(writeAll(create(name)->getOutputStream(), name)) << name;
    }
    api().close(false);
    Files expected{{"[Content_Types].xml", ""}};
    // Skips the leading slash: part "/a/b/c.xml" is file "a/b/c.xml" below the package folder.
    for (const char* name : cases) expected[name + 1] = name;
    EXPECT_EQ(onDisk(), expected);
}

// Names that Windows cannot store. Refused there; stored as they are where
// the system can, since refusing them would change what a package may hold.
const char* const kWindowsOnlyRefused[] = {"/CON", "/word/aux.xml", "/nul.tar.gz", "/COM7.bin", "/lpt1",
                                           "/dot./a.xml", "/space ", "/a:b.xml", "/what?.xml", "/star*",
                                           "/pipe|", "/<less>", "/quote\".xml", "/tab\t.xml"};

TEST_F(PackageTest, NamesWindowsCannotStoreAreRefusedAtCreateOnlyThere) {
    const bool refused = opc::kHostRules & opc::kRefuseWindowsNames;
    api().open(OpenMode::Write);
    Files expected{{"[Content_Types].xml", ""}};
    for (const char* name : kWindowsOnlyRefused) {
        const std::string error = errorOf([&] { writeAll(create(name)->getOutputStream(), name); });
        if (refused) {
            // Position 0 means the message starts with this text. The reason that follows is left
            // open here.
            EXPECT_EQ(error.find("Part name " + opc::quoted(std::string(name)) + " is not allowed: "), 0u) << error;
        } else {
            EXPECT_EQ(error, "") << name;
            expected[name + 1] = name;
        }
    }
    api().close(false);
    EXPECT_EQ(onDisk(), expected);
    // Where the names are refused, no such part was stored, so there is nothing to list or carry
    // over.
    if (refused) return;
    // Listed and carried over by a later commit like any other part.
    api().open(OpenMode::ReadWrite);
    EXPECT_EQ(names(api().getParts()).size(), std::size(kWindowsOnlyRefused));
    // Only the content types are written, so every other file must reach the new version by being
    // carried over.
    writeAll(api().getContentTypeOutputStream(), "<Types/>");
    api().close(false);
    expected["[Content_Types].xml"] = "<Types/>";
    EXPECT_EQ(onDisk(), expected);
}

// Lists one more file than the folder holds, as a listing through a
// long-path prefix shows a file of a device name.
class ListsAnExtraFile : public ForwardingFileSystemOps {
public:
    ListsAnExtraFile(opc::FileSystemOps& target, std::u16string slashRel)
        : ForwardingFileSystemOps(target), m_slashRel(std::move(slashRel)) {}
    void listFilesIn(FolderHandle& folder, const FileFound& found) override {
        ForwardingFileSystemOps::listFilesIn(folder, found);
        // Handed on as it stands, leading slash included, so "/CON" comes out as a part of that
        // name. No file backs it: such a part can be listed but not read.
        found(m_slashRel);
    }

private:
    std::u16string m_slashRel;
};

// Hands the files on last first, and the first of them twice, as a
// listing that promises no order may.
class ListsBackwardsAndTwice : public ForwardingFileSystemOps {
public:
    using ForwardingFileSystemOps::ForwardingFileSystemOps;
    void listFilesIn(FolderHandle& folder, const FileFound& found) override {
        // The whole listing is gathered first, since the last file must go out before the others.
        // Files x, y, z are handed on as z, y, x, x.
        std::vector<std::u16string> listed;
        ForwardingFileSystemOps::listFilesIn(folder, [&](const std::u16string& rel) { listed.push_back(rel); });
        for (auto it = listed.rbegin(); it != listed.rend(); ++it) found(*it);
        // front() on an empty vector is undefined, so an empty folder reports nothing.
        if (!listed.empty()) found(listed.front());
    }
};

TEST_F(PackageTest, PartsListedOutOfOrderOrTwiceAreFoundOnceEachInNameOrder) {
    makePackage(withContentTypes({{"c.xml", "C"}, {"a.xml", "A"}, {"b/d.xml", "D"}}));
    // Declared before the package that uses it, and so destroyed after it.
    ListsBackwardsAndTwice listing(fs);
    opc::fspackage::FileSystemPhysicalPackage through(u16(root), listing);
    opc::interfaces::IPhysicalPackage& listed = through;
    listed.open(OpenMode::ReadWrite);
    // Four files reported five times make three parts: the repeat is dropped and the content-types
    // file is not listed.
    EXPECT_EQ(names(listed.getParts()), (std::vector<std::string>{"/a.xml", "/b/d.xml", "/c.xml"}));
    // Each found once: written, deleted and carried as one part.
    for (auto* part : listed.getParts())
        if (part->getName() == u"/a.xml") writeAll(part->getOutputStream(), "new A");
    listed.deletePart(u"/c.xml");
    EXPECT_EQ(names(listed.getParts()), (std::vector<std::string>{"/a.xml", "/b/d.xml"}));
    listed.close(false);
    // All three outcomes at once: a.xml rewritten, c.xml gone, and b/d.xml carried over without
    // being touched.
    EXPECT_EQ(onDisk(), withContentTypes({{"a.xml", "new A"}, {"b/d.xml", "D"}}));
}

TEST_F(PackageTest, NamesWindowsCannotStoreFoundByTheListingRefuseTheOpenOnlyThere) {
    const bool refused = opc::kHostRules & opc::kRefuseWindowsNames;
    makePackage(withContentTypes({{"a.xml", "A"}}));
    for (const char* name : kWindowsOnlyRefused) {
        ListsAnExtraFile listing(fs, u16(name));
        // A new package for each name, so a refused open leaves nothing behind for the next.
        opc::fspackage::FileSystemPhysicalPackage through(u16(root), listing);
        opc::interfaces::IPhysicalPackage& listed = through;
        const std::string error = errorOf([&] { listed.open(OpenMode::Read); });
        if (refused) {
            // The whole message is compared. The reason is worked out from the name without its
            // slash, as in "word/aux.xml".
            EXPECT_EQ(error, "Part name " + opc::quoted(std::string(name)) + " found in the package is not allowed: " +
                                 opc::whyNotStorable(std::string_view(name + 1), opc::kRefuseWindowsNames));
        } else {
            EXPECT_EQ(error, "") << name;
            std::vector<std::string> expected{"/a.xml", name};
            // The extra name may fall on either side: "/CON" sorts before "/a.xml", "/what?.xml"
            // after it.
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(names(listed.getParts()), expected);
        }
        // Also reached when open was refused, so close must not throw on a package that failed to
        // open.
        listed.close(true);
    }
}

TEST_F(PackageTest, NoOutputWithoutAStagedFolder) {
    makePackage(withContentTypes({{"a.xml", "A"}}));
    const std::string refused = "Package is not open for writing";
    // Not open at all.
    EXPECT_EQ(errorOf([&] { create("/x.xml"); }), refused);
    api().open(OpenMode::Read);
    EXPECT_EQ(errorOf([&] { create("/x.xml"); }), refused);
    // In Read mode the part can still be found; only its output is refused.
    EXPECT_EQ(errorOf([&] { find("/a.xml")->getOutputStream(); }), refused);
    // Here the content-types part exists, so the refusal is about the mode. On a package never
    // opened, the same call reports the stream as missing instead.
    EXPECT_EQ(errorOf([&] { api().getContentTypeOutputStream(); }), refused);
    api().close(false);
    EXPECT_EQ(onDisk(), withContentTypes({{"a.xml", "A"}}));
    EXPECT_EQ(listNames(dir.path()), std::vector<std::string>{"pkg"});
    EXPECT_FALSE(pathExists("a.xml")) << "nothing relative to the working directory";
}

}  // namespace

#include "PackageFixture.h"

namespace {

using namespace opc::testing;
using opc::interfaces::OpenMode;
using opc::fspackage::TestAccess;

const char* const kJustCreated =
    "A part cannot be deleted if it has just been created or modified. Package must be closed first.";

TEST_F(PackageTest, PartsAreListedNewFirstThenFoundEachInNameOrder) {
    makePackage(withContentTypes({{"b", "B"}, {"a", "A"}}));
    for (OpenMode mode : {OpenMode::Read, OpenMode::ReadWrite}) {
        api().open(mode);
        if (mode == OpenMode::ReadWrite) create("/c");
        const std::vector<std::string> expected =
            mode == OpenMode::Read ? std::vector<std::string>{"/a", "/b"} : std::vector<std::string>{"/c", "/a", "/b"};
        EXPECT_EQ(names(api().getParts()), expected) << "mode " << mode;
        api().close(true);
    }
}

TEST_F(PackageTest, FreshWritePackageListsNothing) {
    api().open(OpenMode::Write);
    EXPECT_TRUE(api().getParts().empty());
    EXPECT_EQ(TestAccess::newParts(package()).size(), 1u) << "the content-types part exists";
}

TEST_F(PackageTest, OneNameInBothMapsIsListedTwiceAndDeletesTheFoundPart) {
    makePackage(withContentTypes({{"a.xml", "old"}}));
    api().open(OpenMode::ReadWrite);
    auto* created = create("/a.xml");
    EXPECT_EQ(names(api().getParts()), (std::vector<std::string>{"/a.xml", "/a.xml"}));
    EXPECT_EQ(api().getParts()[0], created);
    api().deletePart(u"/a.xml");
    ASSERT_EQ(api().getParts().size(), 1u);
    EXPECT_EQ(api().getParts()[0], created);
    EXPECT_EQ(errorOf([&] { api().deletePart(u"/a.xml"); }), kJustCreated);
}

TEST_F(PackageTest, FoundPartCannotWriteOverAPartCreatedUnderItsName) {
    makePackage(withContentTypes({{"a.xml", "old"}}));
    api().open(OpenMode::ReadWrite);
    auto* found = find("/a.xml");
    auto* created = create("/a.xml");
    writeAll(created->getOutputStream(), "created");
    EXPECT_NE(errorOf([&] { found->getOutputStream(); }).find("was created anew"), std::string::npos);
    EXPECT_EQ(TestAccess::newParts(package()).at(u"/a.xml"), TestAccess::part(created));
    api().close(false);
    EXPECT_EQ(readFile(root + "/a.xml"), "created");
}

TEST_F(PackageTest, SecondCreateUnderOneNameReplacesTheFirst) {
    api().open(OpenMode::Write);
    auto* first = create("/x.xml");
    auto* second = create("/x.xml");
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
    find("/a.xml")->getOutputStream();
    EXPECT_EQ(errorOf([&] { api().deletePart(u"/a.xml"); }), kJustCreated);
    EXPECT_EQ(names(api().getParts()), std::vector<std::string>{"/a.xml"});
}

TEST_F(PackageTest, DeleteRefusalsInWriteMode) {
    api().open(OpenMode::Write);
    create("/a.xml");
    EXPECT_EQ(errorOf([&] { api().deletePart(u"/a.xml"); }), kJustCreated);
    EXPECT_EQ(errorOf([&] { api().deletePart(u"/[Content_Types].xml"); }), kJustCreated);
    EXPECT_EQ(errorOf([&] { api().deletePart(u"/b.xml"); }), "Part does not exist");
}

TEST_F(PackageTest, LookupsAreExact) {
    makePackage(withContentTypes({{"a.xml", "A"}}));
    api().open(OpenMode::ReadWrite);
    EXPECT_EQ(errorOf([&] { api().deletePart(u"/A.xml"); }), "Part does not exist");
    EXPECT_EQ(names(api().getParts()), std::vector<std::string>{"/a.xml"});
}

TEST_F(PackageTest, DeletedContentTypesPartIsMissingEverywhere) {
    makePackage(withContentTypes({{"a.xml", "A"}}));
    api().open(OpenMode::ReadWrite);
    api().deletePart(u"/[Content_Types].xml");
    const std::string missing = "Content types stream does not exist";
    EXPECT_EQ(errorOf([&] { api().getParts(); }), missing);
    EXPECT_EQ(errorOf([&] { api().getContentTypeInputStream(); }), missing);
    EXPECT_EQ(errorOf([&] { api().getContentTypeOutputStream(); }), missing);
}

TEST_F(PackageTest, ContentTypeStreamsReachTheContentTypesPart) {
    makePackage(withContentTypes({}));
    api().open(OpenMode::ReadWrite);
    EXPECT_EQ(readAll(api().getContentTypeInputStream()), "<Types/>");
    EXPECT_FALSE(TestAccess::isDirty(package()));
    writeAll(api().getContentTypeOutputStream(), "<Types>new</Types>");
    EXPECT_TRUE(TestAccess::isDirty(package()));
    api().close(false);
    EXPECT_EQ(readFile(root + "/[Content_Types].xml"), "<Types>new</Types>");
}

TEST_F(PackageTest, ContentTypeOutputOnAClosedPackageThrowsYetMarksItChanged) {
    EXPECT_EQ(errorOf([&] { api().getContentTypeOutputStream(); }), "Content types stream does not exist");
    EXPECT_TRUE(TestAccess::isDirty(package()));
}

TEST_F(PackageTest, HostileNamesAreRefusedAndNothingIsCreated) {
    const std::u16string cases[] = {
        u"/", u"x", u"/../escape.xml", u"/a/../../escape.xml", u"/a/..", u"/./a.xml", u"/a/./b.xml",
        u"//etc/passwd", u"/a//b.xml", u"/a/", u"/..", std::u16string(u"/a\0b.xml", 8),
        u"/[trash]/a.xml", u"/[trash]x.xml", u"/[trash]", u"x[trash]hidden.xml",
    };
    api().open(OpenMode::Write);
    const std::string staged = stagedRoot();
    const auto beforeParent = listNames(dir.path());
    for (const auto& name : cases) {
        try {
            api().createPart(name, u"", info);
            ADD_FAILURE() << "accepted " << opc::toUtf8(name);
        } catch (const opc::Exception& e) {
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
    const char* cases[] = {"/a.xml", "/a/b/c.xml", "/sub/[trash]/a.xml", "/[Trash]/a.xml", "/a..b", "/.hidden",
                           "/back\\slash.xml", "/\xC3\x9Cn\xC3\xAF" "c\xC3\xB8" "d\xC3\xA9/\xE6\x96\x87\xE6\xA1\xA3.xml",
                           "/case.xml", "/CASE.xml"};
    api().open(OpenMode::Write);
    for (const char* name : cases) {
        EXPECT_NO_THROW(writeAll(create(name)->getOutputStream(), name)) << name;
    }
    api().close(false);
    Files expected{{"[Content_Types].xml", ""}};
    for (const char* name : cases) expected[name + 1] = name;
    EXPECT_EQ(onDisk(), expected);
}

TEST_F(PackageTest, NoOutputWithoutAStagedFolder) {
    makePackage(withContentTypes({{"a.xml", "A"}}));
    const std::string refused = "Package is not open for writing";
    // Not open at all.
    EXPECT_EQ(errorOf([&] { create("/x.xml"); }), refused);
    api().open(OpenMode::Read);
    EXPECT_EQ(errorOf([&] { create("/x.xml"); }), refused);
    EXPECT_EQ(errorOf([&] { find("/a.xml")->getOutputStream(); }), refused);
    EXPECT_EQ(errorOf([&] { api().getContentTypeOutputStream(); }), refused);
    api().close(false);
    EXPECT_EQ(onDisk(), withContentTypes({{"a.xml", "A"}}));
    EXPECT_EQ(listNames(dir.path()), std::vector<std::string>{"pkg"});
    EXPECT_FALSE(pathExists("a.xml")) << "nothing relative to the working directory";
}

}  // namespace

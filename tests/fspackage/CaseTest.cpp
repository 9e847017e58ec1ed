// Names that a file system stores as one: refused with both parts named on a
// file system that folds letter case, two parts on one that does not.
#include "WindowsCompat.h"
#include "CaseFoldingFileSystemOps.h"
#include "CaseScenarios.h"
#include "PackageFixture.h"

#include <fcntl.h>
#include <unistd.h>

namespace {

using namespace opc::testing;
using opc::interfaces::OpenMode;

class NamesThatDifferInCase : public ::testing::TestWithParam<CaseScenario> {
protected:
    TempDir dir;
    opc::LocalFileSystemOps local{opc::LocalFileSystemOps::Durability::None};
};

TEST_P(NamesThatDifferInCase, AreRefusedNamingBothPartsWhereTheFileSystemFoldsCase) {
    // The wrapper gets dir's path and the package lies below it, so one scenario can run with
    // folding here and straight on local in the next test.
    CaseFoldingFileSystemOps folding(local, dir.path());
    // The last argument is the expected outcome: true where names fold, false in the test below.
    runCaseScenario(GetParam(), folding, dir / "pkg", true);
}

TEST_P(NamesThatDifferInCase, StayTwoPartsWhereItDoesNot) {
    OPC_SKIP_ON_WINDOWS("its disks fold letter case");
    runCaseScenario(GetParam(), local, dir / "pkg", false);
}

// The scenario's name becomes part of the test's name, so each must be unique and made of letters,
// digits and underscores, as GoogleTest demands.
INSTANTIATE_TEST_SUITE_P(Scenarios, NamesThatDifferInCase, ::testing::ValuesIn(caseScenarios()),
                         [](const ::testing::TestParamInfo<CaseScenario>& i) { return std::string(i.param.name); });

TEST(CaseFoldingDouble, ReachesEveryEntryUnderAnySpelling) {
    TempDir dir;
    opc::LocalFileSystemOps local;
    CaseFoldingFileSystemOps fs(local, dir.path());
    writeFile(dir / "Word/a.xml", "stored");
    EXPECT_TRUE(fs.exists(u16(dir / "WORD/A.XML")));
    // stored turns any spelling into the one on disk: word/A.xml comes back as Word/a.xml.
    EXPECT_EQ(opc::toUtf8(fs.stored(u16(dir / "word/A.xml"))), dir / "Word/a.xml");
    boost::system::error_code ec;
    // A disk that keeps case apart would accept both new spellings, so file_exists has to come
    // from the double.
    fs.createFile(u16(dir / "word/A.xml"), ec);
    EXPECT_EQ(ec, boost::system::errc::file_exists);
    fs.createFolder(u16(dir / "WORD"), ec);
    EXPECT_EQ(ec, boost::system::errc::file_exists);
    std::vector<std::u16string> listed;
    fs.getFiles(u16(dir / "WORD"), listed, true);
    EXPECT_EQ(listed, std::vector<std::u16string>{u16(dir / "WORD/a.xml")}) << "the root as given, the entry as stored";
    // What a careless writer does: another spelling truncates the stored file.
    fs.createOutputStream(u16(dir / "word/A.XML"), std::ios_base::out, ec);
    EXPECT_EQ(readFile(dir / "Word/a.xml"), "");
    // The two names differ in the case of both accented letters and of the extension, so folding
    // must reach beyond ASCII.
    EXPECT_EQ(CaseFoldingFileSystemOps::fold(u"\u00fcn\u00cf.xml"), CaseFoldingFileSystemOps::fold(u"\u00dcn\u00ef.XML"));
}

// The found part /word/document.xml makes /word a folder, so no part can take that name, and being
// a file itself it can have no part below it. Both errors must name the wanted part and the one in
// its way.
TEST_F(PackageTest, NameTakenByAFoundFolderIsRefusedEvenWithoutFolding) {
    makePackage(withContentTypes({{"word/document.xml", "body"}}));
    api().open(OpenMode::ReadWrite);
    const std::string error = errorOf([&] { create("/word"); });
    EXPECT_TRUE(mentions(error, "/word") && mentions(error, "/word/document.xml")) << error;
    const std::string under = errorOf([&] { create("/word/document.xml/x"); });
    EXPECT_TRUE(mentions(under, "/word/document.xml/x") && mentions(under, "/word/document.xml")) << under;
    api().close(false);
    EXPECT_EQ(onDisk(), withContentTypes({{"word/document.xml", "body"}}));
}

// Here the obstacle is a part written in the same session: /a is already a file, so it cannot also
// be the folder for b.xml.
TEST_F(PackageTest, NewPartUnderANewPartsFileIsRefused) {
    api().open(OpenMode::Write);
    writeAll(create("/a")->getOutputStream(), "a");
    const std::string error = errorOf([&] { create("/a/b.xml"); });
    EXPECT_TRUE(mentions(error, "/a/b.xml") && mentions(error, "/a")) << error;
    api().close(false);
    EXPECT_EQ(onDisk(), (Files{{"[Content_Types].xml", ""}, {"a", "a"}}));
}

// The second create meets the file of the first, which must not count as a clash while nothing has
// been written to it. Once "second" is written, a third create is refused; only the presence of an
// error is checked, not its text.
TEST_F(PackageTest, ReplacingAPartOfTheSameNameStillWorksWhereCaseFolds) {
    CaseFoldingFileSystemOps folding(fs, dir.path());
    opc::fspackage::FileSystemPhysicalPackage p(u16(root), folding);
    opc::interfaces::IPhysicalPackage& a = p;
    a.open(OpenMode::Write);
    a.createPart(u"/x.xml", u"", info);
    writeAll(a.createPart(u"/x.xml", u"", info)->getOutputStream(), "second");
    EXPECT_NE(errorOf([&] { a.createPart(u"/x.xml", u"", info); }), "") << "its file holds bytes now";
    a.close(false);
    EXPECT_EQ(onDisk(), (Files{{"[Content_Types].xml", ""}, {"x.xml", "second"}}));
}

}  // namespace

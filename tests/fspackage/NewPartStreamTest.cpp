// A new part's staged file is written through the descriptor that made it
// when its stream is asked for next; otherwise it is opened again, and the
// bytes are the same either way.
#include "PackageFixture.h"

#include <opc/core/LocalFileSystemOps.h>

#include <set>

namespace {

using namespace opc::testing;
using opc::interfaces::IPhysicalPart;
using opc::interfaces::OpenMode;

// The local file system, noting which staged files are opened again for
// output and which were made with a stream of their own.
class CountingOps final : public opc::LocalFileSystemOps {
public:
    CountingOps() : opc::LocalFileSystemOps(Durability::None) {}

    boost::shared_ptr<std::ostream> createOutputStreamIn(FolderHandle& folder, const std::u16string& rel, int mode,
                                                         boost::system::error_code& ec) override {
        reopened.insert(opc::toUtf8(rel));
        return opc::LocalFileSystemOps::createOutputStreamIn(folder, rel, mode, ec);
    }
    boost::shared_ptr<std::ostream> createNewOutputStreamIn(FolderHandle& folder, const std::u16string& rel,
                                                            boost::system::error_code& ec) override {
        boost::shared_ptr<std::ostream> made = opc::LocalFileSystemOps::createNewOutputStreamIn(folder, rel, ec);
        if (made) madeWithStream.insert(opc::toUtf8(rel));
        return made;
    }

    std::set<std::string> reopened;
    std::set<std::string> madeWithStream;
};

class NewPartStream : public ::testing::Test {
protected:
    opc::fspackage::FileSystemPhysicalPackage& open(OpenMode mode) {
        pkg.reset(new opc::fspackage::FileSystemPhysicalPackage(u16(root), fs));
        static_cast<opc::interfaces::IPhysicalPackage&>(*pkg).open(mode);
        return *pkg;
    }
    opc::interfaces::IPhysicalPackage& api() { return *pkg; }
    IPhysicalPart* create(const std::string& name) { return api().createPart(u16(name), u"application/xml", info); }

    TempDir dir;
    const std::string root = dir / "pkg";
    CountingOps fs;
    const opc::fspackage::FileSystemPartInfo info;
    std::unique_ptr<opc::fspackage::FileSystemPhysicalPackage> pkg;
};

TEST_F(NewPartStream, PartWrittenRightAfterItsCreationIsOpenedOnce) {
    open(OpenMode::Write);
    writeAll(api().getContentTypeOutputStream(), "<Types/>");
    writeAll(create("/word/document.xml")->getOutputStream(), "<w:document/>");
    api().close(false);

    EXPECT_EQ(fs.madeWithStream.count("word/document.xml"), 1u);
    EXPECT_EQ(fs.reopened.count("word/document.xml"), 0u);
    EXPECT_EQ(readFile(root + "/word/document.xml"), "<w:document/>");
    EXPECT_EQ(readFile(root + "/[Content_Types].xml"), "<Types/>");
}

// Only the last file made keeps its stream, so that creating many parts
// first holds one file at most; the others open theirs again.
TEST_F(NewPartStream, PartsCreatedAheadOfTheirWritesKeepTheirBytes) {
    open(OpenMode::Write);
    writeAll(api().getContentTypeOutputStream(), "<Types/>");
    IPhysicalPart* first = create("/a.xml");
    IPhysicalPart* second = create("/b/c.xml");
    create("/d.xml");
    writeAll(second->getOutputStream(), "second");
    writeAll(first->getOutputStream(), "first");
    api().close(false);

    EXPECT_EQ(fs.reopened.count("a.xml"), 1u);
    EXPECT_EQ(fs.reopened.count("b/c.xml"), 1u);
    EXPECT_EQ(readFile(root + "/a.xml"), "first");
    EXPECT_EQ(readFile(root + "/b/c.xml"), "second");
    // Never asked for a stream: committed empty through the one it was made with.
    EXPECT_EQ(fs.reopened.count("d.xml"), 0u);
    EXPECT_EQ(readFile(root + "/d.xml"), "");
}

TEST_F(NewPartStream, RewrittenFoundPartHoldsOnlyItsNewBytes) {
    writeFile(root + "/[Content_Types].xml", "<Types/>");
    writeFile(root + "/a.xml", "the old content, longer than the new");
    open(OpenMode::ReadWrite);
    IPhysicalPart* part = nullptr;
    for (IPhysicalPart* p : api().getParts())
        if (p->getName() == u"/a.xml") part = p;
    ASSERT_NE(part, nullptr);
    writeAll(part->getOutputStream(), "new");
    api().close(false);

    EXPECT_EQ(fs.madeWithStream.count("a.xml"), 1u);
    EXPECT_EQ(fs.reopened.count("a.xml"), 0u);
    EXPECT_EQ(readFile(root + "/a.xml"), "new");
}

TEST_F(NewPartStream, DiscardedPackageLeavesNothingWhileAStreamIsKept) {
    open(OpenMode::Write);
    create("/a.xml");
    ASSERT_EQ(fs.madeWithStream.count("a.xml"), 1u);
    api().close(true);

    EXPECT_FALSE(pathExists(root));
    EXPECT_EQ(listNames(dir.path()), std::vector<std::string>());
}

// A part that replaces an unwritten one of its name takes the kept stream;
// the replaced part can no longer write.
TEST_F(NewPartStream, ReplacedUnwrittenPartGivesItsFileToTheNewOne) {
    open(OpenMode::Write);
    writeAll(api().getContentTypeOutputStream(), "<Types/>");
    IPhysicalPart* old = create("/a.xml");
    IPhysicalPart* replacement = create("/a.xml");
    writeAll(replacement->getOutputStream(), "replacement");
    EXPECT_NE(errorOf([&] { old->getOutputStream(); }), "");
    api().close(false);

    EXPECT_EQ(fs.reopened.count("a.xml"), 0u);
    EXPECT_EQ(readFile(root + "/a.xml"), "replacement");
}

}  // namespace

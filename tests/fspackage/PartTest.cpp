#include "FaultInjectingFileSystemOps.h"
#include "PackageFixture.h"

namespace {

using namespace opc::testing;
using opc::interfaces::OpenMode;
using opc::fspackage::FileSystemPart;
using opc::fspackage::FileSystemPhysicalPackage;
using opc::fspackage::TestAccess;

TEST_F(PackageTest, NameWithoutLeadingSlashIsRefusedNamingIt) {
    // Its first character would be dropped to make the file's path: "ab.xml"
    // would silently become /b.xml.
    makePackage(withContentTypes({{"b.xml", "on disk"}}));
    for (OpenMode mode : {OpenMode::Write, OpenMode::ReadWrite}) {
        api().open(mode);
        // Without its first character each of these leads to the same file: "Qb.xml" gives "b.xml"
        // and "a/b.xml" gives "/b.xml". A name wrongly let through could thus show as a staged
        // b.xml.
        for (const char* name : {"ab.xml", "Qb.xml", "\\b.xml", "a/b.xml"}) {
            EXPECT_EQ(errorOf([&] { create(name); }),
                      "Part name \"" + std::string(name) + "\" is not allowed: it does not begin with \"/\"")
                << name;
            EXPECT_FALSE(pathExists(stagedRoot() + "/b.xml")) << name;
        }
        // Write starts with no parts, while ReadWrite lists b.xml from disk; a refused name adds
        // none in either mode.
        EXPECT_EQ(api().getParts().size(), mode == OpenMode::Write ? 0u : 1u);
        // Drops the session, so the package folder stays as it was, even after Write, and the next
        // mode can be opened on the same object.
        api().close(true);
        EXPECT_EQ(onDisk(), withContentTypes({{"b.xml", "on disk"}}));
    }
}

TEST_F(PackageTest, EmptyNameIsOutOfRangeBeforeAnyFileSystemCall) {
    FaultInjectingFileSystemOps recorder(fs);
    FileSystemPhysicalPackage p(u16(root), recorder);
    TestAccess::api(p).open(OpenMode::Write);
    // open has made calls of its own; only those of createPart are to be counted.
    recorder.clearCalls();
    EXPECT_THROW(TestAccess::api(p).createPart(u"", u"", info), std::out_of_range);
    EXPECT_TRUE(recorder.calls().empty());
}

TEST_F(PackageTest, PartConstructionChecksTheFolderItsModeNeeds) {
    makePackage(withContentTypes({{"a.xml", "A"}}));
    // ReadWrite provides both folders to check against: the package folder with a.xml in it and a
    // staged one.
    api().open(OpenMode::ReadWrite);
    // Read parts need the file in the package folder; the staged folder is not asked.
    EXPECT_NO_THROW(FileSystemPart(&package(), u"/a.xml", u"", OpenMode::Read));
    EXPECT_EQ(errorOf([&] { FileSystemPart(&package(), u"/b.xml", u"", OpenMode::ReadWrite); }),
              "Cannot read. File does not exist.");
    // Write parts need their staged file absent; the package folder does not matter.
    EXPECT_NO_THROW(FileSystemPart(&package(), u"/a.xml", u"", OpenMode::Write));
    // Written directly, so that the staged file exists without a part having made it.
    writeFile(stagedRoot() + "/b.xml", "");
    EXPECT_EQ(errorOf([&] { FileSystemPart(&package(), u"/b.xml", u"", OpenMode::Write); }),
              "Cannot create. File already exists.");
}

TEST_F(PackageTest, StreamsAreMadeOnceAndAfreshAfterClosing) {
    makePackage(withContentTypes({{"a.xml", "0123456789"}}));
    api().open(OpenMode::ReadWrite);
    auto* part = find("/a.xml");
    FileSystemPart* fsPart = TestAccess::part(part);
    auto* in = part->getInputStream();
    EXPECT_EQ(part->getInputStream(), in);
    EXPECT_EQ(readAll(in), "0123456789");
    EXPECT_EQ(part->getInputStream(), in) << "end of data is no error";
    EXPECT_TRUE(in->eof());
    in->close();
    EXPECT_EQ(part->getInputStream(), in) << "a stream the caller closed is returned as it is";
    EXPECT_TRUE(fsPart->isUnchanged());

    // Unlike close on the stream itself, this makes the part let go of its streams, so the next
    // request makes a new one.
    fsPart->closeStreams();
    auto* again = part->getInputStream();
    EXPECT_EQ(readAll(again), "0123456789") << "a new stream starts at the first byte";

    auto* out = part->getOutputStream();
    // Asking for the output stream is enough to mark the part; nothing has been written to it yet.
    EXPECT_FALSE(fsPart->isUnchanged());
    EXPECT_EQ(part->getOutputStream(), out);
    fsPart->closeStreams();
    EXPECT_FALSE(fsPart->isUnchanged()) << "never set back";
}

TEST_F(PackageTest, FailedOutputRequestLeavesThePartUnchanged) {
    FaultInjectingFileSystemOps faulty(fs);
    FileSystemPhysicalPackage p(u16(root), faulty);
    TestAccess::api(p).open(OpenMode::Write);
    auto* part = TestAccess::api(p).createPart(u"/a.xml", u"", info);
    // The stream made with a part's file is kept for the last part made only.
    TestAccess::api(p).createPart(u"/b.xml", u"", info);
    Fault f;
    f.member = op::createOutputStreamIn;
    faulty.addFault(f);
    EXPECT_EQ(errorOf([&] { part->getOutputStream(); }),
              "Failed to create or open file system output stream: part \"/a.xml\": " + f.code.message());
    EXPECT_TRUE(TestAccess::part(part)->isUnchanged());
    EXPECT_NE(part->getOutputStream(), nullptr) << "the next request tries again";
}

TEST_F(PackageTest, FoundPartWhoseStreamFailedLeavesNoFolderBehind) {
    makePackage(withContentTypes({{"a.xml", "A"}, {"word/sub/x.xml", "X"}}));
    FaultInjectingFileSystemOps faulty(fs);
    FileSystemPhysicalPackage p(u16(root), faulty);
    auto& a = TestAccess::api(p);
    a.open(OpenMode::ReadWrite);
    opc::interfaces::IPhysicalPart* part = nullptr;
    for (auto* x : a.getParts())
        if (x->getName() == u"/word/sub/x.xml") part = x;
    ASSERT_NE(part, nullptr);
    Fault f;
    f.member = op::createNewOutputStreamIn;  // after its staged folders were made
    faulty.addFault(f);
    EXPECT_NE(errorOf([&] { part->getOutputStream(); }), "");
    a.deletePart(u"/word/sub/x.xml");
    a.close(false);
    EXPECT_EQ(entriesBelow(root), (std::vector<std::string>{"[Content_Types].xml", "a.xml"}));
}

TEST_F(PackageTest, BadStreamIsRefusedButKept) {
    FaultInjectingFileSystemOps faulty(fs);
    faulty.setOutputByteLimit(2);
    FileSystemPhysicalPackage p(u16(root), faulty);
    TestAccess::api(p).open(OpenMode::Write);
    auto* part = TestAccess::api(p).createPart(u"/a.xml", u"", info);
    auto* out = part->getOutputStream();
    // Six bytes against a limit of two make the stream fail. writeAll would not do here, as it
    // asserts that all bytes were taken.
    out->write("abcdef", 6);
    ASSERT_TRUE(out->fail());
    EXPECT_EQ(errorOf([&] { part->getOutputStream(); }), "Output stream is in an invalid state");
}

TEST_F(PackageTest, ContentTypeIsKeptAndEmptyForPartsFoundOnDisk) {
    makePackage(withContentTypes({{"a.xml", "A"}}));
    api().open(OpenMode::ReadWrite);
    // a.xml was listed from disk and has no type, while b.xml below keeps the one given to
    // createPart.
    EXPECT_EQ(find("/a.xml")->getContentType(), u"");
    EXPECT_EQ(api().createPart(u"/b.xml", u"text/plain", info)->getContentType(), u"text/plain");
}

}  // namespace

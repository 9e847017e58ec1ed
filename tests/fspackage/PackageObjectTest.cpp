/*
 * Tests what a package does to the disk over its life as an object: on construction, on
 * destruction while open, and after an open that failed. They also check which file system its
 * calls go through. RebasingFileSystemOps serves a tree under a path that is not the real one,
 * mapping paths on the way in and back on the way out, so a call that goes around it is noticed.
 * FaultInjectingFileSystemOps records calls and makes chosen ones fail, and TestAccess reads
 * package state that the contract does not show. What a failed open leaves stays until the next
 * open or the destructor, so the tests look at the disk or the part list in between.
 */
#include "FaultInjectingFileSystemOps.h"
#include "PackageFixture.h"

namespace {

using namespace opc::testing;
using opc::ForwardingFileSystemOps;
using opc::interfaces::OpenMode;
using opc::fspackage::FileSystemPhysicalPackage;
using opc::fspackage::TestAccess;

// Shows the package a folder tree under "/virtual" that really lies in a
// temporary folder: a call that bypassed this file system would miss.
class RebasingFileSystemOps : public ForwardingFileSystemOps {
public:
    RebasingFileSystemOps(opc::FileSystemOps& target, const std::string& base)
        : ForwardingFileSystemOps(target), m_base(u16(base)) {}

    // Answers with the path as it came instead of asking the disk, so the package keeps a root
    // under /virtual. The test therefore has to pass a path that is already in normal form.
    std::u16string normalizePath(const std::u16string& p) override {
        ++calls;
        return p;
    }
    std::u16string getTempName(const std::u16string& folder) override {
        ++calls;
        // Mapped both ways: the folder comes in virtual, the name made for it is real. Without
        // out() the package would hand a real path to its next call, and in() would report it.
        return out(ForwardingFileSystemOps::getTempName(in(folder)));
    }
    // The comma operator counts first and then yields the forwarded result; the void members below
    // use it in the same way.
    bool exists(const std::u16string& p) override { return ++calls, ForwardingFileSystemOps::exists(in(p)); }
    bool isFolder(const std::u16string& p) override { return ++calls, ForwardingFileSystemOps::isFolder(in(p)); }
    void getFiles(const std::u16string& root, std::vector<std::u16string>& files, bool recursive) override {
        ++calls;
        // Collected apart from the caller's vector, so that only the newly listed paths are mapped
        // back and whatever files already held stays as it is.
        std::vector<std::u16string> real;
        ForwardingFileSystemOps::getFiles(in(root), real, recursive);
        for (const auto& f : real) files.push_back(out(f));
    }
    void createFolders(const std::u16string& p) override { ++calls, ForwardingFileSystemOps::createFolders(in(p)); }
    void createPrivateFolder(const std::u16string& p, boost::system::error_code& ec) override {
        ++calls, ForwardingFileSystemOps::createPrivateFolder(in(p), ec);
    }
    void adoptFolderPermissions(const std::u16string& f, const std::u16string& m) override {
        ++calls, ForwardingFileSystemOps::adoptFolderPermissions(in(f), in(m));
    }
    bool copy(const std::u16string& from, const std::u16string& to, opc::ExistsMode mode) override {
        return ++calls, ForwardingFileSystemOps::copy(in(from), in(to), mode);
    }
    void exchange(const std::u16string& a, const std::u16string& b) override {
        ++calls, ForwardingFileSystemOps::exchange(in(a), in(b));
    }
    void syncFile(const std::u16string& p) override { ++calls, ForwardingFileSystemOps::syncFile(in(p)); }
    void syncFolder(const std::u16string& p) override { ++calls, ForwardingFileSystemOps::syncFolder(in(p)); }
    void getEntries(const std::u16string& folder, std::vector<std::u16string>& names) override {
        // The names go to the caller unmapped, since entries are relative to the folder and carry
        // no base to strip.
        ++calls, ForwardingFileSystemOps::getEntries(in(folder), names);
    }
    std::unique_ptr<FolderHandle> openFolder(const std::u16string& p, LockMode lock,
                                             std::chrono::milliseconds wait) override {
        ++calls;
        // The real folder is opened first, then wrapped in a handle that goes by the virtual path,
        // so the package never sees the real one.
        return std::unique_ptr<FolderHandle>(
            new RebasedHandle(p, *this, ForwardingFileSystemOps::openFolder(in(p), lock, wait)));
    }
    void rename(const std::u16string& from, const std::u16string& to) override {
        ++calls, ForwardingFileSystemOps::rename(in(from), in(to));
    }
    void removeAll(const std::u16string& p) override { ++calls, ForwardingFileSystemOps::removeAll(in(p)); }
    void removeAll(const std::u16string& p, boost::system::error_code& ec) override {
        ++calls, ForwardingFileSystemOps::removeAll(in(p), ec);
    }
    boost::shared_ptr<std::istream> createInputStream(const std::u16string& p, int mode,
                                                      boost::system::error_code& ec) override {
        return ++calls, ForwardingFileSystemOps::createInputStream(in(p), mode, ec);
    }
    boost::shared_ptr<std::ostream> createOutputStream(const std::u16string& p, int mode,
                                                       boost::system::error_code& ec) override {
        return ++calls, ForwardingFileSystemOps::createOutputStream(in(p), mode, ec);
    }
    void createFile(const std::u16string& p, boost::system::error_code& ec) override {
        ++calls, ForwardingFileSystemOps::createFile(in(p), ec);
    }
    void createFolder(const std::u16string& p, boost::system::error_code& ec) override {
        ++calls, ForwardingFileSystemOps::createFolder(in(p), ec);
    }
    std::u16string resolvePath(const std::u16string& p) override { return ++calls, p; }

    // Counts calls to the overrides above. Members left to the base class, such as the ones
    // anchored to a folder handle, are not included.
    int calls = 0;

private:
    // Under its virtual path; the anchored calls reach the real folder it holds.
    class RebasedHandle final : public Folder {
    public:
        // Takes ownership of the real handle but only refers to the file system, which must
        // therefore outlive every handle it gives out.
        RebasedHandle(const std::u16string& path, const RebasingFileSystemOps& fs, std::unique_ptr<FolderHandle> real)
            : Folder(fs, path, std::move(real)), m_fs(fs) {}
        // The package asks with a virtual path while the folder held is real, so the path is
        // mapped before the two are compared.
        bool isAt(const std::u16string& p) override { return Folder::isAt(m_fs.in(p)); }

    private:
        const RebasingFileSystemOps& m_fs;
    };

    // Swaps the 8 characters of "/virtual" for the base: with base /tmp/t, /virtual/pkg/a.xml
    // becomes /tmp/t/pkg/a.xml. EXPECT is used because ASSERT cannot return from a function with a
    // result; a wrong path is recorded as a failure and the call goes on.
    std::u16string in(const std::u16string& p) const {
        const std::u16string v = u"/virtual";
        EXPECT_EQ(p.compare(0, v.size(), v), 0) << "path outside the virtual tree: " << opc::toUtf8(p);
        return m_base + p.substr(v.size());
    }
    // The reverse of in(). It cuts by length without checking, so p must lie under the base.
    std::u16string out(const std::u16string& p) const { return u"/virtual" + p.substr(m_base.size()); }

    std::u16string m_base;
};

TEST_F(PackageTest, ConstructionOnNothingTouchesNothing) {
    FaultInjectingFileSystemOps recorder(fs);
    {
        // The trailing slash is deliberate: packageRoot below must come back without it, the work
        // of the one normalizePath call.
        FileSystemPhysicalPackage p(u16(dir / "nothing/here/"), recorder);
        EXPECT_FALSE(TestAccess::isOpen(p));
        EXPECT_TRUE(TestAccess::tempRoot(p).empty());
        EXPECT_EQ(TestAccess::packageRoot(p), u16(dir / "nothing/here"));
        EXPECT_EQ(TestAccess::openMode(p), OpenMode::Write);
        EXPECT_TRUE(TestAccess::api(p).hasContentTypeStream());
    }
    // Checked after the scope ends, so the count covers the destructor as well. It is an ASSERT
    // because the next line reads the first call.
    ASSERT_EQ(recorder.calls().size(), 1u) << "destroying a package never opened makes no call";
    EXPECT_EQ(recorder.calls()[0].member, op::normalizePath);
    EXPECT_TRUE(listNames(dir.path()).empty());
}

TEST_F(PackageTest, OneArgumentPackageWorksThroughItsOwnLocalFileSystem) {
    makePackage(withContentTypes({{"a.xml", "A"}}));
    FileSystemPhysicalPackage p(u16(root));
    // Compares addresses: the package must use the very file system it holds, not another of the
    // same type.
    EXPECT_EQ(&TestAccess::fs(p), &TestAccess::localFs(p));
    TestAccess::api(p).open(OpenMode::Read);
    EXPECT_EQ(names(TestAccess::api(p).getParts()), std::vector<std::string>{"/a.xml"});
}

TEST_F(PackageTest, GivenFileSystemReceivesEveryCall) {
    // The base is the folder that holds the package, so /virtual/pkg below and root name the same
    // folder on disk.
    RebasingFileSystemOps virt(fs, dir.path());
    makePackage(withContentTypes({{"a.xml", "A"}, {"b/c.xml", "C"}}));
    {
        FileSystemPhysicalPackage p(u"/virtual/pkg", virt);
        EXPECT_NE(&TestAccess::fs(p), &TestAccess::localFs(p));
        auto& a = TestAccess::api(p);
        a.open(OpenMode::ReadWrite);
        EXPECT_TRUE(TestAccess::api(p).hasContentTypeStream());
        auto parts = a.getParts();
        // ASSERT, because the parts are then taken by index: parts[0] must be /a.xml and parts[1]
        // /b/c.xml.
        ASSERT_EQ(names(parts), (std::vector<std::string>{"/a.xml", "/b/c.xml"}));
        EXPECT_EQ(readAll(parts[0]->getInputStream()), "A");
        // Three cases go into one commit: a part only read, a part rewritten, and a new part in a
        // folder that does not exist yet.
        writeAll(parts[1]->getOutputStream(), "new C");
        writeAll(a.createPart(u"/d/e.xml", u"", info)->getOutputStream(), "E");
        a.close(false);
    }
    // A floor rather than an exact number, so the test does not hang on how many calls a commit
    // takes. Stray paths are caught by in() itself.
    EXPECT_GT(virt.calls, 10);
    EXPECT_EQ(onDisk(), withContentTypes({{"a.xml", "A"}, {"b/c.xml", "new C"}, {"d/e.xml", "E"}}));
    EXPECT_TRUE(besidePackage().empty());
}

TEST_F(PackageTest, HasContentTypeStreamInEveryState) {
    EXPECT_TRUE(api().hasContentTypeStream());
    api().open(OpenMode::Write);
    EXPECT_TRUE(api().hasContentTypeStream());
    api().close(true);
    EXPECT_TRUE(api().hasContentTypeStream());
}

TEST_F(PackageTest, DestroyingAnOpenPackageDropsWhatWasStaged) {
    const Files before = withContentTypes({{"a.xml", "A"}});
    for (OpenMode mode : {OpenMode::Write, OpenMode::ReadWrite}) {
        makePackage(before);
        // Makes api() build a new package for this mode instead of using one from an earlier
        // round.
        pkg.reset();
        api().open(mode);
        writeAll(create("/new/part.xml")->getOutputStream(), "staged");
        // The staged folder must be there first, or finding nothing after the reset would prove
        // nothing.
        ASSERT_EQ(besidePackage().size(), 1u);
        // Destroyed without close, so the destructor alone has to clear the staged folder and
        // leave the package as it was.
        pkg.reset();
        EXPECT_TRUE(besidePackage().empty()) << "mode " << mode;
        EXPECT_EQ(onDisk(), before) << "mode " << mode;
    }
}

TEST_F(PackageTest, FolderLeftByAFailedOpenIsRemoved) {
    // open(Write) fails after making its staged folder: the content-types
    // part's staged file cannot be made.
    FaultInjectingFileSystemOps faulty(fs);
    Fault f;
    f.member = op::createNewOutputStreamIn;
    faulty.addFault(f);
    // The first round leaves the clearing to the destructor, the second to a new open of the same
    // object.
    for (bool reopen : {false, true}) {
        {
            FileSystemPhysicalPackage p(u16(root), faulty);
            faulty.clearCalls();
            EXPECT_THROW(TestAccess::api(p).open(OpenMode::Write), opc::Exception);
            EXPECT_FALSE(TestAccess::isOpen(p));
            // The failed open does not clean up after itself: its staged folder is still beside
            // the package.
            ASSERT_EQ(besidePackage().size(), 1u);
            if (reopen) {
                // The fault would fail the second open as well, so it is lifted first.
                faulty.clearFaults();
                TestAccess::api(p).open(OpenMode::Write);
                // Still one: the left folder has gone and the new open has made its own. Had the
                // old one stayed, there would be two.
                EXPECT_EQ(besidePackage().size(), 1u) << "the new open's folder only";
                TestAccess::api(p).close(true);
                EXPECT_TRUE(besidePackage().empty());
            }
        }
        EXPECT_TRUE(besidePackage().empty());
        faulty.addFault(f);
    }
}

TEST_F(PackageTest, PartsLeftByAFailedOpenAreReleased) {
    // No content types: open throws once the listed files' parts are made.
    // LeakSanitizer holds the rest of the test.
    makePackage({{"a.xml", "A"}, {"b.xml", "B"}});
    FileSystemPhysicalPackage p(u16(root), fs);
    EXPECT_THROW(TestAccess::api(p).open(OpenMode::Read), opc::Exception);
    // The parts made before the throw stay with the package, so the next open has something to
    // release.
    EXPECT_FALSE(TestAccess::existingParts(p).empty());
    writeFile(root + "/[Content_Types].xml", "<Types/>");
    TestAccess::api(p).open(OpenMode::Read);
    // Three are a.xml, b.xml and the content types, which getParts does not list. Parts kept from
    // the failed open must not add to them.
    EXPECT_EQ(TestAccess::existingParts(p).size(), 3u);
}

}  // namespace

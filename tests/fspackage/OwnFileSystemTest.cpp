// A caller's own file system, written with only the members the package
// relies on (paths, streams, copy, rename, removal, listing): it compiles,
// and a package opens, is rewritten, commits and opens again through it.
#include "PackageFixture.h"

#include <opc/core/LocalFileSystemOps.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace opc {
namespace testing {
namespace {

using fspackage::FileSystemPartInfo;
using fspackage::FileSystemPhysicalPackage;
using interfaces::OpenMode;

// Keeps its files on the local disk, through none of the members a file
// system of its own would not think of; counts what it is asked.
class OwnFileSystem final : public FileSystemOps {
public:
    // Members that are not overridden here, such as createFolder, createFile, exchange, flushes,
    // openFolder and existsIn, run as FileSystemOps defines them. Those defaults are what the
    // tests below put to work, so overriding one of them here would take it out of the test.
    std::u16string normalizePath(const std::u16string& p) override { return m_disk.normalizePath(p); }
    std::u16string appendPath(const std::u16string& root, const std::u16string& rel) override {
        return m_disk.appendPath(root, rel);
    }
    std::u16string getParentPath(const std::u16string& p) override { return m_disk.getParentPath(p); }
    std::u16string getTempName(const std::u16string& folder) override { return m_disk.getTempName(folder); }
    bool exists(const std::u16string& p) override { return m_disk.exists(p); }
    bool isFolder(const std::u16string& p) override { return m_disk.isFolder(p); }
    void getFiles(const std::u16string& root, std::vector<std::u16string>& out, bool recursive) override {
        m_disk.getFiles(root, out, recursive);
    }
    void createFolders(const std::u16string& p) override { m_disk.createFolders(p); }
    void createFolders(const std::u16string& p, boost::system::error_code& ec) override {
        m_disk.createFolders(p, ec);
    }
    bool copy(const std::u16string& from, const std::u16string& to, ExistsMode mode) override {
        // Counted before the call, so an attempt that throws counts too; rename does the same.
        ++copies;
        return m_disk.copy(from, to, mode);
    }
    void rename(const std::u16string& from, const std::u16string& to) override {
        ++renames;
        m_disk.rename(from, to);
    }
    void removeAll(const std::u16string& p) override { m_disk.removeAll(p); }
    void removeAll(const std::u16string& p, boost::system::error_code& ec) override { m_disk.removeAll(p, ec); }
    boost::shared_ptr<std::istream> createInputStream(const std::u16string& p, int mode,
                                                      boost::system::error_code& ec) override {
        return m_disk.createInputStream(p, mode, ec);
    }
    boost::shared_ptr<std::ostream> createOutputStream(const std::u16string& p, int mode,
                                                       boost::system::error_code& ec) override {
        return m_disk.createOutputStream(p, mode, ec);
    }

    int copies = 0;
    int renames = 0;

private:
    // Private, so a test reaches the disk only through the overrides above or the defaults built
    // on them.
    LocalFileSystemOps m_disk{LocalFileSystemOps::Durability::None};
};

// Looks the part up by its exact name. A missing part yields a marker text instead of a null
// pointer, so the failed comparison prints which name was not found.
std::string contentOf(interfaces::IPhysicalPackage& pkg, const std::u16string& name) {
    for (interfaces::IPhysicalPart* p : pkg.getParts())
        if (p->getName() == name) return readAll(p->getInputStream());
    return "<no part " + toUtf8(name) + ">";
}

TEST(OwnFileSystem, OpensRewritesCommitsAndOpensAgain) {
    TempDir dir;
    const std::string root = dir / "pkg";
    OwnFileSystem own;
    const FileSystemPartInfo info;
    {
        // Each session has its own scope, so the first package is destroyed before the next one
        // opens the same folder.
        FileSystemPhysicalPackage pkg(u16(root), own);
        interfaces::IPhysicalPackage& api = pkg;
        api.open(OpenMode::Write);
        writeAll(api.getContentTypeOutputStream(), "<Types/>");
        writeAll(api.createPart(u"/word/document.xml", u"", info)->getOutputStream(), "first");
        writeAll(api.createPart(u"/kept.xml", u"", info)->getOutputStream(), "kept");
        api.close(false);
    }
    EXPECT_EQ(snapshot(root), (Files{{"[Content_Types].xml", "<Types/>"},
                                     {"word/document.xml", "first"},
                                     {"kept.xml", "kept"}}));
    // Nothing was flushed, and the package says so for a later commit that flushes.
    EXPECT_TRUE(pathExists(root + "/" + kUnflushedMark));

    // Drops the renames of the first commit, so that the count below is that of the rewriting
    // commit alone.
    own.renames = 0;
    {
        FileSystemPhysicalPackage pkg(u16(root), own);
        interfaces::IPhysicalPackage& api = pkg;
        api.open(OpenMode::ReadWrite);
        // Reads the part before it is rewritten in the same session, which shows that the first
        // commit can be read back through this file system.
        EXPECT_EQ(contentOf(api, u"/word/document.xml"), "first");
        // Only this part gets an output stream. The other, /kept.xml, is never touched, so the
        // commit has to carry it over by itself.
        for (interfaces::IPhysicalPart* p : api.getParts())
            if (p->getName() == u"/word/document.xml") writeAll(p->getOutputStream(), "second");
        api.close(false);
    }
    // No exchange: the two renames publish, and the old version is moved aside first.
    EXPECT_EQ(own.renames, 3);
    EXPECT_GE(own.copies, 1) << "the untouched parts are copied, the only way it knows";

    FileSystemPhysicalPackage pkg(u16(root), own);
    interfaces::IPhysicalPackage& api = pkg;
    api.open(OpenMode::Read);
    EXPECT_EQ(contentOf(api, u"/word/document.xml"), "second");
    // Sorted before comparing, so the check does not depend on the order in which getParts lists
    // the parts.
    std::vector<std::string> found = names(api.getParts());
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::string>{"/kept.xml", "/word/document.xml"}));
    api.close(false);
    EXPECT_EQ(listNames(dir.path()), std::vector<std::string>{"pkg"}) << "something was left beside the package";
}

TEST(OwnFileSystem, DefaultsKeepWhatAPathAllows) {
    TempDir dir;
    OwnFileSystem own;
    const std::u16string folder = u16(dir / "a");
    own.createFolders(folder);
    boost::system::error_code ec;
    // The folder was made just above, so making it singly must report that it exists.
    own.createFolder(folder, ec);
    EXPECT_EQ(ec, boost::system::errc::file_exists);
    // ec still holds file_exists from the call before, so the check that follows also shows that
    // success clears it.
    own.createFile(folder + u"/f", ec);
    EXPECT_FALSE(ec) << ec.message();
    // The same name a second time must be refused, not opened over the file that is there.
    own.createFile(folder + u"/f", ec);
    EXPECT_EQ(ec, boost::system::errc::file_exists);
    // Caught by hand because the code of the exception is checked as well; a plain return reaches
    // ADD_FAILURE. Both paths are existing folders, so a missing path cannot be the reason for the
    // error.
    try {
        own.exchange(folder, u16(dir.path()));
        ADD_FAILURE() << "exchanged without the means to";
    } catch (const Exception& e) {
        EXPECT_EQ(e.code(), boost::system::errc::not_supported);
    }
    EXPECT_FALSE(own.flushes());
    // No folder b exists here, so the path must resolve without it: "." drops out, "b/.." cancels,
    // and a/./b/../f becomes a/f.
    EXPECT_EQ(own.resolvePath(u16(dir / "a/./b/../f")), folder + u"/f");
    std::vector<std::u16string> entries;
    own.getEntries(folder, entries);
    // Entries are bare names relative to the folder, not full paths.
    EXPECT_EQ(entries, std::vector<std::u16string>{u"f"});

    // A folder handle by path: any folder at the path passes for it.
    const auto held = own.openFolder(folder, FileSystemOps::LockMode::Exclusive, std::chrono::milliseconds(0));
    EXPECT_TRUE(held->isAt(folder));
    EXPECT_FALSE(held->isAt(folder + u"/f")) << "a file is no folder";
    // The name is taken relative to the folder the handle stands for.
    EXPECT_TRUE(own.existsIn(*held, u"f"));
    // A file in place of the folder and, below, a path with nothing at it must both be refused on
    // opening, even when no lock is asked for.
    EXPECT_THROW(own.openFolder(folder + u"/f", FileSystemOps::LockMode::None, std::chrono::milliseconds(0)),
                 Exception);
    EXPECT_THROW(own.openFolder(folder + u"/none", FileSystemOps::LockMode::None, std::chrono::milliseconds(0)),
                 Exception);
}

}  // namespace
}  // namespace testing
}  // namespace opc

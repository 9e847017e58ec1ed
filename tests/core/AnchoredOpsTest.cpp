// The anchored forms of the local file system: every name below a held
// folder is found from the folder the handle holds, never through a link.
#include "WindowsCompat.h"
#include "TempDir.h"

#include <opc/core/LocalFileSystemOps.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

namespace opc {
namespace testing {
namespace {

using boost::system::error_code;
using Files = std::map<std::string, std::string>;

// Each test starts with a handle already open on root, and changes the disk under it afterwards.
// The two document.xml files differ in text, "inside" and "SECRET", so what a call returns or
// leaves behind shows which folder it reached.
class Anchored : public ::testing::Test {
protected:
    Anchored() : root(dir / "held") {
        writeFile(root + "/word/document.xml", "inside");
        writeFile(dir / "outside/document.xml", "SECRET");
        // The files are written first because they bring root into being, and openFolder needs a
        // folder to open.
        held = fs.openFolder(u16(root), FileSystemOps::LockMode::None, std::chrono::milliseconds(0));
    }
    // word becomes a link to the folder outside.
    void swapWordForLink() {
        ASSERT_EQ(std::rename((root + "/word").c_str(), (dir / "word-moved").c_str()), 0);
        ASSERT_EQ(::symlink((dir / "outside").c_str(), (root + "/word").c_str()), 0);
    }
    // A map from relative path to content, so one comparison notices a file added, removed or
    // rewritten.
    Files outside() const { return snapshot(dir / "outside"); }

    TempDir dir;
    // Declared after dir, because members are initialized in declaration order and root is
    // computed from dir.
    const std::string root;
    LocalFileSystemOps fs;
    // Declared last, so the handle is released before fs and before the temporary folder goes.
    std::unique_ptr<FileSystemOps::FolderHandle> held;
};

// Each operation on a path through the link fails with the link's code, and
// touches nothing outside.
struct Through {
    const char* name;
    std::function<error_code(FileSystemOps&, FileSystemOps::FolderHandle&)> run;
};

// Turns the throwing members into the same shape as those with an error_code, so one loop can
// check both. A call that does not throw yields a clear code, which the loop then counts as a
// failure.
error_code caught(const std::function<void()>& f) {
    try {
        f();
    } catch (const Exception& e) {
        return e.code();
    }
    return error_code();
}

TEST_F(Anchored, NoOperationFollowsALinkInPlaceOfAFolder) {
    OPC_SKIP_ON_WINDOWS("it needs a symbolic link");
    swapWordForLink();
    // In these paths word is a folder on the way, not the last name. A link as the last name is a
    // different matter, tested after the loop.
    const Through cases[] = {
        {"createInputStreamIn",
         [](FileSystemOps& f, FileSystemOps::FolderHandle& h) {
             error_code ec;
             EXPECT_FALSE(f.createInputStreamIn(h, u"word/document.xml", std::ios_base::in, ec));
             return ec;
         }},
        {"createOutputStreamIn",
         [](FileSystemOps& f, FileSystemOps::FolderHandle& h) {
             error_code ec;
             EXPECT_FALSE(f.createOutputStreamIn(h, u"word/document.xml", std::ios_base::out, ec));
             return ec;
         }},
        {"createFileIn",
         [](FileSystemOps& f, FileSystemOps::FolderHandle& h) {
             error_code ec;
             f.createFileIn(h, u"word/new.xml", ec);
             return ec;
         }},
        {"createFolderIn",
         [](FileSystemOps& f, FileSystemOps::FolderHandle& h) {
             error_code ec;
             f.createFolderIn(h, u"word/sub", ec);
             return ec;
         }},
        {"createFoldersIn",
         [](FileSystemOps& f, FileSystemOps::FolderHandle& h) {
             return caught([&] { f.createFoldersIn(h, u"word/a/b"); });
         }},
        {"copyIn from",
         [](FileSystemOps& f, FileSystemOps::FolderHandle& h) {
             // Here the source lies behind the link and the destination directly in the held
             // folder, so copied.xml must not appear; that is checked after the loop.
             return caught([&] { f.copyIn(h, u"word/document.xml", h, u"copied.xml", ExistsMode::Fail); });
         }},
        {"copyIn to",
         [](FileSystemOps& f, FileSystemOps::FolderHandle& h) {
             return caught([&] { f.copyIn(h, u"other.xml", h, u"word/other.xml", ExistsMode::Fail); });
         }},
        {"removeAllIn",
         [](FileSystemOps& f, FileSystemOps::FolderHandle& h) {
             error_code ec;
             f.removeAllIn(h, u"word/document.xml", ec);
             return ec;
         }},
        {"syncFileIn",
         [](FileSystemOps& f, FileSystemOps::FolderHandle& h) {
             return caught([&] { f.syncFileIn(h, u"word/document.xml"); });
         }},
    };
    // Gives "copyIn to" a source that exists, so that its failure can come from the destination's
    // path and not from a missing file.
    writeFile(root + "/other.xml", "other");
    for (const Through& c : cases) {
        const error_code ec = c.run(fs, *held);
        EXPECT_EQ(ec, boost::system::errc::operation_not_supported) << c.name << ": " << ec.message();
        EXPECT_EQ(ec.message(), "a folder on its path is a symbolic link") << c.name;
        // Compared after each case, so the message names the operation that touched the outside
        // folder.
        EXPECT_EQ(outside(), (Files{{"document.xml", "SECRET"}})) << c.name;
    }
    // existsIn has no code to report, so it answers false, although a document.xml does exist
    // where the link leads.
    EXPECT_FALSE(fs.existsIn(*held, u"word/document.xml"));
    EXPECT_FALSE(pathExists(root + "/copied.xml"));
    // The link itself is an entry of the folder, and goes as one.
    error_code ec;
    fs.removeAllIn(*held, u"word", ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(outside(), (Files{{"document.xml", "SECRET"}}));
}

TEST_F(Anchored, AFolderMovedAwayIsStillTheOneReached) {
    OPC_SKIP_ON_WINDOWS("the Win32 back end reaches below a held folder through its path, which must not block the moves of a commit");
    ASSERT_EQ(std::rename(root.c_str(), (dir / "moved").c_str()), 0);
    // The old path now leads to a new folder with the same layout but other text. Reading "inside"
    // below therefore proves that the handle was used and not the path.
    writeFile(root + "/word/document.xml", "another folder at the old path");
    error_code ec;
    auto in = fs.createInputStreamIn(*held, u"word/document.xml", std::ios_base::in, ec);
    ASSERT_TRUE(in) << ec.message();
    std::string text((std::istreambuf_iterator<char>(*in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "inside");
    EXPECT_TRUE(fs.copyIn(*held, u"word/document.xml", *held, u"linked.xml", ExistsMode::Fail));
    EXPECT_EQ(readFile(dir / "moved/linked.xml"), "inside");
    fs.createFoldersIn(*held, u"a/b");
    fs.createFileIn(*held, u"a/b/c.xml", ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_TRUE(pathExists(dir / "moved/a/b/c.xml"));
    fs.removeAllIn(*held, u"a", ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_FALSE(pathExists(dir / "moved/a"));
    // The copy and the folders made through the handle went to "moved", so the folder at the old
    // path still has just its own file.
    EXPECT_EQ(snapshot(root), (Files{{"word/document.xml", "another folder at the old path"}}));
}

TEST_F(Anchored, MissingIsMissingAndRemovingNothingSucceeds) {
    error_code ec;
    EXPECT_FALSE(fs.createInputStreamIn(*held, u"word/none.xml", std::ios_base::in, ec));
    EXPECT_EQ(ec, boost::system::errc::no_such_file_or_directory);
    EXPECT_FALSE(fs.existsIn(*held, u"none/a.xml"));
    EXPECT_TRUE(fs.existsIn(*held, u"word"));
    // Removal succeeds both when a folder on the way is missing, as here, and when just the last
    // name is, as in the next call.
    fs.removeAllIn(*held, u"none/a.xml", ec);
    EXPECT_FALSE(ec) << ec.message();
    fs.removeAllIn(*held, u"word/none.xml", ec);
    EXPECT_FALSE(ec) << ec.message();
    // Creation is exclusive: an existing file is reported and keeps its text, which the last line
    // reads back.
    fs.createFileIn(*held, u"word/document.xml", ec);
    EXPECT_EQ(ec, boost::system::errc::file_exists);
    EXPECT_EQ(readFile(root + "/word/document.xml"), "inside");
}

}  // namespace
}  // namespace testing
}  // namespace opc

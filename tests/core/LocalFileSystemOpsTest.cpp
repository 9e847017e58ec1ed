/*
 * Checks LocalFileSystemOps against real files, folders, links and pipes made under temporary
 * directories. Tests lay out a tree with writeFile and raw POSIX calls, run an operation, then
 * check the disk by means other than that operation: stat, readFile, pathExists, or a sorted list
 * of the names that were written. Paths go in as UTF-16 through u16 and come back through utf8, so
 * expectations are plain byte strings. Operations come in two forms, one throwing Exception and
 * one filling an error_code, and tests pick whichever exposes the failure they look for. Tests
 * that need the kernel to refuse something, or need a certain file system, skip themselves where
 * that cannot be had.
 */
#include <opc/core/LocalFileSystemOps.h>

#include "TempDir.h"
#include "Unprivileged.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace {

using opc::Exception;
using opc::ExistsMode;
using opc::LocalFileSystemOps;
using opc::testing::pathExists;
using opc::testing::readFile;
using opc::testing::runUnprivileged;
using opc::testing::TempDir;
using opc::testing::u16;
using opc::testing::writeFile;

std::string utf8(const std::u16string& s) {
    return opc::toUtf8(s);
}

// GoogleTest builds a new fixture for each test, so tests share neither the folder nor the
// operations object. Members are destroyed in reverse order, so fs goes before the folder it
// worked in.
class LocalFs : public ::testing::Test {
protected:
    // Sorts what getFiles returns, so tests built on this check which files are listed and not
    // their order. Order is checked through listIn, which does not sort.
    std::vector<std::string> list(const std::string& root) {
        std::vector<std::u16string> out;
        fs.getFiles(u16(root), out, true);
        std::vector<std::string> names;
        for (const auto& f : out) names.push_back(utf8(f));
        std::sort(names.begin(), names.end());
        return names;
    }

    // Turns a refusal into its message. A listing that succeeds gives an empty string, in which no
    // path or reason can be found, so the callers' find checks fail as they should.
    std::string listingError(const std::string& root) {
        try {
            list(root);
        } catch (const Exception& e) {
            return e.what();
        }
        return "";
    }

    TempDir dir;
    LocalFileSystemOps fs;
};

TEST_F(LocalFs, NormalizePathIsAbsoluteWithoutTrailingSeparator) {
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    const std::string here = cwd;
    // The test makes none of these paths, so the result may not depend on their existence. In
    // "./a/./b/../c/" the dots drop out and ".." cancels b, leaving a/c. In "/x/y/../../.." two
    // steps reach the root and the third stays there.
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"pkg", here + "/pkg"},
        {"./a/./b/../c/", here + "/a/c"},
        {"", here},
        {"/x//y/", "/x/y"},
        {"/x/y/../../..", "/"},
        {"/no/such/place/here", "/no/such/place/here"},
    };
    for (const auto& c : cases) EXPECT_EQ(utf8(fs.normalizePath(u16(c.in))), c.out) << "input: " << c.in;
}

TEST_F(LocalFs, NormalizedRootIsThePrefixOfListedFiles) {
    writeFile(dir / "pkg/a.xml", "a");
    // The trailing slash is given on purpose: were it kept, the listed name would not equal root +
    // "/a.xml". Code that cuts the root off a listed name by length depends on this.
    const std::u16string root = fs.normalizePath(u16(dir / "pkg/"));
    std::vector<std::u16string> out;
    fs.getFiles(root, out, true);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], root + u"/a.xml");
}

TEST_F(LocalFs, TempNamesAreFreshRandomAndRecognisable) {
    const std::u16string a = fs.getTempName(u16(dir.path()));
    const std::u16string b = fs.getTempName(u16(dir.path()));
    EXPECT_NE(a, b);
    const std::string prefix = dir.path() + "/" + LocalFileSystemOps::tempNamePrefix();
    for (const auto& name : {utf8(a), utf8(b)}) {
        ASSERT_EQ(name.compare(0, prefix.size(), prefix), 0) << name;
        const std::string tail = name.substr(prefix.size());
        // A hexadecimal digit carries 4 bits, so 16 digits make the 64 bits of the message.
        EXPECT_GE(tail.size(), 16u) << "at least 64 random bits";
        EXPECT_EQ(tail.find_first_not_of("0123456789abcdef"), std::string::npos) << tail;
        // getTempName hands out a name and creates nothing; making the file or folder is left to
        // the caller.
        EXPECT_FALSE(pathExists(name));
    }
}

TEST_F(LocalFs, ListsNestedFilesAndNotFolders) {
    writeFile(dir / "p/[Content_Types].xml", "");
    writeFile(dir / "p/a/b/c.xml", "c");
    writeFile(dir / "p/\xC3\x9Cn\xC3\xAF/\xE6\x96\x87.xml", "u");
    // An empty folder has no file below it and so must leave no trace in the listing.
    ASSERT_EQ(::mkdir((dir / "p/empty").c_str(), 0755), 0);
    // The expected names must stand in byte order, because list sorts: "[" (0x5B) comes before "a"
    // (0x61), and that before the lead byte 0xC3 of the accented name.
    EXPECT_EQ(list(dir / "p"), (std::vector<std::string>{dir / "p/[Content_Types].xml", dir / "p/a/b/c.xml",
                                                          dir / "p/\xC3\x9Cn\xC3\xAF/\xE6\x96\x87.xml"}));
}

TEST_F(LocalFs, NonRecursiveListingStaysAtTheTop) {
    writeFile(dir / "p/top.xml", "");
    writeFile(dir / "p/sub/deep.xml", "");
    std::vector<std::u16string> out;
    fs.getFiles(u16(dir / "p"), out, false);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(utf8(out[0]), dir / "p/top.xml");
}

// A listing that meets an entry of these kinds must fail as a whole and name both the entry and
// the reason, instead of passing over it silently.
TEST_F(LocalFs, ListingRefusesWhatCannotBeAPart) {
    struct Case {
        const char* label;
        // The cases use lambdas without captures, which convert to this plain function pointer. An
        // ASSERT inside one leaves just the lambda; the loop goes on, and the checks on the
        // message then fail too.
        void (*make)(const std::string& pkg);
        // The path as the message shows it, below the package folder. For the name that is not
        // UTF-8 this is the escaped text "\xFF", a backslash and three characters, not the raw
        // byte.
        const char* entry;
        const char* why;
    };
    const Case cases[] = {
        {"link to a file", [](const std::string& p) { ASSERT_EQ(::symlink("/etc/hostname", (p + "/l").c_str()), 0); },
         "/l", "symbolic link"},
        {"link making a loop", [](const std::string& p) { ASSERT_EQ(::symlink("..", (p + "/sub/up").c_str()), 0); },
         "/sub/up", "symbolic link"},
        {"dangling link", [](const std::string& p) { ASSERT_EQ(::symlink("nowhere", (p + "/d").c_str()), 0); }, "/d",
         "symbolic link"},
        {"pipe", [](const std::string& p) { ASSERT_EQ(::mkfifo((p + "/fifo").c_str(), 0600), 0); }, "/fifo",
         "not a regular file"},
        {"name not UTF-8", [](const std::string& p) { writeFile(p + "/bad\xFF.xml", ""); }, "/bad\\xFF.xml",
         "not valid UTF-8"},
    };
    for (const auto& c : cases) {
        TempDir d;
        const std::string pkg = d / "pkg";
        // Also creates pkg and pkg/sub, which the cases need: the loop case puts its link into
        // sub, where ".." leads back to pkg, so a walk that followed it would come round again.
        writeFile(pkg + "/sub/ok.xml", "");
        c.make(pkg);
        const std::string error = listingError(pkg);
        EXPECT_NE(error.find(pkg + c.entry), std::string::npos) << c.label << ": " << error;
        EXPECT_NE(error.find(c.why), std::string::npos) << c.label << ": " << error;
    }
}

TEST_F(LocalFs, ListingRefusesUnreadableFolder) {
    writeFile(dir / "pkg/locked/a.xml", "");
    ASSERT_EQ(::chmod((dir / "pkg/locked").c_str(), 0), 0);
    std::string error;
    // Mode 0 does not stop a thread with root's capabilities, so the listing runs without them.
    // The lambda writes to error by reference; a false result means the restriction could not be
    // set up, and the test is skipped.
    if (!runUnprivileged([&] { error = listingError(dir / "pkg"); }))
        GTEST_SKIP() << "running as root without a way to clear this thread's capabilities: permissions do not bind it";
    EXPECT_NE(error.find(dir / "pkg/locked"), std::string::npos) << error;
}

// Links are refused below the package folder, but the package folder itself may be one. Listed
// paths keep the name the caller gave, "alias", and not that of the target.
TEST_F(LocalFs, ListsThroughAPackageFolderThatIsALink) {
    writeFile(dir / "real/a/b.xml", "b");
    ASSERT_EQ(::symlink((dir / "real").c_str(), (dir / "alias").c_str()), 0);
    EXPECT_EQ(list(dir / "alias"), std::vector<std::string>{dir / "alias/a/b.xml"});
}

// Files of a tree whose folders sit width side by side below depth
// folders "top": each holds a file and a folder with a file, and a file is
// named as a folder with ".x" added ("/" sorts after ".").
std::vector<std::string> makeWideTree(const std::string& root, int depth, int width) {
    std::string base = root;
    for (int i = 0; i < depth; ++i) base += "/top";
    std::vector<std::string> files{"/[Content_Types].xml"};
    writeFile(root + files[0], "");
    for (int i = 0; i < width; ++i) {
        // Cutting the root off leaves the path within the tree: "/top/top/f0" for depth 2, "/f0"
        // for depth 0.
        const std::string f = base.substr(root.size()) + "/f" + std::to_string(i);
        for (const std::string& rel : {f + "/a.xml", f + "/b/c.xml", f + ".x"}) {
            writeFile(root + rel, "");
            files.push_back(rel);
        }
    }
    // Compares bytes, and this order is what the listing must reproduce: "/f0.x" before
    // "/f0/a.xml", since "." is 0x2E and "/" is 0x2F, and "/f1/b/c.xml" before "/f10.x". A walk
    // that sorted folder names without their slash would get this wrong.
    std::sort(files.begin(), files.end());
    return files;
}

// Lists through an open folder and keeps the names in the order the callback receives them,
// relative to that folder and starting with "/". Given an error pointer, it stores the message and
// returns what was reported before the failure; without one, the exception goes on to the test.
std::vector<std::string> listIn(LocalFileSystemOps& fs, const std::string& root, std::string* error = nullptr) {
    std::vector<std::string> found;
    auto held = fs.openFolder(u16(root), LocalFileSystemOps::LockMode::None, std::chrono::milliseconds(0));
    try {
        fs.listFilesIn(*held, [&](const std::u16string& rel) { found.push_back(utf8(rel)); });
    } catch (const Exception& e) {
        if (!error) throw;
        *error = e.what();
    }
    return found;
}

TEST_F(LocalFs, ListingThroughAHeldFolderComesInNameOrder) {
    // Narrow trees are walked on this thread; wide ones split over threads.
    struct Case {
        int depth, width;
    };
    // A tree of width w has 3w + 1 files, so these run from 10 files to 901, at the top of the
    // package and below one or two folders.
    for (const Case c : {Case{0, 3}, Case{0, 40}, Case{2, 40}, Case{1, 300}}) {
        TempDir d;
        const std::vector<std::string> files = makeWideTree(d / "pkg", c.depth, c.width);
        EXPECT_EQ(listIn(fs, d / "pkg"), files) << "depth " << c.depth << ", width " << c.width;
    }
}

TEST_F(LocalFs, ListingOfLargeFoldersComesInNameOrder) {
    // More names a folder than a comparison sort is kept for, alike for
    // longer than eight bytes and of every length; a folder a file's name
    // begins ("sheet7.xml", "sheet7/", "sheet70.xml"); names beyond ASCII.
    // Folders beside the large one or not: a chain of folders is listed on
    // one thread, a wide top on several.
    struct Case {
        const char* top;
        bool foldersBeside;
    };
    for (const Case c : {Case{"/xl/worksheets", false}, Case{"/xl", true}, Case{"", true}}) {
        TempDir d;
        std::vector<std::string> files;
        const auto add = [&](const std::string& rel) {
            writeFile(d / "pkg" + rel, "");
            files.push_back(rel);
        };
        add("/[Content_Types].xml");
        const std::string top = c.top;
        for (int i = 0; i < 400; ++i) {
            // 7919 shares no factor with 1000, so the 400 numbers are all different, yet come in
            // scattered order: 0, 919, 838 and so on. Names are thus created out of order and have
            // one to three digits.
            const std::string n = std::to_string(i * 7919 % 1000);
            add(top + "/sheet" + n + ".xml");
            add(top + "/a-long-beginning-that-many-names-share-" + n);
            if (i % 40 == 0) add(top + "/_rels/sheet" + n + ".xml.rels");
            // Puts a folder beside the file of the same beginning: "sheet0.xml" must come before
            // "sheet0/inner.xml", and both before names such as "sheet1.xml".
            if (c.foldersBeside && i % 50 == 0) add(top + "/sheet" + n + "/inner.xml");
        }
        // Bytes above 0x7F must sort as unsigned values, after ASCII. The first two names differ
        // in their last byte before ".xml", 0xBC and 0xA4, and are added in the reverse of their
        // sorted order.
        for (const char* name : {"/sheet9\xc3\xbc.xml", "/sheet9\xc3\xa4.xml", "/\xe2\x82\xac.xml"}) add(top + name);
        std::sort(files.begin(), files.end());
        EXPECT_EQ(listIn(fs, d / "pkg"), files) << "below \"" << c.top << "\"";
    }
}

TEST_F(LocalFs, ListingOfALargeFolderAndTheFolderInItStopsWhereOneWalkMeetsTheBadEntry) {
    // A chain of folders ending in a large one with one folder in it, listed
    // on one thread as the names come; a link below that folder stops the
    // listing where one walk meets it.
    TempDir d;
    const std::string root = d / "pkg";
    std::vector<std::string> files;
    const auto add = [&](const std::string& rel) {
        writeFile(root + rel, "");
        files.push_back(rel);
    };
    add("/[Content_Types].xml");
    for (int i = 0; i < 1000; ++i) add("/xl/worksheets/sheet" + std::to_string(i) + ".xml");
    for (int i = 0; i < 50; ++i) add("/xl/worksheets/_rels/sheet" + std::to_string(i) + ".xml.rels");
    add("/xl/worksheets/_rels/deeper/x.xml");
    std::sort(files.begin(), files.end());
    // Listing the tree while it is still good shows that the later failure comes from the link
    // alone.
    EXPECT_EQ(listIn(fs, root), files);
    // Sorts directly after "sheet3.xml.rels", its own beginning, and before "sheet30.xml.rels",
    // because "." is less than "0".
    const std::string link = "/xl/worksheets/_rels/sheet3.xml.rels.link";
    ASSERT_EQ(::symlink("/etc/hostname", (root + link).c_str()), 0);
    std::string error;
    const std::vector<std::string> found = listIn(fs, root, &error);
    EXPECT_NE(error.find(root + link), std::string::npos) << error;
    // The link is not in files, so this finds the first file that sorts after it. Before it stand
    // 26 names: the content types, deeper/x.xml, and the rels of sheets 0, 1, 10 to 19, 2, 20 to
    // 29 and 3. None of the 1000 sheets may be reported, since "_rels" sorts before "sheet".
    const auto before = std::lower_bound(files.begin(), files.end(), link);
    EXPECT_EQ(found, std::vector<std::string>(files.begin(), before));
}

TEST_F(LocalFs, ListingOfAWideTreeStopsWhereOneWalkMeetsTheBadEntry) {
    // With width 3 the link sorts after all 10 files, so the whole list is reported before the
    // error. With width 40 it falls after f0, f1, f10 to f19 and f2, which makes 40 of the 121
    // files; names from later folders must not get out, even if another thread has read them by
    // then.
    for (const int width : {3, 40}) {
        TempDir d;
        const std::string root = d / "pkg";
        const std::vector<std::string> files = makeWideTree(root, 1, width);
        // In the middle, deep inside one of the folders.
        const std::string link = "/top/f2/b/link";
        ASSERT_EQ(::symlink("/etc/hostname", (root + link).c_str()), 0);
        std::string error;
        const std::vector<std::string> found = listIn(fs, root, &error);
        EXPECT_NE(error.find(root + link), std::string::npos) << width << ": " << error;
        const auto before = std::lower_bound(files.begin(), files.end(), link);
        EXPECT_EQ(found, std::vector<std::string>(files.begin(), before)) << width;
    }
}

// A link in the tree is removed as a name. Had the removal gone through the folder link, or acted
// on the target of the file link, keep.xml would be lost.
TEST_F(LocalFs, RemoveAllNeverFollowsLinksOutOfTheTree) {
    writeFile(dir / "outside/keep.xml", "keep");
    writeFile(dir / "tree/sub/x.xml", "x");
    ASSERT_EQ(::symlink((dir / "outside").c_str(), (dir / "tree/sub/link").c_str()), 0);
    ASSERT_EQ(::symlink((dir / "outside/keep.xml").c_str(), (dir / "tree/filelink").c_str()), 0);
    fs.removeAll(u16(dir / "tree"));
    EXPECT_FALSE(pathExists(dir / "tree"));
    EXPECT_EQ(readFile(dir / "outside/keep.xml"), "keep");
}

// Wide enough that the removal runs on several threads.
void writeWideTree(const std::string& root) {
    // Gives 12 x 3 x 5 = 180 files in 36 innermost folders.
    for (int a = 0; a < 12; ++a)
        for (int b = 0; b < 3; ++b)
            for (int f = 0; f < 5; ++f)
                writeFile(root + "/a" + std::to_string(a) + "/b" + std::to_string(b) + "/f" + std::to_string(f),
                          "x");
}

TEST_F(LocalFs, RemoveAllOfAWideTreeLeavesNothingAndNeverLeavesIt) {
    writeFile(dir / "outside/keep.xml", "keep");
    writeWideTree(dir / "tree/wide");
    // Places links in a0, a5 and a10, so they are spread over the tree and not gathered in one
    // branch.
    for (int a = 0; a < 12; a += 5)
        ASSERT_EQ(::symlink((dir / "outside").c_str(), (dir / ("tree/wide/a" + std::to_string(a) + "/link")).c_str()),
                  0);
    fs.removeAll(u16(dir / "tree"));
    EXPECT_FALSE(pathExists(dir / "tree"));
    EXPECT_EQ(readFile(dir / "outside/keep.xml"), "keep");
}

// The removal follows the tree's shape: a large folder whose files are the
// last names of their data is removed on several threads, one whose files
// are shared with names outside the tree on one, a tree too deep for a plan
// as it is read. Whatever the way, all of it goes and nothing outside.
TEST_F(LocalFs, RemoveAllOfEveryShapeLeavesNothingAndKeepsWhatIsShared) {
    const struct {
        const char* shape;
        int files;      // in xl/worksheets and as many in xl/worksheets/_rels
        bool shared;    // each also linked from outside the tree
        int depth;      // of a chain of folders beside, a file in each
    } cases[] = {
        {"large folders of last names", 1537, false, 0},
        {"large folders of shared files", 1100, true, 0},
        {"a chain deeper than a plan takes", 3, false, 80},
    };
    for (const auto& c : cases) {
        TempDir d;
        const std::string tree = d / "tree";
        const struct {
            const char* folder;
            const char* outside;  // the prefix of the names linked from outside
        } folders[] = {{"/xl/worksheets/", ""}, {"/xl/worksheets/_rels/", "rels-"}};
        // Fills both folders with the same file names. The outside links all lie directly in d, so
        // the "rels-" prefix keeps the second set from colliding with the first.
        for (const auto& f : folders)
            for (int i = 0; i < c.files; ++i) {
                const std::string name = "sheet" + std::to_string(i) + ".xml";
                const std::string path = tree + f.folder + name;
                writeFile(path, "x");
                if (c.shared) {
                    ASSERT_EQ(::link(path.c_str(), (d / (f.outside + name)).c_str()), 0);
                }
            }
        std::string chain = tree;
        for (int i = 0; i < c.depth; ++i) {
            // Each turn goes one folder deeper and leaves a file there, so the chain has something
            // to delete at all 80 levels.
            chain += "/c";
            writeFile(chain + "/f", "f");
        }
        writeFile(d / "keep.xml", "keep");
        ASSERT_EQ(::symlink((d / "keep.xml").c_str(), (tree + "/xl/link").c_str()), 0);
        boost::system::error_code ec;
        fs.removeAll(u16(tree), ec);
        EXPECT_FALSE(ec) << c.shape << ": " << ec.message();
        EXPECT_FALSE(pathExists(tree)) << c.shape;
        EXPECT_EQ(readFile(d / "keep.xml"), "keep") << c.shape;
        if (c.shared) {
            struct stat st;
            // The link count was 2 while the tree stood. A count of 1 shows that the name in the
            // tree is really gone and that the data lives on under the outside name.
            ASSERT_EQ(::stat((d / "sheet7.xml").c_str(), &st), 0) << c.shape;
            EXPECT_EQ(st.st_nlink, 1u) << c.shape << ": the names outside hold the files alone";
            EXPECT_EQ(readFile(d / "rels-sheet7.xml"), "x") << c.shape;
        }
    }
}

TEST_F(LocalFs, RemoveAllThatCannotEmptyOneFolderReportsTheRefusal) {
    // The folder a7/b1 is then made read-only. Deleting a name needs write permission on the
    // folder that holds it, not on the file, so f0 to f4 in it cannot be removed.
    writeWideTree(dir / "tree");
    ::chmod((dir / "tree/a7/b1").c_str(), 0555);
    boost::system::error_code ec;
    // Run with the capabilities cleared, as root would otherwise delete the files in spite of the
    // mode. The error_code form is used so that the refusal can be examined after the call.
    if (!runUnprivileged([&] { fs.removeAll(u16(dir / "tree"), ec); }))
        GTEST_SKIP() << "running as root and this thread's capabilities cannot be cleared, so no removal can be "
                        "refused: not run";
    // The refusal must reach the caller although the removal of a wide tree is spread over
    // threads, and must keep its own code.
    EXPECT_EQ(ec, boost::system::errc::permission_denied) << ec.message();
    EXPECT_EQ(readFile(dir / "tree/a7/b1/f0"), "x") << "what could not be removed is still whole";
}

// A missing tree already is what removal aims at, so both forms treat it as success.
TEST_F(LocalFs, RemoveAllOfNothingSucceeds) {
    boost::system::error_code ec;
    fs.removeAll(u16(dir / "missing"), ec);
    EXPECT_FALSE(ec);
    EXPECT_NO_THROW(fs.removeAll(u16(dir / "missing")));
}

TEST_F(LocalFs, CopyKeepsBytesAndPermissions) {
    // The length is needed because the bytes start with a zero, at which a plain C string would
    // end. The 10 are the nine written bytes and the literal's closing zero.
    writeFile(dir / "src.bin", std::string("\0\1binary\xFF", 10));
    ASSERT_EQ(::chmod((dir / "src.bin").c_str(), 0640), 0);
    fs.copy(u16(dir / "src.bin"), u16(dir / "dst.bin"), ExistsMode::Overwrite);
    EXPECT_EQ(readFile(dir / "dst.bin"), std::string("\0\1binary\xFF", 10));
    struct stat st;
    ASSERT_EQ(::stat((dir / "dst.bin").c_str(), &st), 0);
    // The mask drops the file type from st_mode and keeps the permission bits with setuid, setgid
    // and sticky.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(LocalFs, CopyOverAnExistingFileFollowsExistsMode) {
    writeFile(dir / "src", "new");
    writeFile(dir / "dst", "old");
    // Fail must refuse before it touches the destination, which the next line verifies by its old
    // content.
    EXPECT_THROW(fs.copy(u16(dir / "src"), u16(dir / "dst"), ExistsMode::Fail), Exception);
    EXPECT_EQ(readFile(dir / "dst"), "old");
    fs.copy(u16(dir / "src"), u16(dir / "dst"), ExistsMode::Overwrite);
    EXPECT_EQ(readFile(dir / "dst"), "new");
}

TEST_F(LocalFs, CopyOfAMissingFileCarriesItsErrno) {
    try {
        fs.copy(u16(dir / "missing"), u16(dir / "dst"), ExistsMode::Overwrite);
        FAIL() << "copied nothing";
    } catch (const Exception& e) {
        // The code must hold the errno itself in the generic category, and the message must
        // contain the system's text for it, so that callers can decide by code and people can read
        // the cause.
        EXPECT_EQ(e.code(), boost::system::error_code(ENOENT, boost::system::generic_category()));
        EXPECT_NE(std::string(e.what()).find(e.code().message()), std::string::npos) << e.what();
    }
    // A failed copy may not leave an empty destination behind.
    EXPECT_FALSE(pathExists(dir / "dst"));
}

// Bytes a copy must keep exactly: every byte value, and more than one
// buffer of the read/write loop, ending mid-buffer.
std::string awkwardBytes() {
    std::string bytes;
    // Makes 3 x 65536 + 1234 = 197842 bytes. As 7 is odd, 256 steps in a row go through all byte
    // values; i / 256 shifts the next block by one, so byte 0 is 0 and byte 256 is 1, and
    // neighbouring blocks differ.
    for (int i = 0; bytes.size() < 3 * 65536 + 1234; ++i) bytes.push_back(static_cast<char>(i * 7 + i / 256));
    return bytes;
}

// What the copy tests compare: content, permission bits, and the inode and link count that tell a
// hard link from a separate file.
struct FileState {
    std::string bytes;
    unsigned mode = 0;
    ino_t inode = 0;
    nlink_t links = 0;
};

FileState stateOf(const std::string& path) {
    struct stat st;
    // A path that cannot be examined gives the defaults. Its link count of 0 cannot be mistaken
    // for an existing file, which has at least one name.
    if (::stat(path.c_str(), &st) != 0) return {};
    return {readFile(path), static_cast<unsigned>(st.st_mode & 07777), st.st_ino, st.st_nlink};
}

// The link fails with EXDEV, and so do the clone and copy_file_range (as
// this kernel answers between different file systems): the bytes go through
// the read/write loop.
TEST_F(LocalFs, CopyAcrossFileSystemsWritesANewFileWithTheBytesAndBits) {
    struct stat here, shm;
    if (::stat("/dev/shm", &shm) != 0 || !S_ISDIR(shm.st_mode))
        GTEST_SKIP() << "no /dev/shm: cannot copy across file systems";
    ASSERT_EQ(::stat(dir.path().c_str(), &here), 0);
    // Equal device numbers mean one file system, on which a link could succeed and the read/write
    // loop would not be reached.
    if (here.st_dev == shm.st_dev)
        GTEST_SKIP() << "the temporary folder " << dir.path() << " is on the device of /dev/shm: no copy across";
    TempDir other("/dev/shm");
    const std::string bytes = awkwardBytes();
    struct Case {
        const char* label;
        std::string content;
        unsigned mode;
        bool destinationExists;
    };
    const Case cases[] = {
        {"large, new destination", bytes, 0640, false},
        {"large, over an existing file", bytes, 0604, true},
        {"empty", "", 0600, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string src = dir / ("src" + std::to_string(n));
        const std::string dst = other / ("dst" + std::to_string(n++));
        writeFile(src, c.content);
        ASSERT_EQ(::chmod(src.c_str(), c.mode), 0) << c.label;
        if (c.destinationExists) {
            writeFile(dst, "old bytes");
            // Fail must also hold on this path. The old bytes are checked before the same
            // destination is overwritten.
            EXPECT_THROW(fs.copy(u16(src), u16(dst), ExistsMode::Fail), Exception) << c.label;
            EXPECT_EQ(readFile(dst), "old bytes") << c.label;
        }
        // copy returns true when it made a hard link, which cannot be done across file systems.
        EXPECT_FALSE(fs.copy(u16(src), u16(dst), ExistsMode::Overwrite)) << c.label << ": reported a hard link";
        const FileState copied = stateOf(dst);
        // Compared inside EXPECT_TRUE, since EXPECT_EQ would print both contents, nearly 200000
        // bytes each, on a mismatch.
        EXPECT_TRUE(copied.bytes == c.content) << c.label << ": " << copied.bytes.size() << " bytes of "
                                               << c.content.size();
        // Holds for the existing destination as well: it ends with the source's bits, 0604, and
        // not those it had before.
        EXPECT_EQ(copied.mode, c.mode) << c.label;
        EXPECT_EQ(copied.links, 1u) << c.label;
        EXPECT_EQ(stateOf(src).links, 1u) << c.label;
    }
}

// On one file system, with the link refused: the kernel protects hard links
// to a file that the caller neither owns nor may write (fs.protected_hardlinks),
// so the copy goes on to a clone (refused by ext4 and tmpfs) and then
// copy_file_range.
TEST_F(LocalFs, CopyWhereTheLinkIsRefusedCopiesWithinTheFileSystem) {
    if (readFile("/proc/sys/fs/protected_hardlinks") != "1\n")
        GTEST_SKIP() << "fs.protected_hardlinks is not 1: nothing refuses the link";
    const std::string src = dir / "theirs.bin";
    const std::string bytes = awkwardBytes();
    writeFile(src, bytes);
    // Others may read the file, so it can be copied, but not write it, which together with the
    // foreign owner set below makes the kernel refuse the link.
    ASSERT_EQ(::chmod(src.c_str(), 0444), 0);
    if (::chown(src.c_str(), 4321, 4321) != 0)
        GTEST_SKIP() << "cannot give a file to another user (not root): nothing refuses the link";
    // Starts as true so that the later EXPECT_FALSE passes only if copy itself returned false.
    bool linked = true;
    if (!runUnprivileged([&] { linked = fs.copy(u16(src), u16(dir / "mine.bin"), ExistsMode::Fail); }))
        GTEST_SKIP() << "running as root without a way to clear this thread's capabilities: the link is not refused";
    EXPECT_FALSE(linked);
    const FileState copied = stateOf(dir / "mine.bin");
    EXPECT_TRUE(copied.bytes == bytes) << copied.bytes.size() << " bytes of " << bytes.size();
    EXPECT_EQ(copied.mode, 0444u);
    EXPECT_EQ(copied.links, 1u);
    // A different inode proves that the data was copied and not linked.
    EXPECT_NE(copied.inode, stateOf(src).inode);
}

// Where the link works, it is the copy: one file under two names.
TEST_F(LocalFs, CopyWithinAFolderIsAHardLink) {
    writeFile(dir / "src", "shared");
    // Callers must expect this: after a true result, a write in place through either name changes
    // both.
    EXPECT_TRUE(fs.copy(u16(dir / "src"), u16(dir / "dst"), ExistsMode::Fail));
    EXPECT_EQ(stateOf(dir / "dst").inode, stateOf(dir / "src").inode);
    EXPECT_EQ(stateOf(dir / "dst").links, 2u);
}

TEST_F(LocalFs, SystemErrorsCompareWithGenericConditions) {
    // The retry policy of a commit relies on this for EACCES.
    writeFile(dir / "file", "");
    try {
        fs.rename(u16(dir / "missing"), u16(dir / "other"));
        FAIL();
    } catch (const Exception& e) {
        EXPECT_EQ(e.code().category(), boost::system::generic_category());
        EXPECT_EQ(e.code(), boost::system::errc::no_such_file_or_directory);
    }
    // Checks the mapping for EACCES directly, with no need to provoke a refusal, which would not
    // occur when running as root.
    EXPECT_EQ(boost::system::error_code(EACCES, boost::system::generic_category()),
              boost::system::errc::permission_denied);
}

TEST_F(LocalFs, RenameMovesFoldersWithOrWithoutFlushing) {
    // The outcome must be the same for both settings: the folder moves with its content and the
    // old name is gone.
    for (auto durability : {LocalFileSystemOps::Durability::Flush, LocalFileSystemOps::Durability::None}) {
        TempDir d;
        LocalFileSystemOps local(durability);
        writeFile(d / "a/x/y.xml", "y");
        local.rename(u16(d / "a"), u16(d / "b"));
        EXPECT_FALSE(pathExists(d / "a"));
        EXPECT_EQ(readFile(d / "b/x/y.xml"), "y");
    }
}

TEST_F(LocalFs, CreateFoldersMakesAncestorsAndReportsAFileInTheWay) {
    fs.createFolders(u16(dir / "a/b/c"));
    EXPECT_TRUE(fs.isFolder(u16(dir / "a/b/c")));
    // Folders that already exist are no error, so the call can be repeated.
    EXPECT_NO_THROW(fs.createFolders(u16(dir / "a/b/c")));
    writeFile(dir / "file", "");
    boost::system::error_code ec;
    // Here a file stands where an ancestor should be. The check after it has the file at the very
    // path asked for, which must not count as an existing folder.
    fs.createFolders(u16(dir / "file/sub"), ec);
    EXPECT_TRUE(ec);
    EXPECT_THROW(fs.createFolders(u16(dir / "file")), Exception);
}

TEST_F(LocalFs, PrivateFolderIsOwnerOnlyAndNeverReused) {
    // With a umask of 0 nothing is masked off, so the 0700 found below must come from
    // createPrivateFolder. The umask belongs to the whole process; it is restored before the first
    // ASSERT, which could leave the test early.
    const mode_t old = ::umask(0);
    boost::system::error_code ec;
    fs.createPrivateFolder(u16(dir / "missing/parent/staged"), ec);
    ::umask(old);
    ASSERT_FALSE(ec) << ec.message();
    struct stat st;
    ASSERT_EQ(::stat((dir / "missing/parent/staged").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // Unlike createFolders, a second call on the same path must fail: a folder already there may
    // belong to someone else or hold content.
    fs.createPrivateFolder(u16(dir / "missing/parent/staged"), ec);
    EXPECT_EQ(ec, boost::system::errc::file_exists);
}

TEST_F(LocalFs, AdoptedPermissionsComeFromTheModelOrTheUmask) {
    ASSERT_EQ(::mkdir((dir / "model").c_str(), 0750), 0);
    // mkdir applies the umask to its mode, so chmod sets the exact bits.
    ASSERT_EQ(::chmod((dir / "model").c_str(), 0750), 0);
    ASSERT_EQ(::mkdir((dir / "target").c_str(), 0700), 0);
    fs.adoptFolderPermissions(u16(dir / "target"), u16(dir / "model"));
    struct stat st;
    ASSERT_EQ(::stat((dir / "target").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);

    // Without a model the bits are those of an ordinary new folder: 0777 with 027 taken away is
    // 0750.
    const mode_t old = ::umask(027);
    fs.adoptFolderPermissions(u16(dir / "target"), u16(dir / "no-model"));
    ::umask(old);
    ASSERT_EQ(::stat((dir / "target").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
}

TEST_F(LocalFs, OutputStreamMakesTheFileAtOnce) {
    boost::system::error_code ec;
    auto out = fs.createOutputStream(u16(dir / "new.xml"), std::ios_base::out | std::ios_base::binary, ec);
    ASSERT_FALSE(ec);
    ASSERT_TRUE(out);
    // The file exists before anything is written, so failure to create it shows at the call and
    // not at the first write.
    EXPECT_TRUE(pathExists(dir / "new.xml"));
    *out << "text";
    // Destroying the stream writes out what it still buffers; reading earlier could find the file
    // empty.
    out.reset();
    EXPECT_EQ(readFile(dir / "new.xml"), "text");
}

// A stream of its own is flushed through its descriptor, what it still
// buffers first; any other is declined, for the caller to flush by path.
TEST_F(LocalFs, SyncThroughAStreamWritesWhatItBuffersAndDeclinesOtherStreams) {
    for (const auto durability : {LocalFileSystemOps::Durability::Flush, LocalFileSystemOps::Durability::None}) {
        SCOPED_TRACE(durability == LocalFileSystemOps::Durability::Flush ? "flushing" : "not flushing");
        TempDir here;
        LocalFileSystemOps local(durability);
        auto held = local.openFolder(u16(here.path()), LocalFileSystemOps::LockMode::None, std::chrono::milliseconds(0));
        boost::system::error_code ec;
        // The name is relative to the held folder, which therefore has to stay open for this call
        // and the sync calls below.
        auto out = local.createNewOutputStreamIn(*held, u"a.xml", ec);
        ASSERT_FALSE(ec);
        ASSERT_TRUE(out);
        *out << "buffered";
        // Bytes pending: the buffer stays, and they with it.
        out->rdbuf()->pubsetbuf(nullptr, 0);
        // True means the stream was one of its own and has been dealt with. The bytes must reach
        // the file under both settings; not flushing to storage does not excuse leaving them in
        // the buffer.
        EXPECT_TRUE(local.syncStreamIn(*held, u"a.xml", *out));
        EXPECT_EQ(readFile(here / "a.xml"), "buffered") << "the flush left bytes in the stream's buffer";
        // Its buffer let go: a later write takes another.
        out->rdbuf()->pubsetbuf(nullptr, 0);
        *out << " more";
        out->flush();
        EXPECT_TRUE(out->good());
        EXPECT_EQ(readFile(here / "a.xml"), "buffered more");
        std::ostringstream foreign;
        // A string stream has no file behind it, so the false result tells the caller to flush by
        // path.
        EXPECT_FALSE(local.syncStreamIn(*held, u"a.xml", foreign));
    }
}

TEST_F(LocalFs, StreamsOnMissingFilesReportTheirErrno) {
    boost::system::error_code ec;
    // On failure the stream returned is null and ec says why.
    EXPECT_FALSE(fs.createInputStream(u16(dir / "missing"), std::ios_base::in | std::ios_base::binary, ec));
    EXPECT_EQ(ec, boost::system::errc::no_such_file_or_directory);
    // Opening for output creates the file but not the folders above it, hence the same error.
    EXPECT_FALSE(fs.createOutputStream(u16(dir / "no/folder/f"), std::ios_base::out | std::ios_base::binary, ec));
    EXPECT_EQ(ec, boost::system::errc::no_such_file_or_directory);
}

TEST_F(LocalFs, ResolvedPathFollowsEveryLinkAndKeepsWhatIsMissing) {
    writeFile(dir / "real/sub/f", "");
    ASSERT_EQ(::symlink((dir / "real").c_str(), (dir / "abs").c_str()), 0);
    // A relative target counts from the folder that holds the link, not from the working
    // directory. So "../real", placed in real, leads back to real itself.
    ASSERT_EQ(::symlink("real/sub", (dir / "rel").c_str()), 0);
    ASSERT_EQ(::symlink("../real", (dir / "real/up").c_str()), 0);
    ASSERT_EQ(::symlink("rel", (dir / "chain").c_str()), 0);
    ASSERT_EQ(::symlink("not/yet", (dir / "dangling").c_str()), 0);
    ASSERT_EQ(::symlink("loop2", (dir / "loop1").c_str()), 0);
    ASSERT_EQ(::symlink("loop1", (dir / "loop2").c_str()), 0);
    // The temporary folder itself may lie behind a link.
    const std::string base = utf8(fs.resolvePath(u16(dir.path())));
    // In "real/up/sub/../sub" the link up leads to real, then sub is entered, left and entered
    // again, giving real/sub. In "dangling/deeper/pkg" the link is replaced by its missing target
    // and the rest is appended as it stands.
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"real/sub/f", "real/sub/f"},
        {"abs/sub", "real/sub"},
        {"rel/f", "real/sub/f"},
        {"real/up/sub/../sub", "real/sub"},
        {"chain", "real/sub"},
        {"dangling", "not/yet"},
        {"dangling/deeper/pkg", "not/yet/deeper/pkg"},
        {"missing/pkg", "missing/pkg"},
    };
    for (const auto& c : cases) EXPECT_EQ(utf8(fs.resolvePath(u16(dir / c.in))), base + "/" + c.out) << c.in;
    // loop1 and loop2 point at each other, so there is no final path to return and the call must
    // end with an error.
    EXPECT_THROW(fs.resolvePath(u16(dir / "loop1")), Exception);
}

TEST_F(LocalFs, LoneSurrogateInAPathIsRefusedNotMangled) {
    // 0xD800 is the first half of a surrogate pair with no second half, which has no UTF-8 form.
    // It is appended as a number because a string literal cannot spell it as a universal character
    // name.
    const std::u16string bad = u16(dir.path()) + u"/x" + char16_t(0xD800);
    EXPECT_THROW(fs.exists(bad), Exception);
    EXPECT_THROW(fs.createFolders(bad), Exception);
    // The empty folder shows that createFolders did not make one under a name with the bad unit
    // replaced or dropped.
    EXPECT_TRUE(opc::testing::listNames(dir.path()).empty());
}

}  // namespace

// What this process holds open at path, removed or not.
std::size_t descriptorsOn(const std::string& path) {
    std::size_t count = 0;
    for (const std::string& fd : opc::testing::listNames("/proc/self/fd")) {
        char target[4096];
        const ssize_t n = ::readlink(("/proc/self/fd/" + fd).c_str(), target, sizeof target);
        // A descriptor may be closed between listing and reading, such as the one used for the
        // listing itself, and its link is then gone.
        if (n <= 0) continue;
        const std::string at(target, static_cast<std::size_t>(n));
        // The kernel adds " (deleted)" to the target once the name is removed. Matching both forms
        // lets the caller count a file before and after its removal.
        if (at == path || at == path + " (deleted)") ++count;
    }
    return count;
}

TEST_F(LocalFs, OnlyLargeFilesOfTheirOwnAreHeldAndTheyAreLetGoAfterRemoval) {
#if defined(OPC_POSIX_PORTABLE)
    GTEST_SKIP() << "the portable calls cannot tell which file system the folder is on, so no file is held";
#endif
    struct statfs where;
    ASSERT_EQ(::statfs(dir.path().c_str(), &where), 0);
    const unsigned long type = static_cast<unsigned long>(where.f_type);
    if (type != EXT4_SUPER_MAGIC && type != XFS_SUPER_MAGIC && type != BTRFS_SUPER_MAGIC)
        GTEST_SKIP() << "the temporary folder is not on ext4, xfs or btrfs, where files are held";
    const std::string root = dir / "old";
    const std::string large(17u << 20, 'L');
    writeFile(root + "/media/large.bin", large);
    writeFile(root + "/media/shared.bin", large);
    // With a second name outside the tree, removing this file frees no storage, so there is
    // nothing to gain by holding it.
    ASSERT_EQ(::link((root + "/media/shared.bin").c_str(), (dir / "elsewhere.bin").c_str()), 0);
    writeFile(root + "/small.xml", std::string(4096, 's'));
    ASSERT_EQ(::symlink((root + "/media/large.bin").c_str(), (root + "/link.bin").c_str()), 0);
    // Holes take no storage to free.
    const int sparse = ::open((root + "/sparse.bin").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(sparse, 0);
    // Sets a length of 1 GiB without writing a byte, so a choice made by length alone would
    // wrongly take this file.
    ASSERT_EQ(::ftruncate(sparse, 1 << 30), 0);
    ::close(sparse);

    auto folder = fs.openFolder(u16(root), LocalFileSystemOps::LockMode::None, std::chrono::milliseconds(0));
    {
        // Of the six names just large.bin, 17 MiB with a single name, qualifies. The others,
        // including the missing one, are passed over without an error.
        auto held = fs.holdLargeFilesIn(*folder, {u"media/large.bin", u"media/shared.bin", u"small.xml", u"link.bin",
                                                  u"sparse.bin", u"missing.bin"});
        ASSERT_NE(held, nullptr);
        EXPECT_EQ(descriptorsOn(root + "/media/large.bin"), 1u);
        for (const char* rel : {"/media/shared.bin", "/small.xml", "/link.bin", "/sparse.bin"})
            EXPECT_EQ(descriptorsOn(root + rel), 0u) << rel;
        // Null is the normal result when no file qualifies, so callers must allow for it.
        EXPECT_EQ(fs.holdLargeFilesIn(*folder, {u"small.xml", u"sparse.bin"}), nullptr);
        // Closes the folder before the removal; the held file must not depend on it.
        folder.reset();
        fs.removeAll(u16(root));
        EXPECT_FALSE(pathExists(root));
        // While held lives, the removed file stays open and its storage is not yet freed. The
        // count is found through the " (deleted)" form.
        EXPECT_EQ(descriptorsOn(root + "/media/large.bin"), 1u) << "let go before the removal";
    }
    // held has gone out of scope by now. The release may still be under way elsewhere, so the
    // descriptors are counted only after this wait.
    LocalFileSystemOps::awaitFreedStorage();
    EXPECT_EQ(descriptorsOn(root + "/media/large.bin"), 0u);
    EXPECT_FALSE(LocalFileSystemOps::awaitFreedStorage()) << "nothing left to wait for";
    // The removal took one name of the shared file; its data must remain whole under the other.
    EXPECT_EQ(readFile(dir / "elsewhere.bin"), large);
}

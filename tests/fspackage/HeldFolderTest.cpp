// A session works on what it saw at open, whatever others do to the path
// meanwhile: its commit publishes only over the very package it found, or
// onto nothing; its reads come from the version it opened; a folder on the
// way swapped for a link leads nowhere.
#include "ChildProcess.h"
#include "FaultInjectingFileSystemOps.h"
#include <opc/core/ForwardingFileSystemOps.h>
#include "NoExchangeFileSystemOps.h"
#include "PackageFixture.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

// GCC says so with a macro, clang through __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define OPC_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define OPC_TEST_SANITIZED 1
#endif
#endif
#ifndef OPC_TEST_SANITIZED
#define OPC_TEST_SANITIZED 0
#endif

namespace opc {
namespace testing {
namespace {

void removeTree(const std::string& path) {
    LocalFileSystemOps().removeAll(u16(path));
}

using interfaces::IPhysicalInputStream;
using interfaces::IPhysicalPackage;
using interfaces::OpenMode;

enum class Publish { Exchange, TwoRenames };

// What another program puts at the package path while a session is open.
struct Appearing {
    const char* name;
    bool package;  // a package of another writer, or a folder of somebody's files
};

class CommitOntoWhatAppeared : public PackageTest,
                               public ::testing::WithParamInterface<std::tuple<Appearing, Publish>> {
protected:
    FileSystemOps& publishing() {
        if (std::get<1>(GetParam()) == Publish::Exchange) return fs;
        return noExchange;
    }
    std::unique_ptr<fspackage::FileSystemPhysicalPackage> session() {
        return std::unique_ptr<fspackage::FileSystemPhysicalPackage>(
            new fspackage::FileSystemPhysicalPackage(u16(root), publishing()));
    }
    // The files another program puts at the package path.
    Files theirs() const {
        if (std::get<0>(GetParam()).package) return withContentTypes({{"theirs.xml", "their part"}});
        return {{"thesis.txt", "three years of work"}};
    }

    NoExchangeFileSystemOps noExchange{fs};
};

TEST_P(CommitOntoWhatAppeared, NothingAtOpenPublishesOnlyOntoNothing) {
    auto mine = session();
    IPhysicalPackage& p = *mine;
    p.open(OpenMode::Write);
    writeAll(p.createPart(u"/mine.xml", u"", info)->getOutputStream(), "my part");
    makePackage(theirs());
    try {
        p.close(false);
        FAIL() << "the commit replaced what appeared";
    } catch (const Exception& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Something appeared at \"" + root + "\" since the package was opened; nothing was committed");
        EXPECT_EQ(e.code(), boost::system::errc::file_exists);
    }
    EXPECT_EQ(onDisk(), theirs());
    EXPECT_EQ(besidePackage(), std::vector<std::string>{});
}

TEST_P(CommitOntoWhatAppeared, PackageAtOpenIsReplacedOnlyWhileItIsThere) {
    makePackage(withContentTypes({{"old.xml", "old"}}));
    for (OpenMode mode : {OpenMode::Write, OpenMode::ReadWrite}) {
        SCOPED_TRACE(mode == OpenMode::Write ? "Write" : "ReadWrite");
        auto mine = session();
        IPhysicalPackage& p = *mine;
        p.open(mode);
        writeAll(p.createPart(u"/mine.xml", u"", info)->getOutputStream(), "my part");
        // Another program moves the package away and puts its own at the path.
        ASSERT_EQ(std::rename(root.c_str(), (dir / "moved").c_str()), 0);
        makePackage(theirs());
        try {
            p.close(false);
            FAIL() << "the commit replaced what took the package's place";
        } catch (const Exception& e) {
            EXPECT_EQ(std::string(e.what()), "Package \"" + root +
                                                 "\" was changed by another writer since it was opened; nothing was "
                                                 "committed");
            EXPECT_EQ(e.code(), opc::changedSinceOpenedCode());
        }
        EXPECT_EQ(onDisk(), theirs());
        EXPECT_EQ(snapshot(dir / "moved"), withContentTypes({{"old.xml", "old"}}));
        EXPECT_EQ(besidePackage(), std::vector<std::string>{"moved"});
        removeTree(root);
        ASSERT_EQ(std::rename((dir / "moved").c_str(), root.c_str()), 0);
    }
}

TEST_P(CommitOntoWhatAppeared, PackageEmptiedOfItsContentTypesIsNotReplaced) {
    makePackage(withContentTypes({{"old.xml", "old"}}));
    auto mine = session();
    IPhysicalPackage& p = *mine;
    p.open(OpenMode::Write);
    writeAll(p.createPart(u"/mine.xml", u"", info)->getOutputStream(), "my part");
    // The same folder, no package any more: somebody's files now.
    ASSERT_EQ(::unlink((root + "/[Content_Types].xml").c_str()), 0);
    writeFile(root + "/thesis.txt", "mine");
    EXPECT_NE(errorOf([&] { p.close(false); }).find("was changed by another writer"), std::string::npos);
    EXPECT_EQ(onDisk(), (Files{{"old.xml", "old"}, {"thesis.txt", "mine"}}));
    EXPECT_EQ(besidePackage(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CommitOntoWhatAppeared,
    ::testing::Combine(::testing::Values(Appearing{"AFolderOfOtherFiles", false}, Appearing{"AnotherPackage", true}),
                       ::testing::Values(Publish::Exchange, Publish::TwoRenames)),
    [](const ::testing::TestParamInfo<std::tuple<Appearing, Publish>>& i) {
        return std::string(std::get<0>(i.param).name) +
               (std::get<1>(i.param) == Publish::Exchange ? "_Exchange" : "_TwoRenames");
    });

TEST_F(PackageTest, WriteRefusesAPathHoldingSomethingThatIsNoPackage) {
    struct Case {
        const char* name;
        std::function<void()> make;
    };
    const Case cases[] = {
        {"a plain file", [&] { writeFile(root, "notes"); }},
        {"a folder of files", [&] { writeFile(root + "/thesis.txt", "mine"); }},
        {"a folder holding an empty folder", [&] {
             ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
             ASSERT_EQ(::mkdir((root + "/drafts").c_str(), 0755), 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.make();
        const std::string before = pathExists(root + "/thesis.txt") ? readFile(root + "/thesis.txt") : "";
        const std::string message = errorOf([&] { api().open(OpenMode::Write); });
        EXPECT_EQ(message.rfind("Cannot write package \"" + root + "\": ", 0), 0u) << message;
        EXPECT_NE(message.find("Remove it first"), std::string::npos) << message;
        EXPECT_TRUE(pathExists(root));
        if (!before.empty()) {
            EXPECT_EQ(readFile(root + "/thesis.txt"), before);
        }
        EXPECT_EQ(besidePackage(), std::vector<std::string>{});
        removeTree(root);
    }
}

// A package of many parts, each of the same bytes with its version in them.
Files versioned(const std::string& version, int parts) {
    Files files{{"[Content_Types].xml", "<Types/>"}};
    for (int i = 0; i < parts; ++i)
        files["part" + std::to_string(i) + ".bin"] = std::string(200, static_cast<char>('a' + i % 26)) + version;
    return files;
}

class PinnedReader : public PackageTest {
protected:
    static constexpr int kParts = 100;  // beyond the pool's files per package
    static constexpr std::streamsize kFirst = 50;

    void SetUp() override { makePackage(versioned("old", kParts)); }

    // Another writer rewrites every part, as another process would, through
    // fsOfWriter.
    void commitNewVersion(FileSystemOps& fsOfWriter) {
        fspackage::FileSystemPhysicalPackage writer(u16(root), fsOfWriter);
        IPhysicalPackage& w = writer;
        w.open(OpenMode::ReadWrite);
        for (const auto& f : versioned("new", kParts))
            if (f.first != "[Content_Types].xml") writeAll(findIn(w, "/" + f.first)->getOutputStream(), f.second);
        w.close(false);
    }
    static interfaces::IPhysicalPart* findIn(IPhysicalPackage& p, const std::string& name) {
        for (auto* part : p.getParts())
            if (toUtf8(part->getName()) == name) return part;
        return nullptr;
    }
};

TEST_F(PinnedReader, StreamsOpenAcrossACommitReadOnlyTheirOwnVersion) {
    api().open(OpenMode::Read);
    const Files old = versioned("old", kParts);
    std::vector<std::pair<std::string, IPhysicalInputStream*>> streams;
    for (const auto& f : old) {
        if (f.first == "[Content_Types].xml") continue;
        IPhysicalInputStream* in = find("/" + f.first)->getInputStream();
        std::string first(static_cast<std::size_t>(kFirst), '\0');
        ASSERT_EQ(in->read(&first[0], kFirst), kFirst);
        streams.emplace_back(f.first, in);
    }
    commitNewVersion(fs);
    ASSERT_EQ(snapshot(root), versioned("new", kParts)) << "the other writer's commit did not take";
    std::size_t whole = 0;
    for (const auto& s : streams) {
        const std::string rest = readAll(s.second);
        const std::string& want = old.at(s.first);
        // Its own version to the end, or cut short once its file is gone;
        // never a byte of the new one.
        EXPECT_EQ(want.compare(static_cast<std::size_t>(kFirst), rest.size(), rest), 0) << s.first << ": " << rest;
        if (rest.size() + static_cast<std::size_t>(kFirst) == want.size()) ++whole;
    }
    // The streams that still held their file read it whole.
    EXPECT_GE(whole, 1u);
    EXPECT_LT(whole, streams.size()) << "every stream held its file: the pool let none go";
}

TEST_F(PinnedReader, ReopenedStreamReadsItsVersionOrIsToldItChanged) {
    // The other writer's commit leaves its old folder behind (its removal
    // fails), so the reader's version still exists after the swap.
    FaultInjectingFileSystemOps leavesOld(fs);
    Fault f;
    f.member = op::removeAll;
    f.times = SIZE_MAX;
    leavesOld.addFault(f);
    api().open(OpenMode::Read);
    IPhysicalInputStream* in = find("/part1.bin")->getInputStream();
    in->close();
    EXPECT_NE(errorOf([&] { commitNewVersion(leavesOld); }).find("Changes were committed"), std::string::npos);
    in->open();
    EXPECT_EQ(readAll(in), versioned("old", kParts).at("part1.bin"));

    // Once the old version is gone, reopening is told why.
    for (const std::string& left : besidePackage()) removeTree(dir / left);
    in->close();
    const std::string message = errorOf([&] { in->open(); });
    EXPECT_EQ(message, "Package \"" + root + "\" changed since it was opened; open it again to read the new version");
}

// A folder on a part's path moved away and replaced by a link to a folder
// outside the package, with a file of the same name there.
class SwappedFolder : public PackageTest {
protected:
    void SetUp() override {
        makePackage(withContentTypes({{"word/document.xml", "the document"}, {"other.xml", "other"}}));
        writeFile(dir / "outside/document.xml", "SECRET");
    }
    void swap() {
        ASSERT_EQ(std::rename((root + "/word").c_str(), (dir / "word-moved").c_str()), 0);
        ASSERT_EQ(::symlink((dir / "outside").c_str(), (root + "/word").c_str()), 0);
    }
    nlink_t linksOfOutsideFile() const {
        struct stat st;
        return ::stat((dir / "outside/document.xml").c_str(), &st) == 0 ? st.st_nlink : 0;
    }
};

TEST_F(SwappedFolder, ReaderIsRefusedNamingThePart) {
    api().open(OpenMode::Read);
    swap();
    const std::string message = errorOf([&] { find("/word/document.xml")->getInputStream(); });
    EXPECT_EQ(message,
              "Failed to create or open file system input stream: part \"/word/document.xml\": a folder on its path "
              "is a symbolic link");
    EXPECT_EQ(readAll(find("/other.xml")->getInputStream()), "other");
}

TEST_F(SwappedFolder, CommitCarriesNothingFromOutside) {
    api().open(OpenMode::ReadWrite);
    writeAll(find("/other.xml")->getOutputStream(), "changed");
    swap();
    const std::string message = errorOf([&] { api().close(false); });
    EXPECT_EQ(message,
              "Could not copy original part to destination package: part \"/word/document.xml\": a folder on its "
              "path is a symbolic link");
    EXPECT_EQ(linksOfOutsideFile(), 1u) << "the outside file was linked into the package";
    EXPECT_EQ(readFile(root + "/other.xml"), "other");
    EXPECT_EQ(readFile(dir / "outside/document.xml"), "SECRET");
    EXPECT_EQ(besidePackage(), (std::vector<std::string>{"outside", "word-moved"}));
}

// A file system that refuses locks, as some network file systems do.
class RefusingLocks : public ForwardingFileSystemOps {
public:
    RefusingLocks(FileSystemOps& target, LockMode refused) : ForwardingFileSystemOps(target), m_refused(refused) {}
    std::unique_ptr<FolderHandle> openFolder(const std::u16string& p, LockMode lock,
                                             std::chrono::milliseconds wait) override {
        if (lock == m_refused)
            throw Exception("Cannot lock the folder " + toUtf8(p),
                            boost::system::errc::make_error_code(boost::system::errc::no_lock_available));
        return ForwardingFileSystemOps::openFolder(p, lock, wait);
    }

private:
    LockMode m_refused;
};

TEST_F(PackageTest, FileSystemRefusingLocksFailsSayingSoAndChangesNothing) {
    makePackage(withContentTypes({{"a.xml", "A"}}));
    // The staged folder's shared lock is taken at open, the commit lock at close.
    for (FileSystemOps::LockMode refused : {FileSystemOps::LockMode::Shared, FileSystemOps::LockMode::Exclusive}) {
        SCOPED_TRACE(refused == FileSystemOps::LockMode::Shared ? "shared" : "exclusive");
        RefusingLocks refusing(fs, refused);
        fspackage::FileSystemPhysicalPackage session(u16(root), refusing);
        IPhysicalPackage& p = session;
        const std::string message = errorOf([&] {
            p.open(OpenMode::ReadWrite);
            writeAll(p.createPart(u"/b.xml", u"", info)->getOutputStream(), "B");
            p.close(false);
        });
        EXPECT_EQ(message, "Cannot write package \"" + root +
                               "\": its file system refuses locks, so a commit there cannot be kept apart from other "
                               "writers' (where no other program writes there, give the package a LocalFileSystemOps "
                               "with Locking::Optional); nothing was changed");
        EXPECT_EQ(onDisk(), withContentTypes({{"a.xml", "A"}}));
        EXPECT_EQ(besidePackage(), std::vector<std::string>{});
    }
}

// Runs body as inChild does, in a child that may open at most limit files;
// 3 when the limit could not be set.
int exitStatusWithFileLimit(int limit, const std::function<void()>& body) {
    return inChild([&] {
        struct rlimit rl = {static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
        if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) return 3;
        body();
        return 0;
    });
}

// In a child process with at most limit open files: the commit either
// succeeds or fails with a message, and either way leaves nothing beside the
// package but what was there.
class FewDescriptors : public ::testing::TestWithParam<int> {};

TEST_P(FewDescriptors, ACommitSucceedsOrFailsCleanlyAndLeavesNothingBeside) {
    const int limit = GetParam();
#if OPC_TEST_SANITIZED
    constexpr int kSanitizedLowestLimit = 64;
    // The sanitizers' runtime needs descriptors of its own (it checks memory
    // through a pipe) and reports false faults without them.
    if (limit < kSanitizedLowestLimit)
        GTEST_SKIP() << "under the sanitizers, limits below " << kSanitizedLowestLimit
                     << " open files are tested in the plain build only";
#endif
    TempDir dir;
    const std::string root = dir / "pkg";
    // Deep enough that a removal holding a descriptor per level runs out.
    constexpr int kParts = 3000;
    Files files{{"[Content_Types].xml", "<Types/>"}};
    for (int i = 0; i < kParts; ++i)
        files["f" + std::to_string(i % 7) + "/g" + std::to_string(i % 11) + "/h" + std::to_string(i % 5) + "/p" +
              std::to_string(i) + ".xml"] = std::to_string(i);
    for (const auto& f : files) writeFile(root + "/" + f.first, f.second);

    for (OpenMode mode : {OpenMode::ReadWrite, OpenMode::Write}) {
        SCOPED_TRACE(mode == OpenMode::Write ? "Write" : "ReadWrite");
        const int status = exitStatusWithFileLimit(limit, [&] {
            LocalFileSystemOps local(LocalFileSystemOps::Durability::None);
            fspackage::FileSystemPhysicalPackage pkg(u16(root), local);
            IPhysicalPackage& p = pkg;
            p.open(mode);
            const fspackage::FileSystemPartInfo info;
            std::vector<interfaces::IPhysicalOutputStream*> outs;
            for (int i = 0; i < kParts; i += 3) {
                auto* out =
                    p.createPart(u16("/f" + std::to_string(i % 7) + "/new" + std::to_string(i) + ".xml"), u"", info)
                        ->getOutputStream();
                out->write("n", 1);
                outs.push_back(out);
            }
            p.close(false);
        });
        ASSERT_GE(status, 0) << "the child died";
        ASSERT_NE(status, 3) << "setrlimit failed";
        SCOPED_TRACE("exit status " + std::to_string(status));
        EXPECT_EQ(listNames(dir.path()), std::vector<std::string>{"pkg"}) << "left beside the package";
        const Files now = snapshot(root);
        if (status == 0) {
            EXPECT_EQ(now.count("f0/new0.xml"), 1u);
            EXPECT_EQ(now.size(), (mode == OpenMode::Write ? 1u : files.size()) + (kParts + 2) / 3);
        } else {
            EXPECT_EQ(now, files);
        }
        // The next mode starts from the same package.
        removeTree(root);
        for (const auto& f : files) writeFile(root + "/" + f.first, f.second);
    }
}

INSTANTIATE_TEST_SUITE_P(Limits, FewDescriptors, ::testing::Values(8, 10, 12, 16, 64));

// A commit flushes many files at once, each through a descriptor of its own:
// under a limit of 64 open files, thousands of new files still commit.
TEST(FewDescriptorsFlushing, ACommitOfManyNewFilesStaysWithinTheLimit) {
    TempDir dir;
    const std::string root = dir / "pkg";
    writeFile(root + "/[Content_Types].xml", "<Types/>");
    constexpr int kParts = 2500;
    const int status = exitStatusWithFileLimit(64, [&] {
        LocalFileSystemOps local(LocalFileSystemOps::Durability::Flush);
        fspackage::FileSystemPhysicalPackage pkg(u16(root), local);
        IPhysicalPackage& p = pkg;
        p.open(OpenMode::ReadWrite);
        const fspackage::FileSystemPartInfo info;
        for (int i = 0; i < kParts; ++i)
            writeAll(p.createPart(u16("/f" + std::to_string(i % 10) + "/p" + std::to_string(i) + ".xml"), u"", info)
                         ->getOutputStream(),
                     "n");
        p.close(false);
    });
    ASSERT_NE(status, 3) << "setrlimit failed";
    EXPECT_EQ(status, 0) << "the commit failed (its message is above)";
    EXPECT_EQ(snapshot(root).size(), static_cast<std::size_t>(kParts) + 1);
    EXPECT_EQ(listNames(dir.path()), std::vector<std::string>{"pkg"}) << "left beside the package";
}

}  // namespace
}  // namespace testing
}  // namespace opc

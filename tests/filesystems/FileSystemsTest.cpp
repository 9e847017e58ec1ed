// Packages on real small file systems: exFAT and FAT through FUSE, a tiny or
// full ext4 on a loop device, a tmpfs with a size limit. Each test mounts a
// fresh volume and is skipped, saying why, where that cannot be done here.
#include "CaseScenarios.h"
#include "Volume.h"

#include <opc/core/LocalFileSystemOps.h>
#include <opc/fspackage/FileSystemPhysicalPackage.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

namespace opc {
namespace testing {
namespace {

using Files = std::map<std::string, std::string>;
using interfaces::IPhysicalPackage;
using interfaces::OpenMode;

const fspackage::FileSystemPartInfo kInfo;

// A volume for the test; skips it, with the reason, when none can be made.
#define MOUNT_OR_SKIP(var, kind)                                             \
    std::string why_##var;                                                   \
    std::unique_ptr<Volume> var = Volume::make(kind, why_##var);             \
    if (!var) GTEST_SKIP() << kindName(kind) << " volume: " << why_##var

class OnVolume : public ::testing::Test {
protected:
    // A driver that hangs fails the test instead of stalling the suite.
    void SetUp() override {
        failOnAlarm();
        ::alarm(240);
    }
    void TearDown() override { ::alarm(0); }
};

void writePackage(FileSystemOps& fs, const std::string& root, const Files& files) {
    fspackage::FileSystemPhysicalPackage pkg(fromUtf8(root), fs);
    IPhysicalPackage& p = pkg;
    p.open(OpenMode::Write);
    for (const auto& f : files) {
        interfaces::IPhysicalOutputStream* out =
            f.first == "[Content_Types].xml" ? p.getContentTypeOutputStream()
                                             : p.createPart(fromUtf8("/" + f.first), u"", kInfo)->getOutputStream();
        out->write(f.second.data(), static_cast<std::streamsize>(f.second.size()));
    }
    p.close(false);
}

interfaces::IPhysicalPart* partNamed(IPhysicalPackage& p, const std::string& name) {
    for (auto* part : p.getParts())
        if (toUtf8(part->getName()) == name) return part;
    return nullptr;
}

std::vector<std::string> besides(const std::string& root) {
    std::vector<std::string> out;
    const std::string parent = root.substr(0, root.rfind('/'));
    for (const auto& n : listNames(parent))
        if (parent + "/" + n != root && n != "lost+found") out.push_back(n);
    return out;
}

const Files kOld = {{"[Content_Types].xml", "<Types/>"},
                    {"word/document.xml", "<document>old</document>"},
                    {"docProps/core.xml", "<core/>"},
                    {"media/image1.png", std::string(3000, 'p')}};

// ---------------------------------------------------------------------------
// Letter case on exFAT: the same clashes as with the case-folding double.

class ExfatNames : public OnVolume, public ::testing::WithParamInterface<CaseScenario> {};

TEST_P(ExfatNames, ClashesAreRefusedNamingBothParts) {
    MOUNT_OR_SKIP(volume, VolumeKind::Exfat);
    LocalFileSystemOps fs;
    runCaseScenario(GetParam(), fs, *volume / "docs/pkg", true);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, ExfatNames, ::testing::ValuesIn(caseScenarios()),
                         [](const ::testing::TestParamInfo<CaseScenario>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// No permission bits, no hard links.

TEST_F(OnVolume, ExfatPackagesAreWrittenAndChangedInPlace) {
    MOUNT_OR_SKIP(volume, VolumeKind::Exfat);
    LocalFileSystemOps fs;
    const std::string root = *volume / "pkg";
    writePackage(fs, root, kOld);
    EXPECT_EQ(snapshot(root), kOld);
    EXPECT_TRUE(besides(root).empty()) << "a staged folder was left behind";
    {
        fspackage::FileSystemPhysicalPackage pkg(fromUtf8(root), fs);
        IPhysicalPackage& p = pkg;
        p.open(OpenMode::ReadWrite);
        interfaces::IPhysicalPart* doc = partNamed(p, "/word/document.xml");
        ASSERT_NE(doc, nullptr);
        doc->getOutputStream()->write("<document>new</document>", 24);
        p.createPart(u"/word/new.xml", u"", kInfo)->getOutputStream()->write("new", 3);
        p.deletePart(u"/docProps/core.xml");
        p.close(false);
    }
    Files expected = kOld;
    expected["word/document.xml"] = "<document>new</document>";
    expected["word/new.xml"] = "new";
    expected.erase("docProps/core.xml");
    EXPECT_EQ(snapshot(root), expected) << "untouched parts are carried as copies";
    EXPECT_TRUE(besides(root).empty());
}

TEST_F(OnVolume, ExfatPartSwappedForAFolderIsNotCarried) {
    MOUNT_OR_SKIP(volume, VolumeKind::Exfat);
    LocalFileSystemOps fs;
    const std::string root = *volume / "pkg";
    writePackage(fs, root, kOld);
    fspackage::FileSystemPhysicalPackage pkg(fromUtf8(root), fs);
    IPhysicalPackage& p = pkg;
    p.open(OpenMode::ReadWrite);
    p.createPart(u"/word/new.xml", u"", kInfo)->getOutputStream()->write("new", 3);
    ASSERT_EQ(std::remove((root + "/docProps/core.xml").c_str()), 0);
    ASSERT_EQ(::mkdir((root + "/docProps/core.xml").c_str(), 0755), 0);
    try {
        p.close(false);
        ADD_FAILURE() << "a folder was carried as a part";
    } catch (const Exception& e) {
        EXPECT_NE(std::string(e.what()).find("part \"/docProps/core.xml\""), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("folder"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(pathExists(root + "/word/new.xml")) << "nothing published";
    EXPECT_TRUE(besides(root).empty());
}

// FAT through FUSE refuses chmod with ENOSYS. Its driver (fusefat) also
// loses the content of a folder that is renamed, so no commit can work there:
// what is tried is everything up to the swap of folders.
TEST_F(OnVolume, FatWithoutPermissionBitsStagesAndLeavesNothingBehind) {
    MOUNT_OR_SKIP(volume, VolumeKind::Fat);
    LocalFileSystemOps fs;
    const std::string root = *volume / "pkg";
    for (const auto& f : kOld) writeFile(root + "/" + f.first, f.second);
    for (OpenMode mode : {OpenMode::Write, OpenMode::ReadWrite}) {
        fspackage::FileSystemPhysicalPackage pkg(fromUtf8(root), fs);
        IPhysicalPackage& p = pkg;
        p.open(mode);
        EXPECT_EQ(besides(root).size(), 1u) << "the staged folder";
        p.createPart(u"/word/new.xml", u"", kInfo)->getOutputStream()->write("new", 3);
        if (mode == OpenMode::ReadWrite) {
            interfaces::IPhysicalPart* doc = partNamed(p, "/word/document.xml");
            ASSERT_NE(doc, nullptr);
            std::string got(64, '\0');
            got.resize(static_cast<std::size_t>(doc->getInputStream()->read(&got[0], 64)));
            EXPECT_EQ(got, kOld.at("word/document.xml"));
        }
        p.close(true);
        EXPECT_TRUE(besides(root).empty()) << "mode " << mode;
    }
    EXPECT_EQ(snapshot(root), kOld);
    // The carry of an untouched part where links and chmod are refused.
    fs.createFolders(fromUtf8(*volume / "copies"));
    fs.copy(fromUtf8(root + "/media/image1.png"), fromUtf8(*volume / "copies/image1.png"), ExistsMode::Fail);
    EXPECT_EQ(readFile(*volume / "copies/image1.png"), kOld.at("media/image1.png"));
    EXPECT_NO_THROW(fs.adoptFolderPermissions(fromUtf8(*volume / "copies"), fromUtf8(root)));
}

// Between two subvolumes of one btrfs a hard link is refused (EXDEV) while a
// clone is not: the copy's clone path, which no other file system here takes.
TEST_F(OnVolume, BtrfsCopyBetweenSubvolumesClonesTheFile) {
    MOUNT_OR_SKIP(volume, VolumeKind::Btrfs);
    for (const char* sub : {"a", "b"})
        if (std::system(("btrfs subvolume create " + (*volume / sub) + " >/dev/null").c_str()) != 0)
            GTEST_SKIP() << "btrfs volume: cannot create a subvolume";
    const std::string bytes(300000, 'c');
    writeFile(*volume / "a/part.bin", bytes);
    ::chmod((*volume / "a/part.bin").c_str(), 0640);
    LocalFileSystemOps fs;
    EXPECT_FALSE(fs.copy(fromUtf8(*volume / "a/part.bin"), fromUtf8(*volume / "b/part.bin"), ExistsMode::Fail))
        << "a link across subvolumes";
    EXPECT_EQ(readFile(*volume / "b/part.bin"), bytes);
    struct stat st;
    ASSERT_EQ(::stat((*volume / "b/part.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_nlink, 1u);
}

// This FAT driver loses a folder's entries when it renames the folder; a
// commit must find that out before the old package is moved, and say so.
TEST_F(OnVolume, FatThatLosesRenamedFoldersKeepsTheOldPackage) {
    MOUNT_OR_SKIP(volume, VolumeKind::Fat);
    LocalFileSystemOps fs;
    const std::string root = *volume / "pkg";
    for (const auto& f : kOld) writeFile(root + "/" + f.first, f.second);
    fspackage::FileSystemPhysicalPackage pkg(fromUtf8(root), fs);
    IPhysicalPackage& p = pkg;
    p.open(OpenMode::ReadWrite);
    p.createPart(u"/word/new.xml", u"", kInfo)->getOutputStream()->write("new", 3);
    bool committed = false;
    try {
        p.close(false);
        committed = true;
    } catch (const Exception& e) {
        std::printf("commit on this FAT: %s\n", e.what());
        EXPECT_NE(std::string(e.what()).find("lost the content of a folder it renamed"), std::string::npos)
            << e.what();
    }
    Files expected = kOld;
    if (committed) expected["word/new.xml"] = "new";  // a driver that renames folders whole
    EXPECT_EQ(snapshot(root), expected);
    EXPECT_TRUE(besides(root).empty());
}

TEST_F(OnVolume, NamesExfatRefusesReachTheCallerWithTheirReason) {
    MOUNT_OR_SKIP(volume, VolumeKind::Exfat);
    LocalFileSystemOps fs;
    const std::string root = *volume / "pkg";
    writePackage(fs, root, kOld);
    fspackage::FileSystemPhysicalPackage pkg(fromUtf8(root), fs);
    IPhysicalPackage& p = pkg;
    p.open(OpenMode::ReadWrite);
    const struct {
        std::u16string name;
        std::string reason;  // empty: whatever the driver says
    } cases[] = {{u"/word/" + std::u16string(300, u'x') + u".xml", "File name too long"}, {u"/word/a:b.xml", ""}};
    for (const auto& c : cases) {
        try {
            p.createPart(c.name, u"", kInfo);
            ADD_FAILURE() << "accepted " << toUtf8(c.name);
        } catch (const Exception& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find("part \"" + toUtf8(c.name) + "\""), std::string::npos) << what;
            EXPECT_TRUE(e.code());
            EXPECT_NE(what.find(c.reason.empty() ? e.code().message() : c.reason), std::string::npos) << what;
        }
    }
    p.close(false);
    EXPECT_EQ(snapshot(root), kOld);
    EXPECT_TRUE(besides(root).empty());
}

std::string kindLabel(const ::testing::TestParamInfo<VolumeKind>& i);

// ---------------------------------------------------------------------------
// opcdir on exFAT, as a user with a USB stick runs it.

#ifdef OPC_OPCDIR
struct ToolRun {
    int status;
    std::string out;
};

ToolRun opcdir(const std::string& args) {
    ToolRun r{-1, ""};
    FILE* p = ::popen((std::string("'") + OPC_OPCDIR + "' " + args + " 2>&1").c_str(), "r");
    if (!p) return r;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) r.out += buf;
    const int status = ::pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

std::string q(const std::string& s) {
    return "'" + s + "'";
}

TEST_F(OnVolume, OpcdirOnExfatRefusesASecondSpellingAndRenamesNothing) {
    MOUNT_OR_SKIP(volume, VolumeKind::Exfat);
    if (::access("/usr/bin/zip", X_OK) != 0) GTEST_SKIP() << "zip is not installed (scripts/setup.sh installs it)";
    TempDir work;
    for (const auto& f : kOld) writeFile(work / ("src/" + f.first), f.second);
    ASSERT_EQ(std::system(("cd " + q(work / "src") + " && /usr/bin/zip -q -r ../doc.docx .").c_str()), 0);
    writeFile(work / "one", "one");
    writeFile(work / "two", "two");
    const std::string pkg = *volume / "doc";

    const ToolRun unpack = opcdir("unpack " + q(work / "doc.docx") + " " + q(pkg));
    ASSERT_EQ(unpack.status, 0) << unpack.out;
    EXPECT_EQ(snapshot(pkg), kOld);
    ASSERT_EQ(opcdir("put " + q(pkg) + " /a.xml " + q(work / "one")).status, 0);
    const Files before = snapshot(pkg);

    for (const char* part : {"/A.xml", "/WORD/new.xml", "/Word"}) {
        const ToolRun put = opcdir("put " + q(pkg) + " " + part + " " + q(work / "two"));
        EXPECT_NE(put.status, 0) << part << ": " << put.out;
        EXPECT_EQ(snapshot(pkg), before) << part;
        // One line, naming the part once: the library's message names it already.
        const std::string label = std::string("part \"") + part + "\"";
        const std::size_t first = put.out.find(label);
        EXPECT_NE(first, std::string::npos) << put.out;
        EXPECT_EQ(put.out.find(label, first + 1), std::string::npos) << put.out;
    }
    const ToolRun cat = opcdir("cat " + q(pkg) + " /word/document.xml");
    EXPECT_EQ(cat.status, 0) << cat.out;
    EXPECT_EQ(cat.out, kOld.at("word/document.xml"));
    EXPECT_TRUE(besides(pkg).empty());
}
#endif

// ---------------------------------------------------------------------------
// A full disk, a full inode table: the reason reaches the caller, and the
// old package stays byte for byte with nothing beside it.

class FullOfData : public OnVolume, public ::testing::WithParamInterface<VolumeKind> {};
class OutOfInodes : public OnVolume, public ::testing::WithParamInterface<VolumeKind> {};

std::string kindLabel(const ::testing::TestParamInfo<VolumeKind>& i) {
    std::string n;
    bool up = true;
    for (char c : std::string(kindName(i.param))) {
        if (!std::isalnum(static_cast<unsigned char>(c))) {
            up = true;
            continue;
        }
        n += up ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
        up = false;
    }
    return n;
}

TEST_P(FullOfData, DataThatDoesNotFitFailsTheCommitWithTheReason) {
    MOUNT_OR_SKIP(volume, GetParam());
    LocalFileSystemOps fs;
    const std::string root = *volume / "pkg";
    writePackage(fs, root, kOld);
    {
        fspackage::FileSystemPhysicalPackage pkg(fromUtf8(root), fs);
        IPhysicalPackage& p = pkg;
        p.open(OpenMode::ReadWrite);
        interfaces::IPhysicalOutputStream* out = p.createPart(u"/media/big.bin", u"", kInfo)->getOutputStream();
        const std::string chunk(64 * 1024, 'b');
        // Up to 256 MiB: more than the largest of the volumes holds.
        for (int i = 0; i < 4096 && !out->fail(); ++i)
            out->write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        EXPECT_TRUE(out->fail()) << "256 MiB fitted";
        try {
            p.close(false);
            ADD_FAILURE() << "committed a part that did not fit";
        } catch (const Exception& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find("part \"/media/big.bin\""), std::string::npos) << what;
            EXPECT_NE(what.find("No space left on device"), std::string::npos) << what;
        }
    }
    EXPECT_EQ(snapshot(root), kOld);
    EXPECT_TRUE(besides(root).empty());
}

TEST_P(OutOfInodes, PartsBeyondTheInodesAreRefusedWithTheReason) {
    MOUNT_OR_SKIP(volume, GetParam());
    LocalFileSystemOps fs;
    const std::string root = *volume / "pkg";
    writePackage(fs, root, kOld);
    for (bool discard : {true, false}) {
        SCOPED_TRACE(discard ? "close(true)" : "close(false)");
        fspackage::FileSystemPhysicalPackage pkg(fromUtf8(root), fs);
        IPhysicalPackage& p = pkg;
        try {
            p.open(OpenMode::ReadWrite);
        } catch (const Exception& e) {
            EXPECT_NE(std::string(e.what()).find("No space left on device"), std::string::npos) << e.what();
            continue;
        }
        Files created;
        std::string error;
        for (int i = 0; i < 200 && error.empty(); ++i) {
            const std::string name = "/extra/" + std::to_string(i) + ".xml";
            try {
                p.createPart(fromUtf8(name), u"", kInfo)->getOutputStream()->write("e", 1);
                created[name.substr(1)] = "e";
            } catch (const Exception& e) {
                error = e.what();
                EXPECT_NE(error.find("part \"" + name + "\""), std::string::npos) << error;
            }
        }
        EXPECT_NE(error.find("No space left on device"), std::string::npos) << error;
        std::string commit;
        try {
            p.close(discard);
        } catch (const Exception& e) {
            commit = e.what();
            EXPECT_NE(commit.find("No space left on device"), std::string::npos) << commit;
        }
        Files expected = kOld;
        if (!discard && commit.empty()) expected.insert(created.begin(), created.end());
        EXPECT_EQ(snapshot(root), expected);
        EXPECT_TRUE(besides(root).empty());
        if (!discard && commit.empty()) writePackage(fs, root, kOld);  // room again for the next round
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, FullOfData,
                         ::testing::Values(VolumeKind::Ext4Small, VolumeKind::TmpfsSmall, VolumeKind::Btrfs),
                         kindLabel);
INSTANTIATE_TEST_SUITE_P(Kinds, OutOfInodes,
                         ::testing::Values(VolumeKind::Ext4FewInodes, VolumeKind::TmpfsFewInodes), kindLabel);

// ---------------------------------------------------------------------------
// Rewriting a large part: the old file's storage is freed after close
// returns, and a rewrite that follows at once still finds it.

std::uint64_t usedBytes(const std::string& path) {
    struct statvfs st {};
    EXPECT_EQ(::statvfs(path.c_str(), &st), 0);
    return (static_cast<std::uint64_t>(st.f_blocks) - st.f_bfree) * st.f_frsize;
}

TEST_F(OnVolume, BackToBackRewritesOfALargePartFitAndFreeTheOldStorage) {
    MOUNT_OR_SKIP(volume, VolumeKind::Ext4Discard);
    LocalFileSystemOps fs;
    const std::string root = *volume / "pkg";
    const std::uint64_t empty = usedBytes(volume->path());
    // Two versions fit on the volume, three do not.
    const std::size_t size = 40u << 20;
    Files files = kOld;
    files["media/big.bin"] = std::string(size, '0');
    files["media/gone.bin"] = std::string(8u << 20, 'g');
    writePackage(fs, root, files);
    files.erase("media/gone.bin");
    const std::string chunk(1 << 20, 'x');
    for (char round = 'a'; round < 'e'; ++round) {
        {
            fspackage::FileSystemPhysicalPackage pkg(fromUtf8(root), fs);
            IPhysicalPackage& p = pkg;
            p.open(OpenMode::ReadWrite);
            if (round == 'a') p.deletePart(u"/media/gone.bin");
            interfaces::IPhysicalOutputStream* out = partNamed(p, "/media/big.bin")->getOutputStream();
            std::string bytes = chunk;
            bytes[0] = round;
            for (std::size_t off = 0; off < size; off += chunk.size())
                out->write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            ASSERT_FALSE(out->fail()) << "round " << round << ": the space the last commit let go was not found";
            p.close(false);
        }
        EXPECT_TRUE(besides(root).empty()) << "round " << round;
        const std::string big = readFile(root + "/media/big.bin");
        ASSERT_EQ(big.size(), size);
        EXPECT_EQ(big[0], round);
        EXPECT_EQ(big[size - chunk.size()], round);
    }
    LocalFileSystemOps::awaitFreedStorage();
    const std::uint64_t used = usedBytes(volume->path()) - empty;
    EXPECT_GE(used, size);
    EXPECT_LT(used, size + (4u << 20)) << "storage of old versions is still taken";
    files["media/big.bin"] = readFile(root + "/media/big.bin");
    EXPECT_EQ(snapshot(root), files);
}

// A package in the lower layer of an overlay, as in a container image. With
// redirect_dir=off the overlay refuses to rename such a folder (EXDEV): the
// commit fails saying what to do and keeps the package; with it on, the
// commit goes through.
class Overlay {
public:
    explicit Overlay(bool redirectDir) {
        for (const char* d : {"lower", "upper", "work", "merged"}) ::mkdir((m_dir / d).c_str(), 0755);
        writePackageFiles();
        const std::string options = "lowerdir=" + (m_dir / "lower") + ",upperdir=" + (m_dir / "upper") +
                                    ",workdir=" + (m_dir / "work") + ",redirect_dir=" + (redirectDir ? "on" : "off");
        if (::geteuid() != 0)
            m_why = "not root";
        else if (::mount("overlay", (m_dir / "merged").c_str(), "overlay", 0, options.c_str()) != 0)
            m_why = std::string("the mount was refused: ") + std::strerror(errno);
        else
            m_mounted = true;
    }
    ~Overlay() {
        if (m_mounted) ::umount2((m_dir / "merged").c_str(), MNT_DETACH);
    }
    Overlay(const Overlay&) = delete;
    Overlay& operator=(const Overlay&) = delete;

    bool mounted() const { return m_mounted; }
    const std::string& why() const { return m_why; }
    std::string merged(const std::string& rel) const { return m_dir / ("merged/" + rel); }

private:
    void writePackageFiles() {
        writeFile(m_dir / "lower/pkg/[Content_Types].xml", "<Types/>");
        writeFile(m_dir / "lower/pkg/a.xml", "A");
    }

    TempDir m_dir;
    bool m_mounted = false;
    std::string m_why;
};

TEST(OnOverlay, PackageInTheLowerLayerFailsCleanlyOrCommitsWithRedirectDir) {
    for (bool redirectDir : {false, true}) {
        SCOPED_TRACE(redirectDir ? "redirect_dir=on" : "redirect_dir=off");
        Overlay overlay(redirectDir);
        if (!overlay.mounted()) GTEST_SKIP() << "overlay: " << overlay.why();
        const std::string root = overlay.merged("pkg");
        LocalFileSystemOps fs;
        std::string message;
        try {
            fspackage::FileSystemPhysicalPackage pkg(fromUtf8(root), fs);
            IPhysicalPackage& p = pkg;
            p.open(OpenMode::ReadWrite);
            p.createPart(u"/b.xml", u"", kInfo)->getOutputStream()->write("B", 1);
            p.close(false);
        } catch (const Exception& e) {
            message = e.what();
        }
        if (redirectDir) {
            EXPECT_EQ(message, "");
            EXPECT_EQ(snapshot(root), (Files{{"[Content_Types].xml", "<Types/>"}, {"a.xml", "A"}, {"b.xml", "B"}}));
        } else {
            EXPECT_NE(message.find("Invalid cross-device link"), std::string::npos) << message;
            EXPECT_NE(message.find("redirect_dir=on"), std::string::npos) << message;
            EXPECT_EQ(snapshot(root), (Files{{"[Content_Types].xml", "<Types/>"}, {"a.xml", "A"}}));
        }
        EXPECT_EQ(listNames(overlay.merged("")), std::vector<std::string>{"pkg"}) << "left beside the package";
    }
}

}  // namespace
}  // namespace testing
}  // namespace opc

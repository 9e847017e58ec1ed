// A mount inside a package folder (a bind mount, a FUSE file system) is the
// package's edge: nothing below it is listed, read, carried into a commit
// or removed with an old version.
#include <opc/core/Exception.h>
#include <opc/core/LocalFileSystemOps.h>
#include <opc/fspackage/FileSystemPartInfo.h>
#include <opc/fspackage/FileSystemPhysicalPackage.h>

#include "TempDir.h"
#include "Volume.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace opc {
namespace testing {
namespace {

using interfaces::OpenMode;
using Files = std::map<std::string, std::string>;

const Files kOutside = {{"keep.xml", "outside data"}, {"deep/also.xml", "more outside data"}};
const Files kPackage = {{"[Content_Types].xml", "<Types/>"}, {"word/document.xml", "the document"}};

// Something mounted at a path for as long as it lives.
class Mount {
public:
    virtual ~Mount() = default;
    // The folder holding the mount point was moved: it is at target now.
    void movedTo(const std::string& target) { m_target = target; }

protected:
    explicit Mount(std::string target) : m_target(std::move(target)) {}
    std::string m_target;
};

// source bind-mounted at target; unmounted when destroyed.
class BindMount final : public Mount {
public:
    BindMount(const std::string& source, const std::string& target, std::string& why) : Mount(target) {
        if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0)
            m_mounted = true;
        else
            why = std::string("bind mounts are refused here: ") + std::strerror(errno);
    }
    ~BindMount() override {
        if (m_mounted) ::umount2(m_target.c_str(), MNT_DETACH);
    }
    bool mounted() const { return m_mounted; }

private:
    bool m_mounted = false;
};

// An exFAT volume through FUSE holding files, its mount moved to target,
// and moved back for the volume to unmount.
class FuseMount final : public Mount {
public:
    FuseMount(const std::string& target, const Files& files, std::string& why) : Mount(target) {
        m_volume = Volume::make(VolumeKind::Exfat, why);
        if (!m_volume) return;
        for (const auto& f : files) writeFile(*m_volume / f.first, f.second);
        if (::mount(m_volume->path().c_str(), target.c_str(), nullptr, MS_MOVE, nullptr) == 0)
            m_moved = true;
        else
            why = std::string("the FUSE mount cannot be moved into the package: ") + std::strerror(errno);
    }
    ~FuseMount() override {
        if (m_moved && ::mount(m_target.c_str(), m_volume->path().c_str(), nullptr, MS_MOVE, nullptr) != 0)
            ::umount2(m_target.c_str(), MNT_DETACH);
    }
    bool mounted() const { return m_moved; }

private:
    std::unique_ptr<Volume> m_volume;
    bool m_moved = false;
};

enum class Kind { Bind, Fuse };

const char* nameOf(Kind k) {
    return k == Kind::Bind ? "a bind mount" : "a FUSE mount";
}

class MountEdgeTest : public ::testing::Test {
protected:
    MountEdgeTest() : outside(dir / "outside"), root(dir / "pkg"), fs(LocalFileSystemOps::Durability::None) {}

    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
        failOnAlarm();
        for (const auto& f : kOutside) writeFile(outside + "/" + f.first, f.second);
        for (const auto& f : kPackage) writeFile(root + "/" + f.first, f.second);
    }
    void TearDown() override { mounts.clear(); }

    // kind mounted at pkg/rel, a folder, holding kOutside; "" when mounted,
    // else why this machine cannot.
    std::string mountAt(Kind kind, const std::string& rel) {
        const std::string target = root + "/" + rel;
        ::mkdir(target.c_str(), 0755);
        std::string why;
        if (kind == Kind::Bind) {
            std::unique_ptr<BindMount> m(new BindMount(outside, target, why));
            if (m->mounted()) mounts.push_back(std::move(m));
        } else {
            std::unique_ptr<FuseMount> m(new FuseMount(target, kOutside, why));
            if (m->mounted()) mounts.push_back(std::move(m));
        }
        return why;
    }

    // What open says when it refuses, and the code it refuses with; "" when it opened.
    std::string refusal(OpenMode mode, boost::system::error_code* code = nullptr) {
        try {
            open(mode);
        } catch (const Exception& e) {
            if (code) *code = e.code();
            return e.what();
        }
        return std::string();
    }

    std::unique_ptr<fspackage::FileSystemPhysicalPackage> open(OpenMode mode) {
        std::unique_ptr<fspackage::FileSystemPhysicalPackage> p(new fspackage::FileSystemPhysicalPackage(u16(root), fs));
        static_cast<interfaces::IPhysicalPackage&>(*p).open(mode);
        return p;
    }

    // The folders beside the package.
    std::vector<std::string> beside() const {
        std::vector<std::string> out;
        for (const std::string& name : listNames(dir.path()))
            if (name.rfind(".opc-tmp-", 0) == 0) out.push_back(dir / name);
        return out;
    }

    TempDir dir;
    std::string outside;
    std::string root;
    LocalFileSystemOps fs;
    // Destroyed before dir, which must never remove what is mounted.
    std::vector<std::unique_ptr<Mount>> mounts;
};

#define MOUNT_OR_SKIP(kind, rel)                                                 \
    do {                                                                         \
        const std::string why = mountAt(kind, rel);                              \
        if (!why.empty()) GTEST_SKIP() << nameOf(kind) << ": " << why;           \
    } while (0)

// Whether message names where, and a mount point as the reason.
bool namesMountPoint(const std::string& message, const std::string& where) {
    return message.find(where) != std::string::npos && message.find("mount point") != std::string::npos;
}

TEST_F(MountEdgeTest, OpenRefusesAPackageHoldingAMountedFolder) {
    for (Kind kind : {Kind::Bind, Kind::Fuse}) {
        SCOPED_TRACE(nameOf(kind));
        MOUNT_OR_SKIP(kind, "media");
        for (OpenMode mode : {OpenMode::Read, OpenMode::ReadWrite}) {
            SCOPED_TRACE(static_cast<int>(mode));
            boost::system::error_code code;
            const std::string message = refusal(mode, &code);
            EXPECT_EQ(code, boost::system::errc::operation_not_supported);
            EXPECT_TRUE(namesMountPoint(message, root + "/media")) << message;
        }
        EXPECT_EQ(snapshot(root + "/media"), kOutside);
        EXPECT_TRUE(beside().empty());
        mounts.clear();
    }
}

TEST_F(MountEdgeTest, OpenRefusesAPackageHoldingAMountedFile) {
    // Listed by its entry it looks like any part's file.
    std::string why;
    BindMount file(outside + "/keep.xml", root + "/word/document.xml", why);
    if (!file.mounted()) GTEST_SKIP() << why;
    for (OpenMode mode : {OpenMode::Read, OpenMode::ReadWrite}) {
        SCOPED_TRACE(static_cast<int>(mode));
        const std::string message = refusal(mode);
        EXPECT_TRUE(namesMountPoint(message, root + "/word/document.xml")) << message;
    }
    EXPECT_EQ(snapshot(outside), kOutside);
}

TEST_F(MountEdgeTest, AMountMadeOrRemovedBetweenOpensIsSeenByTheNext) {
    // The mount table is kept between listings: each change to it counts.
    EXPECT_EQ(refusal(OpenMode::Read), "");
    {
        std::string why;
        BindMount file(outside + "/keep.xml", root + "/word/document.xml", why);
        if (!file.mounted()) GTEST_SKIP() << why;
        EXPECT_TRUE(namesMountPoint(refusal(OpenMode::Read), root + "/word/document.xml"));
    }
    EXPECT_EQ(refusal(OpenMode::Read), "") << "unmounted";
    EXPECT_EQ(snapshot(outside), kOutside);
}

TEST_F(MountEdgeTest, WriteOverAPackageHoldingAMountKeepsWhatIsMounted) {
    // The commit stands; removing the old version stops at the mount.
    for (Kind kind : {Kind::Bind, Kind::Fuse}) {
        SCOPED_TRACE(nameOf(kind));
        MOUNT_OR_SKIP(kind, "media");
        std::string message;
        try {
            std::unique_ptr<fspackage::FileSystemPhysicalPackage> p = open(OpenMode::Write);
            static_cast<interfaces::IPhysicalPackage&>(*p).close(false);
        } catch (const Exception& e) {
            message = e.what();
        }
        EXPECT_EQ(message.rfind("Changes were committed to \"" + root + "\"", 0), 0u) << message;
        EXPECT_NE(message.find("mount point"), std::string::npos) << message;
        EXPECT_EQ(snapshot(root), (Files{{"[Content_Types].xml", ""}}));
        // The old version, with the mount in it, is kept beside the package.
        const std::vector<std::string> old = beside();
        ASSERT_EQ(old.size(), 1u);
        EXPECT_EQ(snapshot(old.front() + "/media"), kOutside);
        mounts.back()->movedTo(old.front() + "/media");
        mounts.clear();
        EXPECT_EQ(snapshot(outside), kOutside);
        // Back to a package holding no mount for the next kind.
        fs.removeAll(u16(old.front()));
        fs.removeAll(u16(root));
        for (const auto& f : kPackage) writeFile(root + "/" + f.first, f.second);
    }
}

TEST_F(MountEdgeTest, ReadWriteSessionDoesNotCrossAMountThatAppeared) {
    // Mounted after open, over a folder of parts: neither read nor carried.
    for (Kind kind : {Kind::Bind, Kind::Fuse}) {
        SCOPED_TRACE(nameOf(kind));
        std::unique_ptr<fspackage::FileSystemPhysicalPackage> p = open(OpenMode::ReadWrite);
        interfaces::IPhysicalPackage& api = *p;
        MOUNT_OR_SKIP(kind, "word");
        writeFile(root + "/word/document.xml", "outside document");
        const Files mounted = snapshot(root + "/word");
        interfaces::IPhysicalPart* part = nullptr;
        for (auto* candidate : api.getParts())
            if (candidate->getName() == u"/word/document.xml") part = candidate;
        ASSERT_NE(part, nullptr);
        std::string message;
        try {
            part->getInputStream();
        } catch (const Exception& e) {
            message = e.what();
        }
        EXPECT_TRUE(namesMountPoint(message, "/word/document.xml")) << message;

        message.clear();
        try {
            api.createPart(u"/added.xml", u"application/xml", fspackage::FileSystemPartInfo());
            api.close(false);
        } catch (const Exception& e) {
            message = e.what();
        }
        EXPECT_TRUE(namesMountPoint(message, "/word/document.xml")) << message;
        EXPECT_EQ(snapshot(root + "/word"), mounted);
        EXPECT_TRUE(beside().empty());
        mounts.clear();
        EXPECT_EQ(snapshot(root), kPackage);
        ::unlink((outside + "/document.xml").c_str());
    }
}

TEST_F(MountEdgeTest, RemovalStopsAtAMountPoint) {
    // A folder or a file mounted deep in a tree being removed.
    struct Case {
        const char* what;
        std::string source, target;
    };
    const std::string tree = dir / "tree";
    const Case cases[] = {
        {"a mounted folder", outside, tree + "/a/b/mnt"},
        {"a mounted file", outside + "/keep.xml", tree + "/a/over.xml"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(tree + "/a/b/file.xml", "the tree's");
        writeFile(tree + "/a/over.xml", "hidden by the mount");
        ::mkdir((tree + "/a/b/mnt").c_str(), 0755);
        std::string why;
        BindMount mount(c.source, c.target, why);
        if (!mount.mounted()) GTEST_SKIP() << why;
        boost::system::error_code ec;
        fs.removeAll(u16(tree), ec);
        EXPECT_TRUE(ec) << "a tree holding a mount point was reported removed";
        EXPECT_EQ(snapshot(outside), kOutside);
    }
}

}  // namespace
}  // namespace testing
}  // namespace opc

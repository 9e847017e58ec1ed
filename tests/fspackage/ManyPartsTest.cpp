// A session may write any number of parts without closing their streams:
// the package keeps few files open at once.
#include "FaultInjectingFileSystemOps.h"
#include "FileSystemStream.h"
#include "PackageFixture.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace {

using namespace opc::testing;
using opc::interfaces::IPhysicalOutputStream;
using opc::interfaces::OpenMode;

#if defined(__SANITIZE_ADDRESS__)
// Each part costs several times as much under the sanitizers; 30,000 parts
// still hold far more streams than the limit allows files.
constexpr int kParts = 30000;
#else
constexpr int kParts = 100000;
#endif

// Lowers the limit of open files for the test and restores it after.
class OpenFileLimit {
public:
    explicit OpenFileLimit(rlim_t limit) {
        ::getrlimit(RLIMIT_NOFILE, &m_old);
        rlimit lowered = m_old;
        lowered.rlim_cur = std::min(limit, m_old.rlim_max);
        m_ok = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    ~OpenFileLimit() { ::setrlimit(RLIMIT_NOFILE, &m_old); }
    bool ok() const { return m_ok; }

private:
    rlimit m_old{};
    bool m_ok = false;
};

std::string partName(int i) {
    return "/p/" + std::to_string(i / 1000) + "/" + std::to_string(i) + ".xml";
}

// In memory where a tmpfs is mounted: what counts here is the number of
// files, and a slow disk would only make the test long.
std::string memoryFolder() {
    struct stat st;
    return ::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && ::access("/dev/shm", W_OK) == 0 ? "/dev/shm"
                                                                                                : std::string();
}

TEST(ManyParts, HundredThousandPartsWrittenWithoutClosingUnderAThousandOpenFiles) {
    const OpenFileLimit limit(1024);
    ASSERT_TRUE(limit.ok());
    TempDir dir(memoryFolder());
    const std::string root = dir / "pkg";
    opc::LocalFileSystemOps fs(opc::LocalFileSystemOps::Durability::None);
    opc::fspackage::FileSystemPhysicalPackage pkg(u16(root), fs);
    opc::interfaces::IPhysicalPackage& a = pkg;
    const opc::fspackage::FileSystemPartInfo info;
    a.open(OpenMode::Write);
    std::vector<IPhysicalOutputStream*> streams;
    streams.reserve(kParts);
    for (int i = 0; i < kParts; ++i) {
        IPhysicalOutputStream* out = a.createPart(u16(partName(i)), u"", info)->getOutputStream();
        const std::string bytes = std::to_string(i);
        ASSERT_EQ(out->write(bytes.data(), static_cast<std::streamsize>(bytes.size())),
                  static_cast<std::streamsize>(bytes.size()))
            << partName(i);
        ASSERT_FALSE(out->fail()) << partName(i);
        streams.push_back(out);
    }
    // Streams whose files were let go long ago write on where they stopped.
    for (int i = 0; i < kParts; i += 997) writeAll(streams[static_cast<std::size_t>(i)], "+more");
    for (int i = 0; i < kParts; i += 997) EXPECT_FALSE(streams[static_cast<std::size_t>(i)]->fail()) << partName(i);
    a.close(false);

    EXPECT_EQ(snapshot(root).size(), static_cast<std::size_t>(kParts) + 1);
    for (int i = 0; i < kParts; i += 331)
        EXPECT_EQ(readFile(root + partName(i)), std::to_string(i) + (i % 997 == 0 ? "+more" : "")) << partName(i);
}

TEST(ManyParts, ThousandsOfPartsReadWithoutClosingUnderAThousandOpenFiles) {
    constexpr int parts = 3000;
    TempDir dir(memoryFolder());
    const std::string root = dir / "pkg";
    writeFile(root + "/[Content_Types].xml", "<Types/>");
    for (int i = 0; i < parts; ++i) writeFile(root + partName(i), "head" + std::to_string(i) + "tail");
    const OpenFileLimit limit(1024);
    ASSERT_TRUE(limit.ok());
    opc::LocalFileSystemOps fs(opc::LocalFileSystemOps::Durability::None);
    opc::fspackage::FileSystemPhysicalPackage pkg(u16(root), fs);
    opc::interfaces::IPhysicalPackage& a = pkg;
    a.open(OpenMode::Read);
    std::vector<opc::interfaces::IPhysicalPart*> found = a.getParts();
    ASSERT_EQ(found.size(), static_cast<std::size_t>(parts));
    char head[4];
    for (auto* part : found) {
        ASSERT_EQ(part->getInputStream()->read(head, 4), 4) << opc::toUtf8(part->getName());
        ASSERT_EQ(std::string(head, 4), "head");
    }
    // Streams whose files were let go read on from where they stopped.
    for (auto* part : found) {
        const std::string name = opc::toUtf8(part->getName());
        const std::string number = name.substr(name.rfind('/') + 1, name.size() - name.rfind('/') - 5);
        EXPECT_EQ(readAll(part->getInputStream()), number + "tail") << name;
    }
    a.close(true);
}

TEST(ManyParts, PackagesOfOneProcessShareTheFilesTheirStreamsMayHold) {
    // Eight packages of 60 streams each under a limit of 128 open files: each
    // package alone keeps within its own 64, all of them together would not.
    constexpr int kPackages = 8;
    constexpr int kStreams = 60;
    TempDir dir(memoryFolder());
    for (int k = 0; k < kPackages; ++k) {
        const std::string root = dir / ("pkg" + std::to_string(k));
        writeFile(root + "/[Content_Types].xml", "<Types/>");
        for (int i = 0; i < kStreams; ++i) writeFile(root + partName(i), "head" + std::to_string(i) + "tail");
    }
    const OpenFileLimit limit(128);
    ASSERT_TRUE(limit.ok());
    opc::LocalFileSystemOps fs(opc::LocalFileSystemOps::Durability::None);
    std::vector<std::unique_ptr<opc::fspackage::FileSystemPhysicalPackage>> packages;
    std::vector<opc::interfaces::IPhysicalPart*> parts;
    for (int k = 0; k < kPackages; ++k) {
        packages.emplace_back(new opc::fspackage::FileSystemPhysicalPackage(u16(dir / ("pkg" + std::to_string(k))), fs));
        opc::interfaces::IPhysicalPackage& a = *packages.back();
        a.open(OpenMode::ReadWrite);
        for (auto* part : a.getParts()) parts.push_back(part);
    }
    char head[4];
    for (auto* part : parts) {
        ASSERT_EQ(part->getInputStream()->read(head, 4), 4) << opc::toUtf8(part->getName());
        EXPECT_LE(opc::fspackage::DescriptorPool::heldByAllPools(), opc::LocalFileSystemOps::streamFileBudget() +
                                                                     kPackages);
    }
    // Every package can still commit: its staged folder, lock and listing
    // find the descriptors they need.
    for (auto* part : parts) {
        const std::string name = opc::toUtf8(part->getName());
        const std::string number = name.substr(name.rfind('/') + 1, name.size() - name.rfind('/') - 5);
        EXPECT_EQ(readAll(part->getInputStream()), number + "tail") << name;
    }
    for (auto& p : packages) {
        opc::interfaces::IPhysicalPackage& a = *p;
        writeAll(a.createPart(u"/new.xml", u"", opc::fspackage::FileSystemPartInfo())->getOutputStream(), "n");
        EXPECT_NO_THROW(a.close(false));
    }
    for (int k = 0; k < kPackages; ++k)
        EXPECT_EQ(readFile(dir / ("pkg" + std::to_string(k) + "/new.xml")), "n");
}

TEST_F(PackageTest, StreamThatCannotOpenItsFileAgainFailsTheCommitNamingIt) {
    FaultInjectingFileSystemOps faulty(fs);
    opc::fspackage::FileSystemPhysicalPackage p(u16(root), faulty);
    opc::interfaces::IPhysicalPackage& a = p;
    a.open(OpenMode::Write);
    const std::size_t limit = opc::fspackage::DescriptorPool::kDefaultLimit;
    std::vector<IPhysicalOutputStream*> streams;
    for (std::size_t i = 0; i <= limit; ++i) {
        streams.push_back(a.createPart(u16("/" + std::to_string(i)), u"", info)->getOutputStream());
        writeAll(streams.back(), "x");
    }
    // The first stream let its file go for the last one; opening it again fails.
    Fault f;
    f.member = op::createOutputStreamIn;
    f.code = boost::system::error_code(EMFILE, boost::system::generic_category());
    faulty.addFault(f);
    EXPECT_EQ(streams[0]->write("y", 1), 0);
    EXPECT_TRUE(streams[0]->fail());
    EXPECT_FALSE(streams[1]->fail()) << "only the stream that lost its file";
    const std::string error = errorOf([&] { a.close(false); });
    EXPECT_NE(error.find("part \"/0\""), std::string::npos) << error;
    EXPECT_NE(error.find(f.code.message()), std::string::npos) << error;
    EXPECT_FALSE(pathExists(root));
    EXPECT_TRUE(besidePackage().empty());
}

}  // namespace

// A read that fails (a failing disk, a network or FUSE file system) is an
// error, never the end of the data. The kernel's own EIO comes from reading
// /proc/self/mem where a page cannot be brought in: after one that can, or
// at once.
#include <opc/core/ForwardingFileSystemOps.h>
#include "PackageFixture.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace opc {
namespace testing {
namespace {

using interfaces::IPhysicalPackage;
using interfaces::OpenMode;

// Two pages mapped from a file of one page of 'a': the first reads, the
// second lies beyond the file's end, so that reading it faults. Mapped, it
// is a hole nothing else can be mapped into meanwhile.
class PageThenHole {
public:
    PageThenHole() : m_page(static_cast<std::size_t>(::sysconf(_SC_PAGESIZE))) {
        const int fd = ::memfd_create("page-then-hole", MFD_CLOEXEC);
        if (fd < 0) return;
        const std::string page(m_page, 'a');
        void* at = MAP_FAILED;
        if (::write(fd, page.data(), m_page) == static_cast<ssize_t>(m_page))
            at = ::mmap(nullptr, 2 * m_page, PROT_READ, MAP_SHARED, fd, 0);
        ::close(fd);
        if (at != MAP_FAILED) m_base = static_cast<char*>(at);
    }
    ~PageThenHole() {
        if (m_base) ::munmap(m_base, 2 * m_page);
    }
    bool ok() const { return m_base != nullptr; }
    std::size_t page() const { return m_page; }
    // Where reading /proc/self/mem gives `before` bytes, then fails.
    std::streamoff failingAfter(std::size_t before) const {
        return static_cast<std::streamoff>(reinterpret_cast<std::uintptr_t>(m_base) + m_page - before);
    }

private:
    std::size_t m_page;
    char* m_base = nullptr;
};

// A file system whose stream for one part reads /proc/self/mem from a
// given place: the local file system's own stream, meeting a real EIO.
class FailingReads final : public ForwardingFileSystemOps {
public:
    FailingReads(FileSystemOps& target, std::u16string rel, std::streamoff from)
        : ForwardingFileSystemOps(target), m_rel(std::move(rel)), m_from(from) {}

    boost::shared_ptr<std::istream> createInputStreamIn(FolderHandle& folder, const std::u16string& rel, int mode,
                                                        boost::system::error_code& ec) override {
        if (rel != m_rel) return ForwardingFileSystemOps::createInputStreamIn(folder, rel, mode, ec);
        boost::shared_ptr<std::istream> s = m_local.createInputStream(u"/proc/self/mem", mode, ec);
        if (s && !s->seekg(m_from)) ec = boost::system::errc::make_error_code(boost::system::errc::invalid_seek);
        return s;
    }

private:
    LocalFileSystemOps m_local;
    std::u16string m_rel;
    std::streamoff m_from;
};

const boost::system::error_code kEio(EIO, boost::system::generic_category());

TEST(ReadErrorTest, LocalStreamReportsAReadErrorWithItsReason) {
    PageThenHole memory;
    ASSERT_TRUE(memory.ok());
    LocalFileSystemOps local;
    for (bool raises : {false, true}) {
        SCOPED_TRACE(raises ? "badbit among the exceptions" : "badbit only");
        boost::system::error_code ec;
        boost::shared_ptr<std::istream> in = local.createInputStream(u"/proc/self/mem", std::ios_base::in, ec);
        ASSERT_FALSE(ec) << ec.message();
        ASSERT_TRUE(in->seekg(memory.failingAfter(0)));
        if (raises) in->exceptions(std::ios_base::badbit);
        char buf[16];
        boost::system::error_code thrown;
        try {
            in->read(buf, sizeof buf);
        } catch (const Exception& e) {
            thrown = e.code();
        }
        EXPECT_TRUE(in->bad());
        EXPECT_EQ(thrown, raises ? kEio : boost::system::error_code());
    }
}

class PartReadErrorTest : public PackageTest {
protected:
    void SetUp() override { makePackage(withContentTypes({{"word/document.xml", "the document"}})); }
};

TEST_F(PartReadErrorTest, ReadErrorIsAnInvalidStateNeverAnEnd) {
    PageThenHole memory;
    ASSERT_TRUE(memory.ok());
    struct Case {
        const char* what;
        std::size_t before;     // bytes read before the error
        std::streamsize chunk;  // as the caller asks for them
    };
    const Case cases[] = {
        {"at the first read, small reads", 0, 7},
        {"at the first read, one large read", 0, 1 << 20},
        {"after a page, small reads", memory.page(), 7},
        {"after a page, large reads", memory.page(), 1 << 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FailingReads failing(fs, u"word/document.xml", memory.failingAfter(c.before));
        fspackage::FileSystemPhysicalPackage p(u16(root), failing);
        IPhysicalPackage& a = p;
        a.open(OpenMode::Read);
        interfaces::IPhysicalPart* part = nullptr;
        for (auto* candidate : a.getParts())
            if (candidate->getName() == u"/word/document.xml") part = candidate;
        ASSERT_NE(part, nullptr);
        interfaces::IPhysicalInputStream* in = part->getInputStream();
        std::string got;
        std::string buf(static_cast<std::size_t>(c.chunk), '\0');
        for (int reads = 0; !in->eof() && reads < 10000; ++reads)
            got.append(buf.data(), static_cast<std::size_t>(in->read(&buf[0], c.chunk)));
        EXPECT_LE(got.size(), c.before);
        EXPECT_EQ(got, std::string(got.size(), 'a'));
        // Asked for again, the part says the stream failed, and why.
        std::string message;
        boost::system::error_code code;
        try {
            part->getInputStream();
        } catch (const Exception& e) {
            message = e.what();
            code = e.code();
        }
        EXPECT_EQ(message, "Input stream is in an invalid state: part \"/word/document.xml\": " + kEio.message());
        EXPECT_EQ(code, kEio);
        a.close(true);
    }
}

}  // namespace
}  // namespace testing
}  // namespace opc

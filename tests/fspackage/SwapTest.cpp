// A part's file replaced after open by something that is not a regular file:
// reading and committing neither follow it, nor wait on it, nor publish it.
#include "PackageFixture.h"

#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using namespace opc::testing;
using opc::interfaces::OpenMode;

struct Swap {
    const char* name;
    const char* kind;  // what the message must call it
    // Replaces the file at path. The ASSERTs inside only leave the function itself, so each caller
    // must check HasFatalFailure() before going on.
    void (*make)(const std::string& path, const std::string& secret);
};

// The only swap that uses secret: following the link would read or overwrite a file outside the
// package.
void toLink(const std::string& path, const std::string& secret) {
    ASSERT_EQ(::unlink(path.c_str()), 0);
    ASSERT_EQ(::symlink(secret.c_str(), path.c_str()), 0);
}
// Nobody opens the other end, so a plain blocking open of this pipe would never return.
void toPipe(const std::string& path, const std::string&) {
    ASSERT_EQ(::unlink(path.c_str()), 0);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
}
void toFolder(const std::string& path, const std::string&) {
    ASSERT_EQ(::unlink(path.c_str()), 0);
    // Relies on writeFile to make the missing folder, which takes the name the part's file had.
    writeFile(path + "/inside.xml", "inside");
}
void toSocket(const std::string& path, const std::string&) {
    ASSERT_EQ(::unlink(path.c_str()), 0);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Strictly less leaves room for the closing null, which the zeroed address already holds.
    ASSERT_LT(path.size(), sizeof addr.sun_path);
    std::copy(path.begin(), path.end(), addr.sun_path);
    // bind is what creates the socket file, and it fails if the name is taken, hence the unlink
    // first.
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);  // the socket file stays
}

const Swap kSwaps[] = {
    {"LinkToAFileOutside", "symbolic link", toLink},
    {"NamedPipe", "named pipe", toPipe},
    {"Folder", "folder", toFolder},
    {"Socket", "socket", toSocket},
};

// Lets gtest print a parameter by its name instead of as raw bytes.
std::ostream& operator<<(std::ostream& os, const Swap& s) {
    return os << s.name;
}

// Runs each test once per row of kSwaps. The swap is made inside the test, after the file was
// there as a regular one.
class SwappedPart : public PackageTest, public ::testing::WithParamInterface<Swap> {
protected:
    void SetUp() override {
        // A regression waits on the pipe for ever; the alarm ends the test instead.
        ::alarm(60);
        writeFile(secret, "secret bytes");
        makePackage(before);
    }
    // Cancels the pending alarm, which would otherwise end the whole program during a later test.
    void TearDown() override { ::alarm(0); }

    // The path of /a.xml's file; short, for the socket's address.
    std::string partFile() const { return root + "/a.xml"; }

    TempDir outside;
    // Initialised from outside, so it must stay declared after it.
    const std::string secret = outside / "secret.txt";
    const Files before = withContentTypes({{"a.xml", "A"}, {"b.xml", "B"}});
};

TEST_P(SwappedPart, IsNotReadAndNamesItsKind) {
    api().open(OpenMode::Read);
    GetParam().make(partFile(), secret);
    if (HasFatalFailure()) return;
    try {
        opc::interfaces::IPhysicalInputStream* in = find("/a.xml")->getInputStream();
        // ADD_FAILURE rather than FAIL, so the test goes on to check that /b.xml can still be
        // read.
        ADD_FAILURE() << "read " << readAll(in);
    } catch (const opc::Exception& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find("part \"/a.xml\""), std::string::npos) << what;
        EXPECT_NE(what.find(GetParam().kind), std::string::npos) << what;
        EXPECT_EQ(e.code(), boost::system::errc::operation_not_supported);
    }
    EXPECT_EQ(readAll(find("/b.xml")->getInputStream()), "B") << "the other parts read on";
}

TEST_P(SwappedPart, IsNotCarriedAndTheCommitFailsNamingIt) {
    api().open(OpenMode::ReadWrite);
    // The session adds only /c.xml. It never touches /a.xml, so the commit has to carry that file
    // over and meets the swap there.
    writeAll(create("/c.xml")->getOutputStream(), "C");
    GetParam().make(partFile(), secret);
    if (HasFatalFailure()) return;
    const std::string what = errorOf([&] { api().close(false); });
    EXPECT_NE(what.find("part \"/a.xml\""), std::string::npos) << what;
    EXPECT_NE(what.find(GetParam().kind), std::string::npos) << what;
    // Not published: the package is the folder as it was, swap and all.
    EXPECT_EQ(readFile(root + "/b.xml"), "B");
    EXPECT_FALSE(pathExists(root + "/c.xml"));
    // A failed commit must also clear away whatever it had built next to the package.
    EXPECT_TRUE(besidePackage().empty());
    EXPECT_EQ(readFile(secret), "secret bytes");
}

TEST_P(SwappedPart, IsNeitherFollowedNorWaitedOnByTheFileSystem) {
    const std::string path = dir / "x";
    writeFile(path, "x");
    GetParam().make(path, secret);
    if (HasFatalFailure()) return;
    boost::system::error_code ec;
    // The same swaps given straight to the file-system layer, without a package. These two calls
    // report through ec and return an empty result, while copy below throws.
    EXPECT_FALSE(fs.createInputStream(u16(path), std::ios_base::in | std::ios_base::binary, ec));
    EXPECT_NE(ec.message().find(GetParam().kind), std::string::npos) << ec.message();
    EXPECT_FALSE(fs.createOutputStream(u16(path), std::ios_base::out | std::ios_base::binary, ec));
    // For output any error will do; only the input case has to name the kind.
    EXPECT_TRUE(ec);
    EXPECT_THROW(fs.copy(u16(path), u16(dir / "copied"), opc::ExistsMode::Fail), opc::Exception);
    EXPECT_FALSE(pathExists(dir / "copied"));
    EXPECT_EQ(readFile(secret), "secret bytes") << "nothing written through a link";
}

// The row's name becomes the end of the test's name, so it must be unique and hold only letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Swaps, SwappedPart, ::testing::ValuesIn(kSwaps),
                         [](const ::testing::TestParamInfo<Swap>& i) { return std::string(i.param.name); });

TEST_F(PackageTest, PackagePathThatIsALinkStaysALink) {
    const std::string real = dir / "real";
    writeFile(real + "/[Content_Types].xml", "<Types/>");
    writeFile(real + "/a.xml", "old");
    // A relative target is resolved from the link's own folder, so this leads to the real folder
    // beside it.
    ASSERT_EQ(::symlink("real", root.c_str()), 0);
    api().open(OpenMode::ReadWrite);
    writeAll(find("/a.xml")->getOutputStream(), "new");
    api().close(false);
    struct stat st;
    // lstat looks at the link itself; stat would follow it and report a folder either way.
    ASSERT_EQ(::lstat(root.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced by a folder";
    EXPECT_EQ(readFile(real + "/a.xml"), "new") << "the folder it leads to holds the new version";
    // Also shows that the commit left no working folder beside the link or its target.
    EXPECT_EQ(listNames(dir.path()), (std::vector<std::string>{"pkg", "real"}));

    // Write through a link to a folder that does not exist yet makes it.
    ASSERT_EQ(::symlink("made/by/commit", (dir / "dangling").c_str()), 0);
    // Makes the parent folders only: made/by exists, while commit, the link's target, is still
    // missing.
    writeFile(dir / "made/by/.keep", "");
    {
        opc::fspackage::FileSystemPhysicalPackage p(u16(dir / "dangling"), fs);
        opc::interfaces::IPhysicalPackage& a = p;
        a.open(OpenMode::Write);
        a.close(false);
    }
    // No part was added, so the new package holds nothing but an empty content types file.
    EXPECT_EQ(snapshot(dir / "made/by/commit"), (Files{{"[Content_Types].xml", ""}}));
    ASSERT_EQ(::lstat((dir / "dangling").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

}  // namespace

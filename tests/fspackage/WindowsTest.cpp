// What only Windows does to a commit: other programs holding the package
// folder, read-only files, long paths.
#include "ChildMain.h"
#include "PackageFixture.h"
#include "PackageTestAccess.h"
#include "WidePath.h"

#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace {

using namespace opc::testing;
using opc::interfaces::OpenMode;
using opc::fspackage::TestAccess;


// Another program's handle on a folder, without FILE_SHARE_DELETE: the
// folder cannot be moved while it is held.
struct HeldFolder {
    // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a folder at all. A failed open
    // leaves INVALID_HANDLE_VALUE and throws nothing, so a test that depends on the hold must
    // check handle first.
    explicit HeldFolder(const std::string& path)
        : handle(::CreateFileW(wideOf(path).c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr)) {}
    ~HeldFolder() { release(); }
    // Can be called more than once: the handle is reset after closing, so the destructor finds
    // nothing left to close after an early release.
    void release() {
        if (handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
        handle = INVALID_HANDLE_VALUE;
    }
    HANDLE handle;
};

// Whether a held folder refuses to move here (wine may let it).
bool heldFolderRefusesMoves(const TempDir& dir) {
    // Tries the very situation the tests rely on: hold a folder, move it, and see. The hold ends
    // before the folder is moved back, and a failed open of the probe counts as no hold, so the
    // move then succeeds and the answer is false.
    writeFile(dir / "probe/file", "x");
    HeldFolder held(dir / "probe");
    const bool moved = ::MoveFileExW(wideOf(dir / "probe").c_str(), wideOf(dir / "probe-moved").c_str(), 0);
    held.release();
    if (moved) ::MoveFileExW(wideOf(dir / "probe-moved").c_str(), wideOf(dir / "probe").c_str(), 0);
    return !moved;
}

// A package with a pending ReadWrite change, ready for a test to take a hold on its folder and
// close it. Tests compare against before, the content as it was ahead of the open.
class HeldPackage : public PackageTest {
protected:
    // GTEST_SKIP returns from SetUp and keeps the test body from running, so nothing below it may
    // be needed by the teardown. The write of "new" gives the later close a change to commit.
    void SetUp() override {
        if (!heldFolderRefusesMoves(probeDir)) GTEST_SKIP() << "this system moves a folder another handle holds";
        makePackage(withContentTypes({{"a.xml", "old"}}));
        before = onDisk();
        api().open(OpenMode::ReadWrite);
        writeAll(find("/a.xml")->getOutputStream(), "new");
    }
    TempDir probeDir;
    Files before;
};

TEST_F(HeldPackage, AShortHoldIsWaitedOut) {
    TestAccess::waits(package()).retryWaits = {std::chrono::milliseconds(200), std::chrono::milliseconds(400),
                                               std::chrono::milliseconds(800)};
    HeldFolder held(root);
    ASSERT_NE(held.handle, INVALID_HANDLE_VALUE);
    // Let go during the commit's second wait: refused twice, then moved.
    int waited = 0;
    TestAccess::waits(package()).sleep = [&](std::chrono::milliseconds wait) {
        std::this_thread::sleep_for(wait);
        if (++waited == 2) held.release();
    };
    EXPECT_NO_THROW(api().close(false));
    EXPECT_EQ(waited, 2);
    EXPECT_EQ(readFile(root + "/a.xml"), "new");
    EXPECT_TRUE(besidePackage().empty());
}

TEST_F(HeldPackage, AHoldLongerThanEveryTryFailsWithTheOldPackageWhole) {
    // The waits add up to 60 ms, and the hold lasts until after close has returned, so each try
    // meets a held folder.
    TestAccess::waits(package()).retryWaits = {std::chrono::milliseconds(20), std::chrono::milliseconds(40)};
    HeldFolder held(root);
    ASSERT_NE(held.handle, INVALID_HANDLE_VALUE);
    try {
        api().close(false);
        // FAIL returns from the test; the destructor of held then lets go of the folder.
        FAIL() << "committed while the folder was held";
    } catch (const opc::Exception& e) {
        EXPECT_EQ(e.code(), boost::system::errc::permission_denied) << e.what();
    }
    held.release();
    EXPECT_EQ(onDisk(), before);
}

// A writer publishing its commit takes the folder whole for a moment (a
// rename does): an open beside it waits that out instead of failing.
TEST_F(PackageTest, AnOpenWaitsOutAFolderHeldWholeForAMoment) {
    makePackage(withContentTypes({{"a.xml", "kept"}}));
    HANDLE whole = ::CreateFileW(wideOf(root).c_str(), DELETE | FILE_LIST_DIRECTORY, 0, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(whole, INVALID_HANDLE_VALUE);
    WIN32_FIND_DATAW data;
    const HANDLE listed = ::FindFirstFileW(wideOf(root + "/*").c_str(), &data);
    if (listed != INVALID_HANDLE_VALUE || ::GetLastError() != ERROR_SHARING_VIOLATION) {
        if (listed != INVALID_HANDLE_VALUE) ::FindClose(listed);
        ::CloseHandle(whole);
        GTEST_SKIP() << "this system lists a folder that another handle holds without sharing";
    }
    std::thread letGo([whole] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        ::CloseHandle(whole);
    });
    EXPECT_NO_THROW(api().open(OpenMode::Read));
    letGo.join();
    ASSERT_NE(find("/a.xml"), nullptr);
    EXPECT_EQ(readAll(find("/a.xml")->getInputStream()), "kept");
}

// Windows refuses to delete a file that carries the read-only attribute. The part is carried over
// unchanged while another is rewritten, so the commit has to cope with the attribute both when it
// takes the part along and when it removes the old folder.
TEST_F(PackageTest, AReadOnlyFileInTheOldPackageStopsNothing) {
    makePackage(withContentTypes({{"a.xml", "kept"}, {"b.xml", "old"}}));
    ASSERT_TRUE(::SetFileAttributesW(wideOf(root + "/a.xml").c_str(), FILE_ATTRIBUTE_READONLY));
    api().open(OpenMode::ReadWrite);
    writeAll(find("/b.xml")->getOutputStream(), "new");
    ASSERT_NO_THROW(api().close(false));
    EXPECT_EQ(onDisk(), withContentTypes({{"a.xml", "kept"}, {"b.xml", "new"}}));
    EXPECT_TRUE(besidePackage().empty()) << "the old package, read-only file and all, is gone";
}

TEST(LongPaths, APackageDeeperThan260CharactersCommitsAndReadsBack) {
    TempDir dir;
    // Each round adds 30 characters, so from a shorter temporary path deep ends at 300 to 329
    // characters and root is 4 longer. Nothing here creates these folders; the package has to make
    // them when it writes.
    std::string deep = dir.path();
    while (deep.size() < 300) deep += "/a-folder-name-of-thirty-chars";
    const std::string root = deep + "/pkg";
    ASSERT_GT(root.size(), 260u);
    opc::LocalFileSystemOps fs(opc::LocalFileSystemOps::Durability::None);
    const opc::fspackage::FileSystemPartInfo info;
    {
        // The writing package lives in a scope of its own and is destroyed before the reading one
        // is made, so what is read back can come only from the disk.
        opc::fspackage::FileSystemPhysicalPackage pkg(u16(root), fs);
        opc::interfaces::IPhysicalPackage& api = pkg;
        api.open(OpenMode::Write);
        writeAll(api.createPart(u"/[Content_Types].xml", u"application/xml", info)->getOutputStream(), "<Types/>");
        writeAll(api.createPart(u"/word/document.xml", u"application/xml", info)->getOutputStream(), "deep");
        ASSERT_NO_THROW(api.close(false));
    }
    opc::fspackage::FileSystemPhysicalPackage pkg(u16(root), fs);
    opc::interfaces::IPhysicalPackage& api = pkg;
    api.open(OpenMode::Read);
    std::string got;
    // If the part is missing from the list, got stays empty and the comparison below fails, so no
    // separate check for its presence is needed.
    for (auto* p : api.getParts())
        if (p->getName() == u"/word/document.xml") got = readAll(p->getInputStream());
    EXPECT_EQ(got, "deep");
    api.close(true);
}

}  // namespace

namespace {

// A reader in another program holding a part open (without FILE_SHARE_DELETE)
// while a writer commits: on NTFS the package folder cannot move, so the
// commit retries and then fails with the old package whole; where the
// folder moves all the same (wine), the commit goes through and the old
// version's folder, which the reader still holds, is left for recovery.
TEST_F(PackageTest, APartHeldOpenByAReaderNeverCostsAVersion) {
    makePackage(withContentTypes({{"a.xml", "old"}}));
    const Files old = onDisk();
    // Short waits keep the test quick where the folder cannot move and the commit runs through its
    // retries: 60 ms in all.
    TestAccess::waits(package()).retryWaits = {std::chrono::milliseconds(20), std::chrono::milliseconds(40)};
    api().open(OpenMode::ReadWrite);
    writeAll(find("/a.xml")->getOutputStream(), "new");
    // Opened after the output stream was asked for and closed only after close has returned, so
    // the hold spans the whole commit. Sharing for reading alone still lets others read the part.
    HANDLE reader = ::CreateFileW(wideOf(root + "/a.xml").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    // Stays empty when close throws nothing, which is how the checks below tell a plain commit
    // from a reported one.
    std::string message;
    boost::system::error_code code;
    try {
        api().close(false);
    } catch (const opc::Exception& e) {
        message = e.what();
        code = e.code();
    }
    ::CloseHandle(reader);
    std::cout << "commit with a part held open: " << (message.empty() ? "committed" : message) << "\n";
    const std::string committed = "Changes were committed to ";
    // An exception whose text begins this way still means the new version is in place, so it is
    // checked like a success. A message shorter than the prefix compares unequal and goes to the
    // other branch.
    if (message.empty() || message.compare(0, committed.size(), committed) == 0) {
        EXPECT_EQ(onDisk(), withContentTypes({{"a.xml", "new"}}));
        // Only the old version's folder may be left, marked for recovery to remove.
        for (const std::string& n : besidePackage()) {
            EXPECT_NE(n.find("-b-pkg"), std::string::npos) << n;
        }
        // A commit that reported trouble must have left exactly one folder behind; one that
        // reported none may have left folders, but only with the name checked above.
        if (!message.empty()) {
            EXPECT_EQ(besidePackage().size(), 1u) << message;
        }
    } else {
        EXPECT_EQ(code, boost::system::errc::permission_denied) << message;
        EXPECT_EQ(onDisk(), old);
    }
}

}  // namespace

namespace {

// The identity of a folder as its lock file beside it names it.
std::string identityOf(const std::string& folder) {
    HANDLE h = ::CreateFileW(wideOf(folder).c_str(), FILE_READ_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    BY_HANDLE_FILE_INFORMATION info{};
    const bool known = h != INVALID_HANDLE_VALUE && ::GetFileInformationByHandle(h, &info);
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    if (!known) throw std::runtime_error("cannot examine " + folder);
    char name[64];
    std::snprintf(name, sizeof name, "%08lx-%08lx%08lx", static_cast<unsigned long>(info.dwVolumeSerialNumber),
                  static_cast<unsigned long>(info.nFileIndexHigh), static_cast<unsigned long>(info.nFileIndexLow));
    return name;
}

// Whether the lock file of folder is there, where the README says: in the
// folder itself, a hidden ".opc-lock".
bool lockFileOf(const std::string& folder) {
    const std::string file = folder + "/.opc-lock";
    const DWORD a = ::GetFileAttributesW(wideOf(file).c_str());
    if (a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_HIDDEN)) throw std::runtime_error(file + " not hidden");
    return a != INVALID_FILE_ATTRIBUTES;
}

// The commit lock's file: it keeps an exclusive locker out while another
// holds the folder, and goes with its last holder, so that none pile up.
TEST(LockFile, KeepsLockersApartAndGoesWithItsLastHolder) {
    TempDir dir;
    writeFile(dir / "folder/file", "x");
    opc::LocalFileSystemOps fs;
    using Mode = opc::FileSystemOps::LockMode;
    // Two shared locks on one folder must both be granted at once, since neither call is given
    // time to wait.
    auto first = fs.openFolder(u16(dir / "folder"), Mode::Shared, std::chrono::milliseconds(0));
    auto second = fs.openFolder(u16(dir / "folder"), Mode::Shared, std::chrono::milliseconds(0));
    EXPECT_TRUE(lockFileOf(dir / "folder"));
    try {
        // Given 50 ms, during which both shared locks stay held, so the call has to give up with
        // the busy code.
        fs.openFolder(u16(dir / "folder"), Mode::Exclusive, std::chrono::milliseconds(50));
        ADD_FAILURE() << "an exclusive lock beside two shared ones";
    } catch (const opc::Exception& e) {
        EXPECT_EQ(e.code(), boost::system::errc::device_or_resource_busy) << e.what();
    }
    // Dropping the returned object releases the lock. The file must outlast the first holder, or a
    // newcomer would no longer meet the second.
    first.reset();
    EXPECT_TRUE(lockFileOf(dir / "folder")) << "still held by the second";
    second.reset();
    EXPECT_FALSE(lockFileOf(dir / "folder"));
    // The folder moved keeps its lock file's name.
    auto held = fs.openFolder(u16(dir / "folder"), Mode::Exclusive, std::chrono::milliseconds(0));
    // The name of the lock file comes from the volume and file index, which a rename within the
    // volume does not change. A locker who comes by the new path therefore meets the same lock,
    // and holding the lock must not itself stop the move.
    fs.rename(u16(dir / "folder"), u16(dir / "moved"));
    EXPECT_THROW(fs.openFolder(u16(dir / "moved"), Mode::Shared, std::chrono::milliseconds(0)), opc::Exception);
}

// A folder the commit moves into a package's place must carry no file of
// the library's: its lock is beside it, named by its identity, and follows
// it through a rename in that folder.
TEST(LockFile, AStagedFoldersLockIsBesideItAndFollowsItsRenames) {
    TempDir dir;
    const std::string staged = dir / ".opc-tmp-0123456789abcdef0123-s-pkg";
    writeFile(staged + "/[Content_Types].xml", "x");
    const std::string beside = dir / (".opc-lock-" + identityOf(staged));
    opc::LocalFileSystemOps fs;
    using Mode = opc::FileSystemOps::LockMode;
    auto held = fs.openFolder(u16(staged), Mode::Shared, std::chrono::milliseconds(0));
    EXPECT_FALSE(lockFileOf(staged)) << "nothing of the library's inside what becomes a package";
    EXPECT_TRUE(pathExists(beside));
    const std::string ready = dir / ".opc-tmp-g0000000000000001abc-r-pkg";
    fs.rename(u16(staged), u16(ready));
    EXPECT_THROW(fs.openFolder(u16(ready), Mode::Exclusive, std::chrono::milliseconds(0)), opc::Exception)
        << "renamed, still held";
    held.reset();
    EXPECT_FALSE(pathExists(beside)) << "gone with its last holder";
    EXPECT_NO_THROW(fs.openFolder(u16(ready), Mode::Exclusive, std::chrono::milliseconds(0)));
    EXPECT_EQ(listNames(dir.path()), std::vector<std::string>{".opc-tmp-g0000000000000001abc-r-pkg"});
}

}  // namespace

namespace {

// Carries the folder's path from the parent test to its child process; its presence is also what
// tells HeldByAChild that it runs as that child.
constexpr char kChildFolder[] = "OPC_LOCK_CHILD_FOLDER";

// The child of KilledHoldersLockGoesWithIt: holds the lock and signals so,
// then waits to be killed.
OPC_TEST_CHILD(LockHolder) {
    const char* folder = std::getenv(kChildFolder);
    if (!folder) return 2;
    opc::LocalFileSystemOps fs;
    auto held = fs.openFolder(u16(folder), opc::FileSystemOps::LockMode::Exclusive, std::chrono::milliseconds(0));
    writeFile(std::string(folder) + "-held", "");
    std::this_thread::sleep_for(std::chrono::seconds(60));
    return 0;
}

TEST(LockFile, AKilledHoldersLockGoesWithIt) {
    TempDir dir;
    const std::string folder = dir / "folder";
    writeFile(folder + "/file", "x");
    wchar_t self[MAX_PATH];
    ASSERT_GT(::GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
    std::wstring command = L"\"" + std::wstring(self) + L"\" --child LockHolder";
    ASSERT_TRUE(::SetEnvironmentVariableA(kChildFolder, folder.c_str()));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child{};
    const BOOL started =
        ::CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &child);
    ::SetEnvironmentVariableA(kChildFolder, nullptr);
    ASSERT_TRUE(started);
    for (int i = 0; i < 400 && !pathExists(folder + "-held"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    opc::LocalFileSystemOps fs;
    using Mode = opc::FileSystemOps::LockMode;
    const bool held = pathExists(folder + "-held");
    EXPECT_TRUE(held) << "the child never took the lock";
    if (held) {
        EXPECT_THROW(fs.openFolder(u16(folder), Mode::Exclusive, std::chrono::milliseconds(0)), opc::Exception);
    }
    ::TerminateProcess(child.hProcess, 9);
    ::WaitForSingleObject(child.hProcess, 20000);
    ::CloseHandle(child.hThread);
    ::CloseHandle(child.hProcess);
    EXPECT_NO_THROW(fs.openFolder(u16(folder), Mode::Exclusive, std::chrono::milliseconds(2000)))
        << "the lock outlived its killed holder";
}

}  // namespace

namespace {

// A scanner or sync client reading a file of the old version, sharing its
// deletion: where a held file's name cannot go at once (FAT, exFAT, SMB),
// it stays pending and its folder is not empty until the scanner lets go.
// The commit's waits outlast it; the scanner lets go from inside the
// second wait, about 1.5 s into the hold, so no sleep races the retries.
TEST_F(PackageTest, AScannerHoldingAFileOfTheOldVersionIsWaitedOut) {
    makePackage(withContentTypes({{"a.xml", "old"}, {"word/b.xml", "old"}}));
    api().open(OpenMode::ReadWrite);
    writeAll(find("/word/b.xml")->getOutputStream(), "new");
    HANDLE scanner = ::CreateFileW(wideOf(root + "/word/b.xml").c_str(), GENERIC_READ,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0,
                                   nullptr);
    ASSERT_NE(scanner, INVALID_HANDLE_VALUE);
    auto& waits = TestAccess::waits(package());
    waits.retryWaits = {std::chrono::milliseconds(500), std::chrono::milliseconds(1000),
                        std::chrono::milliseconds(2000), std::chrono::milliseconds(4000)};
    int waited = 0;
    waits.sleep = [&](std::chrono::milliseconds wait) {
        std::this_thread::sleep_for(wait);
        if (++waited == 2 && scanner != INVALID_HANDLE_VALUE) {
            ::CloseHandle(scanner);
            scanner = INVALID_HANDLE_VALUE;
        }
    };
    std::string error;
    try {
        api().close(false);
    } catch (const opc::Exception& e) {
        error = e.what();
    }
    if (scanner != INVALID_HANDLE_VALUE) ::CloseHandle(scanner);
    EXPECT_EQ(error, "");
    EXPECT_EQ(onDisk(), withContentTypes({{"a.xml", "old"}, {"word/b.xml", "new"}}));
    EXPECT_TRUE(besidePackage().empty());
    // NTFS on Windows 10 and later removes the held name at once: no wait.
    if (waited == 0)
        std::cout << "this system removed the held file's name at once\n";
    else
        EXPECT_EQ(waited, 2) << "retried until the scanner let go, then done";
}

}  // namespace

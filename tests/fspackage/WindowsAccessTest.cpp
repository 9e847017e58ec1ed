// Who may reach a package on Windows, and where its locks live: what an
// ordinary account in a shared folder depends on.
#include "PackageFixture.h"
#include "PackageTestAccess.h"
#include "WidePath.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <string>

namespace {

using namespace opc::testing;
using opc::interfaces::OpenMode;


// The access list of path as text, with its protection flag; "" if unreadable.
std::string daclOf(const std::string& path) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (::GetNamedSecurityInfoW(wideOf(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                nullptr, nullptr, &sd) != ERROR_SUCCESS)
        return "";
    LPWSTR text = nullptr;
    std::string out;
    if (::ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text,
                                                               nullptr)) {
        const std::wstring w(text);
        out = opc::toUtf8(std::u16string(w.begin(), w.end()));
        ::LocalFree(text);
    }
    ::LocalFree(sd);
    return out;
}

void setDacl(const std::string& path, const wchar_t* sddl) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, nullptr));
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    ::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
    std::wstring w = wideOf(path);
    const DWORD err = ::SetNamedSecurityInfoW(&w[0], SE_FILE_OBJECT,
                                              DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                              nullptr, nullptr, dacl, nullptr);
    ::LocalFree(sd);
    ASSERT_EQ(err, static_cast<DWORD>(ERROR_SUCCESS));
}

std::string tokenUser() {
    HANDLE token = nullptr;
    ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token);
    unsigned char buffer[256];
    DWORD size = 0;
    LPWSTR text = nullptr;
    std::string out;
    if (::GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size) &&
        ::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &text)) {
        const std::wstring w(text);
        out = opc::toUtf8(std::u16string(w.begin(), w.end()));
        ::LocalFree(text);
    }
    ::CloseHandle(token);
    return out;
}

void makeFolder(const std::string& path) {
    ASSERT_TRUE(::CreateDirectoryW(wideOf(path).c_str(), nullptr)) << path;
}

// A new package, committed, has what a folder made beside it has: access
// inherited from the folder above, not the staged folder's private list
// and never an empty one.
TEST_F(PackageTest, ANewPackageHasTheAccessOfAFolderMadeBesideIt) {
    api().open(OpenMode::Write);
    writeAll(create("/a.xml")->getOutputStream(), "new");
    // The user and the system alone (whether it inherits, which the emulator
    // does not keep, is checked where the staged folder is made).
    const std::string staged = daclOf(stagedRoot());
    const std::string user = "(A;OICI;FA;;;" + tokenUser() + ")";
    const std::string system = "(A;OICI;FA;;;SY)";
    EXPECT_TRUE(staged == "D:P" + user + system || staged == "D:" + system + user)
        << "private while staged: " << staged;
    ASSERT_NO_THROW(api().close(false));
    makeFolder(dir / "beside");
    const std::string expected = daclOf(dir / "beside");
    ASSERT_NE(expected, "");
    EXPECT_EQ(daclOf(root), expected);
    EXPECT_NE(daclOf(root), "D:") << "an empty list locks everyone out";
    // Its files too, staged while the folder was private.
    writeFile(dir / "beside/a.xml", "x");
    EXPECT_EQ(daclOf(root + "/a.xml"), daclOf(dir / "beside/a.xml"));
    EXPECT_EQ(readFile(root + "/a.xml"), "new") << "and the user can still read it";
}

// A package whose folder was given its own list keeps it through commits,
// and its parts inherit it as the old ones did.
TEST_F(PackageTest, ARewrittenPackageKeepsTheOldFoldersAccess) {
    makePackage(withContentTypes({{"a.xml", "old"}}));
    const std::string user = tokenUser();  // an SID: ASCII
    const std::wstring own = L"D:P(A;OICI;FA;;;" + std::wstring(user.begin(), user.end()) +
                             L")(A;OICI;FA;;;SY)(A;OICI;FR;;;WD)";
    setDacl(root, own.c_str());
    const std::string before = daclOf(root);
    ASSERT_NE(before, "");
    for (const char* content : {"one", "two"}) {
        pkg.reset();
        api().open(OpenMode::ReadWrite);
        writeAll(find("/a.xml")->getOutputStream(), content);
        ASSERT_NO_THROW(api().close(false));
        EXPECT_EQ(daclOf(root), before) << "after writing " << content;
        EXPECT_EQ(readFile(root + "/a.xml"), content);
    }
    EXPECT_TRUE(besidePackage().empty());
}

}  // namespace

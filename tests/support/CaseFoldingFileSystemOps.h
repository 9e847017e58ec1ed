// A FileSystemOps that folds letter case below one folder as exFAT does:
// every name below volume is looked up without regard to case (Unicode
// simple case mapping of each UTF-16 unit), and an existing entry is reached
// under the spelling it was made with. So "A.xml" opens, truncates or
// refuses to create "a.xml", and "WORD" is the folder "word". Paths outside
// volume pass unchanged.
#pragma once

#include "ForwardingFileSystemOps.h"

#include <string>

namespace opc {
namespace testing {

class CaseFoldingFileSystemOps : public ForwardingFileSystemOps {
public:
    CaseFoldingFileSystemOps(FileSystemOps& target, const std::string& volume);

    // The upper-case form exFAT compares names by.
    static std::u16string fold(const std::u16string& name);

    bool exists(const std::u16string& p) override;
    bool isFolder(const std::u16string& p) override;
    void getFiles(const std::u16string& root, std::vector<std::u16string>& out, bool recursive) override;
    void createFolders(const std::u16string& p) override;
    void createFolders(const std::u16string& p, boost::system::error_code& ec) override;
    void createPrivateFolder(const std::u16string& p, boost::system::error_code& ec) override;
    void adoptFolderPermissions(const std::u16string& folder, const std::u16string& model) override;
    bool copy(const std::u16string& from, const std::u16string& to, ExistsMode mode) override;
    void rename(const std::u16string& from, const std::u16string& to) override;
    void removeAll(const std::u16string& p) override;
    void removeAll(const std::u16string& p, boost::system::error_code& ec) override;
    boost::shared_ptr<std::istream> createInputStream(const std::u16string& p, int mode,
                                                      boost::system::error_code& ec) override;
    boost::shared_ptr<std::ostream> createOutputStream(const std::u16string& p, int mode,
                                                       boost::system::error_code& ec) override;
    void createFile(const std::u16string& p, boost::system::error_code& ec) override;
    void createFolder(const std::u16string& p, boost::system::error_code& ec) override;
    void exchange(const std::u16string& a, const std::u16string& b) override;
    void syncFile(const std::u16string& p) override;
    void syncFolder(const std::u16string& p) override;
    void getEntries(const std::u16string& folder, std::vector<std::u16string>& out) override;
    std::unique_ptr<FolderHandle> openFolder(const std::u16string& p, LockMode lock,
                                             std::chrono::milliseconds wait) override;

    // path as stored: each name below the volume replaced by the spelling of
    // the entry it folds onto, where there is one.
    std::u16string stored(const std::u16string& path) const;

private:
    std::u16string m_volume;
};

}  // namespace testing
}  // namespace opc

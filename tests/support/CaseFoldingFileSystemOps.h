// A FileSystemOps that folds letter case below one folder as exFAT does:
// every name below volume is looked up without regard to case (Unicode
// simple case mapping of each UTF-16 unit), and an existing entry is reached
// under the spelling it was made with. So "A.xml" opens, truncates or
// refuses to create "a.xml", and "WORD" is the folder "word". Paths outside
// volume pass unchanged.
#pragma once

#include <opc/core/ForwardingFileSystemOps.h>

#include <string>

namespace opc {
namespace testing {

class CaseFoldingFileSystemOps : public ForwardingFileSystemOps {
public:
    CaseFoldingFileSystemOps(FileSystemOps& target, const std::string& volume);

    // The upper-case form exFAT compares names by.
    static std::u16string fold(const std::u16string& name);

    // Listed under the root as given, each entry under the spelling it has.
    void getFiles(const std::u16string& root, std::vector<std::u16string>& out, bool recursive) override;
    // The handle asks where it is by the stored spelling too.
    std::unique_ptr<FolderHandle> openFolder(const std::u16string& p, LockMode lock,
                                             std::chrono::milliseconds wait) override;

    // path as stored: each name below the volume replaced by the spelling of
    // the entry it folds onto, where there is one.
    std::u16string stored(const std::u16string& path) const;
    // rel below folder as stored.
    std::u16string storedBelow(const std::u16string& folder, const std::u16string& rel) const;

protected:
    // Replaces each path of a member that reaches the disk by the stored one.
    boost::system::error_code before(Invocation& call) override;

private:
    std::u16string m_volume;
};

}  // namespace testing
}  // namespace opc

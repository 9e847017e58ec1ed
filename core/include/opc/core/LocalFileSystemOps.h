#pragma once

#include <opc/core/FileSystemOps.h>

namespace opc {

// FileSystemOps on the local POSIX disk.
class OPC_CORE_API LocalFileSystemOps : public FileSystemOps {
public:
    enum class Durability {
        // syncFile and syncFolder reach the disk (fsync), so a commit that
        // calls them survives a power cut.
        Flush,
        // syncFile and syncFolder do nothing; for callers that can rebuild
        // what they write.
        None,
    };

    explicit LocalFileSystemOps(Durability durability = Durability::Flush);
    ~LocalFileSystemOps() override;

    std::u16string normalizePath(const std::u16string& path) override;
    std::u16string appendPath(const std::u16string& root, const std::u16string& rel) override;
    std::u16string getParentPath(const std::u16string& path) override;
    std::u16string getTempName(const std::u16string& folder) override;
    bool exists(const std::u16string& path) override;
    bool isFolder(const std::u16string& path) override;
    void getFiles(const std::u16string& root, std::vector<std::u16string>& out,
                  bool recursive) override;
    void createFolders(const std::u16string& path) override;
    void createFolders(const std::u16string& path, boost::system::error_code& ec) override;
    // Where chmod is refused because the file system has no permission bits
    // (FAT, exFAT), the folder is made all the same; on any other failure after
    // the folder was made, the folder is removed again.
    void createPrivateFolder(const std::u16string& path, boost::system::error_code& ec) override;
    void adoptFolderPermissions(const std::u16string& folder, const std::u16string& model) override;
    bool copy(const std::u16string& from, const std::u16string& to, ExistsMode mode) override;
    void rename(const std::u16string& from, const std::u16string& to) override;
    void removeAll(const std::u16string& path) override;
    void removeAll(const std::u16string& path, boost::system::error_code& ec) override;
    boost::shared_ptr<std::istream> createInputStream(const std::u16string& path, int mode,
                                                      boost::system::error_code& ec) override;
    boost::shared_ptr<std::ostream> createOutputStream(const std::u16string& path, int mode,
                                                       boost::system::error_code& ec) override;
    void exchange(const std::u16string& a, const std::u16string& b) override;
    void syncFile(const std::u16string& path) override;
    void syncFolder(const std::u16string& path) override;
    void getEntries(const std::u16string& folder, std::vector<std::u16string>& out) override;
    std::unique_ptr<FolderHandle> openFolder(const std::u16string& path, LockMode lock,
                                             std::chrono::milliseconds wait) override;
    void createFile(const std::u16string& path, boost::system::error_code& ec) override;
    void createFolder(const std::u16string& path, boost::system::error_code& ec) override;
    std::u16string resolvePath(const std::u16string& path) override;
    // Every member is safe on several threads at once.
    bool allowsConcurrentCalls() const override { return true; }

    // The fixed start of every name getTempName makes.
    static const char* tempNamePrefix();

private:
    Durability m_durability;
};

}  // namespace opc

// A FileSystemOps that forwards every member to another one; test doubles
// derive from it and override only what they change.
#pragma once

#include <opc/core/FileSystemOps.h>

namespace opc {
namespace testing {

class ForwardingFileSystemOps : public FileSystemOps {
public:
    explicit ForwardingFileSystemOps(FileSystemOps& target) : m_target(&target) {}

    std::u16string normalizePath(const std::u16string& p) override { return m_target->normalizePath(p); }
    std::u16string appendPath(const std::u16string& root, const std::u16string& rel) override {
        return m_target->appendPath(root, rel);
    }
    std::u16string getParentPath(const std::u16string& p) override { return m_target->getParentPath(p); }
    std::u16string getTempName(const std::u16string& folder) override { return m_target->getTempName(folder); }
    bool exists(const std::u16string& p) override { return m_target->exists(p); }
    bool isFolder(const std::u16string& p) override { return m_target->isFolder(p); }
    void getFiles(const std::u16string& root, std::vector<std::u16string>& out, bool recursive) override {
        m_target->getFiles(root, out, recursive);
    }
    void createFolders(const std::u16string& p) override { m_target->createFolders(p); }
    void createFolders(const std::u16string& p, boost::system::error_code& ec) override {
        m_target->createFolders(p, ec);
    }
    void createPrivateFolder(const std::u16string& p, boost::system::error_code& ec) override {
        m_target->createPrivateFolder(p, ec);
    }
    void adoptFolderPermissions(const std::u16string& folder, const std::u16string& model) override {
        m_target->adoptFolderPermissions(folder, model);
    }
    bool copy(const std::u16string& from, const std::u16string& to, ExistsMode mode) override {
        return m_target->copy(from, to, mode);
    }
    void rename(const std::u16string& from, const std::u16string& to) override { m_target->rename(from, to); }
    void removeAll(const std::u16string& p) override { m_target->removeAll(p); }
    void removeAll(const std::u16string& p, boost::system::error_code& ec) override { m_target->removeAll(p, ec); }
    boost::shared_ptr<std::istream> createInputStream(const std::u16string& p, int mode,
                                                      boost::system::error_code& ec) override {
        return m_target->createInputStream(p, mode, ec);
    }
    boost::shared_ptr<std::ostream> createOutputStream(const std::u16string& p, int mode,
                                                       boost::system::error_code& ec) override {
        return m_target->createOutputStream(p, mode, ec);
    }
    void createFile(const std::u16string& p, boost::system::error_code& ec) override { m_target->createFile(p, ec); }
    void createFolder(const std::u16string& p, boost::system::error_code& ec) override {
        m_target->createFolder(p, ec);
    }
    std::u16string resolvePath(const std::u16string& p) override { return m_target->resolvePath(p); }

    void exchange(const std::u16string& a, const std::u16string& b) override { m_target->exchange(a, b); }
    void syncFile(const std::u16string& p) override { m_target->syncFile(p); }
    void syncFolder(const std::u16string& p) override { m_target->syncFolder(p); }
    void getEntries(const std::u16string& folder, std::vector<std::u16string>& out) override {
        m_target->getEntries(folder, out);
    }
    std::unique_ptr<FolderHandle> openFolder(const std::u16string& p, LockMode lock,
                                             std::chrono::milliseconds wait) override {
        return m_target->openFolder(p, lock, wait);
    }

protected:
    FileSystemOps& target() { return *m_target; }

private:
    FileSystemOps* m_target;
};

}  // namespace testing
}  // namespace opc

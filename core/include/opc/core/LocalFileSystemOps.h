#pragma once

#include <opc/core/FileSystemOps.h>

namespace opc {

// FileSystemOps on the local disk: through POSIX calls on Linux, macOS and
// the BSDs, with Linux's own calls where it has them (a swap of two folders,
// resolution beneath a folder, clones); through Win32 on Windows.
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

    enum class Locking {
        // openFolder fails with errc::no_lock_available where the file system
        // refuses locks: a commit there would not be safe from another one.
        Required,
        // Where the file system refuses locks, folders are held without them;
        // for callers that know no other program commits in the folder.
        Optional,
    };

    explicit LocalFileSystemOps(Durability durability = Durability::Flush, Locking locking = Locking::Required);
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

#if !defined(_WIN32)
    // Through the descriptor the handle holds: on Linux, openat2 with
    // RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS where the kernel has it; else one
    // name at a time. On Windows the base's forms through the handle's path:
    // a handle there must not keep its folder from moving (the commit's own
    // renames), so what the path names is checked by isAt where it matters;
    // and a file held open keeps its name there, so no large file is held.
    bool existsIn(FolderHandle& folder, const std::u16string& rel) override;
    void createFoldersIn(FolderHandle& folder, const std::u16string& rel) override;
    void createFileIn(FolderHandle& folder, const std::u16string& rel, boost::system::error_code& ec) override;
    void createFolderIn(FolderHandle& folder, const std::u16string& rel, boost::system::error_code& ec) override;
    bool copyIn(FolderHandle& from, const std::u16string& fromRel, FolderHandle& to, const std::u16string& toRel,
                ExistsMode mode) override;
    bool carryIn(FolderHandle& from, const std::u16string& fromRel, FolderHandle& to,
                 const std::u16string& toRel) override;
    bool checkCarriedIn(FolderHandle& to, const std::u16string& rel, std::u16string& bad,
                        boost::system::error_code& why) override;
    void removeAllIn(FolderHandle& folder, const std::u16string& rel, boost::system::error_code& ec) override;
    boost::shared_ptr<std::istream> createInputStreamIn(FolderHandle& folder, const std::u16string& rel, int mode,
                                                        boost::system::error_code& ec) override;
    boost::shared_ptr<std::ostream> createOutputStreamIn(FolderHandle& folder, const std::u16string& rel, int mode,
                                                         boost::system::error_code& ec) override;
    void listFilesIn(FolderHandle& folder, const FileFound& found) override;
    // fsync of the stream's own descriptor, where it is one of these streams.
    bool syncStreamIn(FolderHandle& folder, const std::u16string& rel, std::ostream& stream) override;
    std::unique_ptr<HeldFiles> holdLargeFilesIn(FolderHandle& folder,
                                                const std::vector<std::u16string>& rels) override;
#endif
    boost::shared_ptr<std::ostream> createNewOutputStreamIn(FolderHandle& folder, const std::u16string& rel,
                                                            boost::system::error_code& ec) override;
    void syncFileIn(FolderHandle& folder, const std::u16string& rel) override;
    void syncFolderIn(FolderHandle& folder, const std::u16string& rel) override;

    bool flushes() const override { return m_durability == Durability::Flush; }
    // Every member is safe on several threads at once.
    bool allowsConcurrentCalls() const override { return true; }

    // Returns once the storage of every file that holdLargeFilesIn let go
    // has been freed; true when there was any to wait for. For a caller that
    // needs the space at once; a stream that finds the disk full waits for
    // it by itself.
    static bool awaitFreedStorage();

    // The fixed start of every name getTempName makes.
    static const char* tempNamePrefix();

    // How many files the streams of all packages in this process may hold
    // open at once: a share of the process's limit of open files, so that
    // commits, listings and removals keep what they need.
    static std::size_t streamFileBudget();

private:
    Durability m_durability;
    Locking m_locking;
};

}  // namespace opc

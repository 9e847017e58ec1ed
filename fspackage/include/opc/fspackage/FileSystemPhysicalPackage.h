// A package kept as a folder tree: the part /a/b.xml is the file a/b.xml
// below the package folder. Everything a caller needs comes with this header.
#pragma once

#include <opc/core/Exception.h>
#include <opc/core/FileSystemOps.h>
#include <opc/core/LocalFileSystemOps.h>
#include <opc/fspackage/Export.h>
#include <opc/fspackage/FileSystemPartInfo.h>
#include <opc/interfaces/PhysicalPackage.h>

#include <functional>
#include <map>
#include <memory>
#include <memory_resource>
#include <string>
#include <string_view>
#include <vector>

namespace opc {
namespace fspackage {

class FileSystemPart;
class FileSystemInputStream;
class FileSystemOutputStream;
struct FileSystemPhysicalPackageTestAccess;

// Output is staged in a private folder beside the package folder while the
// package is open; close(false) commits by swapping the folders, close(true)
// or destruction drops the staged folder and leaves the package untouched.
// One thread at a time uses a package with its parts and streams.
class OPC_FSPACKAGE_API FileSystemPhysicalPackage : public interfaces::IPhysicalPackage {
public:
    // Works through the package's own local file system.
    explicit FileSystemPhysicalPackage(const std::u16string& path);
    // Works through fs for everything, the normalizing of path included; fs
    // is borrowed and must outlive the package.
    FileSystemPhysicalPackage(const std::u16string& path, FileSystemOps& fs);
    // Closes without committing, then removes a leftover staged folder.
    ~FileSystemPhysicalPackage() override;

    FileSystemPhysicalPackage(const FileSystemPhysicalPackage&) = delete;
    FileSystemPhysicalPackage& operator=(const FileSystemPhysicalPackage&) = delete;

private:
    friend class FileSystemPart;
    friend struct FileSystemPhysicalPackageTestAccess;

    // Keyed by a view of each part's own name: a package of many parts keeps
    // each name once. Entries live in the package's part memory.
    using PartMap = std::pmr::map<std::u16string_view, FileSystemPart*, std::less<>>;

    bool hasContentTypeStream() const override;
    interfaces::IPhysicalInputStream* getContentTypeInputStream() override;
    interfaces::IPhysicalOutputStream* getContentTypeOutputStream() override;
    std::vector<interfaces::IPhysicalPart*> getParts() override;
    void open(const interfaces::OpenMode& mode) override;
    void close(bool discard) override;
    interfaces::IPhysicalPart* createPart(const std::u16string& name, const std::u16string& contentType,
                                          const interfaces::IPhysicalPartInfo& partInfo) override;
    void deletePart(const std::u16string& name) override;

    FileSystemOps& getFSImpl();
    FileSystemOps& getLocalFSImpl();
    std::u16string getPackageRoot() const;
    std::u16string getTempPackageRoot() const;

    FileSystemPart* getContentTypesPart() const;
    FileSystemInputStream* createFileSystemPartInputStream(FileSystemPart* part);
    FileSystemOutputStream* createFileSystemPartOutputStream(FileSystemPart* part);

    void closeParts();
    void commitChanges();
    void cleanup();
    void revertChanges();

    // The state, and the steps the members above are made of: kept out of
    // this header so that they change without changing the exported class.
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace fspackage
}  // namespace opc

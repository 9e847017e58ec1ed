// Reaches the private state of a package for tests.
#pragma once

#include <opc/fspackage/FileSystemPhysicalPackage.h>

#include "FileSystemPart.h"
#include "PackageImpl.h"

namespace opc {
namespace fspackage {

struct FileSystemPhysicalPackageTestAccess {
    static interfaces::IPhysicalPackage& api(FileSystemPhysicalPackage& p) { return p; }
    static bool isOpen(const FileSystemPhysicalPackage& p) { return p.m_impl->m_open; }
    static bool isDirty(const FileSystemPhysicalPackage& p) { return p.m_impl->m_dirty; }
    static int openMode(const FileSystemPhysicalPackage& p) { return p.m_impl->m_openMode; }
    static std::u16string packageRoot(const FileSystemPhysicalPackage& p) { return p.getPackageRoot(); }
    static std::u16string tempRoot(const FileSystemPhysicalPackage& p) { return p.getTempPackageRoot(); }
    static FileSystemOps& fs(FileSystemPhysicalPackage& p) { return p.getFSImpl(); }
    static FileSystemOps& localFs(FileSystemPhysicalPackage& p) { return p.getLocalFSImpl(); }
    static const FoundParts& existingParts(const FileSystemPhysicalPackage& p) {
        return p.m_impl->m_existingParts;
    }
    static const FileSystemPhysicalPackage::PartMap& newParts(const FileSystemPhysicalPackage& p) {
        return p.m_impl->m_newParts;
    }
    static FileSystemPart* contentTypesPart(const FileSystemPhysicalPackage& p) { return p.getContentTypesPart(); }
    // Parts no map refers to any more but that stay alive until the next close or open.
    static const std::vector<FileSystemPart*>& retiredParts(const FileSystemPhysicalPackage& p) {
        return p.m_impl->m_retiredParts;
    }
    // How the package waits; a test changes it before the wait it is about.
    static WaitPolicy& waits(FileSystemPhysicalPackage& p) { return p.m_impl->m_waits; }
    static FileSystemPart* part(interfaces::IPhysicalPart* p) { return static_cast<FileSystemPart*>(p); }
};

using TestAccess = FileSystemPhysicalPackageTestAccess;

}  // namespace fspackage
}  // namespace opc

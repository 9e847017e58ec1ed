/*
 * Writes a package of one part to the folder named by its argument, opens it again to read that
 * part back, and prints each result for a caller to compare. Both packages are driven through the
 * IPhysicalPackage interface. The first one is closed and destroyed before the second opens the
 * same path.
 */
#include <opc/fspackage/FileSystemPartInfo.h>
#include <opc/fspackage/FileSystemPhysicalPackage.h>
#include <opc/fspackage/Version.h>

#include <iostream>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    // The installed header's version, then the installed library's.
    std::cout << "version: " << OPC_FSPACKAGE_VERSION << " " << opc::fspackage::version() << "\n";
    const std::u16string path = opc::fromUtf8(argv[1]);
    {
        opc::fspackage::FileSystemPhysicalPackage package(path);
        opc::interfaces::IPhysicalPackage& p = package;
        p.open(opc::interfaces::Write);
        const opc::fspackage::FileSystemPartInfo info;
        const opc::interfaces::IPhysicalPartInfo& hints = info;
        std::cout << "hints: " << hints.getCompressionOption() << " " << hints.getSizeHint() << " "
                  << hints.getInterleaving() << "\n";
        p.createPart(u"/hello.txt", u"text/plain", info)->getOutputStream()->write("hello", 5);
        p.close(false);
    }
    // Declared before the package that is given it, so that it is destroyed after that package.
    opc::LocalFileSystemOps fs;
    opc::fspackage::FileSystemPhysicalPackage package(path, fs);
    opc::interfaces::IPhysicalPackage& p = package;
    p.open(opc::interfaces::Read);
    try {
        p.deletePart(u"/missing");
    } catch (const opc::Exception& e) {
        std::cout << "caught: " << e.what() << "\n";
    }
    char buf[16];
    const auto n = p.getParts().at(0)->getInputStream()->read(buf, sizeof buf);
    std::cout << "read: " << std::string(buf, static_cast<std::size_t>(n)) << "\n";
    return 0;
}

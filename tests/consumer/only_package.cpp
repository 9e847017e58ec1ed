// Uses nothing of opc_core by name, so it links against opc_fspackage alone.
#include <opc/fspackage/FileSystemPartInfo.h>
#include <opc/fspackage/FileSystemPhysicalPackage.h>

#include <cstring>
#include <exception>
#include <iostream>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    // The path is ASCII (mktemp's), so widening each byte is its UTF-16.
    const std::u16string path(argv[1], argv[1] + std::strlen(argv[1]));
    {
        opc::fspackage::FileSystemPhysicalPackage package(path);
        opc::interfaces::IPhysicalPackage& p = package;
        p.open(opc::interfaces::Write);
        const opc::fspackage::FileSystemPartInfo info;
        p.createPart(u"/hello.txt", u"text/plain", info)->getOutputStream()->write("hello", 5);
        p.close(false);
    }
    opc::fspackage::FileSystemPhysicalPackage package(path);
    opc::interfaces::IPhysicalPackage& p = package;
    p.open(opc::interfaces::Read);
    try {
        p.deletePart(u"/missing");
    } catch (const std::exception& e) {
        std::cout << "caught: " << e.what() << "\n";
    }
    char buf[16];
    const auto n = p.getParts().at(0)->getInputStream()->read(buf, sizeof buf);
    std::cout << "read: " << std::string(buf, static_cast<std::size_t>(n)) << "\n";
    return 0;
}

// The creation hints a caller hands to createPart. The folder package asks
// for none of them, so this one answers 0 to each.
#pragma once

#include <opc/interfaces/PhysicalPackage.h>

namespace opc {
namespace fspackage {

// Header only: the shared library exports FileSystemPhysicalPackage and
// nothing else, and a caller needs no symbol of the library to make one.
class FileSystemPartInfo final : public interfaces::IPhysicalPartInfo {
public:
    FileSystemPartInfo() = default;

    int getCompressionOption() const override { return 0; }
    int getSizeHint() const override { return 0; }
    int getInterleaving() const override { return 0; }
};

}  // namespace fspackage
}  // namespace opc

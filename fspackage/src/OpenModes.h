// What each open mode asks of the package. A mode outside the enumeration
// (a caller's cast) asks for neither.
#pragma once

#include <opc/interfaces/PhysicalPackage.h>

namespace opc {
namespace fspackage {

// Read and ReadWrite: the parts already in the package folder are listed.
inline bool readsPackageFolder(int mode) {
    return mode == interfaces::Read || mode == interfaces::ReadWrite;
}

// Write and ReadWrite: new bytes go to a staged folder that close commits.
inline bool stagesOutput(int mode) {
    return mode == interfaces::Write || mode == interfaces::ReadWrite;
}

}  // namespace fspackage
}  // namespace opc

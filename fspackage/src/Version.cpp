#include <opc/fspackage/Version.h>

namespace opc {
namespace fspackage {

// Compiled into the library, so a program sees the version it loaded, not
// the one of the headers it was built with.
const char* version() noexcept {
    return OPC_FSPACKAGE_VERSION;
}

}  // namespace fspackage
}  // namespace opc

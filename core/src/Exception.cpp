#include <opc/core/Exception.h>

namespace opc {

Exception::Exception(const std::string& message, boost::system::error_code code)
    : std::runtime_error(message), m_code(code) {}

// Out of line so that the type's vtable and typeinfo live in one library.
Exception::~Exception() = default;

}  // namespace opc

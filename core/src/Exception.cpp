#include <opc/core/Exception.h>

namespace opc {

Exception::Exception(const std::string& message, boost::system::error_code code)
    : std::runtime_error(message), m_code(code) {}

// Out of line so that the type's vtable and typeinfo live in one library.
Exception::~Exception() = default;

namespace {

// Not ESTALE: Windows has none, and its number there means something else.
class PackageCategory final : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "opc.package"; }
    std::string message(int) const override { return "Stale file handle"; }
};

}  // namespace

boost::system::error_code changedSinceOpenedCode() {
    static const PackageCategory category;
    return boost::system::error_code(1, category);
}

}  // namespace opc

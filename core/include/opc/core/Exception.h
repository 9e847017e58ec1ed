#pragma once

#include <opc/core/Export.h>

#include <boost/system/error_code.hpp>

#include <stdexcept>
#include <string>

namespace opc {

// The one error type of the library: a fixed English message and the error
// code of the failed call. Refusals of the library's own carry the default
// code (value 0, system category).
class OPC_CORE_API Exception : public std::runtime_error {
public:
    explicit Exception(const std::string& message,
                       boost::system::error_code code = boost::system::error_code());
    ~Exception() override;

    const boost::system::error_code& code() const noexcept { return m_code; }

private:
    boost::system::error_code m_code;
};

}  // namespace opc

#pragma once

#include <opc/core/Export.h>

#include <boost/system/error_code.hpp>

#include <stdexcept>
#include <string>

namespace opc {

// The one error type of the library: a fixed English message and an error
// code. A failed system call gives its errno (generic category) or, on
// Windows, its Win32 error (system category); compare either with the
// portable conditions (errc). A refusal of the library's own carries the
// default code (value 0, system category), unless a code says what went
// wrong, which callers may test for: no_such_file_or_directory for a missing
// package, changedSinceOpenedCode() for a package that changed under it,
// device_or_resource_busy for a commit lock held by
// another, file_exists for a name taken, io_error for data that did not
// reach the disk, illegal_byte_sequence for text that is not valid UTF-8 or
// UTF-16, operation_not_supported for a file that cannot be a part, not_supported
// for a folder exchange the file system cannot do.
class OPC_CORE_API Exception : public std::runtime_error {
public:
    explicit Exception(const std::string& message,
                       boost::system::error_code code = boost::system::error_code());
    ~Exception() override;

    const boost::system::error_code& code() const noexcept { return m_code; }

private:
    boost::system::error_code m_code;
};

// The code of a package that another process changed since it was opened:
// one value on every system (where POSIX would say ESTALE).
OPC_CORE_API boost::system::error_code changedSinceOpenedCode();

}  // namespace opc

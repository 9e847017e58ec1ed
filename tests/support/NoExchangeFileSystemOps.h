// A file system that cannot swap two folders in one step (exFAT, many network
// shares): exchange fails with errc::not_supported and changes nothing, so a
// commit over it takes the path of two renames.
#pragma once

#include "ForwardingFileSystemOps.h"

#include <opc/core/Exception.h>
#include <opc/core/FileSystemOps.h>

#include <boost/system/error_code.hpp>

namespace opc {
namespace testing {

class NoExchangeFileSystemOps : public ForwardingFileSystemOps {
public:
    using ForwardingFileSystemOps::ForwardingFileSystemOps;

    void exchange(const std::u16string& a, const std::u16string& b) override {
        // Worded as the local file system words the same refusal.
        const boost::system::error_code code =
            boost::system::errc::make_error_code(boost::system::errc::not_supported);
        throw Exception("Cannot exchange " + printable(a) + " and " + printable(b) + ": " + code.message(), code);
    }
};

}  // namespace testing
}  // namespace opc

// A file system that cannot swap two folders in one step (exFAT, many network
// shares): exchange fails with errc::not_supported and changes nothing, so a
// commit over it takes the path of two renames.
#pragma once

#include <opc/core/FileSystemOps.h>
#include <opc/core/ForwardingFileSystemOps.h>

namespace opc {
namespace testing {

class NoExchangeFileSystemOps : public ForwardingFileSystemOps {
public:
    using ForwardingFileSystemOps::ForwardingFileSystemOps;

    // The base's refusal, worded as the local file system words it.
    void exchange(const std::u16string& a, const std::u16string& b) override { FileSystemOps::exchange(a, b); }
};

}  // namespace testing
}  // namespace opc

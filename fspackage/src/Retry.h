// How a commit tries again what a file system refuses for a moment.
#pragma once

#include "WaitPolicy.h"

#include <opc/core/FileSystemOps.h>

#include <functional>
#include <string>

namespace opc {
namespace fspackage {

// Runs op; while it fails with a permission denial (a scanner or indexer
// holding a file a moment), sleeps the policy's next wait and tries again.
// Every other failure, and the denial after the last wait, reaches the
// caller unchanged.
void retryOnPermissionDenied(const WaitPolicy& policy, const std::function<void()>& op);

void renameWithRetry(const WaitPolicy& policy, FileSystemOps& fs, const std::u16string& from,
                     const std::u16string& to);
void removeAllWithRetry(const WaitPolicy& policy, FileSystemOps& fs, const std::u16string& path);
void exchangeWithRetry(const WaitPolicy& policy, FileSystemOps& fs, const std::u16string& a,
                       const std::u16string& b);

}  // namespace fspackage
}  // namespace opc

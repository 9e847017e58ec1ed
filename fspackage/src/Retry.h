// How a commit tries again what a file system refuses for a moment.
#pragma once

#include <opc/core/FileSystemOps.h>

#include <chrono>
#include <functional>
#include <string>

namespace opc {
namespace fspackage {

// Runs op; while it fails with a permission denial (a scanner or indexer
// holding a file a moment), waits and tries again, up to five attempts with
// waits doubling from half a second. Every other failure, and the fifth
// denial, reaches the caller unchanged.
void retryOnPermissionDenied(const std::function<void()>& op);

void renameWithRetry(FileSystemOps& fs, const std::u16string& from, const std::u16string& to);
void removeAllWithRetry(FileSystemOps& fs, const std::u16string& path);
void exchangeWithRetry(FileSystemOps& fs, const std::u16string& a, const std::u16string& b);

// How long a commit, or an open, waits for a commit running in the same folder.
std::chrono::milliseconds commitLockWait();

}  // namespace fspackage
}  // namespace opc

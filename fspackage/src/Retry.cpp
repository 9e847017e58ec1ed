#include "Retry.h"

#include "RetryPolicy.h"

#include <opc/core/Exception.h>
#include <opc/core/Recovery.h>

#include <cstdint>
#include <thread>

namespace opc {
namespace fspackage {

namespace {

void sleepFor(std::chrono::milliseconds wait) {
    std::this_thread::sleep_for(wait);
}

detail::RetrySleeper g_retrySleeper = &sleepFor;

std::chrono::milliseconds g_commitLockWait(kCommitLockWait);

}  // namespace

namespace detail {

RetrySleeper setRetrySleeper(RetrySleeper sleeper) {
    RetrySleeper previous = g_retrySleeper;
    g_retrySleeper = sleeper;
    return previous;
}

std::chrono::milliseconds setCommitLockWait(std::chrono::milliseconds wait) {
    const std::chrono::milliseconds previous = g_commitLockWait;
    g_commitLockWait = wait;
    return previous;
}

}  // namespace detail

void retryOnPermissionDenied(const std::function<void()>& op) {
    double waitSeconds = 0.5;
    for (int attempt = 1;; ++attempt) {
        try {
            op();
            return;
        } catch (const Exception& e) {
            if (e.code() != boost::system::errc::permission_denied || attempt == 5) throw;
        }
        g_retrySleeper(std::chrono::milliseconds(static_cast<std::int64_t>(waitSeconds * 1000.0)));
        waitSeconds *= 2.0;
    }
}

void renameWithRetry(FileSystemOps& fs, const std::u16string& from, const std::u16string& to) {
    retryOnPermissionDenied([&fs, &from, &to] { fs.rename(from, to); });
}

void removeAllWithRetry(FileSystemOps& fs, const std::u16string& path) {
    retryOnPermissionDenied([&fs, &path] { fs.removeAll(path); });
}

void exchangeWithRetry(FileSystemOps& fs, const std::u16string& a, const std::u16string& b) {
    retryOnPermissionDenied([&fs, &a, &b] { fs.exchange(a, b); });
}

std::chrono::milliseconds commitLockWait() {
    return g_commitLockWait;
}

}  // namespace fspackage
}  // namespace opc

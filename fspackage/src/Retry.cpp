/*
 * Runs throwing file system calls through one retry loop, so a rename, removal or exchange shares
 * the same waits and the same final failure.
 */
#include "Retry.h"

#include <opc/core/Exception.h>

namespace opc {
namespace fspackage {

void retryOnPermissionDenied(const WaitPolicy& policy, const std::function<void()>& op) {
    for (std::size_t attempt = 0;; ++attempt) {
        try {
            op();
            return;
        } catch (const Exception& e) {
            // The size test also guards the index below: with four waits, the fifth denial arrives
            // at attempt 4 and is rethrown; with none, op runs once.
            if (e.code() != boost::system::errc::permission_denied || attempt >= policy.retryWaits.size()) throw;
        }
        policy.sleep(policy.retryWaits[attempt]);
    }
}

void renameWithRetry(const WaitPolicy& policy, FileSystemOps& fs, const std::u16string& from,
                     const std::u16string& to) {
    // Capturing by reference is enough, as every attempt ends before this call returns.
    retryOnPermissionDenied(policy, [&fs, &from, &to] { fs.rename(from, to); });
}

void removeAllWithRetry(const WaitPolicy& policy, FileSystemOps& fs, const std::u16string& path) {
    retryOnPermissionDenied(policy, [&fs, &path] { fs.removeAll(path); });
}

void exchangeWithRetry(const WaitPolicy& policy, FileSystemOps& fs, const std::u16string& a,
                       const std::u16string& b) {
    retryOnPermissionDenied(policy, [&fs, &a, &b] { fs.exchange(a, b); });
}

}  // namespace fspackage
}  // namespace opc

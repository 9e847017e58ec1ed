// How a package waits. Each package holds its own, so that a test can make
// one package wait less, or record its waits, without touching any other.
#pragma once

#include <opc/core/Recovery.h>
#include <opc/core/internal/Waits.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

namespace opc {
namespace fspackage {

struct WaitPolicy {
    // Sleeps between the attempts of a step refused with a permission denial.
    std::function<void(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds wait) {
        std::this_thread::sleep_for(wait);
    };
    // Those waits, in order: a step is tried once more than there are waits.
    std::vector<std::chrono::milliseconds> retryWaits{internal::kPermissionRetryWaits.begin(),
                                                      internal::kPermissionRetryWaits.end()};
    // How long a commit, or an open, waits for a commit running in the same folder.
    std::chrono::milliseconds commitLockWait = kCommitLockWait;
};

}  // namespace fspackage
}  // namespace opc

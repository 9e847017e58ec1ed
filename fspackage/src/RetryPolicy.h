// Seam for tests: how the retry policy of a commit waits. The policy itself
// (five attempts, waits of 500, 1000, 2000 and 4000 ms) is fixed.
#pragma once

#include <chrono>

namespace opc {
namespace fspackage {
namespace detail {

using RetrySleeper = void (*)(std::chrono::milliseconds);

// Replaces the wait (std::this_thread::sleep_for by default) and returns the
// one it replaces. Not thread-safe; tests set it before use.
RetrySleeper setRetrySleeper(RetrySleeper sleeper);

// Replaces how long a commit waits for another commit in the same folder
// (60 seconds by default) and returns the wait it replaces.
std::chrono::milliseconds setCommitLockWait(std::chrono::milliseconds wait);

}  // namespace detail
}  // namespace fspackage
}  // namespace opc

// How long the libraries wait, in one place. The wait for another commit's
// lock, which callers may want to know, is kCommitLockWait in Recovery.h.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>

namespace opc {
namespace internal {

// flock cannot time out, so a lock is polled: at first often (an idle commit
// holds it for milliseconds), then less, doubling up to the longest pause.
constexpr std::chrono::microseconds kLockPollFirst(200);
constexpr std::chrono::microseconds kLockPollLongest(std::chrono::milliseconds(20));

// pause stretched to between 75% and 125% by random, as git's lock files
// do, so that waiters that started together do not keep polling together.
inline std::chrono::microseconds jittered(std::chrono::microseconds pause, std::uint32_t random) {
    return pause * (750 + random % 500) / 1000;
}

// The waits between the attempts of a step refused with a permission denial
// (a scanner or indexer holding a file a moment): one attempt more than waits.
constexpr std::array<std::chrono::milliseconds, 4> kPermissionRetryWaits{
    std::chrono::milliseconds(500), std::chrono::milliseconds(1000), std::chrono::milliseconds(2000),
    std::chrono::milliseconds(4000)};

}  // namespace internal
}  // namespace opc

#include <opc/core/internal/Waits.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace opc {
namespace {

using std::chrono::microseconds;

// Stretched to between 75% and 125% of the pause, whatever the random draw.
TEST(LockPollJitter, StaysWithinAQuarterOfThePause) {
    const std::uint32_t draws[] = {0, 1, 249, 250, 499, 500, 12345, std::numeric_limits<std::uint32_t>::max()};
    for (const microseconds pause : {internal::kLockPollFirst, microseconds(1000), internal::kLockPollLongest}) {
        for (const std::uint32_t r : draws) {
            const microseconds got = internal::jittered(pause, r);
            EXPECT_GE(got * 4, pause * 3) << pause.count() << " us, draw " << r;
            EXPECT_LT(got * 4, pause * 5) << pause.count() << " us, draw " << r;
        }
    }
    // Draws apart give pauses apart: waiters that started together drift.
    EXPECT_LT(internal::jittered(internal::kLockPollLongest, 0), internal::jittered(internal::kLockPollLongest, 499));
}

}  // namespace
}  // namespace opc

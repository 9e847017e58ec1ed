/*
 * Checks that a range of indices is cut into runs which threads share out, and that the thread
 * count stays within its limits. The callback gets the bounds of its run and a stop flag, and
 * returns true to go on; false or an exception keeps later runs from starting. Tests that count
 * exact runs use one thread, because only then is the order fixed.
 */
#include <opc/core/internal/ParallelFor.h>

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

namespace opc {
namespace {

struct Fan {
    std::size_t count;
    std::size_t threads;
    std::size_t grain;
};

// Lets the test framework print a failing shape in words; it must stay in the namespace of Fan to
// be found by argument lookup.
std::ostream& operator<<(std::ostream& os, const Fan& f) {
    return os << f.count << " items, " << f.threads << " threads, runs of " << f.grain;
}

class ParallelFor : public ::testing::TestWithParam<Fan> {};

TEST_P(ParallelFor, VisitsEveryIndexOnceInRunsOfTheGrain) {
    const Fan f = GetParam();
    // Atomic because a faulty split could hand one index to two threads at once, and that must
    // show as a count of 2, not as a data race.
    std::vector<std::atomic<int>> visits(f.count);
    std::atomic<std::size_t> longestRun(0);
    internal::parallelFor(f.count, f.threads, f.grain, [&](std::size_t begin, std::size_t end, const std::atomic<bool>&) {
        for (std::size_t i = begin; i < end; ++i) ++visits[i];
        std::size_t seen = longestRun;
        // Raises the maximum without a lock. A failed exchange reloads seen with the current
        // value, so the loop ends once another thread has stored a run at least as long.
        while (end - begin > seen && !longestRun.compare_exchange_weak(seen, end - begin)) {
        }
        return true;
    });
    for (std::size_t i = 0; i < f.count; ++i) EXPECT_EQ(visits[i], 1) << "index " << i;
    // A grain of 0 counts as 1. This is an upper bound because a run may be shorter: 10 items do
    // not divide evenly into runs of 3.
    EXPECT_LE(longestRun.load(), std::max<std::size_t>(1, f.grain));
}

// The shapes cover no items at all, one run holding everything, an uneven split, and more threads
// than items together with a zero grain.
INSTANTIATE_TEST_SUITE_P(Shapes, ParallelFor,
                         ::testing::Values(Fan{0, 4, 1}, Fan{1, 1, 1}, Fan{7, 1, 7}, Fan{10, 4, 3}, Fan{1000, 8, 1},
                                           Fan{1000, 3, 334}, Fan{5, 8, 0}));

TEST(ParallelForStop, FirstExceptionReachesTheCallerAndLaterRunsDoNotStart) {
    std::atomic<int> ran(0);
    // One thread: the runs are taken in order, so none after the throw starts.
    EXPECT_THROW(internal::parallelFor(100, 1, 1,
                                       [&](std::size_t begin, std::size_t, const std::atomic<bool>&) -> bool {
                                           // Counted before the throw, so the failing run is
                                           // included: begins 0 to 9 make 10.
                                           ++ran;
                                           if (begin == 9) throw std::runtime_error("tenth");
                                           return true;
                                       }),
                 std::runtime_error);
    EXPECT_EQ(ran, 10);
}

TEST(ParallelForStop, FalseStopsTheRunsNotYetBegunAndSetsStopped) {
    std::atomic<int> ran(0);
    bool sawStopped = false;
    internal::parallelFor(100, 1, 1, [&](std::size_t begin, std::size_t, const std::atomic<bool>& stopped) {
        ++ran;
        // A plain bool will do on one thread. The flag is read before the run with begin 4 returns
        // false, and no run follows it, so it is never seen set; runs 0 to 4 make 5.
        sawStopped = sawStopped || stopped;
        return begin != 4;
    });
    EXPECT_EQ(ran, 5);
    EXPECT_FALSE(sawStopped);
}

TEST(ParallelForStop, ExceptionOnAnotherThreadIsRethrownAfterAllAreDone) {
    std::atomic<int> running(0);
    EXPECT_THROW(internal::parallelFor(64, 4, 1,
                                       [&](std::size_t begin, std::size_t, const std::atomic<bool>&) -> bool {
                                           ++running;
                                           const bool fourth = begin == 3;
                                           // Lowered before the throw so that the failing run
                                           // balances too. A count other than 0 afterwards would
                                           // mean that a callback was still busy when parallelFor
                                           // returned, using locals of this test by reference.
                                           --running;
                                           if (fourth) throw std::logic_error("fourth");
                                           return true;
                                       }),
                 std::logic_error);
    EXPECT_EQ(running, 0);
}

TEST(WorkerThreads, StaysWithinOneAndTheLimits) {
    EXPECT_EQ(internal::workerThreads(0, internal::kPartsPerCarryThread), 1u);
    // One item short of a full share still gives one thread, as do zero items.
    EXPECT_EQ(internal::workerThreads(internal::kPartsPerCarryThread - 1, internal::kPartsPerCarryThread), 1u);
    EXPECT_LE(internal::workerThreads(1u << 30, 1), internal::kMaxWorkerThreads);
    // hardware_concurrency may return 0 when the count is unknown, hence the floor of 1.
    EXPECT_LE(internal::workerThreads(1u << 30, 1), std::max(1u, std::thread::hardware_concurrency()));
    // A share of 0 counts as 1, so three items ask for three threads before the limits apply.
    EXPECT_EQ(internal::workerThreads(3, 0), std::min<std::size_t>({3, internal::kMaxWorkerThreads,
                                                                     std::max(1u, std::thread::hardware_concurrency())}));
}

// Work in runs that one thread must do alone: threads beyond what the
// largest run leaves for the others only wait.
TEST(ThreadsForRuns, NoMoreThanTheLargestRunLeavesWorkFor) {
    const std::size_t per = internal::kPartsPerCarryThread;
    const struct {
        const char* shape;
        std::size_t items, largestRun;
        // With 100001 items and a largest run of 50000, two threads carry equal loads and the one
        // item left over does not earn a third. With 60000 of 100000, a second thread takes the
        // other 40000.
        std::size_t most;  // before the cores' and workerThreads' limits
    } cases[] = {
        {"one flat folder and one part beside it", 100001, 100000, 1},
        {"two folders of half the parts each", 100001, 50000, 2},
        {"a folder of three fifths beside one of two", 100000, 60000, 2},
        {"a large folder and a rest smaller than a thread's share", 20 * per, 20 * per - per / 2, 1},
        {"a thousand folders of a hundred", 100000, 100, 1000},
        {"too few parts for a second thread", per, 1, 1},
        {"nothing", 0, 0, 1},
    };
    for (const auto& c : cases) {
        // Worked out at run time because the core count differs between machines; a small machine
        // may allow fewer threads than the shape does.
        const std::size_t limit = internal::workerThreads(c.items, per);
        EXPECT_EQ(internal::threadsForRuns(c.items, c.largestRun, per), std::min(limit, c.most)) << c.shape;
    }
}

}  // namespace
}  // namespace opc

// One way to fan work out over a few threads, and the limits it keeps to.
// Internal to the libraries and header only: each compiles its own copy and
// neither exports it.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <sys/resource.h>
#endif

namespace opc {
namespace internal {

// The work fanned out is the kernel walking paths (links, removals), which
// stops gaining beyond a few cores.
constexpr std::size_t kMaxWorkerThreads = 8;
// Parts a commit carries on one thread before a second one pays for starting
// (a thread starts in tens of microseconds; a link takes about ten).
constexpr std::size_t kPartsPerCarryThread = 256;
// Subfolders a folder must hold before its removal is fanned out.
constexpr std::size_t kSubfoldersWorthThreads = 4;
// Files a removal takes off on one thread before a second one pays for starting.
constexpr std::size_t kFilesPerRemovalThread = 256;

// How many threads items pieces of work call for at perThread each: at least
// one, and no more than the cores or kMaxWorkerThreads.
inline std::size_t workerThreads(std::size_t items, std::size_t perThread) {
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    return std::max<std::size_t>(1, std::min({items / std::max<std::size_t>(1, perThread), cores, kMaxWorkerThreads}));
}

// How many threads pay for items pieces of work that come in runs each of
// which one thread must do alone (links into one folder, or removals from
// it, wait on that folder's lock), the largest largestRun long: no more than
// workerThreads gives, and none that would only wait for the largest run
// while the others finish (a rest shorter than perThread buys no thread).
inline std::size_t threadsForRuns(std::size_t items, std::size_t largestRun, std::size_t perThread) {
    if (largestRun == 0) return 1;
    const std::size_t paying = (items + largestRun - std::min(perThread, largestRun)) / largestRun;
    return std::max<std::size_t>(1, std::min(workerThreads(items, perThread), paying));
}

// How many files the process may hold open at once; the largest size where
// it is not limited, or the limit cannot be read (and on Windows, which
// limits handles by memory alone).
inline std::size_t openFileLimit() {
#ifndef _WIN32
    struct rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        return static_cast<std::size_t>(limit.rlim_cur);
#endif
    return static_cast<std::size_t>(-1);
}

// At most threads, for threads that each hold a descriptor while they work:
// no more than a sixteenth of the process's limit of open files, so that
// they never take what streams, listings and removals need.
inline std::size_t withinDescriptorLimit(std::size_t threads) {
    return std::max<std::size_t>(1, std::min(threads, openFileLimit() / 16));
}

// Calls body(begin, end, stopped) for consecutive runs of [0, count), grain
// indices long, on up to threads threads, this one among them. A body that
// returns false or throws stops the runs not yet begun, and sets stopped for
// those under way. The first exception is rethrown once every thread is
// done. Threads that cannot be started leave their runs to the others.
template <typename Body>
void parallelFor(std::size_t count, std::size_t threads, std::size_t grain, Body body) {
    if (count == 0) return;
    grain = std::max<std::size_t>(1, grain);
    std::atomic<std::size_t> next(0);
    std::atomic<bool> stopped(false);
    std::mutex lock;  // over failure
    std::exception_ptr failure;
    const auto work = [&] {
        // Each turn takes grain more indices of count: the loop ends.
        while (!stopped) {
            const std::size_t begin = next.fetch_add(grain);
            if (begin >= count) return;
            try {
                if (!body(begin, std::min(count, begin + grain), static_cast<const std::atomic<bool>&>(stopped)))
                    stopped = true;
            } catch (...) {
                std::lock_guard<std::mutex> held(lock);
                if (!failure) failure = std::current_exception();
                stopped = true;
            }
        }
    };
    std::vector<std::thread> workers;
    workers.reserve(threads > 0 ? threads - 1 : 0);
    try {
        for (std::size_t t = 1; t < threads; ++t) workers.emplace_back(work);
    } catch (const std::system_error&) {
        // No more threads: the ones there are take the rest.
    }
    work();
    for (std::thread& w : workers) w.join();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace internal
}  // namespace opc

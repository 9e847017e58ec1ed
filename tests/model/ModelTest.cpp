#include "Session.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

namespace opc {
namespace model {
namespace {

std::vector<std::uint64_t> seeds(std::uint64_t first, std::uint64_t count) {
    std::vector<std::uint64_t> out;
    for (std::uint64_t i = 0; i < count; ++i) out.push_back(first + i);
    // One more from the environment, to replay or explore.
    if (const char* extra = std::getenv("OPC_MODEL_SEED"))
        if (*extra) out.push_back(std::strtoull(extra, nullptr, 0));
    return out;
}

void runSeeds(const std::vector<std::uint64_t>& list, bool faults) {
    RunOptions options;
    options.faults = faults;
    std::size_t steps = 0, modelSteps = 0, failures = 0, faulted = 0;
    for (std::uint64_t seed : list) {
        const Session s = generateSession(seed, faults);
        const RunResult r = runSession(s, options);
        steps += r.steps;
        modelSteps += r.modelSteps;
        faulted += r.modelSteps < r.steps;
        if (r.failure.empty()) continue;
        const Session small = shrink(s, options);
        const RunResult again = runSession(small, options);
        ADD_FAILURE() << "seed " << seed << (faults ? " (with faults)" : "") << ": step " << again.failedStep
                      << ": " << again.failure << "\nshortest failing session found (" << small.ops.size()
                      << " of " << s.ops.size() << " steps):\n"
                      << describe(small) << "replay: OPC_MODEL_SEED=" << seed;
        if (++failures == 3) break;
    }
    std::cout << list.size() << " sessions, " << steps << " steps, " << modelSteps
              << " of them checked against the model; a fault hit in " << faulted << " sessions\n";
}

TEST(ModelSessions, RandomSessionsMatchTheModel) {
    runSeeds(seeds(1, 400), false);
}

TEST(ModelSessions, SessionsWithFailingFileSystemKeepTheFolderWhole) {
    runSeeds(seeds(100001, 250), true);
}

}  // namespace
}  // namespace model
}  // namespace opc

// Sessions decoded from the fuzzer's bytes, with failing file-system calls
// armed where the input says. While no fault has hit, every step is checked
// against the model; afterwards the checks that need none: nothing changed
// outside the package's parent folder, no staged or backup folder outlives
// a close unless a folder operation failed, and the package folder holds
// either its old or its new content.
#include "Session.h"

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace opc::model;
    const Session s = decodeSession(data, size);
    RunOptions options;
    options.faults = true;
    const RunResult r = runSession(s, options);
    if (!r.failure.empty()) {
        std::fprintf(stderr, "step %zu: %s\nsession:\n%s", r.failedStep, r.failure.c_str(), describe(s).c_str());
        std::abort();
    }
    return 0;
}

// A piece of a test run in a child process of its own (POSIX: fork).
#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <functional>

namespace opc {
namespace testing {

// Runs body in a child process; its result is the exit status (2 when it
// threw, after printing why), -1 when the child could not be started or did
// not exit.
inline int inChild(const std::function<int()>& body) {
    std::fflush(nullptr);  // what is buffered is written once, not by both
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        int status = 2;
        try {
            status = body();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "child %d: %s\n", static_cast<int>(::getpid()), e.what());
        }
        std::fflush(stderr);
        ::_exit(status);
    }
    int wstatus = 0;
    if (::waitpid(pid, &wstatus, 0) != pid || !WIFEXITED(wstatus)) return -1;
    return WEXITSTATUS(wstatus);
}

}  // namespace testing
}  // namespace opc

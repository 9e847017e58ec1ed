// Interruption by SIGINT, SIGTERM and SIGHUP (on Windows: Ctrl-C,
// Ctrl-Break, the console closing, log-off and shut-down), and the steps that
// hold it back. SignalsPosix.cpp and SignalsWin32.cpp implement it.
#pragma once

#if !defined(_WIN32)
#include <signal.h>
#endif

#include <cstddef>
#include <exception>

namespace opcdir {

// Interruption. SIGINT, SIGTERM and SIGHUP only note the signal (and make
// blocking reads and writes return EINTR); the copy loops call
// throwIfInterrupted, so the stack unwinds and every destructor discards
// what the command had begun. main then ends by the signal itself.
class Interrupted : public std::exception {
public:
    const char* what() const noexcept override { return "interrupted"; }
};
// Installs the handlers, leaving alone a signal the caller ignores; makes
// SIGPIPE ignored, so a closed output shows as EPIPE.
void installSignalHandlers();
// The signal noted, or 0.
int pendingSignal();
// Reads from fd as read(2) does, waiting for a pipe or terminal in a way that
// a signal ends: then -1 with errno EINTR. Any other failure: -1 and errno.
// On Windows the read is cancelled, so only on the thread that installed the
// handlers.
std::ptrdiff_t readInterruptibly(int fd, char* buffer, std::size_t size);
// Throws Interrupted when a signal was noted.
void throwIfInterrupted();
// Whether a signal was noted or is waiting while SignalsHeld holds it back.
bool signalArrived();
// Holds SIGINT, SIGTERM and SIGHUP back while it lives, so that a step that
// must finish (a commit, the rename of an archive) is not cut short by a
// system call the signal interrupts; they are noted once it ends.
class SignalsHeld {
public:
    SignalsHeld();
    ~SignalsHeld();
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;

private:
#if defined(_WIN32)
    bool m_outermost;
#else
    sigset_t m_old;
#endif
};
// Ends the process by signo with its default action (status 128 + signo in
// the shell). Windows has no such death: the process exits with 128 + signo,
// counting Ctrl-C and Ctrl-Break as SIGINT, the console closing and log-off as
// SIGHUP and shut-down as SIGTERM, so that scripts read one status on both.
[[noreturn]] void dieBySignal(int signo);
// Ends the process as a write to a closed pipe does (SIGPIPE; 141 on Windows).
[[noreturn]] void dieOfClosedOutput();

}  // namespace opcdir

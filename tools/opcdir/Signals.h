// Interruption by SIGINT, SIGTERM and SIGHUP, and the steps that hold them
// back.
#pragma once

#include <signal.h>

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
// A descriptor that turns readable once a signal is noted, or -1.
int interruptFd();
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
    sigset_t m_old;
};
// Ends the process by signo with its default action (status 128 + signo in
// the shell).
[[noreturn]] void dieBySignal(int signo);

}  // namespace opcdir

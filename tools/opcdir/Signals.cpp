/*
 * Notes the first SIGINT, SIGTERM or SIGHUP in g_signal and does nothing more inside the handler.
 * Ordinary code learns of it through pendingSignal or throwIfInterrupted, and dieBySignal finally
 * ends the process by a signal.
 */
#include "Tool.h"

#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

namespace opcdir {

namespace {

volatile std::sig_atomic_t g_signal = 0;

extern "C" void noteSignal(int signo) {
    if (g_signal == 0) g_signal = signo;
}

}  // namespace

void installSignalHandlers() {
    for (const int signo : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction old;
        // Under nohup, for example, SIGHUP arrives ignored and has to stay so.
        if (::sigaction(signo, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        struct sigaction action = {};
        action.sa_handler = noteSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;  // no SA_RESTART: a blocked read returns EINTR
        ::sigaction(signo, &action, nullptr);
    }
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
}

int pendingSignal() {
    return g_signal;
}

void throwIfInterrupted() {
    if (g_signal != 0) throw Interrupted();
}

void dieBySignal(int signo) {
    struct sigaction action = {};
    // The default action must be back before raise, or noteSignal would merely run again.
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(signo, &action, nullptr);
    // A blocked signal would stay pending after raise instead of ending the process.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signo);
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(signo);
    // Only reached when the default action does not end the process.
    std::_Exit(128 + signo);
}

}  // namespace opcdir

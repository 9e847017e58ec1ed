#include "platform/Signals.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <initializer_list>

namespace opcdir {

namespace {

volatile std::sig_atomic_t g_signal = 0;
// A pipe the handler writes a byte to, so that a wait on input can include it
// and never miss a signal that came just before the wait began.
int g_wakeRead = -1;
int g_wakeWrite = -1;

extern "C" void noteSignal(int signo) {
    if (g_signal == 0) g_signal = signo;
    if (g_wakeWrite >= 0) {
        const int saved = errno;
        const char byte = 1;
        // Full or gone: the flag is set all the same.
        if (::write(g_wakeWrite, &byte, 1) < 0) {
        }
        errno = saved;
    }
}

}  // namespace

void installSignalHandlers() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
        g_wakeRead = fds[0];
        g_wakeWrite = fds[1];
    }
    for (const int signo : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction old;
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

std::ptrdiff_t readInterruptibly(int fd, char* buffer, std::size_t size) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {g_wakeRead, POLLIN, 0}};
    if (::poll(fds, fds[1].fd >= 0 ? 2 : 1, -1) < 0) return -1;
    if (g_signal != 0) {
        errno = EINTR;
        return -1;
    }
    return ::read(fd, buffer, size);
}

int pendingSignal() {
    return g_signal;
}

void throwIfInterrupted() {
    if (g_signal != 0) throw Interrupted();
}

bool signalArrived() {
    if (g_signal != 0) return true;
    sigset_t pending;
    if (::sigpending(&pending) != 0) return false;
    for (const int signo : {SIGINT, SIGTERM, SIGHUP})
        if (sigismember(&pending, signo) == 1) return true;
    return false;
}

SignalsHeld::SignalsHeld() {
    sigset_t held;
    sigemptyset(&held);
    for (const int signo : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&held, signo);
    ::pthread_sigmask(SIG_BLOCK, &held, &m_old);
}

SignalsHeld::~SignalsHeld() {
    ::pthread_sigmask(SIG_SETMASK, &m_old, nullptr);
}

void dieBySignal(int signo) {
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(signo, &action, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signo);
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(signo);
    // Only reached when the default action does not end the process.
    std::_Exit(128 + signo);
}

void dieOfClosedOutput() {
    dieBySignal(SIGPIPE);
}

}  // namespace opcdir

#include "platform/Signals.h"

#include <windows.h>

#include <io.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>

namespace opcdir {

namespace {

// The handler runs on a thread of its own, so the state is atomic.
std::atomic<int> g_signal{0};
// A signal that came while a SignalsHeld lived: noted once the last one ends.
std::atomic<int> g_deferred{0};
std::atomic<int> g_holds{0};
// The thread that installed the handlers, and whether it is in a read that
// a signal should cancel.
HANDLE g_mainThread = nullptr;
std::atomic<bool> g_inRead{false};

// The POSIX signal whose status each event gives.
constexpr int kHangUp = 1;
constexpr int kInterrupt = 2;
constexpr int kBrokenPipe = 13;
constexpr int kTerminate = 15;

void note(int signo) {
    int none = 0;
    if (g_holds.load() > 0) {
        g_deferred.compare_exchange_strong(none, signo);
        return;
    }
    g_signal.compare_exchange_strong(none, signo);
    // The read may not have begun yet when the first try comes: a few more.
    for (int attempt = 0; attempt < 50 && g_inRead.load() && g_mainThread; ++attempt) {
        if (::CancelSynchronousIo(g_mainThread)) break;
        ::Sleep(10);
    }
}

BOOL WINAPI onConsoleEvent(DWORD event) {
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        note(kInterrupt);
        return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        note(event == CTRL_SHUTDOWN_EVENT ? kTerminate : kHangUp);
        // Returning ends the process at once; the main thread's clean-up ends
        // it instead. Windows allows a few seconds before it ends it anyway.
        ::Sleep(20000);
        return TRUE;
    default:
        return FALSE;
    }
}

}  // namespace

void installSignalHandlers() {
    // A process started with Ctrl-C ignored (as a new process group is) keeps
    // ignoring it, as a POSIX one keeps an ignored SIGINT.
    ::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(), &g_mainThread, 0, FALSE,
                      DUPLICATE_SAME_ACCESS);
    ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

std::ptrdiff_t readInterruptibly(int fd, char* buffer, std::size_t size) {
    g_inRead.store(true);
    std::ptrdiff_t n = -1;
    if (g_signal.load() == 0) n = ::_read(fd, buffer, static_cast<unsigned>(std::min<std::size_t>(size, INT_MAX)));
    g_inRead.store(false);
    if (n < 0 && g_signal.load() != 0) errno = EINTR;
    return n;
}

int pendingSignal() {
    return g_signal.load();
}

void throwIfInterrupted() {
    if (g_signal.load() != 0) throw Interrupted();
}

bool signalArrived() {
    return g_signal.load() != 0 || g_deferred.load() != 0;
}

SignalsHeld::SignalsHeld() : m_outermost(g_holds.fetch_add(1) == 0) {}

SignalsHeld::~SignalsHeld() {
    g_holds.fetch_sub(1);
    if (!m_outermost) return;
    const int deferred = g_deferred.exchange(0);
    if (deferred != 0) note(deferred);
}

void dieBySignal(int signo) {
    // As a signal's death, without writing what stdio still buffers.
    std::_Exit(128 + signo);
}

void dieOfClosedOutput() {
    std::_Exit(128 + kBrokenPipe);
}

}  // namespace opcdir

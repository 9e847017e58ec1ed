#include "Release.h"

#include <opc/core/LocalFileSystemOps.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace opc {
namespace posix {

namespace {

// Its thread runs only while there is something to close, so that an idle
// library holds no thread. Never destroyed: a package closed by a static
// object's destructor may still hand it descriptors at exit.
class Releaser {
public:
    // False when no thread could start: the caller closes them.
    bool add(std::vector<Fd>& fds) {
        std::unique_lock<std::mutex> held(m_lock);
        forgetParentsThread();
        if (!m_running) {
            try {
                std::thread([this] { run(); }).detach();
            } catch (const std::system_error&) {
                return false;
            }
            m_running = true;
            m_runningIn = ::getpid();
        }
        for (Fd& fd : fds) m_queue.push_back(std::move(fd));
        held.unlock();
        m_changed.notify_all();
        return true;
    }

    bool await() {
        std::unique_lock<std::mutex> held(m_lock);
        forgetParentsThread();
        if (!m_running) return false;
        m_changed.wait(held, [this] { return !m_running; });
        return true;
    }

private:
    // A forked child has the parent's queue but not its thread; the child's
    // copies of the descriptors are its own to close.
    void forgetParentsThread() {
        if (!m_running || m_runningIn == ::getpid()) return;
        m_queue.clear();
        m_running = false;
    }

    void run() {
        std::unique_lock<std::mutex> held(m_lock);
        while (!m_queue.empty()) {
            Fd fd = std::move(m_queue.front());
            m_queue.pop_front();
            held.unlock();
            fd.reset();
            held.lock();
        }
        m_running = false;
        held.unlock();
        m_changed.notify_all();
    }

    std::mutex m_lock;
    std::condition_variable m_changed;
    std::deque<Fd> m_queue;
    bool m_running = false;
    pid_t m_runningIn = 0;
};

Releaser& releaser() {
    static Releaser* const instance = new Releaser;
    return *instance;
}

}  // namespace

void releaseLater(std::vector<Fd> fds) {
    if (!releaser().add(fds)) fds.clear();
}

bool awaitReleases() {
    return releaser().await();
}

}  // namespace posix

bool LocalFileSystemOps::awaitFreedStorage() {
    return posix::awaitReleases();
}

}  // namespace opc

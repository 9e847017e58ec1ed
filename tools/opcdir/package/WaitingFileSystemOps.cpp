#include "package/WaitingFileSystemOps.h"

#include "cli/Report.h"
#include "package/PartNames.h"
#include "platform/Signals.h"

#include <cstdio>
#include <mutex>
#include <set>

namespace opcdir {

namespace {

// An idle commit holds the lock for milliseconds; only a longer wait is news.
constexpr std::chrono::milliseconds kQuietWait(1000);
// How often a long wait looks for a signal.
constexpr std::chrono::milliseconds kSlice(200);

// Once per folder and process: a put that tries again waits again.
void tellWaiting(const std::u16string& folder) {
    static std::mutex lock;
    static std::set<std::u16string> told;
    const std::lock_guard<std::mutex> held(lock);
    if (!told.insert(folder).second) return;
    report(Diagnostic::Error, "", "", "", "waiting for another commit in " + opc::toUtf8(folder) + "...");
    std::fflush(stderr);
}

}  // namespace

std::unique_ptr<opc::FileSystemOps::FolderHandle> WaitingFileSystemOps::openFolder(const std::u16string& path,
                                                                                   LockMode lock,
                                                                                   std::chrono::milliseconds wait) {
    if (lock == LockMode::None || wait.count() == 0) return ForwardingFileSystemOps::openFolder(path, lock, wait);
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + m_bound;
    std::chrono::milliseconds slice = std::min(m_bound, kQuietWait);
    for (bool first = true;; first = false) {
        try {
            return ForwardingFileSystemOps::openFolder(path, lock, slice);
        } catch (const opc::Exception& e) {
            if (e.code() != boost::system::errc::device_or_resource_busy || Clock::now() >= deadline) throw;
        }
        // Signals are held while a commit runs; one that came meanwhile ends
        // the wait, and the commit, before anything was changed.
        if (signalArrived()) throw Interrupted();
        if (first) tellWaiting(path);
        slice = std::min(kSlice, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    }
}

void WaitingFileSystemOps::measure(std::istream* in) {
    if (!m_measuring || !in) return;
    std::streambuf* buffer = in->rdbuf();
    const std::streamoff end = buffer->pubseekoff(0, std::ios_base::end, std::ios_base::in);
    // A stream that cannot seek is read from where it was; the size stays unknown.
    if (end < 0 || buffer->pubseekpos(0, std::ios_base::in) != std::streampos(0)) return;
    m_lastInputSize = static_cast<std::int64_t>(end);
}

boost::shared_ptr<std::istream> WaitingFileSystemOps::createInputStream(const std::u16string& path, int mode,
                                                                        boost::system::error_code& ec) {
    boost::shared_ptr<std::istream> in = opc::ForwardingFileSystemOps::createInputStream(path, mode, ec);
    measure(in.get());
    return in;
}

boost::shared_ptr<std::istream> WaitingFileSystemOps::createInputStreamIn(FolderHandle& folder,
                                                                          const std::u16string& rel, int mode,
                                                                          boost::system::error_code& ec) {
    boost::shared_ptr<std::istream> in = opc::ForwardingFileSystemOps::createInputStreamIn(folder, rel, mode, ec);
    measure(in.get());
    return in;
}

}  // namespace opcdir

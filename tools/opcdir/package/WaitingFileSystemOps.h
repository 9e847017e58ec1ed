// The local file system as opcdir's commands reach it: a lock that another
// commit holds is waited for as long as --wait allows, and a wait that grows
// long is told on standard error, so that a command that seems stuck says why.
#pragma once

#include <opc/core/ForwardingFileSystemOps.h>
#include <opc/core/LocalFileSystemOps.h>

#include <chrono>
#include <cstdint>
#include <utility>

namespace opcdir {

class WaitingFileSystemOps final : public opc::ForwardingFileSystemOps {
public:
    // bound: the longest wait for one lock, zero to fail at once; the other
    // arguments go to the LocalFileSystemOps it wraps.
    template <typename... Args>
    explicit WaitingFileSystemOps(std::chrono::milliseconds bound, Args&&... args)
        : opc::ForwardingFileSystemOps(m_local), m_local(std::forward<Args>(args)...), m_bound(bound) {}

    // A lock the library would wait for waits up to bound instead of the
    // library's own wait; after a second it prints "waiting for another
    // commit in DIR..." once. A signal ends the wait with Interrupted. A
    // probe (no wait: is a running program holding it?) and a plain open stay
    // as asked.
    std::unique_ptr<FolderHandle> openFolder(const std::u16string& path, LockMode lock,
                                             std::chrono::milliseconds wait) override;

    // While measuring, each input stream opened has its file's size noted,
    // told through the stream's own descriptor: the size of the version it
    // reads, with no second opening.
    void measureInputs(bool on) { m_measuring = on; }
    // The size noted at the last opening since forgetMeasure; -1 if none.
    std::int64_t lastInputSize() const { return m_lastInputSize; }
    void forgetMeasure() { m_lastInputSize = -1; }

    boost::shared_ptr<std::istream> createInputStream(const std::u16string& path, int mode,
                                                      boost::system::error_code& ec) override;
    boost::shared_ptr<std::istream> createInputStreamIn(FolderHandle& folder, const std::u16string& rel, int mode,
                                                        boost::system::error_code& ec) override;

private:
    void measure(std::istream* in);

    opc::LocalFileSystemOps m_local;
    std::chrono::milliseconds m_bound;
    bool m_measuring = false;
    std::int64_t m_lastInputSize = -1;
};

}  // namespace opcdir

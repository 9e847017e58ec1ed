// A recording, fault-injecting FileSystemOps for tests: forwards to a real
// one, records every call with its arguments, and fails chosen calls.
#pragma once

#include <opc/core/ForwardingFileSystemOps.h>

#include <boost/system/error_code.hpp>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace opc {
namespace testing {

using Op = ForwardingFileSystemOps::Op;
using Invocation = ForwardingFileSystemOps::Invocation;

// Member names as recorded; the error-code forms carry an "(ec)" suffix.
namespace op {
#define OPC_OP_CONSTANT(op, name, ...) constexpr const char* op = name;
OPC_FORWARDED_MEMBERS(OPC_OP_CONSTANT)
#undef OPC_OP_CONSTANT
}  // namespace op

struct Call {
    std::string member;             // one of op::*
    // Paths in UTF-8 (an anchored member's held folder as its path, then the
    // relative name), other arguments as text.
    std::vector<std::string> args;
    std::size_t index;              // 1-based position among all calls
    std::thread::id thread;         // that made the call
};

// What a fault does to the call it hits.
enum class FaultAction {
    Fail,          // throw Exception(code), or set ec in the error-code forms
    Exit,          // _exit(exitCode) before the call runs: a crash
    ThrowBadAlloc, // throw std::bad_alloc
};

struct Fault {
    std::string member;           // empty: any member
    std::size_t nth = 1;          // the nth matching call (1-based) is the first hit
    std::size_t times = 1;        // calls failed from there on; SIZE_MAX for always
    boost::system::error_code code = boost::system::error_code(EIO, boost::system::generic_category());
    FaultAction action = FaultAction::Fail;
    int exitCode = 86;
};

// Calls may come from several threads where the target allows it; each is
// recorded, and counted for faults, under one lock, so call k is the kth to
// arrive. A commit of a small package makes its calls on one thread, which
// keeps that order the same from run to run.
class FaultInjectingFileSystemOps : public ForwardingFileSystemOps {
public:
    using ForwardingFileSystemOps::ForwardingFileSystemOps;

    // It stands for a disk that flushes, also over a fast local one that does not.
    bool flushes() const override { return true; }

    // Throws std::invalid_argument for a member no call is recorded as, which
    // would never fire.
    void addFault(const Fault& fault);
    void clearFaults() { m_faults.clear(); }
    // Calls that a fault hit so far.
    std::size_t faultsHit() const { return m_hits; }

    const std::vector<Call>& calls() const { return m_calls; }
    std::size_t count(const std::string& member) const;
    void clearCalls() { m_calls.clear(); }
    // Stops recording (and counting for faults) while false.
    void setRecording(bool on) { m_recording = on; }

    // Output streams made from now on fail (badbit) once more than limit
    // bytes were written through them, as on a full disk.
    void setOutputByteLimit(std::int64_t limit) { m_outputLimit = limit; }
    // Limited streams made from now on hold up to bytes before passing them
    // on, so that the limit is hit at a flush (0, the default: at the write).
    void setOutputBuffering(std::size_t bytes) { m_outputBuffer = bytes; }

    // Wrap the stream in one that enforces the output limits.
    boost::shared_ptr<std::ostream> createOutputStream(const std::u16string& p, int mode,
                                                       boost::system::error_code& ec) override;
    boost::shared_ptr<std::ostream> createOutputStreamIn(FolderHandle& folder, const std::u16string& rel, int mode,
                                                         boost::system::error_code& ec) override;
    boost::shared_ptr<std::ostream> createNewOutputStreamIn(FolderHandle& folder, const std::u16string& rel,
                                                            boost::system::error_code& ec) override;

protected:
    // Records the call, then fails it, crashes or throws bad_alloc when a
    // fault says so.
    boost::system::error_code before(Invocation& call) override;

private:
    boost::shared_ptr<std::ostream> limited(boost::shared_ptr<std::ostream> s);

    struct ActiveFault {
        Fault fault;
        std::size_t seen;  // matching calls so far
        std::size_t hit;   // calls failed so far
    };

    std::mutex m_lock;  // over the calls and the faults
    std::vector<Call> m_calls;
    std::vector<ActiveFault> m_faults;
    std::size_t m_hits = 0;
    std::size_t m_index = 0;
    bool m_recording = true;
    std::int64_t m_outputLimit = -1;
    std::size_t m_outputBuffer = 0;
};

}  // namespace testing
}  // namespace opc

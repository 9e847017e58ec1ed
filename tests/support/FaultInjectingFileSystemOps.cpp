/*
 * Records file-system calls and can make chosen ones fail, throw or end the process, and can cut
 * output streams short as a full disk would. A call passes through before(), which logs it and
 * then checks it against the faults set by addFault(); a returned error code stands for the
 * failure. The stream-creating overrides let the base class open the stream, then hand it to
 * limited(), which wraps it when an output limit is set. The log, the fault counters and the
 * running index are updated under one lock, so calls from several threads are numbered in one
 * order.
 */
#include "FaultInjectingFileSystemOps.h"

#include <boost/make_shared.hpp>

#include <opc/core/Names.h>

#include <algorithm>
#include <new>
#include <stdexcept>
#include <streambuf>
#include <unistd.h>
#ifdef _WIN32
#include <windows.h>
#endif
#include <vector>

namespace opc {
namespace testing {
namespace {

// Passes bytes to another stream buffer until a limit, then fails like a
// full disk: the write reports fewer bytes and the stream turns bad. With a
// buffer, bytes wait in it and the failure shows only when it is drained, at
// a flush, as with a real file.
class LimitedBuf : public std::streambuf {
public:
    LimitedBuf(boost::shared_ptr<std::ostream> inner, std::int64_t limit, std::size_t buffer)
        : m_inner(std::move(inner)), m_left(limit), m_buffer(buffer) {
        if (buffer) setp(m_buffer.data(), m_buffer.data() + m_buffer.size());
    }
    ~LimitedBuf() override {
        drain();  // like a file buffer: what is left goes out, errors unseen
    }

protected:
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        // The base version fills the put area and calls overflow() when it is full. With limit 10
        // and buffer 4, a write of 12 bytes succeeds: two drains pass on 8 and 4 wait. The next
        // flush passes on 2 and fails.
        if (!m_buffer.empty()) return std::streambuf::xsputn(s, n);
        return passOn(s, n);
    }
    int_type overflow(int_type c) override {
        // Room must be made first: after a successful drain the put area is empty, so the store
        // below cannot run past its end.
        if (!m_buffer.empty() && !drain()) return traits_type::eof();
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        char ch = traits_type::to_char_type(c);
        if (!m_buffer.empty()) {
            *pptr() = ch;
            pbump(1);
            return c;
        }
        return passOn(&ch, 1) == 1 ? c : traits_type::eof();
    }
    // The inner stream is flushed only if all waiting bytes fitted within the limit; otherwise -1
    // makes the outer stream bad.
    int sync() override { return drain() && m_inner->flush() ? 0 : -1; }

private:
    std::streamsize passOn(const char* s, std::streamsize n) {
        // Never more than m_left, so the remainder stops at zero and every later non-empty write
        // comes up short.
        const std::streamsize allowed = std::min<std::streamsize>(n, m_left);
        m_inner->write(s, allowed);
        m_left -= allowed;
        return allowed;
    }
    bool drain() {
        if (m_buffer.empty()) return true;
        const std::streamsize n = pptr() - pbase();
        const bool whole = passOn(pbase(), n) == n;
        // The area is reset even after a short write: bytes over the limit are dropped, not
        // retried by a later flush or the destructor.
        setp(m_buffer.data(), m_buffer.data() + m_buffer.size());
        return whole;
    }

    boost::shared_ptr<std::ostream> m_inner;
    std::int64_t m_left;
    std::vector<char> m_buffer;
};

class LimitedStream : public std::ostream {
public:
    LimitedStream(boost::shared_ptr<std::ostream> inner, std::int64_t limit, std::size_t buffer)
        : std::ostream(nullptr), m_buf(std::move(inner), limit, buffer) {
        // The base is built before m_buf exists, hence the null buffer above; setting the real one
        // here also clears the bad state that null left.
        rdbuf(&m_buf);
    }

private:
    LimitedBuf m_buf;
};

}  // namespace

std::size_t FaultInjectingFileSystemOps::count(const std::string& member) const {
    return static_cast<std::size_t>(
        std::count_if(m_calls.begin(), m_calls.end(), [&](const Call& c) { return c.member == member; }));
}

void FaultInjectingFileSystemOps::addFault(const Fault& fault) {
    bool known = fault.member.empty();
#define OPC_KNOWN_MEMBER(op, name, ...) known = known || fault.member == name;
    OPC_FORWARDED_MEMBERS(OPC_KNOWN_MEMBER)
#undef OPC_KNOWN_MEMBER
    if (!known) throw std::invalid_argument("no member is recorded as \"" + fault.member + "\"");
    // Both counters start at zero, so nth counts matching calls from this moment, not from the
    // start of the log.
    m_faults.push_back({fault, 0, 0});
}

boost::system::error_code FaultInjectingFileSystemOps::before(Invocation& call) {
    if (!m_recording) return {};
    const char* member = nameOf(call.op());
    std::vector<std::string> args;
    for (std::size_t i = 0; i < call.pathCount(); ++i) args.push_back(printable(call.path(i)));
    if (!call.detail().empty()) args.push_back(call.detail());
    const std::lock_guard<std::mutex> held(m_lock);
    m_calls.push_back({member, std::move(args), ++m_index, std::this_thread::get_id()});
    for (ActiveFault& f : m_faults) {
        if (!f.fault.member.empty() && f.fault.member != member) continue;
        ++f.seen;
        // With nth 3 and times 2, matching calls 3 and 4 are hit, and 1, 2 and 5 pass.
        if (f.seen < f.fault.nth || f.hit >= f.fault.times) continue;
        ++f.hit;
        ++m_hits;
        switch (f.fault.action) {
        case FaultAction::Exit:
#ifdef _WIN32
            // As a crash ends it: _exit would still run the libraries' detach
            // code, which may wait for a lock a thread of the commit holds.
            ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(f.fault.exitCode));
#endif
            ::_exit(f.fault.exitCode);
        case FaultAction::ThrowBadAlloc:
            throw std::bad_alloc();
        case FaultAction::Fail:
            // The first fault to fire ends the loop, so faults added after it do not count this
            // call.
            return f.fault.code;
        }
    }
    return {};
}

boost::shared_ptr<std::ostream> FaultInjectingFileSystemOps::limited(boost::shared_ptr<std::ostream> s) {
    // A negative limit means none, while 0 refuses the first byte. A null stream stays null, and
    // each stream gets the full limit for itself.
    if (s && m_outputLimit >= 0) return boost::make_shared<LimitedStream>(s, m_outputLimit, m_outputBuffer);
    return s;
}

boost::shared_ptr<std::ostream> FaultInjectingFileSystemOps::createOutputStream(const std::u16string& p, int mode,
                                                                                 boost::system::error_code& ec) {
    return limited(ForwardingFileSystemOps::createOutputStream(p, mode, ec));
}

boost::shared_ptr<std::ostream> FaultInjectingFileSystemOps::createOutputStreamIn(FolderHandle& folder,
                                                                                   const std::u16string& rel, int mode,
                                                                                   boost::system::error_code& ec) {
    return limited(ForwardingFileSystemOps::createOutputStreamIn(folder, rel, mode, ec));
}

boost::shared_ptr<std::ostream> FaultInjectingFileSystemOps::createNewOutputStreamIn(FolderHandle& folder,
                                                                                      const std::u16string& rel,
                                                                                      boost::system::error_code& ec) {
    return limited(ForwardingFileSystemOps::createNewOutputStreamIn(folder, rel, ec));
}

}  // namespace testing
}  // namespace opc

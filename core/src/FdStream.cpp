#include "FdStream.h"

#include <cstring>
#include <new>

namespace opc {
namespace posix {
namespace {

constexpr std::streamsize kBufferSize = std::streamsize{64} * 1024;

// Thrown out of the buffer's read path, carrying errno: istream::read turns
// any exception from its buffer into badbit, which is how a read error (not
// an end of file) reaches the caller; with badbit in its exceptions() the
// stream passes this on, and the reason with it.
[[noreturn]] void throwReadError(int err) {
    throw Exception("Cannot read", errnoCode(err));
}

}  // namespace

FdStreamBuf::FdStreamBuf(Fd fd, bool output) : m_fd(std::move(fd)), m_output(output) {}

FdStreamBuf::~FdStreamBuf() {
    // A destructor cannot report: callers that care flush first and look at
    // the stream's state, as the part streams do.
    if (m_output) flushBuffer();
}

bool FdStreamBuf::ensureBuffer() {
    if (m_buffer) return true;
    m_buffer.reset(new (std::nothrow) char[kBufferSize]);
    if (!m_buffer) return false;
    if (m_output) setp(m_buffer.get(), m_buffer.get() + kBufferSize);
    return true;
}

std::streamsize FdStreamBuf::readFully(char* s, std::streamsize n) {
    std::streamsize done = 0;
    while (done < n) {
        const ssize_t got =
            retryOnEintr([&] { return ::read(m_fd.get(), s + done, ioCount(static_cast<std::size_t>(n - done))); });
        if (got < 0) throwReadError(errno);
        if (got == 0) break;
        done += got;
    }
    return done;
}

bool FdStreamBuf::writeFully(const char* s, std::streamsize n) {
    if (posix::writeFully(m_fd.get(), s, static_cast<std::size_t>(n))) return true;
    m_writeErrno = errno;
    return false;
}

FdStreamBuf::int_type FdStreamBuf::underflow() {
    if (m_output) return traits_type::eof();
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (!ensureBuffer()) throwReadError(ENOMEM);
    const ssize_t got =
        retryOnEintr([this] { return ::read(m_fd.get(), m_buffer.get(), ioCount(static_cast<std::size_t>(kBufferSize))); });
    if (got < 0) throwReadError(errno);
    if (got == 0) return traits_type::eof();
    setg(m_buffer.get(), m_buffer.get(), m_buffer.get() + got);
    return traits_type::to_int_type(*gptr());
}

std::streamsize FdStreamBuf::xsgetn(char* s, std::streamsize n) {
    if (m_output || n <= 0) return 0;
    std::streamsize done = 0;
    const std::streamsize buffered = egptr() - gptr();
    if (buffered > 0) {
        done = std::min(buffered, n);
        std::memcpy(s, gptr(), static_cast<std::size_t>(done));
        gbump(static_cast<int>(done));
    }
    if (done == n) return done;
    // Large requests go straight to the caller's memory; small ones refill.
    if (n - done >= kBufferSize) return done + readFully(s + done, n - done);
    while (done < n) {
        if (traits_type::eq_int_type(underflow(), traits_type::eof())) break;
        const std::streamsize chunk = std::min<std::streamsize>(egptr() - gptr(), n - done);
        std::memcpy(s + done, gptr(), static_cast<std::size_t>(chunk));
        gbump(static_cast<int>(chunk));
        done += chunk;
    }
    return done;
}

bool FdStreamBuf::flushBuffer() {
    if (!m_output || !m_buffer) return true;
    const std::streamsize pending = pptr() - pbase();
    if (pending == 0) return true;
    const bool ok = writeFully(pbase(), pending);
    // On failure the bytes are dropped: the stream is bad from here on and
    // nothing may pretend they were written.
    setp(m_buffer.get(), m_buffer.get() + kBufferSize);
    return ok;
}

void FdStreamBuf::throwWriteError() const {
    throw Exception("Cannot write", errnoCode(m_writeErrno ? m_writeErrno : EIO));
}

FdStreamBuf::int_type FdStreamBuf::overflow(int_type c) {
    if (!m_output || !ensureBuffer()) return traits_type::eof();
    if (!flushBuffer()) throwWriteError();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
        *pptr() = traits_type::to_char_type(c);
        pbump(1);
    }
    return traits_type::not_eof(c);
}

std::streamsize FdStreamBuf::xsputn(const char* s, std::streamsize n) {
    if (!m_output || n <= 0 || !ensureBuffer()) return 0;
    // A large write with nothing pending goes straight to the file; copying
    // it into the buffer first would halve the rate of 64 KiB writes.
    if (pptr() == pbase() && n >= kBufferSize) {
        if (!writeFully(s, n)) throwWriteError();
        return n;
    }
    const std::streamsize room = epptr() - pptr();
    if (n <= room) {
        std::memcpy(pptr(), s, static_cast<std::size_t>(n));
        pbump(static_cast<int>(n));
        return n;
    }
    if (!flushBuffer()) throwWriteError();
    if (n >= kBufferSize) {
        if (!writeFully(s, n)) throwWriteError();
        return n;
    }
    std::memcpy(pptr(), s, static_cast<std::size_t>(n));
    pbump(static_cast<int>(n));
    return n;
}

FdStreamBuf::pos_type FdStreamBuf::seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode) {
    const pos_type failed(off_type(-1));
    if (m_output) return failed;
    off_type target;
    if (dir == std::ios_base::cur) {
        const off_t now = ::lseek(m_fd.get(), 0, SEEK_CUR);
        if (now < 0) return failed;
        // The descriptor is ahead of the reader by what is buffered.
        target = now - (egptr() - gptr()) + off;
        if (off == 0) return pos_type(target);
    } else if (dir == std::ios_base::beg) {
        target = off;
    } else {
        const off_t end = ::lseek(m_fd.get(), 0, SEEK_END);
        if (end < 0) return failed;
        target = end + off;
    }
    if (target < 0 || ::lseek(m_fd.get(), static_cast<off_t>(target), SEEK_SET) < 0) return failed;
    setg(m_buffer.get(), m_buffer.get(), m_buffer.get());
    return pos_type(target);
}

FdStreamBuf::pos_type FdStreamBuf::seekpos(pos_type pos, std::ios_base::openmode which) {
    return seekoff(off_type(pos), std::ios_base::beg, which);
}

std::streambuf* FdStreamBuf::setbuf(char_type* s, std::streamsize n) {
    if (s || n || !m_output || !m_buffer || pptr() != pbase()) return this;
    setp(nullptr, nullptr);
    m_buffer.reset();
    return this;
}

int FdStreamBuf::sync() {
    if (!flushBuffer()) throwWriteError();
    return 0;
}

}  // namespace posix
}  // namespace opc

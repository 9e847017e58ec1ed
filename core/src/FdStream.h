// Standard streams over a POSIX file descriptor: O_CLOEXEC, no hidden
// locale work, large reads and writes straight to the descriptor, and every
// I/O error visible as badbit. A failed write or flush throws an Exception
// carrying errno out of the buffer: the stream turns it into badbit, or, with
// badbit in its exceptions(), passes it on, so that the reason is not lost.
#pragma once

#include "Posix.h"

#include <istream>
#include <memory>
#include <ostream>
#include <streambuf>

namespace opc {
namespace posix {

class FdStreamBuf final : public std::streambuf {
public:
    FdStreamBuf(Fd fd, bool output);
    ~FdStreamBuf() override;

    // The descriptor read or written through, for a flush to the disk.
    int fd() const { return m_fd.get(); }

protected:
    int_type underflow() override;
    std::streamsize xsgetn(char* s, std::streamsize n) override;
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;
    int sync() override;
    // setbuf(nullptr, 0) on an output buffer with nothing pending frees its
    // memory: a stream kept open only to be flushed to the disk then holds
    // a descriptor, not 64 KiB. A later write takes a buffer again.
    std::streambuf* setbuf(char_type* s, std::streamsize n) override;
    // Input only: tellg and seekg, so that a reader can open the file again
    // and go on where it was.
    pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override;
    pos_type seekpos(pos_type pos, std::ios_base::openmode which) override;

private:
    bool ensureBuffer();
    bool flushBuffer();
    // Reads or writes all of [s, s + n) unless the file ends or fails.
    std::streamsize readFully(char* s, std::streamsize n);
    bool writeFully(const char* s, std::streamsize n);
    [[noreturn]] void throwWriteError() const;

    Fd m_fd;
    bool m_output;
    int m_writeErrno = 0;  // of the last failed write
    std::unique_ptr<char[]> m_buffer;
};

class FdIStream final : public std::istream {
public:
    using Base = std::istream;
    explicit FdIStream(Fd fd) : std::istream(nullptr), m_buf(std::move(fd), false) { rdbuf(&m_buf); }

private:
    FdStreamBuf m_buf;
};

class FdOStream final : public std::ostream {
public:
    using Base = std::ostream;
    explicit FdOStream(Fd fd) : std::ostream(nullptr), m_buf(std::move(fd), true) { rdbuf(&m_buf); }
    int fd() const { return m_buf.fd(); }

private:
    FdStreamBuf m_buf;
};

}  // namespace posix
}  // namespace opc

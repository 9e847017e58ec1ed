// Small POSIX helpers shared by the local file system's sources.
#pragma once

#include <opc/core/Exception.h>

#include "Reporting.h"

#include <boost/system/error_code.hpp>

#include <cerrno>
#include <cstddef>
#include <string>
#include <sys/types.h>
#include <unistd.h>

namespace opc {
namespace posix {

// The one place that turns errno into an error code: generic, since the
// system category holds Win32 errors on Windows.
inline boost::system::error_code errnoCode(int err = errno) {
    return boost::system::error_code(err, boost::system::generic_category());
}

// The code for a path that had to be a regular file and is of the type in
// mode (S_IFMT bits): its message names the type ("it is a symbolic link").
boost::system::error_code notRegularFileCode(mode_t mode);

// A value for notRegularFileCode that is no file type: a folder on the way
// to the file is a symbolic link.
constexpr mode_t kLinkOnPath = 1;
// Another: the name, or a folder on the way to it, is a mount point, so what
// it leads to lies outside the folder it was looked for in.
constexpr mode_t kMountOnPath = 2;

// chmod refused because the file system keeps no permission bits (FAT and
// exFAT through FUSE answer ENOSYS, the kernel's FAT EPERM): nothing to set.
inline bool noPermissionBits(int err) {
    return err == ENOSYS || err == EPERM || err == EOPNOTSUPP || err == ENOTSUP;
}

using opc::reportingIn;

// op() again while it fails with EINTR (a signal arrived first); then its
// result, errno kept from the last call.
template <typename Op>
auto retryOnEintr(Op op) -> decltype(op()) {
    for (;;) {
        const auto result = op();
        if (result >= 0 || errno != EINTR) return result;
    }
}

// A count for read and write: the C runtime on Windows takes an unsigned
// int, and a short transfer is handled by every caller anyway.
#if defined(_WIN32)
inline unsigned ioCount(std::size_t n) {
    return static_cast<unsigned>(n < (1U << 30) ? n : (1U << 30));
}
#else
inline std::size_t ioCount(std::size_t n) {
    return n;
}
#endif

// Returns once every removed file's storage that is being freed in the
// background is free; true when there was any (Release.cpp).
bool awaitReleases();

// Writes all size bytes at data to fd, going on after short writes. False,
// with errno set, when a write fails; what was written before stays.
inline bool writeFully(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t put = retryOnEintr([&] { return ::write(fd, data, ioCount(size)); });
        if (put < 0) {
            // The space a commit just let go may not be free yet.
            const int err = errno;
            if (err == ENOSPC && awaitReleases()) continue;
            errno = err;
            return false;
        }
        data += put;
        size -= static_cast<std::size_t>(put);
    }
    return true;
}

// "what path: error text", carrying the code.
[[noreturn]] inline void fail(const std::string& what, const std::string& path,
                              const boost::system::error_code& ec) {
    throw Exception(what + " " + path + ": " + ec.message(), ec);
}

[[noreturn]] inline void failErrno(const std::string& what, const std::string& path) {
    fail(what, path, errnoCode());
}

// Owns one file descriptor; closes it quietly.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : m_fd(fd) {}
    Fd(Fd&& other) noexcept : m_fd(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const { return m_fd; }
    explicit operator bool() const { return m_fd >= 0; }
    int release() {
        int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    void reset(int fd = -1) {
        // An error from close is ignored: the descriptor is gone either way,
        // and durability never relies on close.
        if (m_fd >= 0) ::close(m_fd);
        m_fd = fd;
    }

private:
    int m_fd = -1;
};

}  // namespace posix
}  // namespace opc

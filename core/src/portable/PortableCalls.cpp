// The seam made with POSIX.1-2008 alone (and getentropy, which every POSIX
// system has now): where a call has no portable form, the answer is that it
// is not here, and the back end takes the path it takes on a file system
// that refuses the call.
#include "posix/SystemCalls.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <sys/random.h>
#endif

#include <cerrno>

namespace opc {
namespace posix {
namespace sys {

int pathOnlyFlag() {
    return O_RDONLY;
}

int renameNoReplace(const char*, const char*) {
    errno = ENOSYS;
    return -1;
}

int renameExchange(const char*, const char*) {
    errno = ENOSYS;
    return -1;
}

int openBeneathOnce(int, const char*, int, mode_t) {
    errno = ENOSYS;
    return -1;
}

int cloneFile(int, int) {
    errno = EOPNOTSUPP;
    return -1;
}

ssize_t copyRange(int, int, std::size_t) {
    errno = ENOSYS;
    return -1;
}

bool randomBytes(unsigned char* buf, std::size_t size) {
    // getentropy gives at most 256 bytes a call.
    while (size > 0) {
        const std::size_t n = size < 256 ? size : 256;
        if (::getentropy(buf, n) != 0) return false;
        buf += n;
        size -= n;
    }
    return true;
}

FileSystemKind fileSystemOf(int) {
    return FileSystemKind::Unknown;
}

mode_t processUmask() {
    const mode_t mask = ::umask(022);
    ::umask(mask);
    return mask;
}

bool mountOf(int fd, MountId& out) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return false;
    out = MountId();
    out.dev = st.st_dev;
    return true;
}

std::string mountPointBelow(const std::string&) {
    return std::string();
}

}  // namespace sys
}  // namespace posix
}  // namespace opc

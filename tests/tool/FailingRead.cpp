// Preloaded into opcdir by the tool's tests: read(2) of the file whose path
// ends in OPCDIR_FAIL_READ_OF fails with EIO once the file's offset reaches
// OPCDIR_FAIL_READ_AFTER bytes, as a failing disk or a network file system
// would answer. Every other read is the C library's.
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using Read = ssize_t (*)(int, void*, size_t);

bool failing(int fd) {
    const char* name = std::getenv("OPCDIR_FAIL_READ_OF");
    if (!name || !*name) return false;
    char link[64];
    char path[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(link, path, sizeof path - 1);
    if (n <= 0) return false;
    const std::string target(path, static_cast<std::size_t>(n));
    const std::size_t length = std::strlen(name);
    if (target.size() < length || target.compare(target.size() - length, length, name) != 0) return false;
    const char* after = std::getenv("OPCDIR_FAIL_READ_AFTER");
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    return at >= (after ? std::strtoll(after, nullptr, 10) : 0);
}

}  // namespace

extern "C" ssize_t read(int fd, void* buffer, size_t size) {
    static const Read next = reinterpret_cast<Read>(dlsym(RTLD_NEXT, "read"));
    if (failing(fd)) {
        errno = EIO;
        return -1;
    }
    return next(fd, buffer, size);
}

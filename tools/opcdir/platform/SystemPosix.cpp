/*
 * Answers the tool's platform questions with POSIX calls: what a path is, how to open, read, write
 * and replace files by descriptor, and how the process is set up. Failures come back as false, -1,
 * an empty string or a PathKind. openClosedStandardDescriptors has to run before anything else
 * opens a file, which could otherwise land on descriptor 0, 1 or 2; standardInputWasClosed then
 * reports what it found.
 */
#include "platform/System.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>

namespace opcdir {

std::string resolvedPath(const std::string& path) {
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real) return std::string();
    std::string out = real;
    std::free(real);
    return out;
}

namespace {
bool stdinClosed = false;
}  // namespace

void openClosedStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        // F_GETFD only probes the descriptor; EBADF alone means that it is closed.
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        if (fd == 0) stdinClosed = true;
        // The lowest free descriptor is fd itself, the ones below it being open.
        const int null = ::open("/dev/null", O_RDWR);
        // _Exit runs no exit handlers and flushes no streams, which could touch a descriptor that
        // is still closed.
        if (null < 0) std::_Exit(127);
        // When open already returned fd, closing it would undo the repair.
        if (null != fd) {
            ::dup2(null, fd);
            ::close(null);
        }
    }
}

bool standardInputWasClosed() {
    return stdinClosed;
}

bool isPathSeparator(char c) {
    return c == '/';
}

std::size_t lastPathSeparator(const std::string& path) {
    return path.rfind('/');
}

PathKind pathKind(const std::string& path) {
    struct stat st;
    // stat follows links, so a link to nothing is Missing too.
    if (::stat(path.c_str(), &st) != 0) return errno == ENOENT ? PathKind::Missing : PathKind::Unknown;
    return S_ISDIR(st.st_mode) ? PathKind::Folder : PathKind::Other;
}

std::int64_t fileSize(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return -1;
    return static_cast<std::int64_t>(st.st_size);
}

unsigned permissionsForNewFile(const std::string& target) {
    struct stat st;
    if (::stat(target.c_str(), &st) == 0) return st.st_mode & 07777;
    // The mask can be read only by setting it, so it is zero for a moment: no other thread may
    // create files meanwhile. A mask of 022 gives 0644.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

bool setPermissions(const std::string& path, unsigned bits) {
    return ::chmod(path.c_str(), static_cast<mode_t>(bits)) == 0;
}

bool replaceFile(const std::string& from, const std::string& to) {
    // The target is replaced in one step, but both paths must be on the same file system.
    return ::rename(from.c_str(), to.c_str()) == 0;
}

int openForReading(const std::string& path) {
    return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

int openExistingForWriting(const std::string& path) {
    // Without O_TRUNC the old content stays. O_NOFOLLOW refuses a link only as the last name of
    // the path.
    return ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
}

int openForAppending(const std::string& path) {
    return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
}

std::ptrdiff_t writeDescriptorAt(int fd, const char* data, std::size_t size, std::uint64_t offset) {
    // The descriptor's own position stays put. Fewer bytes than size may be written, so the count
    // matters.
    return ::pwrite(fd, data, size, static_cast<off_t>(offset));
}

bool resizeDescriptor(int fd, std::uint64_t size) {
    return ::ftruncate(fd, static_cast<off_t>(size)) == 0;
}

int openScratchFile() {
    const char* folder = std::getenv("TMPDIR");
    std::string pattern = std::string(folder && *folder ? folder : "/tmp") + "/opcdir-input-XXXXXX";
    // mkostemp writes the chosen name over the X's in pattern, which unlink then uses.
    const int fd = ::mkostemp(&pattern[0], O_CLOEXEC);
    // Nobody else needs to see it, nor find it after a crash.
    if (fd >= 0) ::unlink(pattern.c_str());
    return fd;
}

void closeDescriptor(int fd) {
    // Only files read, or the tool's own scratch: nothing a failed close loses.
    ::close(fd);
}

std::ptrdiff_t readDescriptor(int fd, char* buffer, std::size_t size) {
    return ::read(fd, buffer, size);
}

std::ptrdiff_t writeDescriptor(int fd, const char* data, std::size_t size) {
    return ::write(fd, data, size);
}

std::int64_t regularFileOffset(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    return ::lseek(fd, 0, SEEK_CUR);
}

bool seekDescriptor(int fd, std::int64_t offset) {
    return ::lseek(fd, static_cast<off_t>(offset), SEEK_SET) == offset;
}

bool isTerminal(int fd) {
    return ::isatty(fd) == 1;
}

int writeToConsole(int, const char*, std::size_t) {
    // 0 leaves the bytes for the caller to write; the Windows version returns 1 or -1 once it has
    // taken them.
    return 0;
}

void useUtcAsLocalTime() {
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
}

bool matchesPattern(const std::string& pattern, const std::string& name) {
    return ::fnmatch(pattern.c_str(), name.c_str(), 0) == 0;
}

unsigned allowedCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // The affinity call fails where the machine has more processors than cpu_set_t can hold; the
    // count then comes from the library, which may answer 0.
    const int allowed = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
    const unsigned cores = allowed > 0 ? static_cast<unsigned>(allowed) : std::thread::hardware_concurrency();
    return cores > 0 ? cores : 1;
}

}  // namespace opcdir

// The seam made with Linux's own calls.
#include "posix/SystemCalls.h"

#include "Posix.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace opc {
namespace posix {
namespace sys {

int pathOnlyFlag() {
    return O_PATH;
}

int renameNoReplace(const char* from, const char* to) {
    return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
}

int renameExchange(const char* a, const char* b) {
    return ::renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE);
}

int openBeneathOnce(int root, const char* rel, int flags, mode_t mode) {
    struct open_how how = {};
    how.flags = static_cast<unsigned long long>(flags);
    how.mode = (flags & O_CREAT) ? mode : 0;
    // RESOLVE_NO_XDEV: a mount inside the package (a bind mount, a FUSE file
    // system) is its edge; what is mounted there is not the package's to read,
    // carry or remove.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_XDEV;
    return static_cast<int>(retryOnEintr([&] { return ::syscall(SYS_openat2, root, rel, &how, sizeof how); }));
}

int cloneFile(int in, int out) {
    return ::ioctl(out, FICLONE, in);
}

ssize_t copyRange(int in, int out, std::size_t n) {
    return retryOnEintr([&] { return ::copy_file_range(in, nullptr, out, nullptr, n, 0); });
}

bool randomBytes(unsigned char* buf, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = retryOnEintr([&] { return ::getrandom(buf + got, size - got, 0); });
        if (n < 0) return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

FileSystemKind fileSystemOf(int fd) {
    struct statfs st;
    if (::fstatfs(fd, &st) != 0) return FileSystemKind::Unknown;
    switch (static_cast<unsigned long>(st.f_type)) {
    case EXT4_SUPER_MAGIC: return FileSystemKind::Ext;  // ext2 and ext3 share it
    case XFS_SUPER_MAGIC: return FileSystemKind::Xfs;
    case BTRFS_SUPER_MAGIC: return FileSystemKind::Btrfs;
    default: return FileSystemKind::Unknown;
    }
}

mode_t processUmask() {
    // /proc tells without changing it; umask() as a fallback briefly sets it,
    // which another thread could observe.
    if (FILE* f = std::fopen("/proc/self/status", "re")) {
        char line[256];
        unsigned mask = 0;
        bool found = false;
        while (std::fgets(line, sizeof line, f)) {
            if (std::sscanf(line, "Umask: %o", &mask) == 1) {
                found = true;
                break;
            }
        }
        std::fclose(f);
        if (found) return static_cast<mode_t>(mask);
    }
    const mode_t mask = ::umask(022);
    ::umask(mask);
    return mask;
}

bool mountOf(int fd, MountId& out) {
    struct statx stx = {};
    if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &stx) == 0) {
        out.dev = makedev(stx.stx_dev_major, stx.stx_dev_minor);
        out.hasId = (stx.stx_mask & STATX_MNT_ID) != 0;
        out.id = out.hasId ? stx.stx_mnt_id : 0;
        return true;
    }
    // Kernels before 4.11 have no statx; the device still tells file systems apart.
    struct stat st;
    if (::fstat(fd, &st) != 0) return false;
    out = MountId();
    out.dev = st.st_dev;
    return true;
}

namespace {

// A mount table's path field, whose space, tab, newline and backslash are
// written as three octal digits after a backslash.
std::string unescapedMountPath(const std::string& field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3') {
            out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

}  // namespace

namespace {

// The mount points of the process's table, kept between listings: the
// kernel writes the whole table out for every read, tens of microseconds
// even where few file systems are mounted, and tells of every change to it
// through poll. Read again after a fork or a change of namespace too, which
// a descriptor opened before cannot see.
class MountPoints {
public:
    // Calls with points while the lock is held; false where the table
    // cannot be read.
    template <typename F>
    bool with(F use) {
        std::lock_guard<std::mutex> held(m_lock);
        struct stat ns;
        const bool nsKnown = ::stat("/proc/self/ns/mnt", &ns) == 0;
        bool current = m_fd >= 0 && m_pid == ::getpid() && nsKnown && ns.st_ino == m_ns;
        if (current) {
            pollfd changed{m_fd, POLLPRI, 0};
            current = ::poll(&changed, 1, 0) == 0;
        }
        if (!current && !read(nsKnown ? ns.st_ino : 0)) return false;
        use(m_points);
        return true;
    }

private:
    bool read(ino_t ns) {
        // One inherited across a fork is the parent's copy: ours to close.
        if (m_fd >= 0) ::close(m_fd);
        m_points.clear();
        m_fd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
        if (m_fd < 0) return false;
        m_pid = ::getpid();
        m_ns = ns;
        std::string table;
        char chunk[64 * 1024];
        for (;;) {
            const ssize_t n = ::read(m_fd, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                ::close(m_fd);
                m_fd = -1;
                return false;
            }
            if (n == 0) break;
            table.append(chunk, static_cast<std::size_t>(n));
        }
        for (std::size_t at = 0; at < table.size();) {
            std::size_t end = table.find('\n', at);
            if (end == std::string::npos) end = table.size();
            // "id parent major:minor root mountpoint options...": the fifth field.
            std::size_t field = at;
            for (int skip = 0; skip < 4 && field < end; ++skip) {
                field = table.find(' ', field);
                field = field == std::string::npos || field >= end ? end : field + 1;
            }
            if (field < end) {
                std::size_t stop = table.find(' ', field);
                if (stop == std::string::npos || stop > end) stop = end;
                m_points.push_back(unescapedMountPath(table.substr(field, stop - field)));
            }
            at = end + 1;
        }
        return true;
    }

    std::mutex m_lock;
    int m_fd = -1;
    pid_t m_pid = 0;
    ino_t m_ns = 0;
    std::vector<std::string> m_points;
};

}  // namespace

std::string mountPointBelow(const std::string& folder) {
    // Kept for the life of the process: listings may run until its end.
    static MountPoints* const points = new MountPoints();
    const std::string prefix = folder == "/" ? folder : folder + "/";
    std::string found;
    points->with([&](const std::vector<std::string>& all) {
        for (const std::string& point : all) {
            if (point.size() > prefix.size() && point.compare(0, prefix.size(), prefix) == 0) {
                found = point;
                return;
            }
        }
    });
    return found;
}

}  // namespace sys
}  // namespace posix
}  // namespace opc

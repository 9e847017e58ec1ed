#include "Beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>

#include <atomic>

namespace opc {
namespace posix {

namespace {

// Whether openat2 can be used: unknown until first asked. Old kernels and
// some sandboxes refuse it; the walk one name at a time is the fallback.
std::atomic<int> g_openat2(-1);

// RESOLVE_NO_XDEV: a mount inside the package (a bind mount, a FUSE file
// system) is its edge; what is mounted there is not the package's to read,
// carry or remove.
constexpr unsigned long long kResolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_XDEV;

// >= 0: the descriptor; -1 with errno: a failure to report; -2: not
// answered by openat2 (unavailable, or a link on the way that the walk names).
int tryOpenat2(int root, const std::string& rel, int flags, mode_t mode) {
    if (g_openat2.load(std::memory_order_relaxed) == 0) return -2;
    struct open_how how = {};
    how.flags = static_cast<unsigned long long>(flags);
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = kResolve;
    const long fd = retryOnEintr([&] { return ::syscall(SYS_openat2, root, rel.c_str(), &how, sizeof how); });
    if (fd >= 0) {
        g_openat2.store(1, std::memory_order_relaxed);
        return static_cast<int>(fd);
    }
    if (errno == ENOSYS || errno == EPERM || errno == E2BIG) {
        g_openat2.store(0, std::memory_order_relaxed);
        return -2;
    }
    g_openat2.store(1, std::memory_order_relaxed);
    // ELOOP: a link somewhere; ENOTDIR: a name on the way is no folder (it
    // may be a link); EXDEV: the path crosses a mount point. The walk says which.
    if (errno == ELOOP || errno == ENOTDIR || errno == EXDEV) return -2;
    return -1;
}

bool isLinkIn(int dir, const char* name) {
    struct stat st;
    return ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

boost::system::error_code linkOnPathCode() {
    return notRegularFileCode(kLinkOnPath);
}

boost::system::error_code mountOnPathCode() {
    return notRegularFileCode(kMountOnPath);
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

bool onMount(int fd, const MountId& root) {
    MountId here;
    if (!mountOf(fd, here)) return false;
    return root.hasId && here.hasId ? here.id == root.id : here.dev == root.dev;
}

Fd openFolderIn(int dir, const std::string& name, boost::system::error_code& ec, const MountId* mount) {
    // O_PATH | O_NOFOLLOW alone would open a link itself; with O_DIRECTORY a
    // link fails with ENOTDIR.
    Fd fd(::openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd) {
        if (!mount || onMount(fd.get(), *mount)) return fd;
        ec = mountOnPathCode();
        return Fd();
    }
    const int err = errno;
    ec = (err == ENOTDIR || err == ELOOP) && isLinkIn(dir, name.c_str()) ? linkOnPathCode() : errnoCode(err);
    return Fd();
}

bool placeOf(int root, const std::string& rel, Place& out, boost::system::error_code& ec) {
    const std::size_t slash = rel.rfind('/');
    out.owned.reset();
    out.dir = root;
    if (slash == std::string::npos) {
        out.name = rel;
        return true;
    }
    out.name = rel.substr(slash + 1);
    const std::string folder = rel.substr(0, slash);
    const int fd = tryOpenat2(root, folder, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd >= 0) {
        out.owned.reset(fd);
        out.dir = fd;
        return true;
    }
    if (fd == -1) {
        ec = errnoCode();
        return false;
    }
    MountId mount;
    if (!mountOf(root, mount)) {
        ec = errnoCode();
        return false;
    }
    int cur = root;
    Fd held;
    for (std::size_t i = 0; i <= folder.size();) {
        std::size_t j = folder.find('/', i);
        if (j == std::string::npos) j = folder.size();
        Fd next = openFolderIn(cur, folder.substr(i, j - i), ec, &mount);
        if (!next) return false;
        held = std::move(next);
        cur = held.get();
        i = j + 1;
    }
    out.owned = std::move(held);
    out.dir = cur;
    return true;
}

Fd openBeneath(int root, const std::string& rel, int flags, mode_t mode, boost::system::error_code& ec) {
    flags |= O_NOFOLLOW | O_CLOEXEC;
    const int fd = tryOpenat2(root, rel, flags, mode);
    if (fd >= 0) return Fd(fd);
    if (fd == -1 && errno != EISDIR && errno != ENXIO) {
        ec = errnoCode();
        return Fd();
    }
    Place place;
    if (!placeOf(root, rel, place, ec)) return Fd();
    Fd out(retryOnEintr([&] { return ::openat(place.dir, place.name.c_str(), flags, mode); }));
    if (out) {
        // A file or folder mounted over the last name.
        MountId mount;
        if (mountOf(place.dir, mount) && onMount(out.get(), mount)) return out;
        ec = mountOnPathCode();
        return Fd();
    }
    const int err = errno;
    // ELOOP: the last name is a link; EISDIR: a folder opened to write;
    // ENXIO: a pipe without a reader or a device without a driver.
    struct stat st;
    if ((err == ELOOP || err == EISDIR || err == ENXIO) &&
        ::fstatat(place.dir, place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode))
        ec = notRegularFileCode(st.st_mode);
    else
        ec = errnoCode(err);
    return Fd();
}

}  // namespace posix
}  // namespace opc

#include "Beneath.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>

namespace opc {
namespace posix {

namespace {

// Whether the one-call lookup can be used: unknown until first asked. Old
// kernels, some sandboxes and other systems refuse it; the walk one name at
// a time is the fallback.
std::atomic<int> g_oneCall(-1);

// >= 0: the descriptor; -1 with errno: a failure to report; -2: not
// answered by the one call (unavailable, or a link on the way that the walk names).
int tryOneCall(int root, const std::string& rel, int flags, mode_t mode) {
    if (g_oneCall.load(std::memory_order_relaxed) == 0) return -2;
    const int fd = sys::openBeneathOnce(root, rel.c_str(), flags, mode);
    if (fd >= 0) {
        g_oneCall.store(1, std::memory_order_relaxed);
        return fd;
    }
    if (errno == ENOSYS || errno == EPERM || errno == E2BIG) {
        g_oneCall.store(0, std::memory_order_relaxed);
        return -2;
    }
    g_oneCall.store(1, std::memory_order_relaxed);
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
    return sys::mountOf(fd, out);
}

bool onMount(int fd, const MountId& root) {
    MountId here;
    if (!mountOf(fd, here)) return false;
    return root.hasId && here.hasId ? here.id == root.id : here.dev == root.dev;
}

Fd openFolderIn(int dir, const std::string& name, boost::system::error_code& ec, const MountId* mount) {
    // O_NOFOLLOW alone would open a link itself where the flag is O_PATH;
    // with O_DIRECTORY a link fails with ENOTDIR.
    Fd fd(::openat(dir, name.c_str(), sys::pathOnlyFlag() | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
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
    const int fd = tryOneCall(root, folder, sys::pathOnlyFlag() | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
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
    const int fd = tryOneCall(root, rel, flags, mode);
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

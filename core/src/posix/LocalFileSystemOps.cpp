#include <opc/core/LocalFileSystemOps.h>
#include <opc/core/Names.h>

#include "Beneath.h"
#include "FdStream.h"
#include "LocalCommon.h"
#include "Posix.h"
#include "Release.h"
#include "SystemCalls.h"
#include "Utf.h"
#include "Walks.h"

#include <opc/core/internal/ParallelFor.h>
#include <opc/core/internal/Waits.h>

#include <boost/make_shared.hpp>
#include <boost/system/error_code.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <vector>

namespace opc {

namespace {

using boost::system::error_code;
using posix::errnoCode;
using posix::Fd;
using posix::retryOnEintr;

error_code genericCode(boost::system::errc::errc_t e) {
    return boost::system::errc::make_error_code(e);
}


using posix::Dir;
using posix::entryType;
using posix::isDotOrDotDot;
using posix::openDir;
using posix::reportingIn;

std::string parentOf(const std::string& path) {
    std::size_t end = path.size();
    while (end > 1 && path[end - 1] == '/') --end;
    const std::size_t slash = path.rfind('/', end - 1);
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

int fsyncFolder(const std::string& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return errno;
    if (::fsync(fd.get()) != 0) return errno;
    return 0;
}

bool mkdirs(const std::string& path, error_code& ec) {
    if (::mkdir(path.c_str(), 0777) == 0) return true;
    if (errno == EEXIST) {
        struct stat st;
        if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
        ec = errnoCode(ENOTDIR);
        return false;
    }
    if (errno != ENOENT) {
        ec = errnoCode();
        return false;
    }
    const std::string parent = parentOf(path);
    if (parent == path) {
        ec = errnoCode(ENOENT);
        return false;
    }
    if (!mkdirs(parent, ec)) return false;
    if (::mkdir(path.c_str(), 0777) == 0 || errno == EEXIST) return true;
    ec = errnoCode();
    return false;
}

// What a one-step rename answers where the system or the file system has none.
bool refusesRenameFlags(int err) {
    return err == EINVAL || err == ENOSYS || err == ENOTSUP || err == EOPNOTSUPP;
}

bool linkFallsBackToCopy(int err) {
    return err == EXDEV || err == EPERM || err == EMLINK || err == ENOTSUP || err == EOPNOTSUPP ||
           err == ENOSYS || err == EACCES;
}

// Copies the bytes of in to out: a clone, then an in-kernel copy, then a
// plain loop, whichever the file system takes first.
bool copyBytes(int in, int out, off_t size) {
    if (posix::sys::cloneFile(in, out) == 0) return true;
    off_t left = size;
    bool kernelCopy = true;
    while (left > 0 && kernelCopy) {
        const ssize_t n = posix::sys::copyRange(in, out, static_cast<std::size_t>(left));
        if (n < 0) {
            if (errno == ENOSYS || errno == EXDEV || errno == EINVAL || errno == EOPNOTSUPP) {
                kernelCopy = false;
                break;
            }
            return false;
        }
        if (n == 0) break;  // the source shrank meanwhile
        left -= n;
    }
    if (kernelCopy) return true;
    const off_t done = size - left;
    if (::lseek(in, done, SEEK_SET) < 0 || ::lseek(out, done, SEEK_SET) < 0) return false;
    std::unique_ptr<char[]> buf(new char[1 << 16]);
    for (;;) {
        const ssize_t n = retryOnEintr([&] { return ::read(in, buf.get(), 1 << 16); });
        if (n <= 0) return n == 0;
        if (!posix::writeFully(out, buf.get(), static_cast<std::size_t>(n))) return false;
    }
}

// fd if it is open on a regular file, blocking again; st receives its status.
Fd requireRegular(Fd fd, struct stat& st, error_code& ec) {
    if (::fstat(fd.get(), &st) != 0) {
        ec = errnoCode();
        return Fd();
    }
    if (!S_ISREG(st.st_mode)) {
        ec = posix::notRegularFileCode(st.st_mode);
        return Fd();
    }
    const int fl = ::fcntl(fd.get(), F_GETFL);
    if (fl < 0 || ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) {
        ec = errnoCode();
        return Fd();
    }
    return fd;
}

// Opens path only if it is a regular file: O_NOFOLLOW refuses a link, and
// O_NONBLOCK keeps a pipe or device from blocking the open; the descriptor
// blocks again once fstat has shown a regular file. st receives its status.
Fd openRegularFile(const std::string& path, int flags, mode_t mode, struct stat& st, error_code& ec) {
    Fd fd(::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
    if (!fd) {
        const int err = errno;
        // ELOOP: the last name is a link; EISDIR: a folder opened to write;
        // ENXIO: a pipe without a reader or a device without a driver.
        struct stat lst;
        if ((err == ELOOP || err == EISDIR || err == ENXIO) && ::lstat(path.c_str(), &lst) == 0 &&
            !S_ISREG(lst.st_mode))
            ec = posix::notRegularFileCode(lst.st_mode);
        else
            ec = errnoCode(err);
        return Fd();
    }
    return requireRegular(std::move(fd), st, ec);
}

// The same below a held folder.
Fd openRegularFileBeneath(int root, const std::string& rel, int flags, mode_t mode, struct stat& st,
                          error_code& ec) {
    Fd fd = posix::openBeneath(root, rel, flags | O_NONBLOCK, mode, ec);
    if (!fd) return Fd();
    return requireRegular(std::move(fd), st, ec);
}

// The path shown in messages for rel below folder.
std::string shown(const FileSystemOps::FolderHandle& folder, const std::string& rel) {
    const std::string root = toUtf8(folder.path());
    return rel.empty() ? root : root + "/" + rel;
}

// A path for messages, made only for a message: a commit copies many files,
// and almost never fails.
struct ShownPath {
    const FileSystemOps::FolderHandle* folder;  // null: rel is the whole path
    const std::string& rel;
    std::string operator()() const { return folder ? shown(*folder, rel) : rel; }
};

// Copies the entry inName of folder in (AT_FDCWD: a path) to outName of
// out, as FileSystemOps::copy says; srcShown and dstShown name them in
// messages, and openSource opens the source as a regular file for a copy of
// its bytes. True when the destination is a hard link. checkLinked false
// leaves the check of a link's type to the caller.
bool copyEntry(int in, const char* inName, int out, const char* outName, const ShownPath& srcShown,
               const ShownPath& dstShown, ExistsMode mode,
               const std::function<Fd(struct stat&, error_code&)>& openSource, bool checkLinked = true) {
    // Sharing the file is safe for the package: nothing writes into a file
    // of a package folder in place, and the old folder is removed after.
    // What gets linked is checked afterwards, at the destination, where
    // nobody else can swap it: checking the source first would leave a moment
    // to swap it in between. linkat without AT_SYMLINK_FOLLOW links a link or
    // a pipe itself, which must never be carried into a package.
    const auto linkedRegular = [&] {
        if (!checkLinked) return true;
        struct stat st;
        if (::fstatat(out, outName, &st, AT_SYMLINK_NOFOLLOW) != 0) posix::failErrno("Cannot examine", dstShown());
        if (S_ISREG(st.st_mode)) return true;
        ::unlinkat(out, outName, 0);  // best effort: the destination is in a folder being built
        posix::fail("Cannot copy", srcShown(), posix::notRegularFileCode(st.st_mode));
    };
    if (::linkat(in, inName, out, outName, 0) == 0) return linkedRegular();
    int err = errno;
    if (err == EEXIST && mode == ExistsMode::Overwrite) {
        if (::unlinkat(out, outName, 0) != 0) posix::failErrno("Cannot replace", dstShown());
        if (::linkat(in, inName, out, outName, 0) == 0) return linkedRegular();
        err = errno;
    }
    if (err == EEXIST) posix::fail("Cannot copy to", dstShown(), errnoCode(EEXIST));
    if (!linkFallsBackToCopy(err)) posix::fail("Cannot copy " + srcShown() + " to", dstShown(), errnoCode(err));

    struct stat st;
    error_code ec;
    Fd source = openSource(st, ec);
    if (!source) posix::fail("Cannot copy", srcShown(), ec);
    // An existing destination is replaced by a new file, never written into:
    // it may be another name for a file that must keep its bytes.
    if (mode == ExistsMode::Overwrite && ::unlinkat(out, outName, 0) != 0 && errno != ENOENT)
        posix::failErrno("Cannot replace", dstShown());
    Fd target(::openat(out, outName, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!target) posix::failErrno("Cannot create", dstShown());
    bool ok = copyBytes(source.get(), target.get(), st.st_size);
    if (ok && ::fchmod(target.get(), st.st_mode & 07777) != 0 && !posix::noPermissionBits(errno)) ok = false;
    if (!ok) {
        const error_code failure = errnoCode();
        target.reset();
        ::unlinkat(out, outName, 0);
        posix::fail("Cannot copy " + srcShown() + " to", dstShown(), failure);
    }
    return false;
}

}  // namespace

namespace posix {

error_code notRegularFileCode(mode_t mode) {
    using internal::NotRegular;
    if (mode == kLinkOnPath) return internal::notRegularCode(NotRegular::LinkOnPath);
    if (mode == kMountOnPath) return internal::notRegularCode(NotRegular::MountOnPath);
    switch (mode & S_IFMT) {
    case S_IFLNK: return internal::notRegularCode(NotRegular::Link);
    case S_IFIFO: return internal::notRegularCode(NotRegular::Pipe);
    case S_IFSOCK: return internal::notRegularCode(NotRegular::Socket);
    case S_IFCHR:
    case S_IFBLK: return internal::notRegularCode(NotRegular::Device);
    case S_IFDIR: return internal::notRegularCode(NotRegular::Folder);
    default: return internal::notRegularCode(NotRegular::Other);
    }
}

}  // namespace posix

LocalFileSystemOps::LocalFileSystemOps(Durability durability, Locking locking)
    : m_durability(durability), m_locking(locking) {
    posix::reserveDescriptors();
}

LocalFileSystemOps::~LocalFileSystemOps() = default;

const char* LocalFileSystemOps::tempNamePrefix() {
    return kTempNamePrefix;
}

std::u16string LocalFileSystemOps::normalizePath(const std::u16string& path) {
    std::string p = toUtf8(path);
    if (p.empty() || p[0] != '/') {
        std::string cwd(256, '\0');
        while (::getcwd(&cwd[0], cwd.size()) == nullptr) {
            if (errno != ERANGE) posix::failErrno("Cannot resolve the relative path", p);
            cwd.resize(cwd.size() * 2);
        }
        cwd.resize(std::strlen(cwd.c_str()));
        p = cwd + "/" + p;
    }
    return internal::joinedPath(u"/", internal::pathSegments(fromUtf8(p), 0));
}

std::u16string LocalFileSystemOps::appendPath(const std::u16string& root, const std::u16string& rel) {
    if (root.empty()) return rel;
    if (root.back() == u'/') return root + rel;
    return root + u"/" + rel;
}

std::u16string LocalFileSystemOps::getParentPath(const std::u16string& path) {
    return fromUtf8(parentOf(toUtf8(path)));
}

std::u16string LocalFileSystemOps::getTempName(const std::u16string& folder) {
    const std::string base = toUtf8(appendPath(folder, u""));
    for (int attempt = 0; attempt < 16; ++attempt) {
        unsigned char bytes[kTempNameRandomDigits / 2];
        if (!posix::sys::randomBytes(bytes, sizeof bytes)) posix::failErrno("Cannot make a temporary name in", base);
        const std::string name = base + internal::tempNameOf(bytes, sizeof bytes);
        struct stat st;
        if (::lstat(name.c_str(), &st) == 0) continue;
        if (errno == ENOENT) return fromUtf8(name);
        // A folder that cannot be searched is no reason to try another name.
        posix::failErrno("Cannot make a temporary name in", base);
    }
    throw Exception("Cannot make a temporary name in " + base + ": every candidate exists",
                    genericCode(boost::system::errc::file_exists));
}

bool LocalFileSystemOps::exists(const std::u16string& path) {
    // Asked once per part on open: a lookup without filling a struct stat is
    // cheaper than lstat, and AT_EACCESS walks the path with the same ids.
    const std::string p = toUtf8(path);
    if (::faccessat(AT_FDCWD, p.c_str(), F_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) == 0) return true;
    // Some sandboxes refuse the newer call itself (a lookup never means
    // EPERM), and some systems the flag for links.
    if (errno != EPERM && errno != ENOSYS && errno != EINVAL) return false;
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0;
}

bool LocalFileSystemOps::isFolder(const std::u16string& path) {
    struct stat st;
    return ::stat(toUtf8(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void LocalFileSystemOps::getFiles(const std::u16string& root, std::vector<std::u16string>& out,
                                  bool recursive) {
    const std::string rootPath = toUtf8(root);
    // The root may itself be a link to a folder; nothing below it is followed.
    Fd fd(::open(rootPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) posix::failErrno("Cannot list the folder", rootPath);
    const FileFound found = [&](const std::u16string& rel) { out.push_back(root + rel); };
    posix::listTree(std::move(fd), rootPath, found, recursive);
}

void LocalFileSystemOps::createFolders(const std::u16string& path) {
    error_code ec;
    createFolders(path, ec);
    if (ec) posix::fail("Cannot create the folder", toUtf8(path), ec);
}

void LocalFileSystemOps::createFolders(const std::u16string& path, error_code& ec) {
    reportingIn(ec, [&] { mkdirs(toUtf8(path), ec); });
}

void LocalFileSystemOps::createPrivateFolder(const std::u16string& path, error_code& ec) {
    reportingIn(ec, [&] {
        const std::string p = toUtf8(path);
        if (!mkdirs(parentOf(p), ec)) return;
        if (::mkdir(p.c_str(), 0700) != 0) {
            ec = errnoCode();
            return;
        }
        // chmod as well: the umask may have taken owner bits away. A file
        // system without permission bits refuses it, and then there is
        // nothing more to restrict.
        if (::chmod(p.c_str(), 0700) != 0 && !posix::noPermissionBits(errno)) {
            ec = errnoCode();
            // Made by us a moment ago and empty: the caller must not be left
            // with a folder it cannot tell from somebody else's.
            ::rmdir(p.c_str());
        }
    });
}

void LocalFileSystemOps::adoptFolderPermissions(const std::u16string& folder,
                                                const std::u16string& model) {
    const std::string target = toUtf8(folder);
    struct stat st;
    mode_t mode;
    const int found = ::stat(toUtf8(model).c_str(), &st);
    if (found == 0 && S_ISDIR(st.st_mode))
        mode = st.st_mode & 07777;
    // A file's bits lack search permission: nobody could enter the folder.
    else if (found == 0 || errno == ENOENT)
        mode = 0777 & ~posix::sys::processUmask();
    else
        posix::failErrno("Cannot read the permissions of", toUtf8(model));
    if (::chmod(target.c_str(), mode) != 0 && !posix::noPermissionBits(errno))
        posix::failErrno("Cannot set the permissions of", target);
}

bool LocalFileSystemOps::copy(const std::u16string& from, const std::u16string& to, ExistsMode mode) {
    const std::string src = toUtf8(from);
    const std::string dst = toUtf8(to);
    return copyEntry(AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), ShownPath{nullptr, src}, ShownPath{nullptr, dst},
                     mode, [&](struct stat& st, error_code& ec) { return openRegularFile(src, O_RDONLY, 0, st, ec); });
}

void LocalFileSystemOps::rename(const std::u16string& from, const std::u16string& to) {
    const std::string src = toUtf8(from);
    const std::string dst = toUtf8(to);
    if (posix::sys::renameNoReplace(src.c_str(), dst.c_str()) == 0) return;
    if (!refusesRenameFlags(errno)) posix::fail("Cannot rename " + src + " to", dst, errnoCode());
    // Without the flag the check and the move are two steps; the package's
    // commits in one folder are serialised, so only an outside program can
    // slip between them.
    struct stat st;
    if (::lstat(dst.c_str(), &st) == 0) posix::fail("Cannot rename " + src + " to", dst, errnoCode(EEXIST));
    if (::rename(src.c_str(), dst.c_str()) != 0) posix::fail("Cannot rename " + src + " to", dst, errnoCode());
}

void LocalFileSystemOps::exchange(const std::u16string& a, const std::u16string& b) {
    const std::string first = toUtf8(a);
    const std::string second = toUtf8(b);
    if (posix::sys::renameExchange(first.c_str(), second.c_str()) == 0) return;
    const int err = errno;
    posix::fail("Cannot exchange " + first + " and", second,
                refusesRenameFlags(err) ? genericCode(boost::system::errc::not_supported) : errnoCode(err));
}

void LocalFileSystemOps::syncFile(const std::u16string& path) {
    if (m_durability != Durability::Flush) return;
    const std::string p = toUtf8(path);
    Fd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) posix::failErrno("Cannot open for flushing", p);
    // fsync also reports a write-back error nobody has seen yet, so a lost
    // write fails here, before anything is published.
    if (::fsync(fd.get()) != 0) posix::failErrno("Cannot flush to disk", p);
}

void LocalFileSystemOps::syncFolder(const std::u16string& path) {
    if (m_durability != Durability::Flush) return;
    const std::string p = toUtf8(path);
    if (int err = fsyncFolder(p)) posix::fail("Cannot flush the folder", p, errnoCode(err));
}

void LocalFileSystemOps::getEntries(const std::u16string& folder, std::vector<std::u16string>& out) {
    const std::string p = toUtf8(folder);
    Fd fd(::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) posix::failErrno("Cannot list the folder", p);
    Dir dir = openDir(std::move(fd));
    if (!dir) posix::failErrno("Cannot list the folder", p);
    errno = 0;
    while (const dirent* e = ::readdir(dir.get())) {
        if (!isDotOrDotDot(e->d_name)) out.push_back(fromUtf8(e->d_name));
        errno = 0;
    }
    if (errno != 0) posix::failErrno("Cannot list the folder", p);
}

namespace {

// A folder below a held folder, kept from one call to the next on one
// thread: a commit links the files of one folder one after the other, and
// each lookup of their folder would be another walk of its path.
struct FolderCache {
    std::uint64_t handle = 0;  // the handle's serial number; 0: empty
    std::string rel;
    Fd fd;
};
// For the source and the destination of a copy.
thread_local FolderCache t_folderCache[2];

std::uint64_t nextHandleSerial() {
    static std::atomic<std::uint64_t> serial(0);
    return ++serial;
}

class LocalFolderHandle final : public FileSystemOps::FolderHandle {
public:
    LocalFolderHandle(const std::u16string& path, Fd fd, const struct stat& st)
        : FolderHandle(path), m_fd(std::move(fd)), m_dev(st.st_dev), m_ino(st.st_ino), m_serial(nextHandleSerial()) {}
    ~LocalFolderHandle() override {
        // Serial numbers are never reused, so another thread's entry for this
        // handle is never taken for another's; this thread's goes now, so
        // that it keeps no folder of a package open once let go.
        for (FolderCache& c : t_folderCache)
            if (c.handle == m_serial) c = FolderCache();
    }
    bool isAt(const std::u16string& path) override {
        struct stat st;
        return ::stat(toUtf8(path).c_str(), &st) == 0 && st.st_dev == m_dev && st.st_ino == m_ino;
    }
    int fd() const { return m_fd.get(); }
    std::uint64_t serial() const { return m_serial; }

private:
    Fd m_fd;  // keeps the folder's inode, and the lock, while held
    dev_t m_dev;
    ino_t m_ino;
    std::uint64_t m_serial;
};

// posix::placeOf below the held folder h, through cache where the folder is
// the one it holds: the folder found by the earlier call, never through a
// link, as placeOf finds it.
bool placeOfCached(FolderCache& cache, const LocalFolderHandle& h, const std::string& rel, posix::Place& out,
                   error_code& ec) {
    const std::size_t slash = rel.rfind('/');
    if (slash == std::string::npos) return posix::placeOf(h.fd(), rel, out, ec);
    if (cache.handle == h.serial() && cache.rel.size() == slash && rel.compare(0, slash, cache.rel) == 0) {
        out.owned.reset();
        out.dir = cache.fd.get();
        out.name.assign(rel, slash + 1, std::string::npos);
        return true;
    }
    if (!posix::placeOf(h.fd(), rel, out, ec)) return false;
    cache.fd = std::move(out.owned);
    cache.handle = h.serial();
    cache.rel.assign(rel, 0, slash);
    out.dir = cache.fd.get();
    return true;
}


bool locksUnsupported(int err) {
    return err == ENOLCK || err == EOPNOTSUPP || err == ENOTSUP || err == ENOSYS || err == EINVAL;
}

}  // namespace

std::unique_ptr<FileSystemOps::FolderHandle> LocalFileSystemOps::openFolder(const std::u16string& path,
                                                                            LockMode lock,
                                                                            std::chrono::milliseconds wait) {
    const std::string p = toUtf8(path);
    Fd fd(::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) posix::failErrno("Cannot open the folder", p);
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) posix::failErrno("Cannot examine", p);
    if (lock != LockMode::None) {
        const int op = (lock == LockMode::Shared ? LOCK_SH : LOCK_EX) | LOCK_NB;
        const bool locked = internal::pollLock(wait, [&] {
            if (retryOnEintr([&] { return ::flock(fd.get(), op); }) == 0) return true;
            const int err = errno;
            if (locksUnsupported(err)) {
                if (m_locking == Locking::Optional) return true;
                posix::fail("Cannot lock the folder", p + " (the file system refuses locks, so commits there are "
                                                          "not kept apart from other writers)",
                            genericCode(boost::system::errc::no_lock_available));
            }
            if (err != EWOULDBLOCK) posix::fail("Cannot lock the folder", p, errnoCode(err));
            return false;
        });
        if (!locked)
            posix::fail("Timed out waiting for the lock on", p, genericCode(boost::system::errc::device_or_resource_busy));
    }
    return std::unique_ptr<FolderHandle>(new LocalFolderHandle(path, std::move(fd), st));
}

void LocalFileSystemOps::removeAll(const std::u16string& path) {
    error_code ec;
    removeAll(path, ec);
    if (ec) posix::fail("Cannot remove", toUtf8(path), ec);
}

void LocalFileSystemOps::removeAll(const std::u16string& path, error_code& ec) {
    reportingIn(ec, [&] { posix::removeEntry(AT_FDCWD, toUtf8(path).c_str(), ec); });
}

namespace {

// An input (FdIStream) or output (FdOStream) stream on the regular file that
// open(flags, mode, st, ec) opens, with flags for the std::ios_base bits in
// mode; reports every failure in ec.
template <typename Stream>
boost::shared_ptr<typename Stream::Base> streamOn(int mode, error_code& ec,
                                                  const std::function<Fd(int, mode_t, struct stat&, error_code&)>& open) {
    return reportingIn(ec, [&]() -> boost::shared_ptr<typename Stream::Base> {
        const bool output = std::is_same<typename Stream::Base, std::ostream>::value;
        if (!(mode & (output ? std::ios_base::out : std::ios_base::in))) {
            ec = errnoCode(EINVAL);
            return {};
        }
        const int flags = !output ? O_RDONLY : O_WRONLY | O_CREAT | ((mode & std::ios_base::app) ? O_APPEND : O_TRUNC);
        struct stat st;
        Fd fd = open(flags, output ? 0666 : 0, st, ec);
        if (!fd) return {};
        return boost::make_shared<Stream>(std::move(fd));
    });
}

}  // namespace

boost::shared_ptr<std::istream> LocalFileSystemOps::createInputStream(const std::u16string& path, int mode,
                                                                       error_code& ec) {
    return streamOn<posix::FdIStream>(mode, ec, [&](int flags, mode_t perms, struct stat& st, error_code& e) {
        return openRegularFile(toUtf8(path), flags, perms, st, e);
    });
}

boost::shared_ptr<std::ostream> LocalFileSystemOps::createOutputStream(const std::u16string& path, int mode,
                                                                        error_code& ec) {
    return streamOn<posix::FdOStream>(mode, ec, [&](int flags, mode_t perms, struct stat& st, error_code& e) {
        return openRegularFile(toUtf8(path), flags, perms, st, e);
    });
}

void LocalFileSystemOps::createFile(const std::u16string& path, error_code& ec) {
    reportingIn(ec, [&] {
        Fd fd(::open(toUtf8(path).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (!fd) ec = errnoCode();
    });
}

void LocalFileSystemOps::createFolder(const std::u16string& path, error_code& ec) {
    reportingIn(ec, [&] {
        if (::mkdir(toUtf8(path).c_str(), 0777) != 0) ec = errnoCode();
    });
}

std::u16string LocalFileSystemOps::resolvePath(const std::u16string& path) {
    const std::string start = toUtf8(normalizePath(path));
    // Names still to walk, the next one last; a link's target goes in front
    // of the names that followed the link.
    std::vector<std::string> pending;
    const auto push = [&pending](const std::string& p) {
        std::vector<std::string> segs;
        std::size_t i = 0;
        while (i <= p.size()) {
            std::size_t j = p.find('/', i);
            if (j == std::string::npos) j = p.size();
            if (j > i) segs.push_back(p.substr(i, j - i));
            i = j + 1;
        }
        pending.insert(pending.end(), segs.rbegin(), segs.rend());
    };
    push(start);
    std::string done;  // resolved so far, without links; "" is the root
    int links = 0;
    while (!pending.empty()) {
        const std::string seg = pending.back();
        pending.pop_back();
        if (seg == ".") continue;
        if (seg == "..") {
            // done holds no link, so going up is lexical.
            done = parentOf(done.empty() ? "/" : done);
            if (done == "/") done.clear();
            continue;
        }
        std::string next = done;
        next += '/';
        next += seg;
        struct stat st;
        // A folder, a file, or nothing yet (kept as given) ends no link.
        if (::lstat(next.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            done = next;
            continue;
        }
        if (++links > 40) posix::fail("Cannot resolve the links in", start, errnoCode(ELOOP));
        std::string target(256, '\0');
        for (;;) {
            const ssize_t n = ::readlink(next.c_str(), &target[0], target.size());
            if (n < 0) posix::failErrno("Cannot read the link", next);
            if (static_cast<std::size_t>(n) < target.size()) {
                target.resize(static_cast<std::size_t>(n));
                break;
            }
            target.resize(target.size() * 2);
        }
        if (!target.empty() && target[0] == '/') done.clear();
        push(target);
    }
    return fromUtf8(done.empty() ? "/" : done);
}

namespace {

// The descriptor a handle of ours holds; null for a handle made elsewhere,
// which the path forms then serve.
LocalFolderHandle* ours(FileSystemOps::FolderHandle& folder) {
    // The class is final: its type is compared, not searched for (a commit
    // asks twice for every part it links).
    return typeid(folder) == typeid(LocalFolderHandle) ? static_cast<LocalFolderHandle*>(&folder) : nullptr;
}

}  // namespace

bool LocalFileSystemOps::existsIn(FolderHandle& folder, const std::u16string& rel) {
    LocalFolderHandle* h = ours(folder);
    if (!h) return FileSystemOps::existsIn(folder, rel);
    const std::string r = toUtf8(rel);
    if (r.empty()) return true;
    posix::Place place;
    error_code ec;
    if (!posix::placeOf(h->fd(), r, place, ec)) return false;
    struct stat st;
    return ::fstatat(place.dir, place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

void LocalFileSystemOps::createFoldersIn(FolderHandle& folder, const std::u16string& rel) {
    LocalFolderHandle* h = ours(folder);
    if (!h) return FileSystemOps::createFoldersIn(folder, rel);
    const std::string r = toUtf8(rel);
    int cur = h->fd();
    posix::MountId mount;
    if (!posix::mountOf(cur, mount)) posix::failErrno("Cannot create the folder", shown(folder, r));
    Fd held;
    for (std::size_t i = 0; i < r.size();) {
        std::size_t j = r.find('/', i);
        if (j == std::string::npos) j = r.size();
        const std::string seg = r.substr(i, j - i);
        if (::mkdirat(cur, seg.c_str(), 0777) != 0 && errno != EEXIST)
            posix::failErrno("Cannot create the folder", shown(folder, r.substr(0, j)));
        error_code ec;
        Fd next = posix::openFolderIn(cur, seg, ec, &mount);
        if (!next) posix::fail("Cannot create the folder", shown(folder, r.substr(0, j)), ec);
        held = std::move(next);
        cur = held.get();
        i = j + 1;
    }
}

void LocalFileSystemOps::createFileIn(FolderHandle& folder, const std::u16string& rel, error_code& ec) {
    LocalFolderHandle* h = ours(folder);
    if (!h) return FileSystemOps::createFileIn(folder, rel, ec);
    reportingIn(ec, [&] {
        posix::Place place;
        if (!posix::placeOf(h->fd(), toUtf8(rel), place, ec)) return;
        Fd fd(::openat(place.dir, place.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (!fd) ec = errnoCode();
    });
}

void LocalFileSystemOps::createFolderIn(FolderHandle& folder, const std::u16string& rel, error_code& ec) {
    LocalFolderHandle* h = ours(folder);
    if (!h) return FileSystemOps::createFolderIn(folder, rel, ec);
    reportingIn(ec, [&] {
        posix::Place place;
        if (!posix::placeOf(h->fd(), toUtf8(rel), place, ec)) return;
        if (::mkdirat(place.dir, place.name.c_str(), 0777) != 0) ec = errnoCode();
    });
}

namespace {

bool copyBetween(LocalFolderHandle& src, const std::u16string& fromRel, LocalFolderHandle& dst,
                 const std::u16string& toRel, ExistsMode mode, bool checkLinked) {
    // A commit links every part through here: the paths' memory is kept.
    thread_local std::string srcRel, dstOwn;
    utf::assignUtf8(srcRel, fromRel, true);
    if (&toRel != &fromRel) utf::assignUtf8(dstOwn, toRel, true);
    const std::string& dstRel = &toRel == &fromRel ? srcRel : dstOwn;
    const ShownPath srcShown{&src, srcRel};
    const ShownPath dstShown{&dst, dstRel};
    posix::Place in;
    posix::Place out;
    error_code ec;
    if (!placeOfCached(t_folderCache[0], src, srcRel, in, ec)) posix::fail("Cannot copy", srcShown(), ec);
    if (!placeOfCached(t_folderCache[1], dst, dstRel, out, ec)) posix::fail("Cannot copy to", dstShown(), ec);
    return copyEntry(
        in.dir, in.name.c_str(), out.dir, out.name.c_str(), srcShown, dstShown, mode,
        [&](struct stat& st, error_code& e) { return openRegularFileBeneath(src.fd(), srcRel, O_RDONLY, 0, st, e); },
        checkLinked);
}

}  // namespace

bool LocalFileSystemOps::copyIn(FolderHandle& from, const std::u16string& fromRel, FolderHandle& to,
                                const std::u16string& toRel, ExistsMode mode) {
    LocalFolderHandle* src = ours(from);
    LocalFolderHandle* dst = ours(to);
    if (!src || !dst) return FileSystemOps::copyIn(from, fromRel, to, toRel, mode);
    return copyBetween(*src, fromRel, *dst, toRel, mode, true);
}

bool LocalFileSystemOps::carryIn(FolderHandle& from, const std::u16string& fromRel, FolderHandle& to,
                                 const std::u16string& toRel) {
    LocalFolderHandle* src = ours(from);
    LocalFolderHandle* dst = ours(to);
    if (!src || !dst) return FileSystemOps::carryIn(from, fromRel, to, toRel);
    // The link's type is read later from the folder's entries, one listing
    // for all of them, not one stat per link.
    return copyBetween(*src, fromRel, *dst, toRel, ExistsMode::Fail, false);
}

bool LocalFileSystemOps::checkCarriedIn(FolderHandle& to, const std::u16string& rel, std::u16string& bad,
                                        error_code& why) {
    LocalFolderHandle* h = ours(to);
    if (!h) return FileSystemOps::checkCarriedIn(to, rel, bad, why);
    const std::string r = toUtf8(rel);
    const std::string folderShown = shown(*h, r);
    error_code ec;
    // A descriptor of its own: a duplicate would share the handle's position.
    Fd fd = r.empty() ? Fd(::openat(h->fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC))
                      : posix::openBeneath(h->fd(), r, O_RDONLY | O_DIRECTORY, 0, ec);
    if (!fd) posix::fail("Cannot list the folder", folderShown, ec ? ec : errnoCode());
    const int dirFd = fd.get();
    Dir dir = openDir(std::move(fd));
    if (!dir) posix::failErrno("Cannot list the folder", folderShown);
    errno = 0;
    while (const dirent* e = ::readdir(dir.get())) {
        if (e->d_type != DT_REG && e->d_type != DT_DIR && !isDotOrDotDot(e->d_name)) {
            struct stat st;
            if (::fstatat(dirFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
                posix::failErrno("Cannot examine", shown(*h, r.empty() ? e->d_name : r + "/" + e->d_name));
            if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
                bad = fromUtf8(r.empty() ? std::string(e->d_name) : r + "/" + e->d_name);
                why = posix::notRegularFileCode(st.st_mode);
                ::unlinkat(dirFd, e->d_name, 0);  // best effort: the folder is being built
                return false;
            }
        }
        errno = 0;
    }
    if (errno != 0) posix::failErrno("Cannot list the folder", folderShown);
    return true;
}

void LocalFileSystemOps::removeAllIn(FolderHandle& folder, const std::u16string& rel, error_code& ec) {
    LocalFolderHandle* h = ours(folder);
    if (!h) return FileSystemOps::removeAllIn(folder, rel, ec);
    reportingIn(ec, [&] {
        const std::string r = toUtf8(rel);
        if (r.empty()) {
            // The held folder itself stays; its content goes.
            posix::emptyFolder(h->fd(), ec);
            return;
        }
        posix::Place place;
        if (!posix::placeOf(h->fd(), r, place, ec)) {
            if (ec == boost::system::errc::no_such_file_or_directory) ec.clear();
            return;
        }
        posix::removeEntry(place.dir, place.name.c_str(), ec);
    });
}

boost::shared_ptr<std::istream> LocalFileSystemOps::createInputStreamIn(FolderHandle& folder,
                                                                        const std::u16string& rel, int mode,
                                                                        error_code& ec) {
    LocalFolderHandle* h = ours(folder);
    if (!h) return FileSystemOps::createInputStreamIn(folder, rel, mode, ec);
    return streamOn<posix::FdIStream>(mode, ec, [&](int flags, mode_t perms, struct stat& st, error_code& e) {
        return openRegularFileBeneath(h->fd(), toUtf8(rel), flags, perms, st, e);
    });
}

boost::shared_ptr<std::ostream> LocalFileSystemOps::createOutputStreamIn(FolderHandle& folder,
                                                                         const std::u16string& rel, int mode,
                                                                         error_code& ec) {
    LocalFolderHandle* h = ours(folder);
    if (!h) return FileSystemOps::createOutputStreamIn(folder, rel, mode, ec);
    return streamOn<posix::FdOStream>(mode, ec, [&](int flags, mode_t perms, struct stat& st, error_code& e) {
        return openRegularFileBeneath(h->fd(), toUtf8(rel), flags, perms, st, e);
    });
}

boost::shared_ptr<std::ostream> LocalFileSystemOps::createNewOutputStreamIn(FolderHandle& folder,
                                                                            const std::u16string& rel,
                                                                            error_code& ec) {
    LocalFolderHandle* h = ours(folder);
    if (!h) return FileSystemOps::createNewOutputStreamIn(folder, rel, ec);
    return reportingIn(ec, [&]() -> boost::shared_ptr<std::ostream> {
        posix::Place place;
        if (!posix::placeOf(h->fd(), toUtf8(rel), place, ec)) return {};
        // Made by this call, so a regular file that nothing else has opened.
        Fd fd(::openat(place.dir, place.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (!fd) {
            ec = errnoCode();
            return {};
        }
        return boost::make_shared<posix::FdOStream>(std::move(fd));
    });
}

void LocalFileSystemOps::syncFileIn(FolderHandle& folder, const std::u16string& rel) {
    if (m_durability != Durability::Flush) return;
    LocalFolderHandle* h = ours(folder);
    if (!h) return FileSystemOps::syncFileIn(folder, rel);
    const std::string r = toUtf8(rel);
    error_code ec;
    Fd fd = posix::openBeneath(h->fd(), r, O_RDONLY | O_NONBLOCK, 0, ec);
    if (!fd) posix::fail("Cannot open for flushing", shown(folder, r), ec);
    if (::fsync(fd.get()) != 0) posix::failErrno("Cannot flush to disk", shown(folder, r));
}

bool LocalFileSystemOps::syncStreamIn(FolderHandle& folder, const std::u16string& rel, std::ostream& stream) {
    auto* own = dynamic_cast<posix::FdOStream*>(&stream);
    if (!own) return false;
    // What the stream still buffers would not be in the file the flush makes durable.
    if (!stream.flush()) posix::fail("Cannot write", shown(folder, toUtf8(rel)), errnoCode(EIO));
    if (m_durability != Durability::Flush) return true;
    if (::fsync(own->fd()) != 0) posix::failErrno("Cannot flush to disk", shown(folder, toUtf8(rel)));
    return true;
}

void LocalFileSystemOps::syncFolderIn(FolderHandle& folder, const std::u16string& rel) {
    if (m_durability != Durability::Flush) return;
    LocalFolderHandle* h = ours(folder);
    if (!h) return FileSystemOps::syncFolderIn(folder, rel);
    const std::string r = toUtf8(rel);
    if (r.empty()) {
        if (::fsync(h->fd()) != 0) posix::failErrno("Cannot flush the folder", shown(folder, r));
        return;
    }
    error_code ec;
    Fd fd = posix::openBeneath(h->fd(), r, O_RDONLY | O_DIRECTORY, 0, ec);
    if (!fd) posix::fail("Cannot flush the folder", shown(folder, r), ec);
    if (::fsync(fd.get()) != 0) posix::failErrno("Cannot flush the folder", shown(folder, r));
}

namespace {

// Below this, freeing a file's storage costs less than holding it does.
constexpr std::uint64_t kLargeFileBytes = 16u << 20;
// Held at once by one call, whatever the number of files.
constexpr std::size_t kMostHeld = 64;

// Where a name removed while its file is held goes at once. NFS keeps such a
// file under a hidden name in its folder (".nfs..."), which could then not be
// removed: only file systems known to let the name go are trusted.
bool removesHeldFiles(int dir) {
    switch (posix::sys::fileSystemOf(dir)) {
    case posix::sys::FileSystemKind::Ext:
    case posix::sys::FileSystemKind::Xfs:
    case posix::sys::FileSystemKind::Btrfs: return true;
    case posix::sys::FileSystemKind::Unknown: return false;
    }
    return false;
}

class LocalHeldFiles : public FileSystemOps::HeldFiles {
public:
    explicit LocalHeldFiles(std::vector<Fd> fds) : m_fds(std::move(fds)) {}
    ~LocalHeldFiles() override { posix::releaseLater(std::move(m_fds)); }

private:
    std::vector<Fd> m_fds;
};

}  // namespace

std::unique_ptr<FileSystemOps::HeldFiles> LocalFileSystemOps::holdLargeFilesIn(FolderHandle& folder,
                                                                              const std::vector<std::u16string>& rels) {
    LocalFolderHandle* h = ours(folder);
    if (!h || rels.empty() || !removesHeldFiles(h->fd())) return FileSystemOps::holdLargeFilesIn(folder, rels);
    std::vector<Fd> held;
    for (const std::u16string& rel : rels) {
        if (held.size() == kMostHeld) break;
        try {
            error_code ec;
            // Path only: nothing read, no permission needed, no side effect.
            Fd fd = posix::openBeneath(h->fd(), toUtf8(rel), posix::sys::pathOnlyFlag(), 0, ec);
            struct stat st;
            if (fd && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
                static_cast<std::uint64_t>(st.st_blocks) * 512 >= kLargeFileBytes)
                held.push_back(std::move(fd));
        } catch (const std::exception&) {
            // Not held: freed by its removal.
        }
    }
    if (held.empty()) return nullptr;
    try {
        return std::unique_ptr<HeldFiles>(new LocalHeldFiles(std::move(held)));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void LocalFileSystemOps::listFilesIn(FolderHandle& folder, const FileFound& found) {
    LocalFolderHandle* h = ours(folder);
    if (!h) return FileSystemOps::listFilesIn(folder, found);
    const std::string shownRoot = toUtf8(folder.path());
    // What is mounted inside is no part of the package, file or folder.
    const std::string mounted = posix::sys::mountPointBelow(shownRoot);
    if (!mounted.empty())
        throw Exception("Cannot carry " + printable(mounted) + " as a part: " + posix::mountOnPathCode().message(),
                        posix::mountOnPathCode());
    // Each walk opens a descriptor of its own: reading entries moves the
    // position of the one read.
    if (posix::listTreeInParallel(h->fd(), shownRoot, found)) return;
    Fd fd(::openat(h->fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) posix::failErrno("Cannot list the folder", shownRoot);
    posix::listTree(std::move(fd), shownRoot, found, true);
}

std::size_t LocalFileSystemOps::streamFileBudget() {
    // Half the limit, less what a commit, a listing and a removal hold at
    // once; every package keeps at least one file all the same.
    const std::size_t half = internal::openFileLimit() / 2;
    return half <= 17 ? 1 : std::min<std::size_t>(half - 16, 4096);
}

}  // namespace opc

// The few calls the POSIX back end needs beyond POSIX.1-2008, behind one
// seam: linux/LinuxCalls.cpp makes them with Linux's own calls, and
// portable/PortableCalls.cpp with what any POSIX system has, answering "not
// here" where there is no way, so that the caller takes its slower path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>

namespace opc {
namespace posix {

// What tells one mount from another: the mount id where the system gives
// it, else the device, which a bind mount of the same file system shares
// with the folder it was mounted from.
struct MountId {
    std::uint64_t id = 0;
    bool hasId = false;
    dev_t dev = 0;
};

namespace sys {

// The open flag for a descriptor that only names a file or folder, for *at
// calls and fstat: where the system has none, O_RDONLY, which needs read
// permission.
int pathOnlyFlag();

// Renames from to to, failing with EEXIST where to exists, in one step. -1
// with errno; ENOSYS, EINVAL or ENOTSUP where the system or the file system
// cannot, and the caller checks and renames in two.
int renameNoReplace(const char* from, const char* to);

// Swaps what the names a and b lead to, in one step. -1 with errno; ENOSYS,
// EINVAL or ENOTSUP where the system or the file system cannot.
int renameExchange(const char* a, const char* b);

// Opens rel below the folder root in one call that neither follows a link
// nor leaves root's tree or mount. -1 with errno; ENOSYS, EPERM or E2BIG
// where there is no such call (the caller walks one name at a time), ELOOP,
// ENOTDIR or EXDEV where the path has a link, a non-folder or a mount point
// on the way.
int openBeneathOnce(int root, const char* rel, int flags, mode_t mode);

// Makes the empty file out share in's storage. -1 with errno; ENOTSUP or
// EOPNOTSUPP where the system or the file system cannot.
int cloneFile(int in, int out);

// Copies up to n bytes from in's position to out's without bringing them
// into the process: the count copied, 0 at in's end, or -1 with errno;
// ENOSYS, EXDEV, EINVAL or EOPNOTSUPP where it cannot (the caller reads
// and writes).
ssize_t copyRange(int in, int out, std::size_t n);

// Fills buf with size bytes from the system's random source; false with
// errno.
bool randomBytes(unsigned char* buf, std::size_t size);

// The file systems whose behaviour some member relies on.
enum class FileSystemKind {
    Unknown,
    Ext,  // ext2, ext3 and ext4
    Xfs,
    Btrfs,
};
FileSystemKind fileSystemOf(int fd);

// The process's umask, read without changing it where the system can tell
// (elsewhere it is set and set back, which another thread could observe).
mode_t processUmask();

// The mount fd lies on; false, with errno, when fd cannot be examined.
bool mountOf(int fd, MountId& out);

// The first mount point strictly below folder (an absolute path), from the
// process's mount table: where a file is mounted over a file, which a
// walk's device numbers cannot tell. "" when there is none, or no table.
std::string mountPointBelow(const std::string& folder);

}  // namespace sys
}  // namespace posix
}  // namespace opc

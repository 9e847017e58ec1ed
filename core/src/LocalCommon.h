// What both back ends of the local file system share: the codes for a path
// that is no regular file, the lock poll and its jitter, temporary names.
#pragma once

#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace opc {
namespace internal {

// What a path that had to be a regular file is instead. Its code's message
// says so ("it is a symbolic link, not a regular file"); its condition is
// "operation not supported".
enum class NotRegular {
    Link = 1,
    Pipe,
    Socket,
    Device,
    Folder,
    LinkOnPath,   // a folder on the way to it is a symbolic link
    MountOnPath,  // it, or a folder on the way to it, is a mount point
    Other,
};
boost::system::error_code notRegularCode(NotRegular kind);

// A random number for the lock poll's jitter: each thread its own generator,
// seeded apart, so that no lock is shared.
std::uint32_t lockPollRandom();

// Calls tryOnce until it returns true, pausing between tries, at first
// often (an idle commit holds a lock for milliseconds) then less, each pause
// jittered so that waiters that started together do not poll together.
// False when wait ran out first; what tryOnce throws goes through.
bool pollLock(std::chrono::milliseconds wait, const std::function<bool()>& tryOnce);

// The names of path after its first from characters (its root), split at
// "/", with "." and empty names dropped and ".." taking the name before it
// (never past the root).
std::vector<std::u16string> pathSegments(const std::u16string& path, std::size_t from);

// root and the segments joined by "/", none doubled.
std::u16string joinedPath(std::u16string root, const std::vector<std::u16string>& segments);

// A temporary name: kTempNamePrefix and the hexadecimal digits of bytes.
std::string tempNameOf(const unsigned char* bytes, std::size_t size);

}  // namespace internal
}  // namespace opc

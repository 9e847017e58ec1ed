/*
 * Helpers for local file access: error codes for paths that are not regular files, a timed lock
 * poll, and text work on paths and temporary names. pollLock() takes its jitter from
 * lockPollRandom(), and joinedPath() can put together what pathSegments() took apart. The path
 * functions work on the text alone and never ask the file system.
 */
#include "LocalCommon.h"

#include <opc/core/Names.h>
#include <opc/core/internal/Waits.h>

#include <algorithm>
#include <random>
#include <thread>

namespace opc {
namespace internal {

namespace {

class FileTypeCategory final : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "opc.file-type"; }
    std::string message(int kind) const override {
        switch (static_cast<NotRegular>(kind)) {
        case NotRegular::Link: return "it is a symbolic link, not a regular file";
        case NotRegular::Pipe: return "it is a named pipe, not a regular file";
        case NotRegular::Socket: return "it is a socket, not a regular file";
        case NotRegular::Device: return "it is a device, not a regular file";
        case NotRegular::Folder: return "it is a folder, not a regular file";
        case NotRegular::LinkOnPath: return "a folder on its path is a symbolic link";
        case NotRegular::MountOnPath:
            return "it, or a folder on its path, is a mount point: what is mounted there is not part of the folder";
        // Leaves the switch for the general message, which a number outside the enum gets too.
        case NotRegular::Other: break;
        }
        return "it is not a regular file";
    }
    boost::system::error_condition default_error_condition(int) const noexcept override {
        return boost::system::errc::make_error_condition(boost::system::errc::operation_not_supported);
    }
};

}  // namespace

boost::system::error_code notRegularCode(NotRegular kind) {
    // An error_code keeps a pointer to its category and compares categories by address, so there
    // must be one object that outlives the codes.
    static const FileTypeCategory category;
    return boost::system::error_code(static_cast<int>(kind), category);
}

std::uint32_t lockPollRandom() {
    thread_local std::minstd_rand random(static_cast<std::uint32_t>(
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        std::hash<std::thread::id>()(std::this_thread::get_id())));
    // minstd_rand gives 1 to 2147483646, so the result is never 0.
    return static_cast<std::uint32_t>(random());
}

bool pollLock(std::chrono::milliseconds wait, const std::function<bool()>& tryOnce) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::chrono::microseconds pause = kLockPollFirst;
    for (;;) {
        // Tried before the clock is read, so a wait of zero still makes one attempt.
        if (tryOnce()) return true;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        // Cut to the time left, so that a long pause does not overshoot the deadline and one last
        // try follows it.
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(jittered(pause, lockPollRandom()), deadline - now));
        pause = std::min(pause * 2, kLockPollLongest);
    }
}

std::vector<std::u16string> pathSegments(const std::u16string& path, std::size_t from) {
    std::vector<std::u16string> segments;
    // With from 1, "/a/../b//c" gives b and c: ".." takes a away and the empty name is skipped. A
    // from past the end gives no segments.
    for (std::size_t i = from; i <= path.size();) {
        std::size_t j = path.find(u'/', i);
        if (j == std::u16string::npos) j = path.size();
        std::u16string segment = path.substr(i, j - i);
        if (segment == u"..") {
            if (!segments.empty()) segments.pop_back();
        } else if (!segment.empty() && segment != u".") {
            segments.push_back(std::move(segment));
        }
        i = j + 1;
    }
    return segments;
}

std::u16string joinedPath(std::u16string root, const std::vector<std::u16string>& segments) {
    for (const std::u16string& segment : segments) {
        // An empty root gets a slash too: "" with a and b gives "/a/b", as "/" does.
        if (root.empty() || root.back() != u'/') root += u'/';
        root += segment;
    }
    return root;
}

std::string tempNameOf(const unsigned char* bytes, std::size_t size) {
    static const char hex[] = "0123456789abcdef";
    std::string name = kTempNamePrefix;
    for (std::size_t i = 0; i < size; ++i) {
        // High half first, two digits for each byte, so 0x0f becomes "0f" and the length depends
        // on size alone.
        name.push_back(hex[bytes[i] >> 4]);
        name.push_back(hex[bytes[i] & 15]);
    }
    return name;
}

}  // namespace internal
}  // namespace opc

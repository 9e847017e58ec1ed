#include "Streams.h"

#include "Arguments.h"
#include "Errors.h"
#include "Signals.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace opcdir {

std::uint64_t countBytes(opc::interfaces::IPhysicalInputStream& in) {
    std::vector<char> buffer(1 << 16);
    std::uint64_t total = 0;
    while (!in.eof()) {
        throwIfInterrupted();
        total += static_cast<std::uint64_t>(in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())));
    }
    in.close();
    return total;
}

namespace {

// Why a write below the folder of path failed, as far as the file system
// tells: the output stream keeps no error of its own. Empty when it does not.
std::string whyWriteFailed(const std::string& path) {
    struct statvfs st;
    if (::statvfs(parentOf(path).c_str(), &st) != 0) return std::string();
    // Full, or as good as full: less than two of the chunks written at a time.
    if (static_cast<unsigned long long>(st.f_bavail) * st.f_frsize < (128u << 10)) return std::strerror(ENOSPC);
    return std::string();
}

}  // namespace

void writeAll(opc::interfaces::IPhysicalOutputStream& out, const char* data, std::size_t size,
              const std::string& subject, const std::string& part) {
    if (size == 0) return;
    out.write(data, static_cast<std::streamsize>(size));
    if (out.fail()) {
        const std::string why = whyWriteFailed(subject);
        throw Failure(subject, partLabel(part), "could not write the part's data" + (why.empty() ? "" : ": " + why));
    }
}

}  // namespace opcdir

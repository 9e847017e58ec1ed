/*
 * Moves bytes through the library's part streams and turns their silent failures into exceptions.
 * Reading goes in chunks of up to 64 KiB, and counting is the same read with a sink that only adds
 * up sizes, so both end with the same check for a failed read.
 */
#include "package/Streams.h"

#include "cli/Errors.h"
#include "platform/Signals.h"

#include <vector>

namespace opcdir {

void readAll(opc::interfaces::IPhysicalInputStream& in, const std::function<void(const char*, std::size_t)>& sink,
             const std::function<opc::interfaces::IPhysicalInputStream*()>& reopen) {
    std::vector<char> buffer(1 << 16);
    while (!in.eof()) {
        // Checked before each chunk, so a signal can stop a long read partway.
        throwIfInterrupted();
        const std::streamsize n = in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        if (n > 0) sink(buffer.data(), static_cast<std::size_t>(n));
    }
    // The end, or a read that failed: the part tells which.
    reopen();
    in.close();
}

std::uint64_t countBytes(opc::interfaces::IPhysicalInputStream& in,
                         const std::function<opc::interfaces::IPhysicalInputStream*()>& reopen) {
    std::uint64_t total = 0;
    readAll(in, [&total](const char*, std::size_t size) { total += size; }, reopen);
    return total;
}

void writeAll(opc::interfaces::IPhysicalOutputStream& out, const char* data, std::size_t size,
              const std::string& subject, const std::string& part, const std::function<void()>& whyFailed) {
    // With nothing to write, the stream's state is not even looked at.
    if (size == 0) return;
    out.write(data, static_cast<std::streamsize>(size));
    if (!out.fail()) return;
    if (whyFailed) whyFailed();
    throw Failure(subject, partLabel(part), "could not write the part's data");
}

}  // namespace opcdir

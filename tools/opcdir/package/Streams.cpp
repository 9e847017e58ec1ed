#include "package/Streams.h"

#include "cli/Errors.h"
#include "platform/Signals.h"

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

void writeAll(opc::interfaces::IPhysicalOutputStream& out, const char* data, std::size_t size,
              const std::string& subject, const std::string& part, const std::function<void()>& whyFailed) {
    if (size == 0) return;
    out.write(data, static_cast<std::streamsize>(size));
    if (!out.fail()) return;
    if (whyFailed) whyFailed();
    throw Failure(subject, partLabel(part), "could not write the part's data");
}

}  // namespace opcdir

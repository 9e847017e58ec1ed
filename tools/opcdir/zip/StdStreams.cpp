/*
 * Moves bytes between the standard descriptors and memory, without the buffers of C or C++
 * streams. The reading goes through readSomeStdin: readStdinUpTo gathers its pieces under a limit,
 * readStdin adds the rule of a single archive, and copyStdinToStdout passes them on to
 * writeToStdout. The copying and gathering loops check for a signal before each piece, so a long
 * transfer can be stopped.
 */
#include "zip/StdStreams.h"

#include "cli/Errors.h"
#include "platform/Signals.h"
#include "platform/System.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace opcdir {

const char kStdinLabel[] = "standard input";

std::uint64_t stdinLimit() {
    constexpr std::uint64_t kDefault = std::uint64_t(1) << 30;
    const char* text = std::getenv("OPCDIR_STDIN_LIMIT");
    // Empty counts as unset; "0" is a real limit, which a single byte exceeds.
    if (!text || !*text) return kDefault;
    std::uint64_t value = 0;
    for (const char* c = text; *c; ++c) {
        // Twenty digits would overflow; no archive is that large anyway.
        if (*c < '0' || *c > '9' || c - text >= 19)
            throw UsageError(std::string("OPCDIR_STDIN_LIMIT must be a number of bytes, not \"") + text + "\"");
        value = value * 10 + static_cast<std::uint64_t>(*c - '0');
    }
    return value;
}

std::size_t readSomeStdin(char* buffer, std::size_t size) {
    // Checked first, as a closed descriptor 0 can be given to the next file opened, which would
    // then be read as the input.
    if (standardInputWasClosed()) throw Failure("", "", "standard input is closed");
    for (;;) {
        const std::ptrdiff_t n = readInterruptibly(0, buffer, size);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) throw Failure(kStdinLabel, "", std::string("could not read: ") + std::strerror(errno));
        throwIfInterrupted();
    }
}

std::string sizeText(std::uint64_t bytes) {
    // Only whole multiples get a unit: 1610612736 is no multiple of 1 GiB and gives "1536 MiB",
    // while 1048577 stays in bytes.
    if (bytes >= (1u << 30) && bytes % (1u << 30) == 0) return std::to_string(bytes >> 30) + " GiB";
    if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
    return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

bool readStdinUpTo(std::string& out, std::uint64_t limit) {
    std::vector<char> buffer(1 << 16);
    for (;;) {
        throwIfInterrupted();
        const std::size_t n = readSomeStdin(buffer.data(), buffer.size());
        if (n == 0) return true;
        out.append(buffer.data(), n);
        // Tested after the append, so exactly limit bytes are still accepted, and one piece can
        // take out up to 65536 bytes past the limit. Bytes that were in out beforehand count too.
        if (out.size() > limit) return false;
    }
}

std::string readStdin() {
    // A second "-" would find the first archive's end and read as empty.
    static bool taken = false;
    if (taken) throw Failure(kStdinLabel, "", "holds one archive only; give \"-\" once");
    // Set before the read, so an attempt that fails also uses up standard input.
    taken = true;
    const std::uint64_t limit = stdinLimit();
    std::string data;
    if (!readStdinUpTo(data, limit))
        throw Failure(kStdinLabel, "", "the archive is larger than " + sizeText(limit) +
                                           " (OPCDIR_STDIN_LIMIT); give its file name instead of \"-\"");
    if (data.empty()) throw Failure("", "", "standard input is empty: not a ZIP archive");
    return data;
}

void writeToStdout(const char* data, std::size_t size) {
    while (size) {
        const std::ptrdiff_t n = writeDescriptor(1, data, size);
        if (n < 0) {
            if (errno == EPIPE) throw OutputClosed();
            if (errno != EINTR)
                throw Failure("standard output", "", std::string("could not write: ") + std::strerror(errno));
            throwIfInterrupted();
            continue;
        }
        // A write may take only part of the data; the rest goes in the next round.
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

void copyStdinToStdout() {
    std::vector<char> buffer(1 << 16);
    for (;;) {
        throwIfInterrupted();
        const std::size_t n = readSomeStdin(buffer.data(), buffer.size());
        if (n == 0) return;
        writeToStdout(buffer.data(), n);
    }
}

}  // namespace opcdir

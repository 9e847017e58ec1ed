/*
 * Sends text to standard output by console call or stdio and turns failures into exceptions. One
 * flag for the whole process records that output has begun; runProgram reads it before running a
 * command again. Since stdio buffers, a write error may surface only in flushOut.
 */
#include "cli/Output.h"

#include "cli/Errors.h"
#include "platform/System.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace opcdir {

namespace {

[[noreturn]] void outputFailed(int error) {
    // `| head` has read enough: end quietly, as cat does.
    if (error == EPIPE) throw OutputClosed();
    throw Failure("standard output", "", std::string("could not write: ") + std::strerror(error));
}

}  // namespace

namespace {
bool written = false;
}  // namespace

void noteOutput(std::size_t size) {
    written = written || size > 0;
}

bool anyOutput() {
    return written;
}

void writeOut(const std::string& text) {
    if (text.empty()) return;
    // Set before the write, so even a failed attempt rules out a rerun.
    written = true;
    // A console is written as text; pipes and files get the bytes.
    const int shown = writeToConsole(1, text.data(), text.size());
    if (shown < 0) outputFailed(errno);
    if (shown > 0) return;
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) outputFailed(errno);
}

void flushOut() {
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) outputFailed(errno);
}

std::string printableLines(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // Unsigned, or UTF-8 bytes from 0x80 up could compare as negative and be escaped.
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && c != '\n' && c != '\t') || byte == 0x7f) {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace opcdir

// "-" for an archive on the command line, as tar and unzip read it: the
// archive comes from standard input or goes to standard output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace opcdir {

// Whether arg stands for standard input or output.
inline bool isStdStream(const std::string& arg) {
    return arg == "-";
}

// What messages call the archive on standard input.
extern const char kStdinLabel[];

// The most bytes read from standard input for one archive:
// OPCDIR_STDIN_LIMIT when set, else 1 GiB. Throws UsageError when the
// variable is no number of bytes.
std::uint64_t stdinLimit();

// "1 GiB", "512 MiB", "100 bytes": a limit as messages give it.
std::string sizeText(std::uint64_t bytes);

// Everything on standard input, a pipe or a file. Throws Failure naming
// standard input past stdinLimit() bytes, when it cannot be read, or when
// it was read before (it holds one archive only); Interrupted on a signal.
std::string readStdin();

// Appends standard input to out until its end, true, or until out holds
// more than limit bytes, false: the rest is then still to be read.
bool readStdinUpTo(std::string& out, std::uint64_t limit);

// Reads once from standard input into buffer, retrying when a system call
// is cut short; 0 at its end. Throws as readStdin does.
std::size_t readSomeStdin(char* buffer, std::size_t size);

// Writes all of data to standard output through its descriptor; throws
// OutputClosed when nobody reads it any more, Interrupted on a signal, else
// Failure naming standard output.
void writeToStdout(const char* data, std::size_t size);

// Copies the rest of standard input to standard output unchanged, as
// writeToStdout fails.
void copyStdinToStdout();

}  // namespace opcdir

// What the commands need of the system beside the package itself: files and
// descriptors, the time zone, cores, patterns. POSIX calls in SystemPosix.cpp;
// on Windows (SystemWin32.cpp) the C runtime's wide-character forms, since the
// tool's paths are UTF-8 and the narrow ones would read them in the ANSI code
// page, and binary descriptors. Failures leave errno set, as POSIX calls do.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace opcdir {

// path with every link resolved, absolute, or empty when it cannot be.
std::string resolvedPath(const std::string& path);

enum class PathKind { Missing, Folder, Other, Unknown };
// What is at path; Unknown, with errno set, when it cannot be examined.
PathKind pathKind(const std::string& path);

// The size in bytes of the file at path, or -1 with errno.
std::int64_t fileSize(const std::string& path);

// Whether c separates the names of a file path: "/", and on Windows "\"
// too.
bool isPathSeparator(char c);
// Where the last separator of path is, or npos.
std::size_t lastPathSeparator(const std::string& path);

// The permission bits an archive written to target gets: those of the file
// there, else what the umask lets a new file have. Windows has none: 0.
unsigned permissionsForNewFile(const std::string& target);
// Gives the file at path the permission bits; false with errno on failure.
// On Windows there is nothing to set.
bool setPermissions(const std::string& path, unsigned bits);
// Moves the file from into the place of to, replacing a file there in one
// step; false with errno on failure.
bool replaceFile(const std::string& from, const std::string& to);

// A descriptor for reading the file at path, or -1 with errno.
int openForReading(const std::string& path);
// A descriptor for writing the file at path, which must exist and be no
// link; nothing is truncated. -1 with errno.
int openExistingForWriting(const std::string& path);
// A descriptor appending to the file at path, made where there is none
// (each write lands whole at the end, whoever else appends). -1 with errno.
int openForAppending(const std::string& path);
// pwrite(2): bytes written at offset, or -1 with errno.
std::ptrdiff_t writeDescriptorAt(int fd, const char* data, std::size_t size, std::uint64_t offset);
// ftruncate(2); false with errno on failure.
bool resizeDescriptor(int fd, std::uint64_t size);
// A descriptor on a new temporary file of no name (in TMPDIR, else /tmp; on
// Windows the user's temporary folder), read and written, that goes once
// closed, or -1 with errno.
int openScratchFile();
void closeDescriptor(int fd);
// read(2) and write(2): bytes moved, or -1 with errno.
std::ptrdiff_t readDescriptor(int fd, char* buffer, std::size_t size);
std::ptrdiff_t writeDescriptor(int fd, const char* data, std::size_t size);
// Where a regular file is read from, or -1 for anything else (a pipe, a
// terminal).
std::int64_t regularFileOffset(int fd);
// Moves the descriptor's offset; false with errno on failure.
bool seekDescriptor(int fd, std::int64_t offset);
// Whether fd is a terminal.
bool isTerminal(int fd);
// Writes UTF-8 text to fd (1 or 2) when it is a Windows console, as UTF-16
// through the console itself, which shows it whatever the console's code
// page, after what stdio holds for it: 1 written, 0 not a console (write
// the bytes as they are), -1 with errno. A sequence split between two calls
// is kept for the next. POSIX: 0, at no cost.
int writeToConsole(int fd, const char* data, std::size_t size);

// Gives each of the standard descriptors 0, 1 and 2 that is closed the null
// device, so that no descriptor the tool opens later (a pipe it reads itself,
// an archive it writes) is taken for one of them. Called first in main.
void openClosedStandardDescriptors();
// Whether standard input was closed when the program started.
bool standardInputWasClosed();

// Makes local time UTC for the rest of the process: libzip writes header
// times in local time, and an archive should be the same bytes everywhere.
void useUtcAsLocalTime();

// Whether name matches the shell pattern as fnmatch(3) with no flags matches
// it: "*" and "?" cross "/", bracket expressions, backslash escapes.
bool matchesPattern(const std::string& pattern, const std::string& name);

// The cores this process may run on (a container or taskset may allow fewer
// than the machine has), at least 1.
unsigned allowedCores();

}  // namespace opcdir

/*
 * Does the platform work through the Win32 API and the C runtime's descriptors. Where a function
 * opens or queries a UTF-8 path, toWide first converts it, refuses device names by throwing
 * Failure, and adds the long path prefix where needed. Errors of Win32 calls pass through
 * setErrnoFrom, so that callers can read errno as on POSIX. Two pieces of state outlive a call:
 * whether standard input was closed at the start, and the unfinished UTF-8 sequence that
 * writeToConsole keeps for its next call.
 */
#include "platform/System.h"

#include "cli/Errors.h"
#include "platform/ShellPattern.h"

#include <opc/core/Exception.h>
#include <opc/core/FileSystemOps.h>
#include <opc/core/Names.h>

#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>

namespace opcdir {

namespace {
// False until openClosedStandardDescriptors has run.
bool stdinClosed = false;
}  // namespace

void openClosedStandardDescriptors() {
    // The C runtime gives a process started without a handle a descriptor
    // that fails every call; reading it finds nothing, as POSIX's null would.
    stdinClosed = _get_osfhandle(0) < 0;
}

bool standardInputWasClosed() {
    return stdinClosed;
}

namespace {

// A path of MAX_PATH characters or more reaches its file only as an absolute
// path with the \\?\ prefix, which takes no "/", "." or "..".
std::wstring withLongPathPrefix(const std::wstring& path) {
    // A prefixed path is taken literally by Windows, so it must not be prefixed twice.
    if (path.empty() || path.compare(0, 4, L"\\\\?\\") == 0) return path;
    // A short relative path in a long current folder is long too.
    const DWORD needed = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    // On failure the path goes on unchanged, and the call that uses it reports the error.
    if (needed == 0) return path;
    // needed counts the terminating null, the second call's length does not. A length that still
    // reaches needed means the answer grew in between, as when the current folder changed. With
    // MAX_PATH at 260, a full path under 248 characters leaves the caller's own spelling in use.
    std::wstring full(needed, L'\0');
    const DWORD length = ::GetFullPathNameW(path.c_str(), needed, &full[0], nullptr);
    if (length == 0 || length >= needed) return path;
    full.resize(length);
    // Room for a file name of 8.3 after a folder, as CreateDirectory counts.
    if (full.size() < MAX_PATH - 12) return path;
    // A share such as \\server\share\f becomes \\?\UNC\server\share\f, its two leading backslashes
    // dropped; C:\f becomes \\?\C:\f.
    if (full.compare(0, 2, L"\\\\") == 0) return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

// false, with errno EILSEQ, for text that is not valid UTF-8. A name that
// Windows takes for a device would read the console or hang: refused.
bool toWide(const std::string& utf8, std::wstring& out) {
    std::u16string wide;
    try {
        wide = opc::fromUtf8(utf8);
    } catch (const opc::Exception&) {
        errno = EILSEQ;
        return false;
    }
    // Checks each name between separators, so "a/NUL" is tested as "a" and then "NUL". After the
    // last name end is wide.size(), which puts start one past it and ends the loop.
    for (std::size_t start = 0, end = 0; start <= wide.size(); start = end + 1) {
        end = std::min(wide.find_first_of(u"/\\", start), wide.size());
        if (opc::isWindowsDeviceName(std::u16string_view(wide).substr(start, end - start)))
            throw Failure(utf8, "",
                          "a name in it is a device on Windows (CON, PRN, AUX, NUL, COM1-9, LPT1-9), not a file or "
                          "folder");
    }
    // wchar_t has 16 bits on Windows, so the UTF-16 units copy over one for one.
    out = withLongPathPrefix(std::wstring(wide.begin(), wide.end()));
    return true;
}

void setErrnoFrom(DWORD error) {
    // pathKind tells Missing from Unknown by ENOENT, so a code moved into or out of the first
    // group changes its answer. A missing parent folder counts as a missing file.
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
        errno = ENOENT;
        break;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
        errno = EACCES;
        break;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
        errno = EEXIST;
        break;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        errno = ENOMEM;
        break;
    default:
        errno = EIO;
        break;
    }
}

unsigned chunk(std::size_t size) {
    // _read and _write return an int, which could not report a larger count. A capped transfer
    // looks like any short one: the returned count tells the caller how far it got.
    return static_cast<unsigned>(std::min<std::size_t>(size, INT_MAX));
}

}  // namespace

std::string resolvedPath(const std::string& path) {
    std::wstring wide;
    if (!toWide(path, wide)) return std::string();
    // Folders open only with backup semantics; no access is asked for.
    HANDLE handle = ::CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return std::string();
    // MAX_PATH is a first guess. When the buffer is too small the call returns the size needed,
    // otherwise the length without the null, so length >= size means that a second try is due.
    std::wstring name(MAX_PATH, L'\0');
    DWORD length = ::GetFinalPathNameByHandleW(handle, &name[0], static_cast<DWORD>(name.size()), FILE_NAME_NORMALIZED);
    if (length >= name.size()) {
        name.resize(length + 1);
        length = ::GetFinalPathNameByHandleW(handle, &name[0], static_cast<DWORD>(name.size()), FILE_NAME_NORMALIZED);
    }
    ::CloseHandle(handle);
    // Zero is a failure; a length still too large means the path grew between the two calls.
    if (length == 0 || length >= name.size()) return std::string();
    name.resize(length);
    // The tool compares paths with "/" between names, as given on POSIX.
    if (name.compare(0, 8, L"\\\\?\\UNC\\") == 0)
        name = L"\\\\" + name.substr(8);
    else if (name.compare(0, 4, L"\\\\?\\") == 0)
        name = name.substr(4);
    std::replace(name.begin(), name.end(), L'\\', L'/');
    try {
        // Windows lets a name hold unpaired surrogates, which have no UTF-8 form. A name that
        // cannot be converted counts as unresolved.
        return opc::toUtf8(std::u16string(name.begin(), name.end()));
    } catch (const opc::Exception&) {
        return std::string();
    }
}

bool isPathSeparator(char c) {
    return c == '/' || c == '\\';
}

std::size_t lastPathSeparator(const std::string& path) {
    return path.find_last_of("/\\");
}

PathKind pathKind(const std::string& path) {
    std::wstring wide;
    if (!toWide(path, wide)) return PathKind::Unknown;
    const DWORD attributes = ::GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = ::GetLastError();
        setErrnoFrom(error);
        // Reads the errno that setErrnoFrom has just set.
        return errno == ENOENT ? PathKind::Missing : PathKind::Unknown;
    }
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? PathKind::Folder : PathKind::Other;
}

std::int64_t fileSize(const std::string& path) {
    std::wstring wide;
    if (!toWide(path, wide)) return -1;
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!::GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data)) {
        setErrnoFrom(::GetLastError());
        return -1;
    }
    // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    // High 1 and low 5 give 4294967301.
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
}

unsigned permissionsForNewFile(const std::string&) {
    // There are no mode bits to carry over here; setPermissions ignores the value and reports
    // success.
    return 0;
}

bool setPermissions(const std::string&, unsigned) {
    return true;
}

bool replaceFile(const std::string& from, const std::string& to) {
    std::wstring source, target;
    if (!toWide(from, source) || !toWide(to, target)) return false;
    // Without MOVEFILE_COPY_ALLOWED a move to another volume fails, as rename does.
    // MOVEFILE_WRITE_THROUGH returns only once the move has reached the disk.
    if (::MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return true;
    setErrnoFrom(::GetLastError());
    return false;
}

int openForReading(const std::string& path) {
    std::wstring wide;
    if (!toWide(path, wide)) return -1;
    // Without _O_BINARY the runtime would turn CR LF into LF and take Ctrl-Z for the end of the
    // file.
    return ::_wopen(wide.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
}

int openExistingForWriting(const std::string& path) {
    std::wstring wide;
    if (!toWide(path, wide)) return -1;
    return ::_wopen(wide.c_str(), _O_WRONLY | _O_BINARY | _O_NOINHERIT);
}

int openForAppending(const std::string& path) {
    std::wstring wide;
    if (!toWide(path, wide)) return -1;
    return ::_wopen(wide.c_str(), _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
}

// The C runtime has no pwrite; the descriptor is this writer's alone.
std::ptrdiff_t writeDescriptorAt(int fd, const char* data, std::size_t size, std::uint64_t offset) {
    // Unlike pwrite, this moves the descriptor's position, so a later plain read or write goes on
    // from the end of this one.
    if (::_lseeki64(fd, static_cast<__int64>(offset), SEEK_SET) < 0) return -1;
    return ::_write(fd, data, chunk(size));
}

bool resizeDescriptor(int fd, std::uint64_t size) {
    const errno_t error = ::_chsize_s(fd, static_cast<__int64>(size));
    // _chsize_s returns its error code; errno gets it too, where callers of the other functions
    // look.
    if (error != 0) errno = error;
    return error == 0;
}

int openScratchFile() {
    wchar_t folder[MAX_PATH + 1];
    const DWORD length = ::GetTempPathW(MAX_PATH + 1, folder);
    wchar_t name[MAX_PATH];
    // With 0 as its number GetTempFileNameW picks an unused name and creates the empty file, so
    // the open below needs no _O_CREAT.
    if (length == 0 || length > MAX_PATH || ::GetTempFileNameW(folder, L"opc", 0, name) == 0) {
        setErrnoFrom(::GetLastError());
        return -1;
    }
    // Deleted once closed, even when the process dies: the system closes it.
    const int fd = ::_wopen(name, _O_RDWR | _O_BINARY | _O_NOINHERIT | _O_TEMPORARY);
    // The file exists already but no descriptor will delete it on closing, so it is removed by
    // hand.
    if (fd < 0) ::DeleteFileW(name);
    return fd;
}

void closeDescriptor(int fd) {
    ::_close(fd);
}

std::ptrdiff_t readDescriptor(int fd, char* buffer, std::size_t size) {
    return ::_read(fd, buffer, chunk(size));
}

std::ptrdiff_t writeDescriptor(int fd, const char* data, std::size_t size) {
    return ::_write(fd, data, chunk(size));
}

std::int64_t regularFileOffset(int fd) {
    const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    // Pipes and consoles have no position to return to, so they give -1.
    if (handle == INVALID_HANDLE_VALUE || ::GetFileType(handle) != FILE_TYPE_DISK) return -1;
    return ::_lseeki64(fd, 0, SEEK_CUR);
}

bool seekDescriptor(int fd, std::int64_t offset) {
    return ::_lseeki64(fd, offset, SEEK_SET) == offset;
}

bool isTerminal(int fd) {
    return ::_isatty(fd) != 0;
}

int writeToConsole(int fd, const char* data, std::size_t size) {
    const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    DWORD mode = 0;
    // GetConsoleMode succeeds only on a console. Redirected output returns 0 here, before any byte
    // is taken or carried.
    if (handle == INVALID_HANDLE_VALUE || !::GetConsoleMode(handle, &mode)) return 0;
    // Text still in the stream's buffer was written earlier and must appear first.
    if (std::fflush(fd == 2 ? stderr : stdout) != 0) return -1;
    static std::string carried;  // the start of a sequence the last call split
    std::string whole = carried + std::string(data, size);
    carried.clear();
    // Steps back over continuation bytes (10xxxxxx) until whole[lead - 1] is the byte that may
    // start the last sequence. For "a" E2 82, lead goes from 3 to 2; E2 announces three bytes and
    // only two are there, so E2 82 is carried over and "a" is written now.
    std::size_t lead = whole.size();
    while (lead > 0 && whole.size() - lead < 4 && (static_cast<unsigned char>(whole[lead - 1]) & 0xC0) == 0x80) --lead;
    if (lead > 0) {
        const auto first = static_cast<unsigned char>(whole[lead - 1]);
        // A stray continuation byte gets length 1, so it is never held back.
        const std::size_t length = first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : first >= 0xC0 ? 2 : 1;
        if (whole.size() - (lead - 1) < length) {
            carried = whole.substr(lead - 1);
            whole.resize(lead - 1);
        }
    }
    // All of it was carried over: nothing to show yet, but the bytes are taken.
    if (whole.empty()) return 1;
    // Bytes that are no UTF-8 show as U+FFFD, as a UTF-8 console shows them.
    const int units = ::MultiByteToWideChar(CP_UTF8, 0, whole.data(), static_cast<int>(chunk(whole.size())), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(units), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, whole.data(), static_cast<int>(chunk(whole.size())), &wide[0], units);
    for (std::size_t done = 0; done < wide.size();) {
        DWORD written = 0;
        // WriteConsoleW can fail on a very large buffer, so the text goes out in pieces.
        const auto part = static_cast<DWORD>(std::min<std::size_t>(wide.size() - done, 16384));
        // Success with nothing written must end the loop too, or it would never finish.
        if (!::WriteConsoleW(handle, wide.data() + done, part, &written, nullptr) || written == 0) {
            setErrnoFrom(::GetLastError());
            return -1;
        }
        done += written;
    }
    return 1;
}

void useUtcAsLocalTime() {
    ::_putenv_s("TZ", "UTC0");
    ::_tzset();
}

bool matchesPattern(const std::string& pattern, const std::string& name) {
    return matchesShellPattern(pattern, name);
}

unsigned allowedCores() {
    DWORD_PTR process = 0, system = 0;
    unsigned cores = 0;
    // Each round clears the lowest set bit, so the mask 1011 takes three rounds and counts three
    // cores. An empty mask falls through to the library's count.
    if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system))
        for (; process; process &= process - 1) ++cores;
    if (cores == 0) cores = std::thread::hardware_concurrency();
    return cores > 0 ? cores : 1;
}

}  // namespace opcdir

// LocalFileSystemOps on Windows: wide-character Win32 calls, paths with the
// "\\?\" prefix so that length is no limit, Win32 errors in the system
// category (Boost maps them to the portable conditions).
#include <opc/core/LocalFileSystemOps.h>
#include <opc/core/Names.h>

#include "FdStream.h"
#include "LocalCommon.h"
#include "Posix.h"

#include <opc/core/internal/Waits.h>

#include <boost/make_shared.hpp>
#include <boost/system/error_code.hpp>

#include <windows.h>
#include <aclapi.h>
#include <bcrypt.h>
#include <fcntl.h>
#include <io.h>
#include <sddl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace opc {

namespace {

using boost::system::error_code;
using posix::Fd;

error_code genericCode(boost::system::errc::errc_t e) {
    return boost::system::errc::make_error_code(e);
}

// The default argument is evaluated at the call, so win32Code() must come directly after the
// failed call: another Win32 call in between may replace the thread's last error. Where that
// cannot be had, callers save the error first and pass it in.
error_code win32Code(DWORD err = ::GetLastError()) {
    return error_code(static_cast<int>(err), boost::system::system_category());
}

[[noreturn]] void fail(const std::string& what, const std::u16string& path, const error_code& ec) {
    posix::fail(what, toUtf8(path), ec);
}

// Reads the last error before fail converts the path for the message, so it too has to follow the
// failed call directly.
[[noreturn]] void failWin32(const std::string& what, const std::u16string& path) {
    fail(what, path, win32Code());
}

using posix::reportingIn;

// What is not a regular file: a folder, or a link (any reparse point).
error_code notRegularCode(DWORD attributes) {
    using internal::NotRegular;
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return internal::notRegularCode(NotRegular::Link);
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return internal::notRegularCode(NotRegular::Folder);
    return internal::notRegularCode(NotRegular::Device);
}

// A path with a name Windows takes for a device.
error_code deviceNameCode() {
    class DeviceNameCategory final : public boost::system::error_category {
    public:
        const char* name() const noexcept override { return "opc.device-name"; }
        std::string message(int) const override {
            return "a name in it is a device on Windows (CON, PRN, AUX, NUL, COM1-9, LPT1-9), not a file or folder";
        }
        boost::system::error_condition default_error_condition(int) const noexcept override {
            return boost::system::errc::make_error_condition(boost::system::errc::invalid_argument);
        }
    };
    static const DeviceNameCategory category;
    return error_code(1, category);
}

bool isSeparator(char16_t c) {
    return c == u'/' || c == u'\\';
}

bool isDriveLetter(char16_t c) {
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
}

// The root of an absolute path in "/" form: "C:/" or "//server/share";
// empty for a relative path. A path with only a leading "/" is on the
// working directory's drive.
std::u16string rootOf(const std::u16string& p) {
    // Expects "/" separators, as withSlashes gives them. A drive's root keeps its trailing slash
    // ("C:/a" gives "C:/") while a share's has none ("//srv/share/x" gives "//srv/share"), so code
    // that joins a name to a root has to look at its last character.
    if (p.size() >= 3 && isDriveLetter(p[0]) && p[1] == u':' && p[2] == u'/') return p.substr(0, 3);
    if (p.size() >= 2 && p[0] == u'/' && p[1] == u'/') {
        const std::size_t server = p.find(u'/', 2);
        if (server == std::u16string::npos) return p;
        const std::size_t share = p.find(u'/', server + 1);
        return share == std::u16string::npos ? p : p.substr(0, share);
    }
    return std::u16string();
}

// Turns "\" into "/" and drops the long-path prefix. The UNC form has to be tested first, since it
// also begins with "//?/": "\\?\UNC\srv\share" becomes "//srv/share", where the shorter test would
// leave "UNC/srv/share", a relative path.
std::u16string withSlashes(std::u16string p) {
    std::replace(p.begin(), p.end(), u'\\', u'/');
    // The long-path forms name the same places as the short ones.
    if (p.compare(0, 8, u"//?/UNC/") == 0) p = u"//" + p.substr(8);
    else if (p.compare(0, 4, u"//?/") == 0) p = p.substr(4);
    return p;
}

std::u16string currentFolder() {
    std::wstring cwd(MAX_PATH, L'\0');
    for (int attempt = 0; attempt < 8; ++attempt) {
        const DWORD n = ::GetCurrentDirectoryW(static_cast<DWORD>(cwd.size()), &cwd[0]);
        if (n == 0) throw Exception("Cannot read the working folder", win32Code());
        // On success the count leaves out the terminating null and so is less than the buffer's
        // size; when the buffer is too small it is the size needed, null included. Another thread
        // may change the folder between two calls, so the larger buffer can be too small again,
        // hence the bounded number of attempts.
        if (n < cwd.size()) {
            cwd.resize(n);
            return withSlashes(std::u16string(cwd.begin(), cwd.end()));
        }
        cwd.resize(n);
    }
    throw Exception("Cannot read the working folder: it keeps changing", genericCode(boost::system::errc::io_error));
}

// What Windows makes of a path relative to a drive's working folder.
std::u16string fullPathOf(const std::u16string& p) {
    std::wstring in(p.begin(), p.end());
    std::replace(in.begin(), in.end(), L'/', L'\\');
    std::wstring out(MAX_PATH, L'\0');
    for (int attempt = 0; attempt < 4; ++attempt) {
        const DWORD n = ::GetFullPathNameW(in.c_str(), static_cast<DWORD>(out.size()), &out[0], nullptr);
        if (n == 0) throw Exception("Cannot resolve " + toUtf8(p), win32Code());
        if (n < out.size()) {
            out.resize(n);
            return withSlashes(std::u16string(out.begin(), out.end()));
        }
        out.resize(n);
    }
    throw Exception("Cannot resolve " + toUtf8(p) + ": the working folder keeps changing",
                    genericCode(boost::system::errc::io_error));
}

std::u16string normalized(const std::u16string& path) {
    toUtf8(path);  // refuses text that is not valid UTF-16
    std::u16string p = withSlashes(path);
    if (p.size() >= 2 && isDriveLetter(p[0]) && p[1] == u':' && (p.size() == 2 || p[2] != u'/')) {
        // "C:x" is relative to the working folder Windows keeps for drive C:.
        p = fullPathOf(p);
        if (p.size() < 3 || p[2] != u'/') p = p.substr(0, 2) + u"/" + p.substr(std::min<std::size_t>(2, p.size()));
    }
    std::u16string root = rootOf(p);
    if (root.empty()) {
        const std::u16string cwd = currentFolder();
        const std::u16string cwdRoot = rootOf(cwd);
        if (!p.empty() && p[0] == u'/') p = cwdRoot + p.substr(1);
        else p = cwd + u"/" + p;
        root = rootOf(p);
    }
    if (root.size() >= 2 && root[1] == u':') root[0] = static_cast<char16_t>(std::toupper(root[0]));
    const std::vector<std::u16string> segments = internal::pathSegments(p, rootOf(p).size());
    // Through "\\?\" it would be a file others cannot open; without, a device.
    for (const std::u16string& segment : segments)
        if (isWindowsDeviceName(segment)) fail("Cannot use", path, deviceNameCode());
    return internal::joinedPath(root, segments);
}

// The form the wide-character calls take: absolute, "\" between names, and
// "\\?\" (or "\\?\UNC\") in front, which lifts the 260-character limit.
std::wstring wide(const std::u16string& path) {
    // With the "\\?\" prefix the system no longer interprets ".", ".." or "/", so all of them must
    // be resolved before it is added. "C:/a/../b" becomes "\\?\C:\b", and "//srv/share/x" becomes
    // "\\?\UNC\srv\share\x".
    const std::u16string p = normalized(path);
    std::wstring out;
    if (p.size() >= 2 && p[0] == u'/' && p[1] == u'/') {
        out = L"\\\\?\\UNC\\";
        out.append(p.begin() + 2, p.end());
    } else {
        out = L"\\\\?\\";
        out.append(p.begin(), p.end());
    }
    std::replace(out.begin() + 4, out.end(), L'/', L'\\');
    return out;
}

struct HandleCloser {
    void operator()(void* h) const {
        if (h && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// Opens with every kind of sharing, so that a handle held here does not stop others from reading,
// writing, renaming or deleting. CreateFileW reports failure as INVALID_HANDLE_VALUE, which is not
// null; it is turned into null so that callers can test the Handle. They then read GetLastError at
// once for the reason.
Handle openHandle(const std::wstring& path, DWORD access, DWORD disposition, DWORD flags) {
    HANDLE h = ::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             disposition, flags, nullptr);
    return Handle(h == INVALID_HANDLE_VALUE ? nullptr : h);
}

// A search handle has to be closed with FindClose; CloseHandle does not take it.
struct FindCloser {
    void operator()(void* h) const { ::FindClose(h); }
};

// Calls each(name, attributes) for every entry of folder but "." and "..";
// false with ec set when the folder cannot be read.
template <typename Each>
bool forEachEntry(const std::wstring& folder, error_code& ec, Each each) {
    WIN32_FIND_DATAW data;
    HANDLE h = INVALID_HANDLE_VALUE;
    // Another program renaming or removing the folder holds it for a moment
    // (a writer publishing its commit): waited out briefly, 127 ms at most.
    constexpr int kHeldRetries = 7;
    for (int attempt = 0;; ++attempt) {
        h = ::FindFirstFileExW((folder + L"\\*").c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr,
                               FIND_FIRST_EX_LARGE_FETCH);
        if (h != INVALID_HANDLE_VALUE || ::GetLastError() != ERROR_SHARING_VIOLATION || attempt == kHeldRetries) break;
        ::Sleep(1u << attempt);
    }
    if (h == INVALID_HANDLE_VALUE) {
        ec = win32Code();
        return false;
    }
    std::unique_ptr<void, FindCloser> held(h);
    for (;;) {
        const wchar_t* n = data.cFileName;
        if (!(n[0] == L'.' && (n[1] == 0 || (n[1] == L'.' && n[2] == 0)))) {
            if (!each(std::wstring(n), data.dwFileAttributes)) return false;
        }
        if (!::FindNextFileW(h, &data)) {
            if (::GetLastError() == ERROR_NO_MORE_FILES) return true;
            ec = win32Code();
            return false;
        }
    }
}

// The second code means that a folder on the way to the name is missing, so the name is not there
// either.
bool notFound(DWORD err) {
    return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND;
}

// Removes the name at once, even while another handle (one of ours that
// shares delete) holds the file or folder: a plain delete leaves the name
// until the last handle closes, in the way of the next rename. Systems
// before Windows 10 only mark it. Gone is success.
bool unlinkHeld(HANDLE h) {
    // h must have been opened with DELETE access, for this and for the fallback below. A read-only
    // file is refused, which is why the callers that delete clear that attribute first.
    FILE_DISPOSITION_INFO_EX now{FILE_DISPOSITION_FLAG_DELETE | FILE_DISPOSITION_FLAG_POSIX_SEMANTICS};
    // FileDispositionInfoEx, which mingw's headers declare for later systems only.
    const auto dispositionEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
    if (::SetFileInformationByHandle(h, dispositionEx, &now, sizeof now)) return true;
    // Reached when the system or the file system does not know the first form: the file is marked,
    // and its name goes once the last handle to it closes.
    FILE_DISPOSITION_INFO marked{TRUE};
    return ::SetFileInformationByHandle(h, FileDispositionInfo, &marked, sizeof marked);
}

bool unlinkNow(const std::wstring& path, bool folder, error_code& ec) {
    Handle h = openHandle(path, DELETE, OPEN_EXISTING,
                          FILE_FLAG_OPEN_REPARSE_POINT | (folder ? FILE_FLAG_BACKUP_SEMANTICS : 0));
    if (!h) {
        const DWORD err = ::GetLastError();
        // Pending already: it goes when its last holder lets go.
        if (notFound(err) || err == ERROR_DELETE_PENDING) return true;
        ec = win32Code(err);
        return false;
    }
    if (unlinkHeld(h.get())) return true;
    DWORD err = ::GetLastError();
    // Emptied, but a name in it stays until another program (a scanner, a
    // sync client) closes its file: said as that program's hold, which the
    // commit waits out as it does any other.
    if (folder && err == ERROR_DIR_NOT_EMPTY) err = ERROR_SHARING_VIOLATION;
    ec = win32Code(err);
    return false;
}

// Deletes a file, clearing a read-only attribute first; gone is success.
bool deleteFile(const std::wstring& path, DWORD attributes, error_code& ec) {
    // The result is not looked at: should this fail, the delete that follows fails as well and
    // reports why.
    if (attributes & FILE_ATTRIBUTE_READONLY)
        ::SetFileAttributesW(path.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
    return unlinkNow(path, false, ec);
}

// Removes path and everything below it, children first, since Windows removes only empty folders.
// attributes are those of path, which the listing of its parent already supplies, so they are not
// asked for again. ec must be clear on entry, because a set ec is taken below as the failure of a
// nested removal.
bool removeTree(const std::wstring& path, DWORD attributes, error_code& ec, int depth = 0) {
    // Bounds the recursion, and with it the use of the stack.
    if (depth > 4096) {
        ec = genericCode(boost::system::errc::too_many_symbolic_link_levels);
        return false;
    }
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return deleteFile(path, attributes, ec);
    if (attributes & FILE_ATTRIBUTE_READONLY)
        ::SetFileAttributesW(path.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
    // A link to a folder goes itself; what it points to stays.
    if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        // Two codes keep two failures apart: ec is set by a nested removal, listed by the listing
        // itself. After a nested failure the walk stops with listed clear, so ec has to be looked
        // at first.
        error_code listed;
        const bool ok = forEachEntry(path, listed, [&](const std::wstring& name, DWORD attrs) {
            return removeTree(path + L"\\" + name, attrs, ec, depth + 1);
        });
        if (!ok && ec) return false;
        // A folder that vanished during the listing is no failure; unlinkNow then finds it gone
        // and reports success.
        if (!ok && !notFound(static_cast<DWORD>(listed.value()))) {
            ec = listed;
            return false;
        }
    }
    return unlinkNow(path, true, ec);
}

void removeEntry(const std::u16string& path, error_code& ec) {
    const std::wstring w = wide(path);
    // These are the attributes of the name itself, so a link is seen as a link and removeTree does
    // not go into its target.
    const DWORD attributes = ::GetFileAttributesW(w.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        // A missing path leaves ec clear, so removing what is not there succeeds.
        if (!notFound(::GetLastError())) ec = win32Code();
        return;
    }
    removeTree(w, attributes, ec);
}

// Tries the whole path first and climbs only when a parent is missing, so the usual case takes one
// call. With only "C:/a" present, "C:/a/b/c" fails with path not found, the recursion makes
// "C:/a/b", and "c" is then tried again. A folder that already exists is success.
bool mkdirs(const std::u16string& path, error_code& ec) {
    const std::u16string p = normalized(path);
    const std::wstring w = wide(p);
    if (::CreateDirectoryW(w.c_str(), nullptr)) return true;
    // Saved because GetFileAttributesW below may replace the last error, and err still decides
    // what follows.
    DWORD err = ::GetLastError();
    if (err == ERROR_ALREADY_EXISTS || err == ERROR_ACCESS_DENIED) {
        // A drive's root refuses creation with a denial.
        const DWORD a = ::GetFileAttributesW(w.c_str());
        if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY)) return true;
        if (err == ERROR_ALREADY_EXISTS) {
            ec = genericCode(boost::system::errc::not_a_directory);
            return false;
        }
    }
    if (err != ERROR_PATH_NOT_FOUND) {
        ec = win32Code(err);
        return false;
    }
    const std::size_t slash = p.rfind(u'/');
    // At the root there is no parent left to make, so a missing drive or share ends the recursion
    // with the system's own error.
    if (slash == std::u16string::npos || p.size() <= rootOf(p).size()) {
        ec = win32Code(err);
        return false;
    }
    // For "C:/a" the last slash is at 2, inside the root "C:/" of length 3, and cutting there
    // would give "C:", so the root is passed instead. For "//srv/share/a" the slash is at 11, just
    // after the root, and the cut gives "//srv/share".
    if (!mkdirs(slash < rootOf(p).size() ? rootOf(p) : p.substr(0, slash), ec)) return false;
    // Another thread or process may have made the folder since the first try; that counts as
    // success too.
    if (::CreateDirectoryW(w.c_str(), nullptr) || ::GetLastError() == ERROR_ALREADY_EXISTS) return true;
    ec = win32Code();
    return false;
}

// A CRT descriptor for the stream buffer, owning h.
Fd descriptorFor(Handle h, int flags, error_code& ec) {
    // Binary mode keeps the C runtime from translating line ends, and _O_NOINHERIT keeps the
    // descriptor out of child processes. This is a C runtime call, so its failure is read from
    // errno and not from GetLastError.
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h.get()), flags | _O_BINARY | _O_NOINHERIT);
    if (fd < 0) {
        ec = posix::errnoCode();
        return Fd();
    }
    // From here the descriptor owns the handle and closes it. Released only after success: on
    // failure h still closes it, and after success two owners would close it twice.
    h.release();
    return Fd(fd);
}

// Opens path if it is a regular file, never through a link at its last name.
Handle openRegular(const std::u16string& path, bool output, bool append, error_code& ec) {
    const std::wstring w = wide(path);
    // Looked at before opening, because opening for output can create or empty what is there. A
    // missing path passes, so that output can create it and input gets the system's error from the
    // open below.
    const DWORD before = ::GetFileAttributesW(w.c_str());
    if (before != INVALID_FILE_ATTRIBUTES &&
        (before & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE))) {
        ec = notRegularCode(before);
        return nullptr;
    }
    // Append access without the general right to write makes the system put every write at the
    // file's current end, wherever the position is. SYNCHRONIZE is named here because the specific
    // right does not include it, as GENERIC_WRITE does.
    const DWORD access = output ? (append ? FILE_APPEND_DATA | SYNCHRONIZE : GENERIC_WRITE) : GENERIC_READ;
    // Output without append empties an existing file, append keeps it, and both create a missing
    // one. Input needs the file to exist.
    const DWORD disposition = output ? (append ? OPEN_ALWAYS : CREATE_ALWAYS) : OPEN_EXISTING;
    Handle h = openHandle(w, access, disposition, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT);
    if (!h) {
        ec = win32Code();
        return nullptr;
    }
    // Checked again on what was opened: something else may have been put there meanwhile.
    FILE_BASIC_INFO info;
    if (!::GetFileInformationByHandleEx(h.get(), FileBasicInfo, &info, sizeof info)) {
        ec = win32Code();
        return nullptr;
    }
    if (info.FileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) {
        ec = notRegularCode(info.FileAttributes);
        return nullptr;
    }
    // Some names open a device or a pipe without an attribute that says so; the type of the open
    // handle settles it.
    if (::GetFileType(h.get()) != FILE_TYPE_DISK) {
        ec = notRegularCode(FILE_ATTRIBUTE_DEVICE);
        return nullptr;
    }
    return h;
}

template <typename Stream>
boost::shared_ptr<typename Stream::Base> streamOn(const std::u16string& path, int mode, error_code& ec) {
    return reportingIn(ec, [&]() -> boost::shared_ptr<typename Stream::Base> {
        // The direction follows from the stream's type and not from mode, which only has to agree
        // with it: a mode without the matching in or out bit is an invalid argument, and nothing
        // is opened.
        const bool output = std::is_same<typename Stream::Base, std::ostream>::value;
        if (!(mode & (output ? std::ios_base::out : std::ios_base::in))) {
            ec = genericCode(boost::system::errc::invalid_argument);
            return {};
        }
        const bool append = output && (mode & std::ios_base::app);
        Handle h = openRegular(path, output, append, ec);
        if (!h) return {};
        // Ownership moves from handle to descriptor to stream, and each step that fails closes
        // what it was given, so nothing stays open when an empty pointer is returned.
        Fd fd = descriptorFor(std::move(h), output ? (_O_WRONLY | (append ? _O_APPEND : 0)) : _O_RDONLY, ec);
        if (!fd) return {};
        return boost::make_shared<Stream>(std::move(fd));
    });
}

// The identity of an open file or folder: its volume and its index there.
struct Identity {
    DWORD volume = 0;
    DWORD high = 0;
    DWORD low = 0;
    bool operator==(const Identity& o) const { return volume == o.volume && high == o.high && low == o.low; }
};

// Asks the open handle and not a path, so the answer holds for the object that was opened even if
// its name has since passed to another.
bool identityOf(HANDLE h, Identity& id) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!::GetFileInformationByHandle(h, &info)) return false;
    id.volume = info.dwVolumeSerialNumber;
    id.high = info.nFileIndexHigh;
    id.low = info.nFileIndexLow;
    return true;
}

// Backup semantics are what lets CreateFileW open a folder. Without the reparse flag a link is
// followed, so the handle and its identity belong to the folder the link points to.
Handle openFolderHandle(const std::wstring& path, DWORD access) {
    return openHandle(path, access, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
}

// Where a folder's lock lives. Windows locks no folder, so the lock is a
// hidden file locked with LockFileEx, in the shared folder itself where every
// user and machine sees it (SMB servers honour such locks), never in a
// per-user place. A folder the library moves (its ".opc-tmp-" folders, which
// become packages) must not carry a file inside: its lock lives beside it,
// named by its identity, which survives the commit's renames in that folder.
constexpr char16_t kLockFileName[] = u".opc-lock";
constexpr wchar_t kBesideLockPrefix[] = L".opc-lock-";

// Whether p (normalized) is one of the folders a commit moves.
bool movedByCommits(const std::u16string& p) {
    static const std::u16string prefix = fromUtf8(kTempNamePrefix);
    const std::size_t slash = p.rfind(u'/');
    return slash != std::u16string::npos && p.size() > rootOf(p).size() &&
           startsWith(std::u16string_view(p).substr(slash + 1), prefix);
}

std::u16string lockFilePath(const std::u16string& folder, const Identity& id) {
    const std::u16string p = normalized(folder);
    if (!movedByCommits(p)) return p.back() == u'/' ? p + kLockFileName : p + u"/" + kLockFileName;
    char tail[64];
    std::snprintf(tail, sizeof tail, "%08lx-%08lx%08lx", static_cast<unsigned long>(id.volume),
                  static_cast<unsigned long>(id.high), static_cast<unsigned long>(id.low));
    const std::wstring prefix(kBesideLockPrefix);
    return p.substr(0, p.rfind(u'/')) + u"/" + std::u16string(prefix.begin(), prefix.end()) + fromUtf8(tail);
}


class Win32FolderHandle final : public FileSystemOps::FolderHandle {
public:
    Win32FolderHandle(const std::u16string& path, Handle folder, const Identity& id)
        : FolderHandle(path), m_folder(std::move(folder)), m_id(id) {}
    ~Win32FolderHandle() override {
        if (!m_lockFile) return;
        m_lockFile.reset();
        // The lock file goes with the last holder, so that they do not pile up:
        // removed only while this process has it exclusively, and a locker
        // that meets a removed file takes the lock again (takeLock).
        Handle h = openHandle(m_lockPath, GENERIC_READ | DELETE, OPEN_EXISTING, 0);
        OVERLAPPED at{};
        if (h && ::LockFileEx(h.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at))
            unlinkHeld(h.get());
    }
    bool isAt(const std::u16string& path) override {
        Handle h = openFolderHandle(wide(path), FILE_READ_ATTRIBUTES);
        Identity id;
        return h && identityOf(h.get(), id) && id == m_id;
    }

    // Takes the lock, waiting up to wait; throws as openFolder says.
    void lock(FileSystemOps::LockMode mode, std::chrono::milliseconds wait) {
        m_mode = mode;
        takeLock(wait);
        if (mode == FileSystemOps::LockMode::Exclusive) removeDeadLocksInside();
    }

private:
    void takeLock(std::chrono::milliseconds wait) {
        const std::u16string file = lockFilePath(path(), m_id);
        m_lockPath = wide(file);
        Handle h;
        int removedMeanwhile = 0;
        const bool locked = internal::pollLock(wait, [&] {
            for (;;) {
                // Reading is all LockFileEx needs: another user who may read the
                // folder's files takes the lock that this user's file holds.
                if (!h) h = openHandle(m_lockPath, GENERIC_READ, OPEN_ALWAYS, FILE_ATTRIBUTE_HIDDEN);
                // A denial: the last holder's removal is under way (on systems that
                // keep a removed name until it is closed); try again.
                if (!h) {
                    const DWORD err = ::GetLastError();
                    // A folder that lets no file be made here has no lock file at all.
                    const bool refused = err == ERROR_ACCESS_DENIED &&
                                         ::GetFileAttributesW(m_lockPath.c_str()) == INVALID_FILE_ATTRIBUTES &&
                                         notFound(::GetLastError());
                    if (err != ERROR_ACCESS_DENIED || refused) fail("Cannot open the lock file", file, win32Code(err));
                }
                if (h) {
                    OVERLAPPED at{};
                    const DWORD flags = (m_mode == FileSystemOps::LockMode::Exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0) |
                                        LOCKFILE_FAIL_IMMEDIATELY;
                    if (::LockFileEx(h.get(), flags, 0, 1, 0, &at)) {
                        if (stillNamed(h.get())) return true;
                        // Removed by its last holder meanwhile: lock the file there now.
                        h.reset();
                        if (++removedMeanwhile < 64) continue;
                        fail("Cannot lock the folder", path(), genericCode(boost::system::errc::device_or_resource_busy));
                    }
                    const DWORD err = ::GetLastError();
                    if (err != ERROR_LOCK_VIOLATION && err != ERROR_IO_PENDING)
                        fail("Cannot lock the folder", path(), win32Code(err));
                }
                return false;
            }
        });
        if (!locked)
            fail("Timed out waiting for the lock on", path(), genericCode(boost::system::errc::device_or_resource_busy));
        // Closing the handle, or the death of the process, lets the lock go.
        m_lockFile = std::move(h);
    }

    // The lock files beside folders of ours that a process left when it
    // died (its lock went with it): with the folder's own lock held no commit
    // runs here, so a lock file nobody holds is removed.
    void removeDeadLocksInside() {
        if (movedByCommits(normalized(path()))) return;
        const std::wstring folder = wide(path());
        // Those names only, so that a folder of many documents costs nothing.
        std::vector<std::wstring> dead;
        WIN32_FIND_DATAW data;
        HANDLE found = ::FindFirstFileExW((folder + L"\\" + kBesideLockPrefix + L"*").c_str(), FindExInfoBasic, &data,
                                          FindExSearchNameMatch, nullptr, 0);
        if (found == INVALID_HANDLE_VALUE) return;
        const std::unique_ptr<void, FindCloser> listing(found);
        do {
            if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) dead.push_back(folder + L"\\" + data.cFileName);
        } while (dead.size() < 4096 && ::FindNextFileW(found, &data));
        for (const std::wstring& file : dead) {
            Handle h = openHandle(file, GENERIC_READ | DELETE, OPEN_EXISTING, 0);
            OVERLAPPED at{};
            if (h && ::LockFileEx(h.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at))
                unlinkHeld(h.get());
        }
    }

    // Whether the lock file's path still names the file h holds.
    bool stillNamed(HANDLE h) const {
        // Compares identities and not names: the path may be missing, or may already name a new
        // file made by another locker, and both give false.
        Identity held;
        Identity named;
        Handle there = openHandle(m_lockPath, FILE_READ_ATTRIBUTES, OPEN_EXISTING, 0);
        return there && identityOf(h, held) && identityOf(there.get(), named) && held == named;
    }

    Handle m_folder;  // shares read, write and delete: never in the way of a rename
    // Holding m_folder open keeps the folder's file record in use, so its index is not given to
    // another folder while this object compares against it.
    Identity m_id;
    FileSystemOps::LockMode m_mode = FileSystemOps::LockMode::None;
    std::wstring m_lockPath;
    // Set only once the lock is held and checked. A takeLock that throws leaves it null, and the
    // destructor then touches nothing.
    Handle m_lockFile;
};

// The process token's user as an SID string ("S-1-5-21-...").
std::wstring tokenUserSid(error_code& ec) {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
        ec = win32Code();
        return {};
    }
    const Handle held(token);
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    LPWSTR text = nullptr;
    if (size == 0 || !::GetTokenInformation(token, TokenUser, buffer.data(), size, &size) ||
        !::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
        ec = win32Code();
        return {};
    }
    std::wstring out(text);
    ::LocalFree(text);
    return out;
}

// FlushFileBuffers needs a handle with write access, hence GENERIC_WRITE even though nothing is
// written. flags also tells a folder from a file: backup semantics mean a folder, for which some
// errors are let pass. what is the text for a failed open only.
void flushHandle(const std::wstring& path, DWORD flags, const std::u16string& shown, const char* what) {
    Handle h = openHandle(path, GENERIC_WRITE, OPEN_EXISTING, flags);
    if (!h) {
        // Saved before GetFileAttributesW, which may replace it.
        const DWORD err = ::GetLastError();
        // A read-only file cannot be opened to write; its data were written
        // before it was made read-only.
        const DWORD a = ::GetFileAttributesW(path.c_str());
        if (err == ERROR_ACCESS_DENIED && a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_READONLY)) return;
        fail(what, shown, win32Code(err));
    }
    if (!::FlushFileBuffers(h.get())) {
        const DWORD err = ::GetLastError();
        // Some file systems keep no folder to flush.
        if ((flags & FILE_FLAG_BACKUP_SEMANTICS) && (err == ERROR_INVALID_FUNCTION || err == ERROR_ACCESS_DENIED))
            return;
        fail("Cannot flush to disk", shown, win32Code(err));
    }
}

}  // namespace

LocalFileSystemOps::LocalFileSystemOps(Durability durability, Locking locking)
    : m_durability(durability), m_locking(locking) {}

LocalFileSystemOps::~LocalFileSystemOps() = default;

const char* LocalFileSystemOps::tempNamePrefix() {
    return kTempNamePrefix;
}

std::u16string LocalFileSystemOps::normalizePath(const std::u16string& path) {
    return normalized(path);
}

// Joins without looking at rel, so an empty rel gives root with a closing separator ("C:/a"
// becomes "C:/a/"), which getTempName uses. An empty root gives rel unchanged, with no leading
// slash that would make it absolute.
std::u16string LocalFileSystemOps::appendPath(const std::u16string& root, const std::u16string& rel) {
    if (root.empty()) return rel;
    if (isSeparator(root.back())) return root + rel;
    return root + u"/" + rel;
}

std::u16string LocalFileSystemOps::getParentPath(const std::u16string& path) {
    std::u16string p = withSlashes(path);
    const std::u16string root = rootOf(p);
    // Works on the text alone, and the result is never empty: "C:/a/b/" gives "C:/a", "C:/a" gives
    // "C:/", "C:/" gives itself, "/a" gives "/" and "a" gives ".". Trailing slashes are skipped
    // first, but never into the root. A result equal to the argument tells a caller that climbs,
    // such as resolvePath, to stop.
    std::size_t end = p.size();
    while (end > root.size() && end > 1 && p[end - 1] == u'/') --end;
    if (end <= root.size()) return root.empty() ? u"." : root;
    const std::size_t slash = p.rfind(u'/', end - 1);
    if (slash == std::u16string::npos) return u".";
    if (slash < root.size()) return root;
    if (slash == 0) return u"/";
    return p.substr(0, slash);
}

std::u16string LocalFileSystemOps::getTempName(const std::u16string& folder) {
    const std::u16string base = appendPath(folder, u"");
    for (int attempt = 0; attempt < 16; ++attempt) {
        unsigned char bytes[kTempNameRandomDigits / 2];
        if (::BCryptGenRandom(nullptr, bytes, sizeof bytes, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0)
            throw Exception("Cannot make a temporary name in " + toUtf8(base) + ": no random source",
                            genericCode(boost::system::errc::io_error));
        const std::u16string candidate = base + fromUtf8(internal::tempNameOf(bytes, sizeof bytes));
        if (::GetFileAttributesW(wide(candidate).c_str()) != INVALID_FILE_ATTRIBUTES) continue;
        if (notFound(::GetLastError())) return candidate;
        failWin32("Cannot make a temporary name in", base);
    }
    throw Exception("Cannot make a temporary name in " + toUtf8(base) + ": every candidate exists",
                    genericCode(boost::system::errc::file_exists));
}

bool LocalFileSystemOps::exists(const std::u16string& path) {
    // Any failure reads as false, a denied look included. A link is judged by its own attributes,
    // so it exists even when its target does not.
    return ::GetFileAttributesW(wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool LocalFileSystemOps::isFolder(const std::u16string& path) {
    const DWORD a = ::GetFileAttributesW(wide(path).c_str());
    // A link to a folder carries the directory attribute itself and so counts as a folder here;
    // getFiles tells the two apart.
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

// Appends to out without clearing it. Each result starts with root as the caller wrote it and not
// with its normalized form, so root "pkg" gives "pkg/word/a.xml".
void LocalFileSystemOps::getFiles(const std::u16string& root, std::vector<std::u16string>& out, bool recursive) {
    const std::wstring top = wide(root);
    const DWORD a = ::GetFileAttributesW(top.c_str());
    if (a == INVALID_FILE_ATTRIBUTES) failWin32("Cannot list the folder", root);
    // No call has failed at this point, so the code is chosen here and not read from the system.
    if (!(a & FILE_ATTRIBUTE_DIRECTORY)) fail("Cannot list the folder", root, win32Code(ERROR_DIRECTORY));
    // path is the long form for the next listing; rel is the same place below root, empty for root
    // itself and otherwise beginning with "/".
    struct Level {
        std::wstring path;
        std::u16string rel;
    };
    std::vector<Level> pending{{top, std::u16string()}};
    while (!pending.empty()) {
        // Taken out of the vector before the listing, because the push_back below may move the
        // vector's elements and leave a reference dangling.
        const Level level = std::move(pending.back());
        pending.pop_back();
        error_code ec;
        const bool ok = forEachEntry(level.path, ec, [&](const std::wstring& name, DWORD attrs) {
            const std::u16string child = level.rel + u"/" + std::u16string(name.begin(), name.end());
            // Tested before the directory attribute because a link to a folder has both; taken as
            // a folder it would be walked into, out of root or round in a circle.
            if (attrs & FILE_ATTRIBUTE_REPARSE_POINT)
                throw Exception("Cannot carry " + toUtf8(root) + printable(toUtf8(child)) +
                                    " as a part: it is a symbolic link",
                                genericCode(boost::system::errc::operation_not_supported));
            if (attrs & FILE_ATTRIBUTE_DIRECTORY) {
                if (recursive) pending.push_back({level.path + L"\\" + name, child});
            } else {
                out.push_back(root + child);
            }
            return true;
        });
        // The callback returns true or throws, so false can only come from the listing and ec is
        // set.
        if (!ok) fail("Cannot list the folder", root + level.rel, ec);
    }
}

void LocalFileSystemOps::createFolders(const std::u16string& path) {
    error_code ec;
    createFolders(path, ec);
    if (ec) fail("Cannot create the folder", path, ec);
}

void LocalFileSystemOps::createFolders(const std::u16string& path, error_code& ec) {
    reportingIn(ec, [&] { mkdirs(path, ec); });
}

void LocalFileSystemOps::createPrivateFolder(const std::u16string& path, error_code& ec) {
    reportingIn(ec, [&] {
        if (!mkdirs(getParentPath(normalized(path)), ec)) return;
        // The token's user and the system, nothing inherited from above: what
        // mode 0700 is on POSIX. Named by SID, since "owner rights" is not
        // understood everywhere (the emulator maps it to nobody).
        const std::wstring user = tokenUserSid(ec);
        if (ec) return;
        const std::wstring sddl = L"D:P(A;OICI;FA;;;" + user + L")(A;OICI;FA;;;SY)";
        PSECURITY_DESCRIPTOR sd = nullptr;
        if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr)) {
            ec = win32Code();
            return;
        }
        SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), sd, FALSE};
        if (!::CreateDirectoryW(wide(path).c_str(), &sa)) ec = win32Code();
        ::LocalFree(sd);
    });
}

void LocalFileSystemOps::adoptFolderPermissions(const std::u16string& folder, const std::u16string& model) {
    // The old package's access list, as it was (explicit entries and whether
    // it inherits); for a new package none of its own, so that it inherits
    // from its folder what a folder made there would. Set by name, so that
    // the staged files below, private so far, inherit it too.
    std::wstring target = wide(folder);
    const std::wstring from = wide(model);
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR modelSd = nullptr;
    ACL empty;
    ::InitializeAcl(&empty, sizeof empty, ACL_REVISION);
    SECURITY_INFORMATION what = DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION;
    if (::GetFileAttributesW(from.c_str()) != INVALID_FILE_ATTRIBUTES) {
        const DWORD err = ::GetNamedSecurityInfoW(from.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                                  nullptr, &dacl, nullptr, &modelSd);
        if (err == ERROR_NOT_SUPPORTED || err == ERROR_INVALID_FUNCTION) return;  // FAT keeps none
        if (err != ERROR_SUCCESS) fail("Cannot read the permissions of", model, win32Code(err));
        SECURITY_DESCRIPTOR_CONTROL control = 0;
        DWORD revision = 0;
        if (::GetSecurityDescriptorControl(modelSd, &control, &revision) && (control & SE_DACL_PROTECTED))
            what = DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION;
    }
    const std::unique_ptr<void, decltype(&::LocalFree)> heldSd(modelSd, &::LocalFree);
    // A null list would grant everyone everything; an empty one, nothing.
    DWORD err = ::SetNamedSecurityInfoW(&target[0], SE_FILE_OBJECT, what, nullptr, nullptr, dacl ? dacl : &empty,
                                        nullptr);
    if (err == ERROR_NOT_SUPPORTED || err == ERROR_INVALID_FUNCTION) return;
    if (err != ERROR_SUCCESS) fail("Cannot set the permissions of", folder, win32Code(err));
    // Where the folder above passes nothing down the list is empty, which
    // would lock everyone out, the user included: the user, the system and
    // the administrators get it, as a new user's own folders do.
    PACL now = nullptr;
    PSECURITY_DESCRIPTOR nowSd = nullptr;
    err = ::GetNamedSecurityInfoW(target.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &now,
                                  nullptr, &nowSd);
    const std::unique_ptr<void, decltype(&::LocalFree)> heldNow(nowSd, &::LocalFree);
    if (err != ERROR_SUCCESS) fail("Cannot read the permissions of", folder, win32Code(err));
    if (now && now->AceCount > 0) return;
    error_code ec;
    const std::wstring user = tokenUserSid(ec);
    if (ec) fail("Cannot set the permissions of", folder, ec);
    PSECURITY_DESCRIPTOR fallback = nullptr;
    const std::wstring sddl = L"D:(A;OICI;FA;;;" + user + L")(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &fallback, nullptr))
        failWin32("Cannot set the permissions of", folder);
    const std::unique_ptr<void, decltype(&::LocalFree)> heldFallback(fallback, &::LocalFree);
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL own = nullptr;
    ::GetSecurityDescriptorDacl(fallback, &present, &own, &defaulted);
    err = ::SetNamedSecurityInfoW(&target[0], SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, own,
                                  nullptr);
    if (err != ERROR_SUCCESS) fail("Cannot set the permissions of", folder, win32Code(err));
}

// Returns true when the target is a hard link sharing the source's data and false when the bytes
// were copied. The link is tried first because it costs the same for any size.
bool LocalFileSystemOps::copy(const std::u16string& from, const std::u16string& to, ExistsMode mode) {
    const std::wstring src = wide(from);
    const std::wstring dst = wide(to);
    const DWORD a = ::GetFileAttributesW(src.c_str());
    if (a == INVALID_FILE_ATTRIBUTES) failWin32("Cannot copy", from);
    if (a & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE))
        fail("Cannot copy", from, notRegularCode(a));
    // Clears the way for the link or the copy, since both refuse an existing target. A missing
    // target is fine. A folder there is not removed: deleteFile opens without backup semantics,
    // fails, and the error is reported.
    const auto replace = [&] {
        error_code ec;
        const DWORD d = ::GetFileAttributesW(dst.c_str());
        if (d != INVALID_FILE_ATTRIBUTES && !deleteFile(dst, d, ec)) fail("Cannot replace", to, ec);
    };
    // Sharing the file is safe: nothing writes into a package's file in place.
    if (::CreateHardLinkW(dst.c_str(), src.c_str(), nullptr)) return true;
    // Kept in a variable because replace makes further calls, and the steps below choose by the
    // error of the last link attempt.
    DWORD err = ::GetLastError();
    if (err == ERROR_ALREADY_EXISTS && mode == ExistsMode::Overwrite) {
        replace();
        if (::CreateHardLinkW(dst.c_str(), src.c_str(), nullptr)) return true;
        err = ::GetLastError();
    }
    // Reached when the caller did not ask to overwrite, or when something new took the name after
    // replace. Either way it is not copied over.
    if (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS) fail("Cannot copy to", to, win32Code(err));
    // The error alone does not say which side is missing, so the source is looked at again and
    // named if it has vanished since the first check.
    if (notFound(err) && ::GetFileAttributesW(src.c_str()) == INVALID_FILE_ATTRIBUTES)
        fail("Cannot copy", from, win32Code(err));
    // Other errors, such as two different volumes or a file system without hard links, end in a
    // plain copy. The link attempt may have failed before it noticed an existing target, so the
    // target is cleared here too.
    if (mode == ExistsMode::Overwrite) replace();
    // Still refuses a target that appeared after replace. Should the source have become a link
    // meanwhile, the link is copied and not what it points to.
    if (!::CopyFileExW(src.c_str(), dst.c_str(), nullptr, nullptr, nullptr,
                       COPY_FILE_FAIL_IF_EXISTS | COPY_FILE_COPY_SYMLINK))
        fail("Cannot copy " + toUtf8(from) + " to", to, win32Code());
    return false;
}

void LocalFileSystemOps::rename(const std::u16string& from, const std::u16string& to) {
    const std::wstring src = wide(from);
    const std::wstring dst = wide(to);
    // Without MOVEFILE_REPLACE_EXISTING: never replaces.
    const BOOL moved = ::MoveFileExW(src.c_str(), dst.c_str(), 0);
    // Read before the message is built, as toUtf8 and the joining of strings come in between.
    // Without MOVEFILE_COPY_ALLOWED a file is not moved to another volume by copying either; that
    // is an error here.
    const DWORD err = ::GetLastError();
    if (!moved) fail("Cannot rename " + toUtf8(from) + " to", to, win32Code(err));
}

void LocalFileSystemOps::removeAll(const std::u16string& path) {
    error_code ec;
    removeAll(path, ec);
    if (ec) fail("Cannot remove", path, ec);
}

void LocalFileSystemOps::removeAll(const std::u16string& path, error_code& ec) {
    reportingIn(ec, [&] { removeEntry(path, ec); });
}

boost::shared_ptr<std::istream> LocalFileSystemOps::createInputStream(const std::u16string& path, int mode,
                                                                       error_code& ec) {
    return streamOn<posix::FdIStream>(path, mode, ec);
}

boost::shared_ptr<std::ostream> LocalFileSystemOps::createOutputStream(const std::u16string& path, int mode,
                                                                        error_code& ec) {
    return streamOn<posix::FdOStream>(path, mode, ec);
}

void LocalFileSystemOps::exchange(const std::u16string& a, const std::u16string& b) {
    // Windows has no atomic exchange of two folders: the commit takes two renames.
    // A code of its own: the C runtime has no text for ENOTSUP, and Boost
    // maps no Win32 error to not_supported.
    class NoExchangeCategory final : public boost::system::error_category {
    public:
        const char* name() const noexcept override { return "opc.no-exchange"; }
        std::string message(int) const override { return "Windows cannot exchange two folders"; }
        // Lets a caller recognize the refusal by the portable condition not_supported and go on
        // with renames, without knowing this category.
        boost::system::error_condition default_error_condition(int) const noexcept override {
            return boost::system::errc::make_error_condition(boost::system::errc::not_supported);
        }
    };
    // Static because the error_code in the exception keeps only a pointer to the category, and the
    // exception outlives this call.
    static const NoExchangeCategory category;
    fail("Cannot exchange " + toUtf8(a) + " and", b, error_code(1, category));
}

void LocalFileSystemOps::syncFile(const std::u16string& path) {
    if (m_durability != Durability::Flush) return;
    // The reparse flag opens a link itself, so a file that it points to elsewhere is not flushed
    // in its place.
    flushHandle(wide(path), FILE_FLAG_OPEN_REPARSE_POINT, path, "Cannot open for flushing");
}

void LocalFileSystemOps::syncFolder(const std::u16string& path) {
    if (m_durability != Durability::Flush) return;
    // Backup semantics let the folder be opened and also tell flushHandle to accept file systems
    // that cannot flush one.
    flushHandle(wide(path), FILE_FLAG_BACKUP_SEMANTICS, path, "Cannot flush the folder");
}

void LocalFileSystemOps::getEntries(const std::u16string& folder, std::vector<std::u16string>& out) {
    error_code ec;
    // Gives bare names, one level deep, with folders and links among them, and adds to out without
    // clearing it. The callback never stops the walk, so false means that ec is set.
    if (!forEachEntry(wide(folder), ec, [&](const std::wstring& name, DWORD) {
            out.push_back(std::u16string(name.begin(), name.end()));
            return true;
        }))
        fail("Cannot list the folder", folder, ec);
}

std::unique_ptr<FileSystemOps::FolderHandle> LocalFileSystemOps::openFolder(const std::u16string& path,
                                                                            LockMode lock,
                                                                            std::chrono::milliseconds wait) {
    // Its attributes only, which whoever may list its folder is given: another
    // user's private staged folder is still told apart by its lock.
    Handle h = openFolderHandle(wide(path), FILE_READ_ATTRIBUTES);
    if (!h) failWin32("Cannot open the folder", path);
    Identity id;
    if (!identityOf(h.get(), id)) failWin32("Cannot examine", path);
    std::unique_ptr<Win32FolderHandle> held(new Win32FolderHandle(path, std::move(h), id));
    if (lock != LockMode::None) {
        try {
            held->lock(lock, wait);
        } catch (const Exception& e) {
            // A folder where no file can be made (read-only media) can hold no lock.
            if (e.code() == boost::system::errc::device_or_resource_busy || m_locking != Locking::Optional) {
                if (e.code() == boost::system::errc::permission_denied && m_locking == Locking::Required)
                    throw Exception(std::string(e.what()) + " (no lock file can be made there, so commits are not "
                                                            "kept apart from other writers)",
                                    genericCode(boost::system::errc::no_lock_available));
                throw;
            }
        }
    }
    return held;
}

void LocalFileSystemOps::createFile(const std::u16string& path, error_code& ec) {
    reportingIn(ec, [&] {
        // CREATE_NEW fails if the name is taken, so success means that this call made the file.
        // The handle closes at the end of the block and leaves an empty file.
        Handle h = openHandle(wide(path), GENERIC_WRITE, CREATE_NEW, FILE_ATTRIBUTE_NORMAL);
        if (!h) ec = win32Code();
    });
}

void LocalFileSystemOps::createFolder(const std::u16string& path, error_code& ec) {
    reportingIn(ec, [&] {
        // Makes one folder only: a missing parent or an existing folder is an error, so success
        // means that this call made it.
        if (!::CreateDirectoryW(wide(path).c_str(), nullptr)) ec = win32Code();
    });
}

std::u16string LocalFileSystemOps::resolvePath(const std::u16string& path) {
    const std::u16string p = normalized(path);
    // The deepest part that exists, resolved by the system; the rest as given.
    std::u16string existing = p;
    // Collects the names cut off while climbing. If "C:/link" leads to "D:/real" and "new" is
    // missing below it, "C:/link/new/x" climbs twice, rest becomes "/new/x", and the result is
    // "D:/real/new/x".
    std::u16string rest;
    for (int depth = 0; depth < 4096; ++depth) {
        Handle h = openFolderHandle(wide(existing), FILE_READ_ATTRIBUTES);
        if (h) {
            std::wstring out(MAX_PATH, L'\0');
            for (int attempt = 0; attempt < 4; ++attempt) {
                // On success the count leaves out the null and is less than the buffer's size;
                // otherwise it is the size needed. The folder can be renamed between calls, so a
                // few attempts are made.
                const DWORD n = ::GetFinalPathNameByHandleW(h.get(), &out[0], static_cast<DWORD>(out.size()),
                                                            FILE_NAME_NORMALIZED);
                if (n == 0) break;
                if (n < out.size()) {
                    out.resize(n);
                    // normalized also removes the double slash that arises when the existing part
                    // is a drive's root: "D:/" with "/new" gives "D:/new".
                    return normalized(withSlashes(std::u16string(out.begin(), out.end())) + rest);
                }
                out.resize(n + 1);
            }
            // The system could not name what was opened, so the path is returned normalized but
            // with its links unresolved.
            return p;
        }
        const std::u16string parent = getParentPath(existing);
        // At the root the parent no longer gets shorter. Not even the root could be opened then,
        // and the normalized path is the best answer.
        if (parent == existing || parent.size() >= existing.size()) return p;
        rest = u"/" + existing.substr(existing.rfind(u'/') + 1) + rest;
        existing = parent;
    }
    return p;
}

boost::shared_ptr<std::ostream> LocalFileSystemOps::createNewOutputStreamIn(FolderHandle& folder,
                                                                            const std::u16string& rel,
                                                                            error_code& ec) {
    return reportingIn(ec, [&]() -> boost::shared_ptr<std::ostream> {
        // Made by this call, so a regular file that nothing else has opened.
        Handle h = openHandle(wide(appendPath(folder.path(), rel)), GENERIC_WRITE, CREATE_NEW, FILE_ATTRIBUTE_NORMAL);
        if (!h) {
            ec = win32Code();
            return {};
        }
        Fd fd = descriptorFor(std::move(h), _O_WRONLY, ec);
        if (!fd) return {};
        return boost::make_shared<posix::FdOStream>(std::move(fd));
    });
}

void LocalFileSystemOps::syncFileIn(FolderHandle& folder, const std::u16string& rel) {
    if (m_durability == Durability::Flush) FileSystemOps::syncFileIn(folder, rel);
}
void LocalFileSystemOps::syncFolderIn(FolderHandle& folder, const std::u16string& rel) {
    if (m_durability == Durability::Flush) FileSystemOps::syncFolderIn(folder, rel);
}

std::size_t LocalFileSystemOps::streamFileBudget() {
    // The C runtime's descriptors: 8192 at most, of which the streams take half.
    return 4096 - 16;
}

namespace posix {

error_code notRegularFileCode(mode_t) {
    // No attribute bit is set in 0, so this gives the message for a device; the mode is not looked
    // at.
    return notRegularCode(0);
}

}  // namespace posix

}  // namespace opc

/*
 * Models which files, names and bytes would survive a power loss, and rebuilds the real tree from
 * that model. The constructor takes the tree as durable; after() and syncStreamIn() then feed each
 * completed flush to record(), while before() counts calls and triggers cut() at the armed one.
 * Nodes are keyed by file identity rather than path, so a rename reaches the model only when an
 * affected folder is flushed. No lock guards this state, so calls must come one at a time.
 */
#include "PowerCutFileSystemOps.h"

#include "TempDir.h"

#include <opc/core/LocalFileSystemOps.h>

#include <dirent.h>
#include <fcntl.h>
#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/sysmacros.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace opc {
namespace testing {

namespace {

// Identifies a symbolic link itself, not its target; returns false when the path cannot be
// examined.
bool idOf(const std::string& path, std::tuple<dev_t, ino_t, long long, long long>& id, bool& folder) {
#if defined(_WIN32)
    const std::u16string p = fromUtf8(path);
    // Backup semantics are what lets CreateFileW open a folder.
    HANDLE h = ::CreateFileW(reinterpret_cast<const wchar_t*>(p.c_str()), FILE_READ_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info;
    const bool ok = ::GetFileInformationByHandle(h, &info);
    ::CloseHandle(h);
    if (!ok) return false;
    // The two halves of the file index take the slots that hold the birth time elsewhere.
    id = std::make_tuple(static_cast<dev_t>(info.dwVolumeSerialNumber), static_cast<ino_t>(0),
                         static_cast<long long>(info.nFileIndexHigh), static_cast<long long>(info.nFileIndexLow));
    folder = info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
    return true;
#else
    struct statx sx;
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_BTIME | STATX_TYPE, &sx) != 0)
        return false;
    // Without a reported birth time both slots are 0, and the id rests on device and inode alone.
    const bool born = sx.stx_mask & STATX_BTIME;
    id = std::make_tuple(makedev(sx.stx_dev_major, sx.stx_dev_minor), static_cast<ino_t>(sx.stx_ino),
                         born ? static_cast<long long>(sx.stx_btime.tv_sec) : 0LL,
                         born ? static_cast<long long>(sx.stx_btime.tv_nsec) : 0LL);
    folder = S_ISDIR(sx.stx_mode);
    return true;
#endif
}

std::string bytesOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream os;
    os << in.rdbuf();
    return os.str();
}

std::vector<std::string> namesIn(const std::string& folder) {
    std::vector<std::string> out;
    if (DIR* d = ::opendir(folder.c_str())) {
        while (const dirent* e = ::readdir(d)) {
            const std::string n = e->d_name;
            if (n != "." && n != "..") out.push_back(n);
        }
        ::closedir(d);
    }
    return out;
}

}  // namespace

PowerCutFileSystemOps::PowerCutFileSystemOps(FileSystemOps& target, const std::string& root)
    : ForwardingFileSystemOps(target), m_root(root) {
    bool folder = false;
    if (!idOf(root, m_rootId, folder) || !folder) throw std::runtime_error("no folder at " + root);
    // Everything there now is on disk: record it all, depth first.
    std::vector<std::string> pending{root};
    // A parent's record leaves its children as empty nodes, which their own turn fills: for
    // a/b.txt the root names a, a names b.txt, then b.txt gets its bytes.
    while (!pending.empty()) {
        const std::string path = pending.back();
        pending.pop_back();
        record(path, true);
        Id id;
        if (idOf(path, id, folder) && folder)
            for (const std::string& n : namesIn(path)) pending.push_back(path + "/" + n);
    }
}

void PowerCutFileSystemOps::cutAtCall(std::size_t k) {
    m_calls = 0;
    m_cutAt = k;
}

// Throwing here skips the target; a returned code would become an ordinary failure the library
// might handle.
boost::system::error_code PowerCutFileSystemOps::before(Invocation&) {
    if (m_off) throw PowerCut();
    // With k = 3 two calls run and the third throws. The count is at least 1 here, so 0 does not
    // match.
    if (++m_calls == m_cutAt) {
        cut();
        throw PowerCut();
    }
    return {};
}

// Not reached when the target threw, so a failed flush leaves the model as it was.
void PowerCutFileSystemOps::after(const Invocation& call) {
    switch (call.op()) {
    case Op::syncFile:
    case Op::syncFolder:
        record(toUtf8(call.path(0)), call.op() == Op::syncFolder);
        break;
    case Op::syncFileIn:
    case Op::syncFolderIn: {
        // Below the folder as it was opened: a commit flushes what it staged
        // before the staged folder moves.
        const std::string rel = toUtf8(call.path(1));
        record(toUtf8(call.path(0)) + (rel.empty() ? "" : "/" + rel), call.op() == Op::syncFolderIn);
        break;
    }
    default:
        break;
    }
}

bool PowerCutFileSystemOps::syncStreamIn(FolderHandle& folder, const std::u16string& rel, std::ostream& stream) {
    if (!ForwardingFileSystemOps::syncStreamIn(folder, rel, stream)) return false;
    record(toUtf8(folder.path()) + (rel.empty() ? "" : "/" + toUtf8(rel)), false);
    return true;
}

// Makes what is at path durable: a file's bytes, or a folder's entries (and
// the bare existence of what they name, whose own content stays unsynced).
void PowerCutFileSystemOps::record(const std::string& path, bool withEntries) {
    Id id;
    bool folder = false;
    if (!idOf(path, id, folder)) return;
    // This reference stays valid while children are inserted below, as std::map does not move its
    // elements.
    Node& node = m_durable[id];
    node.folder = folder;
    if (!folder) {
        node.data = bytesOf(path);
        return;
    }
    if (!withEntries) return;
    // Starting afresh makes names removed or renamed away since the last flush disappear durably.
    node.entries.clear();
    for (const std::string& n : namesIn(path)) {
        Id child;
        bool childFolder = false;
        if (!idOf(path + "/" + n, child, childFolder)) continue;
        node.entries[n] = child;
        // Named but never flushed: a folder with no entries, a file with no data.
        auto it = m_durable.find(child);
        // A known child keeps its last flushed content: bytes rewritten since then are not picked
        // up by flushing its folder.
        if (it == m_durable.end()) m_durable[child].folder = childFolder;
    }
}

void PowerCutFileSystemOps::cut() {
    m_off = true;
    boost::system::error_code ignored;
    // A separate instance, because calls through this object throw once m_off is set.
    LocalFileSystemOps local(LocalFileSystemOps::Durability::None);
    for (const std::string& n : namesIn(m_root)) local.removeAll(fromUtf8(m_root + "/" + n), ignored);
    std::map<Id, std::string> made;
    // Only what is reachable by flushed names returns: a new file that was synced without its
    // folder is lost.
    for (const auto& entry : m_durable[m_rootId].entries) rebuild(entry.second, m_root + "/" + entry.first, made, 0);
}

void PowerCutFileSystemOps::rebuild(const Id& id, const std::string& path, std::map<Id, std::string>& made,
                                    int depth) {
    const Node& node = m_durable[id];
    if (!node.folder) {
        // Two names of one file stay one file.
        auto it = made.find(id);
#if defined(_WIN32)
        if (it != made.end() &&
            ::CreateHardLinkW(reinterpret_cast<const wchar_t*>(fromUtf8(path).c_str()),
                              reinterpret_cast<const wchar_t*>(fromUtf8(it->second).c_str()), nullptr))
            return;
#else
        // If linking fails, a separate copy is written instead.
        if (it != made.end() && ::link(it->second.c_str(), path.c_str()) == 0) return;
#endif
        writeFile(path, node.data);
        made[id] = path;
        return;
    }
    // Folder entries flushed at different times can form a cycle after moves. Top-level entries
    // have depth 0, so a folder at depth 65 is dropped.
    if (depth > 64) return;  // a folder met again below itself: a model fault, not worth looping on
#if defined(_WIN32)
    ::mkdir(path.c_str());
#else
    ::mkdir(path.c_str(), 0755);
#endif
    for (const auto& entry : node.entries) rebuild(entry.second, path + "/" + entry.first, made, depth + 1);
}

}  // namespace testing
}  // namespace opc

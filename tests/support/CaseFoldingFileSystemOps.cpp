/*
 * Rewrites the paths of file-system calls below one volume folder, so that a name differing only
 * in case reaches the entry already on disk. before() does this ahead of the forwarded call,
 * through stored() for whole paths and storedBelow() for names relative to a held folder. Both
 * list the real folders afresh on each call, so no spelling is cached. getFiles() puts its results
 * back under the caller's spelling of the root, and openFolder() wraps the handle so that isAt()
 * is translated too.
 */
#include "CaseFoldingFileSystemOps.h"

#include <opc/core/Names.h>

#if defined(_WIN32)
#include <windows.h>
#endif
#include <clocale>
#include <cwchar>
#include <cwctype>
#include <dirent.h>
#include <locale.h>
#include <memory>

namespace opc {
namespace testing {
namespace {

#if defined(_WIN32)
// The system's own upper-casing, as NTFS's table is made from.
wint_t upper(wint_t c) {
    wchar_t one[1] = {static_cast<wchar_t>(c)};
    ::CharUpperBuffW(one, 1);
    return static_cast<wint_t>(one[0]);
}
#else
locale_t unicodeLocale() {
    // Created on first use and kept for the life of the process. Passing it explicitly keeps
    // folding independent of the locale the program has set.
    static const locale_t loc = [] {
        locale_t l = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
        return l ? l : ::newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(nullptr));
    }();
    return loc;
}

wint_t upper(wint_t c) {
    return ::towupper_l(c, unicodeLocale());
}
#endif

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

CaseFoldingFileSystemOps::CaseFoldingFileSystemOps(FileSystemOps& target, const std::string& volume)
    : ForwardingFileSystemOps(target), m_volume(fromUtf8(volume)) {}

// Maps one code unit to one code unit, so a folded match has the same length as the name asked
// for. storedBelow() and getFiles() cut prefixes by length and rely on this.
std::u16string CaseFoldingFileSystemOps::fold(const std::u16string& name) {
    std::u16string out = name;
    for (char16_t& c : out) {
        if (c >= 0xD800 && c <= 0xDFFF) continue;  // outside the basic plane: kept, as exFAT's table does
        const wint_t up = upper(static_cast<wint_t>(c));
#if WCHAR_MAX > 0xFFFF
        // The cast below would cut such a value to 16 bits and give an unrelated character, so the
        // original is kept.
        if (up > 0xFFFF) continue;
#endif
        c = static_cast<char16_t>(up);
    }
    return out;
}

// With volume "/v" holding "Pkg/a.xml", "/v/pkg/A.XML" gives "/v/Pkg/a.xml", while
// "/v/pkg/New.xml" gives "/v/Pkg/New.xml": a name without a match keeps the caller's spelling.
std::u16string CaseFoldingFileSystemOps::stored(const std::u16string& path) const {
    const std::u16string prefix = m_volume + u"/";
    // The volume prefix itself is compared exactly. The slash keeps a sibling such as "/v2" out.
    if (path.compare(0, prefix.size(), prefix) != 0) return path;
    std::u16string current = m_volume;
    bool look = true;  // false once a folder on the way does not exist
    for (const std::u16string& segment : segmentsOf(path.substr(prefix.size()))) {
        std::u16string chosen = segment;
        if (look && !segment.empty() && segment != u"." && segment != u"..") {
            std::unique_ptr<DIR, DirCloser> dir(::opendir(toUtf8(current).c_str()));
            if (!dir) {
                look = false;
            } else {
                const std::u16string want = fold(segment);
                bool exact = false;
                std::u16string match;
                while (const dirent* e = ::readdir(dir.get())) {
                    std::u16string entry;
                    try {
                        entry = fromUtf8(e->d_name);
                    } catch (const Exception&) {
                        // An entry that is not valid UTF-8 cannot be compared, so it is passed
                        // over.
                        continue;
                    }
                    if (entry == segment) exact = true;
                    // The first folded match is remembered, but the scan goes on because an exact
                    // entry may follow and must win.
                    if (match.empty() && fold(entry) == want) match = entry;
                }
                if (!exact && !match.empty()) chosen = match;
            }
        }
        current += u"/" + chosen;
    }
    return current;
}

std::u16string CaseFoldingFileSystemOps::storedBelow(const std::u16string& folder, const std::u16string& rel) const {
    if (rel.empty()) return rel;
    // The folder's own spelling is the one its handle holds; only the names
    // below it are looked up.
    const std::u16string base = stored(folder);
    // Looking up base again leaves it unchanged, since exact names win, so its length marks where
    // the relative part starts.
    const std::u16string whole = stored(base + u"/" + rel);
    return whole.substr(base.size() + 1);
}

boost::system::error_code CaseFoldingFileSystemOps::before(Invocation& call) {
    switch (call.op()) {
    // Lexical, or given as written as a volume's link resolution keeps it.
    case Op::normalizePath:
    case Op::appendPath:
    case Op::getParentPath:
    case Op::getTempName:
    case Op::resolvePath:
        break;
    default:
        if (call.folderCount() == 0) {
            for (std::size_t i = 0; i < call.pathCount(); ++i) call.setPath(i, stored(call.path(i)));
            break;
        }
        // Anchored: each held folder's path, then the name below it.
        for (std::size_t i = 0; i + 1 < call.pathCount(); i += 2)
            call.setPath(i + 1, storedBelow(call.path(i), call.path(i + 1)));
    }
    return {};
}

void CaseFoldingFileSystemOps::getFiles(const std::u16string& root, std::vector<std::u16string>& out,
                                        bool recursive) {
    const std::u16string real = stored(root);  // what before() passes on
    // A separate list, because out may already hold entries that must not have a prefix cut off.
    std::vector<std::u16string> files;
    ForwardingFileSystemOps::getFiles(root, files, recursive);
    for (const auto& f : files) out.push_back(root + f.substr(real.size()));
}

namespace {

// Asks where the folder is by the stored spelling, as the volume would.
class FoldedHandle final : public ForwardingFileSystemOps::Folder {
public:
    // Keeps a reference to fs, which must outlive the handle.
    FoldedHandle(const CaseFoldingFileSystemOps& fs, std::unique_ptr<FolderHandle> real)
        : Folder(fs, std::move(real)), m_fs(fs) {}
    bool isAt(const std::u16string& p) override { return Folder::isAt(m_fs.stored(p)); }

private:
    const CaseFoldingFileSystemOps& m_fs;
};

}  // namespace

std::unique_ptr<FileSystemOps::FolderHandle> CaseFoldingFileSystemOps::openFolder(const std::u16string& p,
                                                                                 LockMode lock,
                                                                                 std::chrono::milliseconds wait) {
    return std::unique_ptr<FolderHandle>(new FoldedHandle(*this, ForwardingFileSystemOps::openFolder(p, lock, wait)));
}

}  // namespace testing
}  // namespace opc

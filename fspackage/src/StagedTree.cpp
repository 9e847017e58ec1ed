#include "StagedTree.h"

#include "FileSystemPart.h"
#include "PackageSupport.h"

#include <opc/core/Exception.h>
#include <opc/core/Names.h>

#include <utility>

namespace opc {
namespace fspackage {

namespace {

// The entries directly in folder (relative, "" for the root) that the sorted
// relative paths in [first, last) imply: name -> whether it is a folder.
template <typename It, typename RelOf>
void childrenIn(const std::u16string& folder, It first, It last, RelOf relOf,
                std::map<std::u16string, bool>& out) {
    const std::u16string prefix = folder.empty() ? std::u16string() : folder + u"/";
    for (It it = first; it != last; ++it) {
        const std::u16string rel = relOf(*it);
        if (rel.compare(0, prefix.size(), prefix) != 0) continue;
        const std::size_t slash = rel.find(u'/', prefix.size());
        const std::u16string child = rel.substr(prefix.size(), slash - prefix.size());
        if (!child.empty()) out[child] = out[child] || slash != std::u16string::npos;
    }
}

// Refuses part name because its entry mine (a "/" path) is, or is stored as,
// otherRel: a folder or the file of part owner ("" where none is known).
[[noreturn]] void refuseCollision(const std::u16string& name, const std::u16string& mine,
                                  const std::u16string& otherRel, bool otherIsFolder, const std::u16string& owner) {
    const std::string what = otherIsFolder ? "a folder" : "the file";
    const std::string whose = owner.empty() ? "of another part" : "of part " + quoted(owner);
    const std::u16string other = u"/" + otherRel;
    if (other == mine)
        throw Exception("Cannot create part " + quoted(name) + ": " + quoted(mine) + " is " + what + " " + whose);
    throw Exception("Cannot create part " + quoted(name) + ": the file system stores " + quoted(mine) + " as " +
                    quoted(other) + ", " + what + " " + whose);
}

}  // namespace

StagedTree::StagedTree(FileSystemOps& fs, const std::unique_ptr<FileSystemOps::FolderHandle>& folder,
                       const std::u16string& path)
    : m_fs(fs), m_folder(folder), m_path(path) {}

void StagedTree::clear() {
    dropStream();
    m_files.clear();
    m_folders.clear();
}

void StagedTree::reserve(const std::u16string& name, const PartMap& newParts) {
    FileSystemOps::FolderHandle& staged = *m_folder;
    const std::u16string rel = name.substr(1);
    const std::vector<std::u16string> segments = segmentsOf(rel);
    std::vector<std::u16string> made;  // folders made here, outermost first
    const auto undo = [&]() noexcept {
        if (made.empty()) return;
        try {
            boost::system::error_code ignored;  // an empty folder left over is harmless
            m_fs.removeAllIn(staged, made.front(), ignored);
        } catch (...) {
            // Only a path that cannot be formed gets here; nothing more to undo.
        }
        for (const std::u16string& f : made) m_folders.erase(f);
    };
    std::u16string folder;
    for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
        const std::u16string parent = folder;
        folder = joined(folder, segments[i]);
        if (m_folders.count(folder)) continue;
        boost::system::error_code ec;
        try {
            m_fs.createFolderIn(staged, folder, ec);
        } catch (...) {
            undo();
            throw;
        }
        if (!ec) {
            m_folders.insert(folder);
            made.push_back(folder);
            continue;
        }
        undo();
        if (ec == boost::system::errc::file_exists) refuseStagedCollision(name, parent, segments[i], true, newParts);
        throw Exception("Could not create directory structure for part output stream: part " + quoted(name) + ": " +
                            ec.message(),
                        ec);
    }
    boost::system::error_code ec;
    dropStream();
    try {
        m_stream = m_fs.createNewOutputStreamIn(staged, rel, ec);
    } catch (...) {
        undo();
        throw;
    }
    if (!ec) {
        m_streamRel = rel;
        return;
    }
    m_stream.reset();
    undo();
    if (ec == boost::system::errc::file_exists) refuseStagedCollision(name, folder, segments.back(), false, newParts);
    throw Exception("Failed to create or open file system output stream: part " + quoted(name) + ": " + ec.message(),
                    ec);
}

boost::shared_ptr<std::ostream> StagedTree::takeStream(const std::u16string& rel) {
    if (!m_stream || m_streamRel != rel) return {};
    return std::move(m_stream);
}

void StagedTree::release(const std::u16string& rel) noexcept {
    if (m_stream && m_streamRel == rel) m_stream.reset();
    m_files.erase(rel);
    try {
        boost::system::error_code ignored;  // a file that stays is refused by the next exclusive create
        m_fs.removeAllIn(*m_folder, rel, ignored);
        // Folders that no part needs any more would be published empty.
        const auto holdsAny = [](const auto& set, const std::u16string& prefix) {
            auto it = set.lower_bound(prefix);
            return it != set.end() && it->compare(0, prefix.size(), prefix) == 0;
        };
        for (std::size_t slash = rel.rfind(u'/'); slash != std::u16string::npos && slash > 0;
             slash = rel.rfind(u'/', slash - 1)) {
            const std::u16string folder = rel.substr(0, slash);
            if (!m_folders.count(folder) || holdsAny(m_files, folder + u"/") || holdsAny(m_folders, folder + u"/"))
                break;
            m_fs.removeAllIn(*m_folder, folder, ignored);
            if (ignored) break;
            m_folders.erase(folder);
        }
    } catch (...) {
        // As above.
    }
}

std::u16string StagedTree::foldedOnto(const std::u16string& segment, const std::vector<std::u16string>& candidates) {
    if (candidates.empty()) return std::u16string();
    FileSystemOps::FolderHandle& staged = *m_folder;
    // The usual fold is of ASCII letter case, so those candidates go first;
    // the file system's answer decides all the same.
    const auto asciiLower = [](std::u16string t) {
        for (char16_t& c : t)
            if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
        return t;
    };
    std::vector<std::u16string> order;
    order.reserve(candidates.size());
    const std::u16string lower = asciiLower(segment);
    for (const auto& c : candidates)
        if (asciiLower(c) == lower) order.push_back(c);
    for (const auto& c : candidates)
        if (asciiLower(c) != lower) order.push_back(c);

    std::u16string found;
    std::u16string scratch;
    try {
        // A folder of our own that holds only segment: whatever else the file
        // system finds there is segment under another spelling.
        const std::u16string path = m_fs.getTempName(m_path);
        boost::system::error_code ec;
        m_fs.createFolderIn(staged, path.substr(path.rfind(u'/') + 1), ec);
        if (ec) return std::u16string();
        scratch = path.substr(path.rfind(u'/') + 1);
        const std::u16string inScratch = scratch + u"/";
        m_fs.createFileIn(staged, inScratch + segment, ec);
        if (!ec) {
            for (const auto& c : order) {
                if (m_fs.existsIn(staged, inScratch + c)) {
                    found = c;
                    break;
                }
            }
        }
    } catch (const Exception&) {
        // Could not tell: the caller refuses without naming the other part.
    }
    if (!scratch.empty()) {
        boost::system::error_code ignored;  // a probe left behind holds no part's data
        m_fs.removeAllIn(staged, scratch, ignored);
    }
    return found;
}

std::u16string StagedTree::collidingChild(const std::u16string& segment, bool asFolder,
                                          const std::map<std::u16string, bool>& children) {
    auto exact = children.find(segment);
    if (exact != children.end() && exact->second != asFolder) return segment;
    std::vector<std::u16string> candidates;
    for (const auto& c : children)
        if (c.first != segment) candidates.push_back(c.first);
    return foldedOnto(segment, candidates);
}

void StagedTree::refuseStagedCollision(const std::u16string& name, const std::u16string& parent,
                                       const std::u16string& segment, bool asFolder, const PartMap& newParts) {
    std::map<std::u16string, bool> children;
    const auto self = [](const std::u16string& rel) { return rel; };
    childrenIn(parent, m_folders.begin(), m_folders.end(), self, children);
    childrenIn(parent, m_files.begin(), m_files.end(), self, children);
    const std::u16string other = collidingChild(segment, asFolder, children);
    const std::u16string mine = u"/" + joined(parent, segment);
    if (other.empty()) {
        if (!asFolder) throw Exception("Cannot create. File already exists.");
        throw Exception("Could not create directory structure for part output stream: part " + quoted(name) +
                            ": the staged folder already holds " + quoted(mine),
                        boost::system::errc::make_error_code(boost::system::errc::file_exists));
    }
    const std::u16string otherRel = joined(parent, other);
    const bool otherIsFolder = children[other];
    // The part that owns the entry: a part's file, or the first part below the folder.
    std::u16string owner;
    if (otherIsFolder) {
        auto it = m_files.lower_bound(otherRel + u"/");
        if (it != m_files.end() && it->compare(0, otherRel.size() + 1, otherRel + u"/") == 0) owner = *it;
    } else {
        owner = otherRel;
    }
    std::u16string ownerName;
    if (!owner.empty()) {
        auto byName = newParts.find(u"/" + owner);
        if (byName != newParts.end()) {
            ownerName = byName->first;
        } else {
            for (const auto& entry : newParts)
                if (entry.second->relativePath() == owner) ownerName = entry.first;
        }
    }
    refuseCollision(name, mine, otherRel, otherIsFolder, ownerName);
}

void StagedTree::refuseFoldedFoundPart(const std::u16string& name, const FoundParts& found,
                                       FileSystemOps::FolderHandle& packageFolder) {
    const std::vector<std::u16string> segments = segmentsOf(name.substr(1));
    const auto relOf = [](const FoundParts::value_type& entry) { return std::u16string(entry.first.substr(1)); };
    // Found parts below folder (relative), as ordered names "/folder/...".
    const auto rangeBelow = [&](const std::u16string& folder) {
        const std::u16string prefix = u"/" + (folder.empty() ? folder : folder + u"/");
        auto first = found.lower_bound(prefix);
        auto last = first;
        while (last != found.end() && last->first.compare(0, prefix.size(), prefix) == 0) ++last;
        return std::make_pair(first, last);
    };
    std::u16string folder;  // a folder of found parts, spelled as on disk
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const bool last = i + 1 == segments.size();
        const std::u16string path = joined(folder, segments[i]);
        if (last && found.count(u"/" + path)) return;  // the same file: the new part replaces it
        if (!last) {
            auto below = found.lower_bound(u"/" + path + u"/");
            if (below != found.end() && below->first.compare(0, path.size() + 2, u"/" + path + u"/") == 0) {
                folder = path;
                continue;
            }
        }
        // Nothing there: nothing deeper either, and nothing to collide with.
        if (!m_fs.existsIn(packageFolder, path)) return;
        const auto range = rangeBelow(folder);
        std::map<std::u16string, bool> children;
        childrenIn(folder, range.first, range.second, relOf, children);
        // Found as the same kind it would have been passed over above.
        const std::u16string other = collidingChild(segments[i], !last, children);
        // What is there belongs to no part the commit carries: a folder left
        // empty, a deleted part, a hidden [trash] file.
        if (other.empty()) return;
        const std::u16string otherRel = joined(folder, other);
        const bool otherIsFolder = children[other];
        const std::u16string owner = otherIsFolder ? std::u16string(rangeBelow(otherRel).first->first) : u"/" + otherRel;
        refuseCollision(name, u"/" + path, otherRel, otherIsFolder, owner);
    }
}

}  // namespace fspackage
}  // namespace opc

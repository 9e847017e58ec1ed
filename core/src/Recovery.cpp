#include <opc/core/Recovery.h>

#include <opc/core/Names.h>

#include <cstdint>
#include <map>

namespace opc {

namespace {

// The prefix, then the random digits from getTempName, then the mark.
constexpr std::size_t kPrefixLength = sizeof kTempNamePrefix - 1;
constexpr std::size_t kRandomDigits = kTempNameRandomDigits;
// NAME_MAX less the prefix, the digits and the "-r-" of the mark.
const std::u16string& tempNamePrefix16() {
    static const std::u16string prefix = fromUtf8(kTempNamePrefix);
    return prefix;
}
constexpr std::size_t kLongestMarkedName = 255 - kPrefixLength - kRandomDigits - 3;

std::u16string hashOf(const std::u16string& name) {
    std::uint64_t h = 0xcbf29ce484222325ull;  // FNV-1a over the UTF-8 bytes
    for (unsigned char c : toUtf8(name)) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    std::u16string out;
    for (int shift = 60; shift >= 0; shift -= 4) out.push_back(u"0123456789abcdef"[(h >> shift) & 15]);
    return out;
}

bool isHex(char16_t c) {
    return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f');
}

struct TempFolder {
    std::u16string path;
    CommitFolderRole role;
};

// The role and the package (its name, or "#" and the hash) of a marked
// temporary folder's name; false for any other name.
bool parseMark(const std::u16string& entry, CommitFolderRole& role, std::u16string& package) {
    if (!startsWith(entry, tempNamePrefix16())) return false;
    std::size_t i = kPrefixLength;
    if (entry.size() < i + kRandomDigits + 4) return false;
    for (std::size_t k = 0; k < kRandomDigits; ++k)
        if (!isHex(entry[i + k])) return false;
    i += kRandomDigits;
    if (entry[i] != u'-' || entry[i + 2] != u'-') return false;
    const char16_t r = entry[i + 1];
    const char16_t lower = r >= u'A' && r <= u'Z' ? static_cast<char16_t>(r + 32) : r;
    if (lower != u's' && lower != u'r' && lower != u'b') return false;
    role = static_cast<CommitFolderRole>(static_cast<char>(lower));
    package = entry.substr(i + 3);
    if (package.empty()) return false;
    if (r != lower) package = u"#" + package;  // a hash stands for the name
    return true;
}

}  // namespace

std::u16string commitFolderMark(CommitFolderRole role, const std::u16string& packageName) {
    const char16_t r = static_cast<char16_t>(role);
    if (toUtf8(packageName).size() <= kLongestMarkedName) return std::u16string{u'-', r, u'-'} + packageName;
    return std::u16string{u'-', static_cast<char16_t>(r - 32), u'-'} + hashOf(packageName);
}

std::vector<RecoveryStep> recoverCommits(FileSystemOps& fs, const std::u16string& parent,
                                         const std::u16string& name, bool dryRun) {
    using Action = RecoveryStep::Action;
    // A commit in progress holds this lock; one that died released it.
    const auto parentLock = fs.openFolder(parent, FileSystemOps::LockMode::Exclusive, kCommitLockWait);
    std::vector<std::u16string> entries;
    fs.getEntries(parent, entries);

    std::map<std::u16string, std::vector<TempFolder>> byPackage;
    std::vector<std::u16string> unmarked;
    std::map<std::u16string, std::u16string> nameOfHash;
    for (const std::u16string& entry : entries) {
        CommitFolderRole role;
        std::u16string package;
        if (parseMark(entry, role, package))
            byPackage[package].push_back({fs.appendPath(parent, entry), role});
        else if (startsWith(entry, tempNamePrefix16()))
            unmarked.push_back(entry);
        else if (toUtf8(entry).size() > kLongestMarkedName)
            nameOfHash[u"#" + hashOf(entry)] = entry;
    }
    if (!name.empty() && toUtf8(name).size() > kLongestMarkedName) nameOfHash[u"#" + hashOf(name)] = name;

    std::vector<RecoveryStep> steps;
    const auto step = [&](Action action, const std::u16string& folder, const std::u16string& package,
                          const std::string& why) { steps.push_back({action, folder, package, why}); };

    for (auto& group : byPackage) {
        std::u16string packageName = group.first;
        if (packageName[0] == u'#') {
            const auto known = nameOfHash.find(packageName);
            if (known == nameOfHash.end()) {
                if (name.empty())
                    for (const TempFolder& t : group.second)
                        step(Action::Keep, t.path, u"",
                             "its package has a name too long to tell from the folder's; recover that package "
                             "by its path");
                continue;
            }
            packageName = known->second;
        }
        if (!name.empty() && packageName != name) continue;
        const std::u16string package = fs.appendPath(parent, packageName);

        // A session still open holds a shared lock on its staged folder.
        std::vector<TempFolder> idle;
        std::vector<std::unique_ptr<FileSystemOps::FolderHandle>> held;
        for (const TempFolder& t : group.second) {
            if (fs.isFolder(t.path)) {
                try {
                    held.push_back(fs.openFolder(t.path, FileSystemOps::LockMode::Exclusive,
                                                 std::chrono::milliseconds(0)));
                } catch (const Exception& e) {
                    if (e.code() == boost::system::errc::device_or_resource_busy) {
                        step(Action::InUse, t.path, package, "a running program is writing it");
                        continue;
                    }
                    throw;
                }
            }
            idle.push_back(t);
        }

        const TempFolder* restore = nullptr;
        if (!fs.exists(package)) {
            // A Ready folder is the complete new package; a Backup the
            // complete old one, published again only when no new one is.
            for (const TempFolder& t : idle)
                if (t.role == CommitFolderRole::Ready && !restore) restore = &t;
            for (const TempFolder& t : idle)
                if (t.role == CommitFolderRole::Backup && !restore) restore = &t;
        }
        if (restore) {
            step(Action::Restore, restore->path, package,
                 restore->role == CommitFolderRole::Ready
                     ? "the package was missing; this is the complete new version of an interrupted commit"
                     : "the package was missing; this is the complete old version of an interrupted commit");
            if (!dryRun) fs.rename(restore->path, package);
        }
        const bool published = restore || fs.exists(package);
        for (const TempFolder& t : idle) {
            if (&t == restore) continue;
            if (published || t.role != CommitFolderRole::Staged)
                step(Action::RemoveLeftover, t.path, package,
                     "left over: the package is complete at its path");
            else
                step(Action::RemoveUnfinished, t.path, package,
                     "unfinished output of a session that never committed");
            if (!dryRun) fs.removeAll(t.path);
        }
    }
    for (const std::u16string& entry : unmarked)
        if (name.empty())
            step(Action::Keep, fs.appendPath(parent, entry), u"",
                 "not marked with the package it belongs to; look inside before deleting it");
    if (!dryRun && !steps.empty()) fs.syncFolder(parent);
    return steps;
}

}  // namespace opc

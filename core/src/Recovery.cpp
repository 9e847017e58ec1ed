#include <opc/core/Recovery.h>

#include <opc/core/Names.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>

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

std::u16string hex16(std::uint64_t v) {
    std::u16string out;
    for (int shift = 60; shift >= 0; shift -= 4) out.push_back(u"0123456789abcdef"[(v >> shift) & 15]);
    return out;
}

std::u16string hashOf(const std::u16string& name) {
    std::uint64_t h = 0xcbf29ce484222325ull;  // FNV-1a over the UTF-8 bytes
    for (char c : toUtf8(name)) {
        h ^= static_cast<unsigned char>(c);
        h *= 0x100000001b3ull;
    }
    return hex16(h);
}

int hexValue(char16_t c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    return -1;
}

// A Ready or Backup folder's digits: this letter, which is no hex digit, so
// that the random digits of an older name never read as a generation; the
// generation in hex; the rest random.
constexpr char16_t kGenerationMark = u'g';
constexpr std::size_t kGenerationDigits = 16;
static_assert(kGenerationDigits + 1 < kRandomDigits, "some digits stay random");

struct TempFolder {
    std::u16string path;
    CommitFolderRole role;
    std::uint64_t generation;  // 0 for a Staged folder and an older name
};

// The role, the package (its name, or "#" and the hash) and the generation
// of a marked temporary folder's name; false for any other name.
bool parseMark(const std::u16string& entry, CommitFolderRole& role, std::u16string& package,
               std::uint64_t& generation) {
    if (!startsWith(entry, tempNamePrefix16())) return false;
    std::size_t i = kPrefixLength;
    if (entry.size() < i + kRandomDigits + 4) return false;
    std::size_t k = 0;
    generation = 0;
    if (entry[i] == kGenerationMark)
        for (k = 1; k <= kGenerationDigits; ++k) {
            const int v = hexValue(entry[i + k]);
            if (v < 0) return false;
            generation = generation << 4 | static_cast<std::uint64_t>(v);
        }
    for (; k < kRandomDigits; ++k)
        if (hexValue(entry[i + k]) < 0) return false;
    i += kRandomDigits;
    if (entry[i] != u'-' || entry[i + 2] != u'-') return false;
    const char16_t r = entry[i + 1];
    const char16_t lower = r >= u'A' && r <= u'Z' ? static_cast<char16_t>(r + 32) : r;
    if (lower != u's' && lower != u'r' && lower != u'b') return false;
    role = static_cast<CommitFolderRole>(static_cast<char>(lower));
    if (role == CommitFolderRole::Staged) generation = 0;
    package = entry.substr(i + 3);
    if (package.empty()) return false;
    if (r != lower) package = u"#" + package;  // a hash stands for the name
    return true;
}

using Held = std::vector<std::unique_ptr<FileSystemOps::FolderHandle>>;

enum class Probe {
    Idle,     // nobody's: now locked in held, so that no session takes it meanwhile
    InUse,    // a running session holds it, or, with spareEmptyStaged, may be about to
    Gone,     // removed since the listing
};

// Whose t is. A session makes its staged folder, locks it, and only then
// writes into it: with spareEmptyStaged an empty one is not even locked
// here, since that could fail its session's lock, and so its open.
Probe probe(FileSystemOps& fs, const TempFolder& t, bool spareEmptyStaged, Held& held) {
    if (!fs.exists(t.path)) return Probe::Gone;
    if (!fs.isFolder(t.path)) return Probe::Idle;
    try {
        if (spareEmptyStaged && t.role == CommitFolderRole::Staged) {
            std::vector<std::u16string> inside;
            fs.getEntries(t.path, inside);
            if (inside.empty()) return Probe::InUse;
        }
        held.push_back(fs.openFolder(t.path, FileSystemOps::LockMode::Exclusive, std::chrono::milliseconds(0)));
    } catch (const Exception& e) {
        if (e.code() == boost::system::errc::device_or_resource_busy) return Probe::InUse;
        // Whatever made the open fail, a folder gone meanwhile is skipped: a
        // session drops its staged folder without the lock, and some drivers
        // (exFAT through FUSE) still show a name a moment after it went.
        if (e.code() == boost::system::errc::no_such_file_or_directory || !fs.exists(t.path)) return Probe::Gone;
        throw;
    }
    return Probe::Idle;
}

// Removes path. Gone already, or gone while it is removed here (a committer
// removes its old folder after letting the lock go), is removed.
void removeFolder(FileSystemOps& fs, const std::u16string& path) {
    constexpr int kAttempts = 5;
    for (int attempt = 1;; ++attempt) {
        try {
            fs.removeAll(path);
            return;
        } catch (const Exception& e) {
            if (!fs.exists(path)) return;
            // Someone else is removing it too: what vanished under us was theirs.
            if (e.code() != boost::system::errc::no_such_file_or_directory || attempt == kAttempts) throw;
        }
    }
}

std::uint64_t nanosecondsSince1970() {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return ns.count() > 0 ? static_cast<std::uint64_t>(ns.count()) : 0;
}

// The temporary folders in entries (names in parent) marked with the
// package named packageName, but for the one named skip.
std::vector<TempFolder> foldersOf(FileSystemOps& fs, const std::u16string& parent,
                                  const std::vector<std::u16string>& entries, const std::u16string& packageName,
                                  const std::u16string& skip = std::u16string());

// The paths of the Ready and Backup folders of found, in restoredBefore's order.
std::vector<std::u16string> restorable(std::vector<TempFolder> found);

// Ready and Backup first, newest first; of one commit, its new package
// before its old one: the order in which recovery tries them.
bool restoredBefore(const TempFolder& a, const TempFolder& b) {
    if (a.generation != b.generation) return a.generation > b.generation;
    if (a.role != b.role) return a.role == CommitFolderRole::Ready;
    return a.path < b.path;
}

}  // namespace

bool holdsPackage(FileSystemOps& fs, const std::u16string& path) {
    return fs.isFolder(path) && fs.exists(fs.appendPath(path, u"[Content_Types].xml"));
}

std::vector<std::u16string> interruptedCommitFolders(FileSystemOps& fs, const std::u16string& parent,
                                                     const std::u16string& packageName) {
    std::vector<std::u16string> entries;
    fs.getEntries(parent, entries);
    return restorable(foldersOf(fs, parent, entries, packageName));
}

namespace {

std::vector<std::u16string> restorable(std::vector<TempFolder> found) {
    found.erase(std::remove_if(found.begin(), found.end(),
                               [](const TempFolder& t) { return t.role == CommitFolderRole::Staged; }),
                found.end());
    std::sort(found.begin(), found.end(), restoredBefore);
    std::vector<std::u16string> out;
    out.reserve(found.size());
    for (const TempFolder& t : found) out.push_back(t.path);
    return out;
}

std::vector<TempFolder> foldersOf(FileSystemOps& fs, const std::u16string& parent,
                                  const std::vector<std::u16string>& entries, const std::u16string& packageName,
                                  const std::u16string& skip) {
    std::vector<TempFolder> out;
    for (const std::u16string& entry : entries) {
        if (entry == skip) continue;
        TempFolder t;
        std::u16string package;
        if (!parseMark(entry, t.role, package, t.generation)) continue;
        if (entry.compare(kPrefixLength + kRandomDigits, std::u16string::npos,
                          commitFolderMark(t.role, packageName)) != 0)
            continue;
        t.path = fs.appendPath(parent, entry);
        out.push_back(std::move(t));
    }
    return out;
}

}  // namespace

std::u16string commitFolderMark(CommitFolderRole role, const std::u16string& packageName) {
    const char16_t r = static_cast<char16_t>(role);
    if (toUtf8(packageName).size() <= kLongestMarkedName) return std::u16string{u'-', r, u'-'} + packageName;
    return std::u16string{u'-', static_cast<char16_t>(r - 32), u'-'} + hashOf(packageName);
}

std::u16string freshCommitFolderPath(FileSystemOps& fs, const std::u16string& parent,
                                     const std::u16string& packageName, CommitFolderRole role,
                                     std::uint64_t generation) {
    std::u16string path = fs.getTempName(parent);
    if (role != CommitFolderRole::Staged) {
        // The last random digits stay; under the commit lock the generation
        // alone already sets the name apart from the package's other folders.
        const std::size_t keep = kRandomDigits - kGenerationDigits - 1;
        std::u16string random = path.size() >= keep ? path.substr(path.size() - keep) : std::u16string();
        if (!std::all_of(random.begin(), random.end(), [](char16_t c) { return hexValue(c) >= 0; })) random.clear();
        random.resize(keep, u'0');
        path = path.substr(0, path.rfind(u'/') + 1) + tempNamePrefix16() + kGenerationMark + hex16(generation) + random;
    }
    return path + commitFolderMark(role, packageName);
}

std::uint64_t tidyCommitFolders(FileSystemOps& fs, const std::u16string& parent, const std::u16string& packageName,
                                const std::u16string& ownStaged, std::vector<std::u16string>* interrupted) {
    std::uint64_t newest = 0;
    if (interrupted) interrupted->clear();
    try {
        std::vector<std::u16string> entries;
        fs.getEntries(parent, entries);
        // Its own staged folder has no generation, and is never removed.
        const std::vector<TempFolder> stale =
            foldersOf(fs, parent, entries, packageName, ownStaged.substr(ownStaged.rfind(u'/') + 1));
        for (const TempFolder& t : stale) newest = std::max(newest, t.generation);
        if (interrupted) *interrupted = restorable(stale);
        // Only beside a whole package: anywhere else a Ready or Backup folder
        // may be the one recovery puts back.
        if (!stale.empty() && holdsPackage(fs, fs.appendPath(parent, packageName))) {
            for (const TempFolder& t : stale) {
                try {
                    Held held;
                    if (probe(fs, t, true, held) == Probe::Idle) removeFolder(fs, t.path);
                } catch (const Exception&) {
                    // Left for crash recovery; the commit does not depend on it.
                }
            }
        }
    } catch (const Exception&) {
        // Unlisted, the clock alone orders this commit after earlier ones.
    }
    const std::uint64_t next = newest == UINT64_MAX ? newest : newest + 1;
    return std::max(next, nanosecondsSince1970());
}

namespace {

using Action = RecoveryStep::Action;

struct PackageFolders {
    std::u16string package;  // its path
    std::vector<TempFolder> folders;
};

struct Listing {
    std::vector<PackageFolders> packages;
    std::vector<RecoveryStep> kept;  // folders that belong to no package recovery can tell
};

// The commit folders in parent by the package they belong to: those of name
// alone, or of every package when name is empty.
Listing groupCommitFolders(FileSystemOps& fs, const std::u16string& parent, const std::u16string& name) {
    std::vector<std::u16string> entries;
    fs.getEntries(parent, entries);
    std::map<std::u16string, std::vector<TempFolder>> byPackage;
    std::vector<std::u16string> unmarked;
    std::map<std::u16string, std::u16string> nameOfHash;
    for (const std::u16string& entry : entries) {
        TempFolder t;
        std::u16string package;
        if (parseMark(entry, t.role, package, t.generation)) {
            t.path = fs.appendPath(parent, entry);
            byPackage[package].push_back(std::move(t));
        }
        else if (startsWith(entry, tempNamePrefix16()))
            unmarked.push_back(entry);
        else if (toUtf8(entry).size() > kLongestMarkedName)
            nameOfHash[u"#" + hashOf(entry)] = entry;
    }
    if (!name.empty() && toUtf8(name).size() > kLongestMarkedName) nameOfHash[u"#" + hashOf(name)] = name;

    Listing out;
    for (auto& group : byPackage) {
        std::u16string packageName = group.first;
        if (packageName[0] == u'#') {
            const auto known = nameOfHash.find(packageName);
            if (known == nameOfHash.end()) {
                if (name.empty())
                    for (const TempFolder& t : group.second)
                        out.kept.push_back({Action::Keep, t.path, u"",
                                            "its package has a name too long to tell from the folder's; recover that "
                                            "package by its path"});
                continue;
            }
            packageName = known->second;
        }
        if (!name.empty() && packageName != name) continue;
        out.packages.push_back({fs.appendPath(parent, packageName), std::move(group.second)});
    }
    if (name.empty())
        for (const std::u16string& entry : unmarked)
            out.kept.push_back({Action::Keep, fs.appendPath(parent, entry), u"",
                                "not marked with the package it belongs to; look inside before deleting it"});
    return out;
}

// What recovery does to one package's folders, in order. A Restore names the
// newest complete version; the other complete ones, newest first, stand in
// for it should it be gone by the time it is renamed.
struct Plan {
    std::vector<RecoveryStep> steps;
    std::vector<std::u16string> standIns;
};

// The folders nobody uses are locked in held, so that no session takes
// them between the plan and its application.
Plan planRecovery(FileSystemOps& fs, const PackageFolders& group, Held& held) {
    Plan plan;
    const std::u16string& package = group.package;
    const auto step = [&](Action action, const std::u16string& folder, const std::string& why) {
        plan.steps.push_back({action, folder, package, why});
    };
    std::vector<TempFolder> idle;
    for (const TempFolder& t : group.folders) {
        switch (probe(fs, t, false, held)) {
        case Probe::Idle: idle.push_back(t); break;
        case Probe::InUse: step(Action::InUse, t.path, "a running program is writing it"); break;
        case Probe::Gone: break;
        }
    }
    // Something that is no package at the path (a folder made by hand after
    // the crash): nothing is put back over it, and nothing that could be put
    // back is removed.
    const bool missing = !fs.exists(package);
    if (!missing && !holdsPackage(fs, package)) {
        for (const TempFolder& t : idle)
            if (t.role == CommitFolderRole::Staged)
                step(Action::RemoveUnfinished, t.path, "unfinished output of a session that never committed");
            else
                step(Action::Keep, t.path,
                     "a version of the package from an interrupted commit, but something that is no package is at "
                     "its path; move that away and recover again");
        return plan;
    }
    // Newest first; of one commit, its new package before its old one.
    std::vector<const TempFolder*> candidates;
    for (const TempFolder& t : idle)
        if (t.role != CommitFolderRole::Staged) candidates.push_back(&t);
    std::sort(candidates.begin(), candidates.end(),
              [](const TempFolder* a, const TempFolder* b) { return restoredBefore(*a, *b); });
    const TempFolder* restore = missing && !candidates.empty() ? candidates.front() : nullptr;
    if (restore) {
        step(Action::Restore, restore->path,
             restore->role == CommitFolderRole::Ready
                 ? "the package was missing; this is the complete new version of an interrupted commit"
                 : "the package was missing; this is the complete old version of an interrupted commit");
        for (std::size_t i = 1; i < candidates.size(); ++i) plan.standIns.push_back(candidates[i]->path);
    }
    const bool published = restore || !missing;
    for (const TempFolder& t : idle) {
        if (&t == restore) continue;
        if (published || t.role != CommitFolderRole::Staged)
            step(Action::RemoveLeftover, t.path, "left over: the package is complete at its path");
        else
            step(Action::RemoveUnfinished, t.path, "unfinished output of a session that never committed");
    }
    return plan;
}

// Carries the plan out; the steps taken, which are the plan's unless a
// complete version went away meanwhile and the next stood in for it.
std::vector<RecoveryStep> applyPlan(FileSystemOps& fs, Plan plan) {
    std::set<std::u16string> gone;
    for (RecoveryStep& s : plan.steps) {
        if (s.action != Action::Restore) continue;
        std::vector<std::u16string> tries{s.folder};
        tries.insert(tries.end(), plan.standIns.begin(), plan.standIns.end());
        bool restored = false;
        for (const std::u16string& folder : tries) {
            try {
                fs.rename(folder, s.package);
            } catch (const Exception&) {
                if (fs.exists(folder)) throw;
                gone.insert(folder);
                continue;
            }
            s.folder = folder;
            restored = true;
            break;
        }
        if (!restored) gone.insert(s.folder);  // nothing was there to restore
    }
    std::set<std::u16string> restored;
    for (const RecoveryStep& s : plan.steps)
        if (s.action == Action::Restore) restored.insert(s.folder);
    std::vector<RecoveryStep> taken;
    for (RecoveryStep& s : plan.steps) {
        // A version gone meanwhile, or one that stood in for the restore.
        if (gone.count(s.folder) || (s.action != Action::Restore && restored.count(s.folder))) continue;
        if (s.action == Action::RemoveLeftover || s.action == Action::RemoveUnfinished) removeFolder(fs, s.folder);
        taken.push_back(s);
    }
    return taken;
}

}  // namespace

std::vector<RecoveryStep> recoverCommits(FileSystemOps& fs, const std::u16string& parent,
                                         const std::u16string& name, bool dryRun) {
    // A commit in progress holds this lock; one that died released it.
    const auto parentLock = fs.openFolder(parent, FileSystemOps::LockMode::Exclusive, kCommitLockWait);
    Listing listing = groupCommitFolders(fs, parent, name);
    std::vector<RecoveryStep> steps;
    for (const PackageFolders& group : listing.packages) {
        Held held;
        Plan plan = planRecovery(fs, group, held);
        std::vector<RecoveryStep> done = dryRun ? std::move(plan.steps) : applyPlan(fs, std::move(plan));
        steps.insert(steps.end(), std::make_move_iterator(done.begin()), std::make_move_iterator(done.end()));
    }
    steps.insert(steps.end(), listing.kept.begin(), listing.kept.end());
    if (!dryRun && !steps.empty()) fs.syncFolder(parent);
    return steps;
}

}  // namespace opc

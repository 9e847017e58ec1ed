#include "Walks.h"

#include <opc/core/Exception.h>
#include <opc/core/Names.h>

#include "Beneath.h"
#include "SystemCalls.h"
#include "Utf.h"

#include <opc/core/internal/ParallelFor.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace opc {
namespace posix {

Dir openDir(Fd fd) {
    DIR* d = ::fdopendir(fd.get());
    if (d) fd.release();
    return Dir(d);
}

unsigned char entryType(int dirFd, const dirent* e) {
    if (e->d_type != DT_UNKNOWN) return e->d_type;
    struct stat st;
    if (::fstatat(dirFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return DT_UNKNOWN;
    if (S_ISREG(st.st_mode)) return DT_REG;
    if (S_ISDIR(st.st_mode)) return DT_DIR;
    if (S_ISLNK(st.st_mode)) return DT_LNK;
    return DT_UNKNOWN;
}

namespace {

using boost::system::error_code;

error_code genericCode(boost::system::errc::errc_t e) {
    return boost::system::errc::make_error_code(e);
}

// Where a folder holds more than a few hundred entries.
constexpr off_t kSmallFolderBytes = 8192;
// Where folders hold some ten thousand entries in all: threads that list
// fewer cost more than they save.
constexpr off_t kFewEntriesBytes = off_t(256) * 1024;

// Walks a folder tree, handing each regular file's "/"-prefixed relative
// path to found. The entries of each folder are taken in the order that
// makes the whole walk come out in name order (a folder's name counts as
// followed by "/"), so that a caller building a sorted map appends instead
// of searching. Types come from the entries; a stat only where the file
// system leaves them unknown.
class Lister {
public:
    // Offered a folder at the split depth below the start, with its path as
    // "/a/b" in UTF-8 and UTF-16, in the open folder parentFd (the same
    // parentSerial for the same folder): true when taken, to be opened and
    // listed elsewhere.
    using Defer = std::function<bool(const std::string& rel, const std::u16string& rel16, int parentFd,
                                     std::uint64_t parentSerial)>;

    Lister(const FileSystemOps::FileFound& found, bool recursive) : m_found(found), m_recursive(recursive) {}
    Lister(const FileSystemOps::FileFound& found, int splitDepth, Defer defer)
        : m_found(found), m_recursive(true), m_splitDepth(splitDepth), m_defer(std::move(defer)) {}

    // Lists the folder fd, whose path below the root shownRoot is rel
    // ("" for the root itself, else "/a/b"), rel16 in UTF-16; mount is the
    // root's (null: fd is the root), which no folder listed may leave.
    void list(Fd fd, const std::string& shownRoot, const std::string& rel = std::string(),
              const std::u16string& rel16 = std::u16string(), const posix::MountId* mount = nullptr) {
        m_shownRoot = shownRoot;
        m_rel = rel;
        m_rel16 = rel16;
        if (mount) {
            m_mount = *mount;
            requireOnMount(fd);
        } else if (!posix::mountOf(fd.get(), m_mount)) {
            posix::failErrno("Cannot list the folder", m_shownRoot + printable(m_rel));
        }
        listFolder(std::move(fd), 0, 0);
    }

    // What is mounted inside the tree is not the tree's: it is refused, as
    // a link is, never listed.
    void requireOnMount(const Fd& fd) const {
        if (posix::onMount(fd.get(), m_mount)) return;
        throw Exception("Cannot carry " + m_shownRoot + printable(m_rel) + " as a part: " +
                            posix::mountOnPathCode().message(),
                        posix::mountOnPathCode());
    }

private:
    struct Entry {
        // Eight bytes of the name, from the depth being sorted on, as one
        // number that sorts as they do.
        std::uint64_t key;
        std::uint32_t offset;  // of its name in m_names
        std::uint16_t size;    // a name has at most 255 bytes
        unsigned char type;
    };
    // Below this many entries a comparison sort beats the passes of a radix
    // sort, whose counts alone are 8 KiB.
    static constexpr std::size_t kSmallSort = 128;
    // No name is longer.
    static constexpr std::size_t kNameBytes = 256;

    // The bytes of en's name from at on, padded as the order wants it: a
    // folder's name is followed by "/", then zeros, which sort below every
    // byte a name holds.
    std::uint64_t keyAt(const Entry& en, std::size_t at) const {
        unsigned char b[8] = {};
        if (at < en.size) std::memcpy(b, m_names.data() + en.offset + at, std::min<std::size_t>(8, en.size - at));
        if (en.type == DT_DIR && en.size >= at && en.size - at < 8) b[en.size - at] = '/';
        std::uint64_t key = 0;
        for (const unsigned char c : b) key = key << 8 | c;
        return key;
    }

    // Sorts [first, last) by name from byte at on, the bytes before being
    // the same for all: a radix sort on eight bytes at a time, so that the
    // cost of an entry does not grow with the folder (only with how long a
    // run of names shares their beginning).
    void sortEntries(Entry* first, Entry* last, std::size_t at) {
        const std::size_t n = static_cast<std::size_t>(last - first);
        if (n < 2) return;
        for (Entry* e = first; e != last; ++e) e->key = keyAt(*e, at);
        if (n <= kSmallSort) {
            const char* names = m_names.data();
            const std::size_t from = at + 8;
            // Equal keys: both names go on past from, or are one listed twice.
            const auto after = [](const Entry& en) { return en.type == DT_DIR ? int('/') : -1; };
            std::sort(first, last, [&](const Entry& a, const Entry& b) {
                if (a.key != b.key) return a.key < b.key;
                // Ended within the key, and equal: one name listed twice.
                if (std::min<std::size_t>(a.size, b.size) < from) return false;
                const std::size_t common = std::min<std::size_t>(a.size, b.size) - from;
                const int c = std::memcmp(names + a.offset + from, names + b.offset + from, common);
                if (c != 0) return c < 0;
                const int x = a.size > from + common ? static_cast<unsigned char>(names[a.offset + from + common]) : after(a);
                const int y = b.size > from + common ? static_cast<unsigned char>(names[b.offset + from + common]) : after(b);
                return x < y;
            });
            return;
        }
        // Least significant byte first; a byte all keys share (the common
        // beginning of names like "sheet12.xml") costs no pass.
        std::array<std::array<std::uint32_t, 256>, 8>& counts = m_counts;
        for (;;) {
            for (auto& count : counts) count.fill(0);
            for (const Entry* e = first; e != last; ++e)
                for (unsigned d = 0; d < 8; ++d) ++counts[d][e->key >> (8 * d) & 0xFF];
            // Leading bytes all keys share: the eight bytes are taken after
            // them, so that fewer names are left sharing all eight.
            std::size_t shared = 0;
            while (shared < 8 && counts[7 - shared][first->key >> (8 * (7 - shared)) & 0xFF] == n) ++shared;
            // Past the longest name all keys are equal: names listed twice.
            if (shared == 0 || at >= kNameBytes) break;
            at += shared;
            for (Entry* e = first; e != last; ++e) e->key = keyAt(*e, at);
        }
        if (m_scratch.size() < n) m_scratch.resize(n);
        Entry* from = first;
        Entry* to = m_scratch.data();
        for (unsigned d = 0; d < 8; ++d) {
            std::array<std::uint32_t, 256>& count = counts[d];
            if (count[first->key >> (8 * d) & 0xFF] == n) continue;
            std::uint32_t sum = 0;
            for (std::uint32_t& c : count) {
                const std::uint32_t here = c;
                c = sum;
                sum += here;
            }
            for (const Entry* e = from; e != from + n; ++e) to[count[e->key >> (8 * d) & 0xFF]++] = *e;
            std::swap(from, to);
        }
        if (from != first) std::copy(from, from + n, first);
        // Names that share these eight bytes all go on past them: sorted by
        // the next eight.
        for (Entry* run = first; run != last;) {
            Entry* end = run + 1;
            while (end != last && end->key == run->key) ++end;
            if (end - run > 1 && at < kNameBytes) sortEntries(run, end, at + 8);
            run = end;
        }
    }

    void listFolder(Fd fd, std::size_t namesFrom, int depth) {
        const int dirFd = fd.get();
        const std::uint64_t serial = ++m_folders;
        Dir dir = openDir(std::move(fd));
        if (!dir) posix::failErrno("Cannot list the folder", m_shownRoot + printable(m_rel));
        // This folder's entries go after its parents' in m_names and m_entries,
        // which are kept for the walk: one buffer for the whole tree.
        const std::size_t entriesFrom = m_entries.size();
        for (;;) {
            errno = 0;
            const dirent* e = ::readdir(dir.get());
            if (!e) {
                if (errno != 0) posix::failErrno("Cannot list the folder", m_shownRoot + printable(m_rel));
                break;
            }
            if (isDotOrDotDot(e->d_name)) continue;
            const std::size_t size = std::strlen(e->d_name);
            m_entries.push_back(Entry{0, static_cast<std::uint32_t>(m_names.size()), static_cast<std::uint16_t>(size),
                                      entryType(dirFd, e)});
            m_names.append(e->d_name, size);
        }
        sortEntries(m_entries.data() + entriesFrom, m_entries.data() + m_entries.size(), 0);
        const std::size_t entriesTo = m_entries.size();
        // In name order the names are read out of the order they were
        // stored in: each would be a wait on memory in a large folder.
        constexpr std::size_t kReadAhead = 16;
        for (std::size_t i = entriesFrom; i < entriesFrom + kReadAhead && i < entriesTo; ++i)
            __builtin_prefetch(m_names.data() + m_entries[i].offset);
        for (std::size_t i = entriesFrom; i < entriesTo; ++i) {
            if (i + kReadAhead < entriesTo) __builtin_prefetch(m_names.data() + m_entries[i + kReadAhead].offset);
            const Entry en = m_entries[i];
            const std::size_t relSize = m_rel.size(), rel16Size = m_rel16.size();
            if (en.type == DT_REG) {
                // The UTF-8 path is for messages and folders only.
                appendUtf16(en, relSize);
                m_found(m_rel16);
            } else if (en.type == DT_DIR) {
                if (m_recursive) {
                    appendName(en);
                    appendUtf16(en, relSize);
                    if (depth + 1 != m_splitDepth || !m_defer(m_rel, m_rel16, dirFd, serial)) {
                        Fd sub(::openat(dirFd, m_rel.c_str() + relSize + 1,
                                        O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                        if (!sub) posix::failErrno("Cannot list the folder", m_shownRoot + printable(m_rel));
                        requireOnMount(sub);
                        listFolder(std::move(sub), m_names.size(), depth + 1);
                    }
                }
            } else {
                appendName(en);
                const char* kind = en.type == DT_LNK ? "a symbolic link" : "not a regular file or folder";
                throw Exception("Cannot carry " + m_shownRoot + printable(m_rel) + " as a part: it is " + kind,
                                genericCode(boost::system::errc::operation_not_supported));
            }
            m_rel.resize(relSize);
            m_rel16.resize(rel16Size);
        }
        m_entries.resize(entriesFrom);
        m_names.resize(namesFrom);
    }

    // "/" and the entry's name onto m_rel.
    void appendName(const Entry& en) {
        m_rel += '/';
        m_rel.append(m_names, en.offset, en.size);
    }

    // "/" and the entry's name onto m_rel16; relSize: m_rel's size, where
    // the name goes in a message.
    void appendUtf16(const Entry& en, std::size_t relSize) {
        const char* name = m_names.data() + en.offset;
        const std::size_t at = m_rel16.size();
        bool ascii = true;
        for (std::size_t i = 0; i < en.size && ascii; ++i) ascii = static_cast<unsigned char>(name[i]) < 0x80;
        if (ascii) {
            // Widened in place: appending from a range of another type
            // makes a string of its own first.
            m_rel16.resize(at + 1 + en.size);
            char16_t* out = &m_rel16[at];
            *out++ = u'/';
            for (std::size_t i = 0; i < en.size; ++i) out[i] = static_cast<unsigned char>(name[i]);
            return;
        }
        try {
            m_rel16 += u'/';
            m_rel16 += fromUtf8(std::string(name, en.size));
        } catch (const Exception& e) {
            m_rel16.resize(at);
            m_rel.resize(relSize);
            appendName(en);
            throw Exception("Cannot carry " + m_shownRoot + printable(m_rel) +
                                " as a part: its name is not valid UTF-8",
                            e.code());
        }
    }

    const FileSystemOps::FileFound& m_found;
    posix::MountId m_mount;
    bool m_recursive;
    int m_splitDepth = 0;  // 0: nothing is deferred
    Defer m_defer;
    std::uint64_t m_folders = 0;  // folders opened so far
    std::string m_shownRoot;
    // The entry being looked at, as "/a/b" in UTF-8 and in UTF-16.
    std::string m_rel;
    std::u16string m_rel16;
    std::string m_names;
    std::vector<Entry> m_entries;
    // For the sort.
    std::vector<Entry> m_scratch;
    std::array<std::array<std::uint32_t, 256>, 8> m_counts;
};

// A listing of a large tree on several threads: the top of the tree is
// walked here down to a depth where enough folders lie side by side, those
// folders are listed on several threads, and what each found is handed on
// in the order of one walk, a failure where that walk would have met it.
class ParallelLister {
public:
    ParallelLister(const FileSystemOps::FileFound& found, std::string shownRoot)
        : m_found(found), m_shownRoot(std::move(shownRoot)) {}

    // Hands on what the tree holds; false, having handed on nothing, where
    // the process ran out of descriptors on the way: one walk needs fewer.
    bool list(int rootFd) {
        m_maxParents = std::min(kMaxParents, internal::openFileLimit() / 8);
        Fd fd(::openat(rootFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!fd) {
            if (errno == EMFILE || errno == ENFILE) return false;
            posix::failErrno("Cannot list the folder", m_shownRoot);
        }
        if (!posix::mountOf(fd.get(), m_mount)) posix::failErrno("Cannot list the folder", m_shownRoot);
        m_deferred.emplace_back();
        m_deferred.back().fd = std::move(fd);
        m_items.push_back(Item{0, 0});
        // A level deeper at a time, each folder listed once, while few
        // folders sit side by side and the top stays small.
        for (int level = 0; level < kMaxSplitDepth && !m_failure && !m_deferred.empty() &&
                            m_deferred.size() < kWorthThreads && m_items.size() <= kTopLimit;
             ++level)
            splitDeeper();
        if (!m_failure && deferredAreSmall()) {
            // No threads: each folder listed as its turn comes, nothing held.
            handOnListingHere();
            return true;
        }
        listDeferred();
        if (ranOutOfDescriptors(m_failure)) return false;
        for (const Deferred& d : m_deferred)
            if (ranOutOfDescriptors(d.failure)) return false;
        handOn();
        return true;
    }

private:
    static constexpr std::size_t kFile = static_cast<std::size_t>(-1);
    static constexpr int kMaxSplitDepth = 6;
    // Folders side by side that make threads pay.
    static constexpr std::size_t kWorthThreads = 8;
    static constexpr std::size_t kMaxDeferred = std::size_t(1) << 16;
    // The folders of deferred folders are held open until those are listed:
    // a few hundred at most.
    static constexpr std::size_t kMaxParents = 256;
    // Files above the split depth, held until handed on.
    static constexpr std::size_t kTopLimit = 4096;

    struct Item {
        std::size_t end;       // of a file's name in m_names
        std::size_t deferred;  // kFile, or the folder listed elsewhere
    };
    struct Deferred {
        std::string rel;
        std::u16string rel16;
        Fd fd;  // the folder itself, or empty: then opened in parent
        std::shared_ptr<const Fd> parent;

        Fd open(const std::string& shownRoot) {
            if (fd) return std::move(fd);
            const char* name = rel.c_str() + rel.rfind('/') + 1;
            Fd opened(::openat(parent->get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!opened) posix::failErrno("Cannot list the folder", shownRoot + printable(rel));
            return opened;
        }
        std::u16string names;
        std::vector<std::size_t> ends;
        std::exception_ptr failure;
    };

    static bool ranOutOfDescriptors(const std::exception_ptr& failure) {
        if (!failure) return false;
        try {
            std::rethrow_exception(failure);
        } catch (const Exception& e) {
            // Compared by condition: the codes are errno's, in the generic category.
            return e.code() == boost::system::errc::too_many_files_open ||
                   e.code() == boost::system::errc::too_many_files_open_in_system;
        } catch (...) {
            return false;
        }
    }

    // Lists each deferred folder here, its files in its place and its
    // subfolders deferred in turn; a failure ends the walk where it is met.
    void splitDeeper() {
        std::vector<Item> items;
        std::u16string names;
        std::vector<Deferred> deferred;
        const FileSystemOps::FileFound keep = [&](const std::u16string& slashRel) {
            names += slashRel;
            items.push_back(Item{names.size(), kFile});
        };
        std::size_t parents = 0;
        std::shared_ptr<const Fd> parent;  // of the folders last deferred
        std::uint64_t parentSerial = 0;
        const Lister::Defer defer = [&](const std::string& rel, const std::u16string& rel16, int parentFd,
                                        std::uint64_t serial) {
            if (deferred.size() >= kMaxDeferred) return false;
            if (!parent || serial != parentSerial) {
                if (parents >= m_maxParents) return false;
                Fd held(::dup(parentFd));
                if (!held) return false;
                parent = std::make_shared<const Fd>(std::move(held));
                parentSerial = serial;
                ++parents;
            }
            items.push_back(Item{names.size(), deferred.size()});
            deferred.emplace_back();
            deferred.back().rel = rel;
            deferred.back().rel16 = rel16;
            deferred.back().parent = parent;
            return true;
        };
        std::size_t from = 0;
        for (const Item& item : m_items) {
            if (item.deferred == kFile) {
                names.append(m_names, from, item.end - from);
                from = item.end;
                items.push_back(Item{names.size(), kFile});
                continue;
            }
            Deferred& d = m_deferred[item.deferred];
            // Folder serials are those of one lister.
            parent.reset();
            try {
                Lister(keep, 1, defer).list(d.open(m_shownRoot), m_shownRoot, d.rel, d.rel16, &m_mount);
            } catch (...) {
                m_failure = std::current_exception();
                break;
            }
        }
        m_items.swap(items);
        m_names.swap(names);
        m_deferred.swap(deferred);
    }

    // Whether the deferred folders hold no folders and few entries in all,
    // as far as their link counts and sizes tell: then threads cost more
    // than they save.
    bool deferredAreSmall() const {
        off_t total = 0;
        for (const Deferred& d : m_deferred) {
            struct stat st;
            const int at = d.fd ? ::fstat(d.fd.get(), &st)
                                : ::fstatat(d.parent->get(), d.rel.c_str() + d.rel.rfind('/') + 1, &st,
                                            AT_SYMLINK_NOFOLLOW);
            if (at != 0 || !S_ISDIR(st.st_mode) || st.st_nlink != 2) return false;
            total += st.st_size;
            if (total > kFewEntriesBytes) return false;
        }
        return true;
    }

    void listDeferred() {
        const std::size_t threads = internal::workerThreads(m_deferred.size(), 4);
        internal::parallelFor(m_deferred.size(), threads, 1,
                              [this](std::size_t begin, std::size_t end, const std::atomic<bool>&) {
                                  for (std::size_t i = begin; i < end; ++i) {
                                      Deferred& d = m_deferred[i];
                                      const FileSystemOps::FileFound keep = [&d](const std::u16string& slashRel) {
                                          d.names += slashRel;
                                          d.ends.push_back(d.names.size());
                                      };
                                      try {
                                          Lister(keep, true).list(d.open(m_shownRoot), m_shownRoot, d.rel,
                                                                  d.rel16, &m_mount);
                                      } catch (...) {
                                          d.failure = std::current_exception();
                                      }
                                  }
                                  return true;
                              });
    }

    // Hands on what the tree holds, listing each deferred folder here when
    // its turn comes; its parent is let go once it is open. Out of
    // descriptors on the way, fails as one walk would there.
    void handOnListingHere() {
        handOnEach([this](Deferred& d, std::u16string&) {
            Fd fd = d.open(m_shownRoot);
            d.parent.reset();
            Lister(m_found, true).list(std::move(fd), m_shownRoot, d.rel, d.rel16, &m_mount);
        });
    }

    // Hands on what the tree holds, the deferred folders as they were listed.
    void handOn() {
        handOnEach([this](const Deferred& d, std::u16string& name) {
            std::size_t at = 0;
            for (const std::size_t end : d.ends) {
                name.assign(d.names, at, end - at);
                at = end;
                m_found(name);
            }
            if (d.failure) std::rethrow_exception(d.failure);
        });
        if (m_failure) std::rethrow_exception(m_failure);
    }

    // The top's files in order, and each deferred folder, in its place, to
    // deferred(folder, a name buffer to reuse).
    template <typename EachDeferred>
    void handOnEach(EachDeferred deferred) {
        std::u16string name;
        std::size_t from = 0;
        for (const Item& item : m_items) {
            if (item.deferred == kFile) {
                name.assign(m_names, from, item.end - from);
                from = item.end;
                m_found(name);
                continue;
            }
            deferred(m_deferred[item.deferred], name);
        }
    }

    const FileSystemOps::FileFound& m_found;
    std::string m_shownRoot;
    posix::MountId m_mount;  // the root's
    std::size_t m_maxParents = kMaxParents;
    std::vector<Item> m_items;
    std::u16string m_names;
    std::vector<Deferred> m_deferred;
    std::exception_ptr m_failure;
};

// Folders at a depth below this may be emptied on several threads; deeper
// ones stay on the thread that reached them.
constexpr int kThreadedDepth = 3;

// An entry that is gone already is removed: another remover (a commit
// tidying up, crash recovery) may be emptying the same tree.
bool gone(int err) {
    return err == ENOENT;
}

// Out of descriptors: the removal starts again with few of them.
bool outOfDescriptors(const error_code& ec) {
    return ec == boost::system::errc::too_many_files_open || ec == boost::system::errc::too_many_files_open_in_system;
}

bool removeContents(int dirFd, error_code& ec, int depth = 0);

// Removes everything in the folder name of dirFd; gone is success. A
// folder another file system is mounted on is never entered: what is there
// is not the tree's.
bool emptyFolderIn(int dirFd, const char* name, error_code& ec, int depth) {
    Fd sub(::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub) {
        if (gone(errno)) return true;
        ec = errnoCode();
        return false;
    }
    posix::MountId mount;
    if (!posix::mountOf(dirFd, mount)) {
        ec = errnoCode();
        return false;
    }
    if (!posix::onMount(sub.get(), mount)) {
        ec = posix::mountOnPathCode();
        return false;
    }
    return removeContents(sub.get(), ec, depth);
}

bool removeEmptyFolderIn(int dirFd, const char* name, error_code& ec) {
    if (::unlinkat(dirFd, name, AT_REMOVEDIR) != 0 && !gone(errno)) {
        ec = errnoCode();
        return false;
    }
    return true;
}

// Removes the folder name in dirFd with all it holds; gone is success.
bool removeFolderIn(int dirFd, const char* name, error_code& ec, int depth) {
    return emptyFolderIn(dirFd, name, ec, depth) && removeEmptyFolderIn(dirFd, name, ec);
}

// Removes the subfolders names of dirFd, each with what it holds: emptied on
// several threads, the first failure winning and stopping the others, then
// removed on this one, since removals from one folder wait for one another
// (and spinning threads burn the time they wait).
bool removeSubfolders(int dirFd, const std::vector<std::string>& names, error_code& ec) {
    std::mutex lock;  // over first
    error_code first;
    // One folder at a time: their trees differ in size, so a thread that is
    // done takes the next.
    internal::parallelFor(names.size(), internal::workerThreads(names.size(), 1), 1,
                          [&](std::size_t begin, std::size_t, const std::atomic<bool>&) {
                              error_code mine;
                              // Deeper levels stay on this thread: the threads are busy already.
                              if (emptyFolderIn(dirFd, names[begin].c_str(), mine, kThreadedDepth)) return true;
                              std::lock_guard<std::mutex> held(lock);
                              if (!first) first = mine;
                              return false;
                          });
    ec = first;
    if (ec) return false;
    for (const std::string& name : names)
        if (!removeEmptyFolderIn(dirFd, name.c_str(), ec)) return false;
    return true;
}

// The entries of the open folder dirFd: files removed at once, subfolders'
// names into subfolders.
bool removeFilesIn(int dirFd, std::vector<std::string>& subfolders, error_code& ec) {
    Fd own(::dup(dirFd));
    if (!own) {
        ec = errnoCode();
        return false;
    }
    Dir dir = openDir(std::move(own));
    if (!dir) {
        ec = errnoCode();
        return false;
    }
    // A duplicate shares the position of dirFd, which an earlier pass may
    // have left at the end.
    ::rewinddir(dir.get());
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(dir.get());
        if (!e) {
            if (errno != 0) {
                ec = errnoCode();
                return false;
            }
            return true;
        }
        if (isDotOrDotDot(e->d_name)) continue;
        if (entryType(dirFd, e) == DT_DIR) {
            subfolders.push_back(e->d_name);
        } else if (::unlinkat(dirFd, e->d_name, 0) != 0 && !gone(errno)) {
            ec = errnoCode();
            return false;
        }
    }
}

// Removes everything inside the open folder dirFd. Stops at the first error.
bool removeContents(int dirFd, error_code& ec, int depth) {
    std::vector<std::string> subfolders;
    if (!removeFilesIn(dirFd, subfolders, ec)) return false;
    // Near the top, a folder of many folders is where threads pay.
    if (depth < kThreadedDepth && subfolders.size() >= internal::kSubfoldersWorthThreads &&
        internal::workerThreads(subfolders.size(), 1) > 1)
        return removeSubfolders(dirFd, subfolders, ec);
    for (const std::string& name : subfolders)
        if (!removeFolderIn(dirFd, name.c_str(), ec, depth + 1)) return false;
    return true;
}

// A tree larger or deeper than this is removed as it is read, not from a
// listing of the whole of it.
constexpr std::size_t kMostPlannedNameBytes = 64u << 20;
constexpr int kMostPlannedDepth = 64;
// Where a folder's files are spread over threads, each takes this many at a time.
constexpr std::size_t kRemovalChunk = 128;
// Files of a large folder whose link counts tell whether removing them frees
// their storage.
constexpr std::size_t kSampledFiles = 8;

// A removal from a listing of the whole tree, so that its threads follow the
// tree's shape: removals from one folder wait on that folder's lock, so a
// folder's files go on one thread, and several folders on several threads,
// as many as the largest folder leaves work for. Only where removing a
// large folder's files frees their storage, which waits for the disk (a
// discard, on some mounts) outside that lock, are its files spread too.
class PlannedRemoval {
public:
    explicit PlannedRemoval(int root) : m_root(root) {}

    // Lists the tree; false with ec clear where it is too large or too deep
    // for a plan.
    bool list(error_code& ec) {
        if (!posix::mountOf(m_root, m_mount)) {
            ec = errnoCode();
            return false;
        }
        return listFolder(m_root, std::string(), 0, m_folders, true, ec);
    }

    // Removes what list found: the files, then the folders, deepest first.
    bool remove(error_code& ec) { return removeFiles(ec) && removeFolders(ec); }

private:
    struct Folder {
        std::string rel;    // below the root; empty for the root itself
        std::string names;  // of its files (and whatever is not a folder), each ended by a NUL
        std::size_t files = 0;
        bool spread = false;  // its files go on several threads
    };
    struct Task {
        std::size_t folder;
        std::size_t from, to;  // in its names
        std::size_t files;
    };

    // Lists the open folder dirFd at rel and what it holds into out; with
    // fanOut, a folder of many folders near the top on several threads.
    bool listFolder(int dirFd, const std::string& rel, int depth, std::vector<Folder>& out, bool fanOut,
                    error_code& ec) {
        const std::size_t index = out.size();
        out.emplace_back();
        out.back().rel = rel;
        std::vector<std::string> subfolders;
        {
            Fd own(::dup(dirFd));
            Dir dir = own ? openDir(std::move(own)) : Dir();
            if (!dir) {
                ec = errnoCode();
                return false;
            }
            // A duplicate shares the position of dirFd, which an earlier pass
            // may have left at the end.
            ::rewinddir(dir.get());
            Folder& folder = out[index];
            for (;;) {
                errno = 0;
                const dirent* e = ::readdir(dir.get());
                if (!e) {
                    if (errno == 0) break;
                    ec = errnoCode();
                    return false;
                }
                if (isDotOrDotDot(e->d_name)) continue;
                if (entryType(dirFd, e) == DT_DIR) {
                    subfolders.emplace_back(e->d_name);
                    continue;
                }
                const std::size_t length = std::strlen(e->d_name) + 1;
                if (m_nameBytes.fetch_add(length) + length > kMostPlannedNameBytes) return false;
                folder.names.append(e->d_name, length);
                ++folder.files;
            }
            folder.spread = folder.files >= 2 * kRemovalChunk && freesStorage(dirFd, folder);
        }
        if (!subfolders.empty() && depth + 1 > kMostPlannedDepth) return false;
        const std::size_t threads = fanOut && depth < kThreadedDepth &&
                                            subfolders.size() >= internal::kSubfoldersWorthThreads
                                        ? internal::workerThreads(subfolders.size(), 1)
                                        : 1;
        if (threads > 1) return listSubfolders(dirFd, rel, depth, subfolders, threads, out, ec);
        for (const std::string& name : subfolders)
            if (!listSubfolder(dirFd, rel, name, depth, out, fanOut, ec)) return false;
        return true;
    }

    // The subfolder name of dirFd at rel; gone is listed.
    bool listSubfolder(int dirFd, const std::string& rel, const std::string& name, int depth,
                       std::vector<Folder>& out, bool fanOut, error_code& ec) {
        Fd sub(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub) {
            if (gone(errno)) return true;
            ec = errnoCode();
            return false;
        }
        // What another file system mounted there holds is not the tree's.
        if (!posix::onMount(sub.get(), m_mount)) {
            ec = posix::mountOnPathCode();
            return false;
        }
        return listFolder(sub.get(), rel.empty() ? name : rel + "/" + name, depth + 1, out, fanOut, ec);
    }

    // The subfolders on threads, each into a list of its own, joined in order
    // after: each folder still comes before what it holds.
    bool listSubfolders(int dirFd, const std::string& rel, int depth, const std::vector<std::string>& subfolders,
                        std::size_t threads, std::vector<Folder>& out, error_code& ec) {
        std::vector<std::vector<Folder>> lists(subfolders.size());
        std::vector<error_code> codes(subfolders.size());
        std::vector<unsigned char> listed(subfolders.size(), 0);  // bytes, not bits: each thread writes its own
        internal::parallelFor(subfolders.size(), threads, 1,
                              [&](std::size_t i, std::size_t, const std::atomic<bool>&) {
                                  // Deeper levels stay on this thread: the threads are busy already.
                                  const bool whole =
                                      listSubfolder(dirFd, rel, subfolders[i], depth, lists[i], false, codes[i]);
                                  listed[i] = whole ? 1 : 0;
                                  return whole;
                              });
        for (const error_code& code : codes)
            if (code) {
                ec = code;
                return false;
            }
        if (std::find(listed.begin(), listed.end(), 0) != listed.end()) return false;
        for (std::vector<Folder>& list : lists) std::move(list.begin(), list.end(), std::back_inserter(out));
        return true;
    }

    // Whether the files sampled from folder are the last names of data on
    // the disk.
    static bool freesStorage(int dirFd, const Folder& folder) {
        const std::size_t step = folder.files / kSampledFiles;
        std::size_t at = 0;
        for (std::size_t i = 0; i < folder.files && at < folder.names.size(); ++i) {
            const char* name = folder.names.c_str() + at;
            at += std::strlen(name) + 1;
            if (i % step != 0) continue;
            struct stat st;
            if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
                st.st_blocks > 0)
                return true;
        }
        return false;
    }

    bool removeFiles(error_code& ec) {
        std::vector<Task> tasks;
        std::size_t files = 0, largest = 0;
        for (std::size_t f = 0; f < m_folders.size(); ++f) {
            const Folder& folder = m_folders[f];
            if (folder.files == 0) continue;
            files += folder.files;
            if (!folder.spread) {
                tasks.push_back(Task{f, 0, folder.names.size(), folder.files});
                largest = std::max(largest, folder.files);
                continue;
            }
            std::size_t from = 0, count = 0;
            for (std::size_t at = 0; at < folder.names.size(); at = folder.names.find('\0', at) + 1) {
                if (count == kRemovalChunk) {
                    tasks.push_back(Task{f, from, at, count});
                    from = at;
                    count = 0;
                }
                ++count;
            }
            tasks.push_back(Task{f, from, folder.names.size(), count});
            largest = std::max(largest, kRemovalChunk);
        }
        // Files that wait for the disk pay for a thread sooner than those that
        // only wait for a core.
        const bool waits = std::any_of(m_folders.begin(), m_folders.end(), [](const Folder& f) { return f.spread; });
        const std::size_t threads =
            internal::threadsForRuns(files, largest, waits ? kRemovalChunk : internal::kFilesPerRemovalThread);
        // The longest first: the others fill in beside it.
        if (threads > 1)
            std::stable_sort(tasks.begin(), tasks.end(),
                             [](const Task& a, const Task& b) { return a.files > b.files; });
        std::mutex lock;  // over first
        error_code first;
        internal::parallelFor(tasks.size(), threads, threads > 1 ? 1 : tasks.size(),
                              [&](std::size_t begin, std::size_t end, const std::atomic<bool>& stopped) {
                                  error_code mine;
                                  for (std::size_t t = begin; t < end && !stopped && !mine; ++t)
                                      removeTask(tasks[t], stopped, mine);
                                  if (!mine) return true;
                                  std::lock_guard<std::mutex> held(lock);
                                  if (!first) first = mine;
                                  return false;
                              });
        ec = first;
        return !ec;
    }

    void removeTask(const Task& task, const std::atomic<bool>& stopped, error_code& ec) const {
        const Folder& folder = m_folders[task.folder];
        Fd opened;
        if (!folder.rel.empty()) {
            opened = posix::openBeneath(m_root, folder.rel, O_RDONLY | O_DIRECTORY, 0, ec);
            if (!opened) {
                if (ec == boost::system::errc::no_such_file_or_directory) ec.clear();
                return;
            }
        }
        const int dirFd = opened ? opened.get() : m_root;
        for (std::size_t at = task.from; at < task.to && !stopped;) {
            const char* name = folder.names.c_str() + at;
            at += std::strlen(name) + 1;
            if (::unlinkat(dirFd, name, 0) != 0 && !gone(errno)) {
                ec = errnoCode();
                return;
            }
        }
    }

    // Children before their parents: the listing put every folder before
    // what it holds. Removals from one folder wait for one another, so this
    // stays on one thread.
    bool removeFolders(error_code& ec) {
        std::string parentRel;
        Fd parent;
        for (std::size_t f = m_folders.size(); f-- > 1;) {
            const std::string& rel = m_folders[f].rel;
            const std::size_t slash = rel.rfind('/');
            const std::string within = slash == std::string::npos ? std::string() : rel.substr(0, slash);
            if (!within.empty() && (!parent || within != parentRel)) {
                parent = posix::openBeneath(m_root, within, O_RDONLY | O_DIRECTORY, 0, ec);
                parentRel = within;
                if (!parent) {
                    if (ec != boost::system::errc::no_such_file_or_directory) return false;
                    ec.clear();
                    continue;
                }
            }
            const int dirFd = within.empty() ? m_root : parent.get();
            if (::unlinkat(dirFd, rel.c_str() + (slash == std::string::npos ? 0 : slash + 1), AT_REMOVEDIR) != 0 &&
                !gone(errno)) {
                ec = errnoCode();
                return false;
            }
        }
        return true;
    }

    int m_root;
    posix::MountId m_mount;
    std::vector<Folder> m_folders;  // in the order listed: each before what it holds
    std::atomic<std::size_t> m_nameBytes{0};
};

// removeContents for a process short of descriptors: each folder is found
// again from root by its relative path, so that at most three descriptors
// are open at any moment, however deep the tree.
bool removeContentsFewDescriptors(int root, const std::string& rel, error_code& ec, int depth = 0) {
    // Deeper than any path the kernel takes: something is swapping folders.
    if (depth > 4096) {
        ec = errnoCode(ELOOP);
        return false;
    }
    std::vector<std::string> subfolders;
    {
        Fd folder = rel.empty() ? Fd(::dup(root)) : posix::openBeneath(root, rel, O_RDONLY | O_DIRECTORY, 0, ec);
        if (!folder) {
            if (!ec) ec = errnoCode();
            if (ec == boost::system::errc::no_such_file_or_directory) ec.clear();
            return !ec;
        }
        if (!removeFilesIn(folder.get(), subfolders, ec)) return false;
    }
    for (const std::string& name : subfolders) {
        std::string child = rel;
        if (!child.empty()) child += '/';
        child += name;
        if (!removeContentsFewDescriptors(root, child, ec, depth + 1)) return false;
        posix::Place place;
        if (!posix::placeOf(root, child, place, ec)) {
            if (ec == boost::system::errc::no_such_file_or_directory) ec.clear();
            if (ec) return false;
            continue;
        }
        if (::unlinkat(place.dir, place.name.c_str(), AT_REMOVEDIR) != 0 && !gone(errno)) {
            ec = errnoCode();
            return false;
        }
    }
    return true;
}

// A few descriptors the process keeps open from its first local file system
// on, and lets go while a removal runs out: what the library made must go
// even when everything else has taken the process's last descriptors.
class DescriptorReserve {
public:
    static DescriptorReserve& instance() {
        static DescriptorReserve* reserve = new DescriptorReserve();  // never destroyed: used until exit
        return *reserve;
    }
    void fill() {
        std::lock_guard<std::mutex> held(m_lock);
        if (m_releases == 0) top();
    }

    // The reserve is free for as long as it lasts.
    class Released {
    public:
        Released() : m_reserve(instance()) {
            std::lock_guard<std::mutex> held(m_reserve.m_lock);
            if (m_reserve.m_releases++ == 0)
                for (Fd& fd : m_reserve.m_fds) fd.reset();
        }
        ~Released() {
            std::lock_guard<std::mutex> held(m_reserve.m_lock);
            if (--m_reserve.m_releases == 0) m_reserve.top();
        }
        Released(const Released&) = delete;
        Released& operator=(const Released&) = delete;

    private:
        DescriptorReserve& m_reserve;
    };

private:
    // Three: the folder being emptied, a duplicate to read it, and the
    // folder of an entry found again from it.
    void top() {
        for (Fd& fd : m_fds)
            if (!fd) fd.reset(::open("/", sys::pathOnlyFlag() | O_DIRECTORY | O_CLOEXEC));
    }

    std::mutex m_lock;
    Fd m_fds[3];
    int m_releases = 0;
};

// Opens for removal; out of descriptors, with the reserve's help.
Fd openForRemoval(int dirFd, const char* path) {
    Fd fd(::openat(dirFd, path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd || (errno != EMFILE && errno != ENFILE)) return fd;
    const DescriptorReserve::Released spare;
    return Fd(::openat(dirFd, path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

}  // namespace

void listTree(Fd fd, const std::string& shownRoot, const FileSystemOps::FileFound& found, bool recursive) {
    Lister(found, recursive).list(std::move(fd), shownRoot);
}

namespace {

// Whether the top of the tree below rootFd is a chain of folders, each
// holding one folder at most, that ends in a folder with none or in a large
// one: the shape of a flat package or a workbook's sheets. One thread lists
// such a tree as fast as several, since a large folder stops the split
// before a second folder is found beside the first; and it hands each name
// on as it comes rather than holding them all. Told by the folders' link
// counts and sizes; false where those say nothing (a file system that
// counts no links) or the chain runs deep.
bool chainOfFolders(int rootFd) {
    // Finding a large folder's one folder would cost as much as listing it.
    constexpr int kMaxDepth = 6;
    Fd fd(::openat(rootFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (int depth = 0; fd && depth < kMaxDepth; ++depth) {
        struct stat st;
        if (::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_nlink < 2) return false;
        const nlink_t folders = st.st_nlink - 2;
        if (folders == 0) return true;
        if (folders > 1) return false;
        if (st.st_size > kSmallFolderBytes) return true;
        const int dirFd = fd.get();
        Dir dir = openDir(std::move(fd));
        if (!dir) return false;
        for (;;) {
            const dirent* e = ::readdir(dir.get());
            if (!e) return false;  // no folder after all
            if (isDotOrDotDot(e->d_name) || entryType(dirFd, e) != DT_DIR) continue;
            fd = Fd(::openat(dirFd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            break;
        }
    }
    return false;
}

}  // namespace

bool listTreeInParallel(int rootFd, const std::string& shownRoot, const FileSystemOps::FileFound& found) {
    if (chainOfFolders(rootFd)) {
        Fd fd(::openat(rootFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!fd) {
            if (errno == EMFILE || errno == ENFILE) return false;
            posix::failErrno("Cannot list the folder", shownRoot);
        }
        listTree(std::move(fd), shownRoot, found, true);
        return true;
    }
    return ParallelLister(found, shownRoot).list(rootFd);
}

void reserveDescriptors() {
    DescriptorReserve::instance().fill();
}

bool emptyFolder(int dirFd, error_code& ec) {
    {
        PlannedRemoval plan(dirFd);
        if (plan.list(ec) && plan.remove(ec)) return true;
    }
    if (!ec && removeContents(dirFd, ec)) return true;
    if (!outOfDescriptors(ec)) return false;
    ec.clear();
    const DescriptorReserve::Released spare;
    return removeContentsFewDescriptors(dirFd, std::string(), ec);
}

void removeEntry(int dir, const char* name, error_code& ec) {
    struct stat st;
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) ec = errnoCode();
        return;
    }
    if (!S_ISDIR(st.st_mode)) {
        if (::unlinkat(dir, name, 0) != 0 && errno != ENOENT) ec = errnoCode();
        return;
    }
    Fd fd = openForRemoval(dir, name);
    if (!fd) {
        if (errno != ENOENT) ec = errnoCode();
        return;
    }
    if (!emptyFolder(fd.get(), ec)) return;
    fd.reset();
    if (::unlinkat(dir, name, AT_REMOVEDIR) != 0 && errno != ENOENT) ec = errnoCode();
}

}  // namespace posix
}  // namespace opc

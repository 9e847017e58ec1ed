#include <opc/core/LocalFileSystemOps.h>
#include <opc/core/Names.h>

#include "Beneath.h"
#include "FdStream.h"
#include "Posix.h"
#include "Release.h"
#include "Utf.h"

#include <opc/core/internal/ParallelFor.h>
#include <opc/core/internal/Waits.h>

#include <boost/make_shared.hpp>
#include <boost/system/error_code.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <typeinfo>
#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

namespace opc {

namespace {

using boost::system::error_code;
using posix::errnoCode;
using posix::Fd;
using posix::retryOnEintr;

error_code genericCode(boost::system::errc::errc_t e) {
    return boost::system::errc::make_error_code(e);
}

// Codes for "this path is not a regular file", valued by the S_IFMT bits of
// what it is, so that the message can say so.
class FileTypeCategory final : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "opc.file-type"; }
    std::string message(int type) const override {
        switch (static_cast<mode_t>(type)) {
        case S_IFLNK: return "it is a symbolic link, not a regular file";
        case S_IFIFO: return "it is a named pipe, not a regular file";
        case S_IFSOCK: return "it is a socket, not a regular file";
        case S_IFCHR:
        case S_IFBLK: return "it is a device, not a regular file";
        case S_IFDIR: return "it is a folder, not a regular file";
        case posix::kLinkOnPath: return "a folder on its path is a symbolic link";
        case posix::kMountOnPath:
            return "it, or a folder on its path, is a mount point: what is mounted there is not part of the folder";
        default: return "it is not a regular file";
        }
    }
    boost::system::error_condition default_error_condition(int) const noexcept override {
        return boost::system::errc::make_error_condition(boost::system::errc::operation_not_supported);
    }
};

const FileTypeCategory& fileTypeCategory() {
    static const FileTypeCategory category;
    return category;
}

// Owns a DIR*; closes it quietly.
struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

// Takes ownership of fd for reading its entries.
Dir openDir(Fd fd) {
    DIR* d = ::fdopendir(fd.get());
    if (d) fd.release();
    return Dir(d);
}

using posix::reportingIn;

bool isDotOrDotDot(const char* name) {
    return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0));
}

// The entry's type without following a link.
unsigned char entryType(int dirFd, const dirent* e) {
    if (e->d_type != DT_UNKNOWN) return e->d_type;
    struct stat st;
    if (::fstatat(dirFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return DT_UNKNOWN;
    if (S_ISREG(st.st_mode)) return DT_REG;
    if (S_ISDIR(st.st_mode)) return DT_DIR;
    if (S_ISLNK(st.st_mode)) return DT_LNK;
    return DT_UNKNOWN;
}

std::string parentOf(const std::string& path) {
    std::size_t end = path.size();
    while (end > 1 && path[end - 1] == '/') --end;
    const std::size_t slash = path.rfind('/', end - 1);
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

int fsyncFolder(const std::string& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return errno;
    if (::fsync(fd.get()) != 0) return errno;
    return 0;
}

mode_t processUmask() {
    // /proc tells without changing it; umask() as a fallback briefly sets it,
    // which another thread could observe.
    if (FILE* f = std::fopen("/proc/self/status", "re")) {
        char line[256];
        unsigned mask = 0;
        bool found = false;
        while (std::fgets(line, sizeof line, f)) {
            if (std::sscanf(line, "Umask: %o", &mask) == 1) {
                found = true;
                break;
            }
        }
        std::fclose(f);
        if (found) return static_cast<mode_t>(mask);
    }
    const mode_t mask = ::umask(022);
    ::umask(mask);
    return mask;
}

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
        std::uint32_t offset;  // of its name in m_names
        std::uint32_t size;
        unsigned char type;
    };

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
            m_entries.push_back(Entry{static_cast<std::uint32_t>(m_names.size()), static_cast<std::uint32_t>(size),
                                      entryType(dirFd, e)});
            m_names.append(e->d_name, size);
        }
        const char* names = m_names.data();
        // What follows a name that is all of another's beginning: "/" for a
        // folder, nothing (below every byte) for a file.
        const auto after = [](const Entry& en) { return en.type == DT_DIR ? int('/') : -1; };
        std::sort(m_entries.begin() + static_cast<std::ptrdiff_t>(entriesFrom), m_entries.end(),
                  [&](const Entry& a, const Entry& b) {
                      const std::size_t common = std::min(a.size, b.size);
                      const int c = std::memcmp(names + a.offset, names + b.offset, common);
                      if (c != 0) return c < 0;
                      const int x = a.size > common ? static_cast<unsigned char>(names[a.offset + common]) : after(a);
                      const int y = b.size > common ? static_cast<unsigned char>(names[b.offset + common]) : after(b);
                      return x < y;
                  });
        const std::size_t entriesTo = m_entries.size();
        for (std::size_t i = entriesFrom; i < entriesTo; ++i) {
            const Entry en = m_entries[i];
            const std::size_t relSize = m_rel.size(), rel16Size = m_rel16.size();
            m_rel += '/';
            m_rel.append(m_names, en.offset, en.size);
            if (en.type == DT_REG) {
                appendUtf16(en);
                m_found(m_rel16);
            } else if (en.type == DT_DIR) {
                if (m_recursive) {
                    appendUtf16(en);
                    if (depth + 1 != m_splitDepth || !m_defer(m_rel, m_rel16, dirFd, serial)) {
                        Fd sub(::openat(dirFd, m_rel.c_str() + relSize + 1,
                                        O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                        if (!sub) posix::failErrno("Cannot list the folder", m_shownRoot + printable(m_rel));
                        requireOnMount(sub);
                        listFolder(std::move(sub), m_names.size(), depth + 1);
                    }
                }
            } else {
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

    // "/" and the entry's name onto m_rel16.
    void appendUtf16(const Entry& en) {
        const char* name = m_names.data() + en.offset;
        const std::size_t at = m_rel16.size();
        m_rel16 += u'/';
        bool ascii = true;
        for (std::size_t i = 0; i < en.size && ascii; ++i) ascii = static_cast<unsigned char>(name[i]) < 0x80;
        if (ascii) {
            m_rel16.append(name, name + en.size);
            return;
        }
        try {
            m_rel16 += fromUtf8(std::string(name, en.size));
        } catch (const Exception& e) {
            m_rel16.resize(at);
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

    void handOn() {
        std::u16string name;
        std::size_t from = 0;
        for (const Item& item : m_items) {
            if (item.deferred == kFile) {
                name.assign(m_names, from, item.end - from);
                from = item.end;
                m_found(name);
                continue;
            }
            const Deferred& d = m_deferred[item.deferred];
            std::size_t at = 0;
            for (const std::size_t end : d.ends) {
                name.assign(d.names, at, end - at);
                at = end;
                m_found(name);
            }
            if (d.failure) std::rethrow_exception(d.failure);
        }
        if (m_failure) std::rethrow_exception(m_failure);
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
            if (!fd) fd.reset(::open("/", O_PATH | O_CLOEXEC));
    }

    std::mutex m_lock;
    Fd m_fds[3];
    int m_releases = 0;
};

// Empties the open folder dirFd; where the process runs out of descriptors
// on the way, starts again with few of them and the reserve's.
bool emptyFolder(int dirFd, error_code& ec) {
    if (removeContents(dirFd, ec)) return true;
    if (!outOfDescriptors(ec)) return false;
    ec.clear();
    const DescriptorReserve::Released spare;
    return removeContentsFewDescriptors(dirFd, std::string(), ec);
}

// Opens for removal; out of descriptors, with the reserve's help.
Fd openForRemoval(int dirFd, const char* path) {
    Fd fd(::openat(dirFd, path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd || (errno != EMFILE && errno != ENFILE)) return fd;
    const DescriptorReserve::Released spare;
    return Fd(::openat(dirFd, path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Removes the entry name of folder dir (AT_FDCWD: a path), a file or a folder
// with all it holds, never following a link; nothing there is success.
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

bool mkdirs(const std::string& path, error_code& ec) {
    if (::mkdir(path.c_str(), 0777) == 0) return true;
    if (errno == EEXIST) {
        struct stat st;
        if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
        ec = errnoCode(ENOTDIR);
        return false;
    }
    if (errno != ENOENT) {
        ec = errnoCode();
        return false;
    }
    const std::string parent = parentOf(path);
    if (parent == path) {
        ec = errnoCode(ENOENT);
        return false;
    }
    if (!mkdirs(parent, ec)) return false;
    if (::mkdir(path.c_str(), 0777) == 0 || errno == EEXIST) return true;
    ec = errnoCode();
    return false;
}

// What renameat2 answers where the file system does not know the flag.
bool refusesRenameFlags(int err) {
    return err == EINVAL || err == ENOSYS || err == ENOTSUP || err == EOPNOTSUPP;
}

bool linkFallsBackToCopy(int err) {
    return err == EXDEV || err == EPERM || err == EMLINK || err == ENOTSUP || err == EOPNOTSUPP ||
           err == ENOSYS || err == EACCES;
}

// Copies the bytes of in to out: a clone, then an in-kernel copy, then a
// plain loop, whichever the file system takes first.
bool copyBytes(int in, int out, off_t size) {
    if (::ioctl(out, FICLONE, in) == 0) return true;
    off_t left = size;
    bool kernelCopy = true;
    while (left > 0 && kernelCopy) {
        const ssize_t n = retryOnEintr(
            [&] { return ::copy_file_range(in, nullptr, out, nullptr, static_cast<std::size_t>(left), 0); });
        if (n < 0) {
            if (errno == ENOSYS || errno == EXDEV || errno == EINVAL || errno == EOPNOTSUPP) {
                kernelCopy = false;
                break;
            }
            return false;
        }
        if (n == 0) break;  // the source shrank meanwhile
        left -= n;
    }
    if (kernelCopy) return true;
    const off_t done = size - left;
    if (::lseek(in, done, SEEK_SET) < 0 || ::lseek(out, done, SEEK_SET) < 0) return false;
    std::unique_ptr<char[]> buf(new char[1 << 16]);
    for (;;) {
        const ssize_t n = retryOnEintr([&] { return ::read(in, buf.get(), 1 << 16); });
        if (n <= 0) return n == 0;
        if (!posix::writeFully(out, buf.get(), static_cast<std::size_t>(n))) return false;
    }
}

// fd if it is open on a regular file, blocking again; st receives its status.
Fd requireRegular(Fd fd, struct stat& st, error_code& ec) {
    if (::fstat(fd.get(), &st) != 0) {
        ec = errnoCode();
        return Fd();
    }
    if (!S_ISREG(st.st_mode)) {
        ec = posix::notRegularFileCode(st.st_mode);
        return Fd();
    }
    const int fl = ::fcntl(fd.get(), F_GETFL);
    if (fl < 0 || ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) {
        ec = errnoCode();
        return Fd();
    }
    return fd;
}

// Opens path only if it is a regular file: O_NOFOLLOW refuses a link, and
// O_NONBLOCK keeps a pipe or device from blocking the open; the descriptor
// blocks again once fstat has shown a regular file. st receives its status.
Fd openRegularFile(const std::string& path, int flags, mode_t mode, struct stat& st, error_code& ec) {
    Fd fd(::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
    if (!fd) {
        const int err = errno;
        // ELOOP: the last name is a link; EISDIR: a folder opened to write;
        // ENXIO: a pipe without a reader or a device without a driver.
        struct stat lst;
        if ((err == ELOOP || err == EISDIR || err == ENXIO) && ::lstat(path.c_str(), &lst) == 0 &&
            !S_ISREG(lst.st_mode))
            ec = posix::notRegularFileCode(lst.st_mode);
        else
            ec = errnoCode(err);
        return Fd();
    }
    return requireRegular(std::move(fd), st, ec);
}

// The same below a held folder.
Fd openRegularFileBeneath(int root, const std::string& rel, int flags, mode_t mode, struct stat& st,
                          error_code& ec) {
    Fd fd = posix::openBeneath(root, rel, flags | O_NONBLOCK, mode, ec);
    if (!fd) return Fd();
    return requireRegular(std::move(fd), st, ec);
}

// The path shown in messages for rel below folder.
std::string shown(const FileSystemOps::FolderHandle& folder, const std::string& rel) {
    const std::string root = toUtf8(folder.path());
    return rel.empty() ? root : root + "/" + rel;
}

// A path for messages, made only for a message: a commit copies many files,
// and almost never fails.
struct ShownPath {
    const FileSystemOps::FolderHandle* folder;  // null: rel is the whole path
    const std::string& rel;
    std::string operator()() const { return folder ? shown(*folder, rel) : rel; }
};

// Copies the entry inName of folder in (AT_FDCWD: a path) to outName of
// out, as FileSystemOps::copy says; srcShown and dstShown name them in
// messages, and openSource opens the source as a regular file for a copy of
// its bytes. True when the destination is a hard link. checkLinked false
// leaves the check of a link's type to the caller.
bool copyEntry(int in, const char* inName, int out, const char* outName, const ShownPath& srcShown,
               const ShownPath& dstShown, ExistsMode mode,
               const std::function<Fd(struct stat&, error_code&)>& openSource, bool checkLinked = true) {
    // Sharing the file is safe for the package: nothing writes into a file
    // of a package folder in place, and the old folder is removed after.
    // What gets linked is checked afterwards, at the destination, where
    // nobody else can swap it: checking the source first would leave a moment
    // to swap it in between. linkat without AT_SYMLINK_FOLLOW links a link or
    // a pipe itself, which must never be carried into a package.
    const auto linkedRegular = [&] {
        if (!checkLinked) return true;
        struct stat st;
        if (::fstatat(out, outName, &st, AT_SYMLINK_NOFOLLOW) != 0) posix::failErrno("Cannot examine", dstShown());
        if (S_ISREG(st.st_mode)) return true;
        ::unlinkat(out, outName, 0);  // best effort: the destination is in a folder being built
        posix::fail("Cannot copy", srcShown(), posix::notRegularFileCode(st.st_mode));
    };
    if (::linkat(in, inName, out, outName, 0) == 0) return linkedRegular();
    int err = errno;
    if (err == EEXIST && mode == ExistsMode::Overwrite) {
        if (::unlinkat(out, outName, 0) != 0) posix::failErrno("Cannot replace", dstShown());
        if (::linkat(in, inName, out, outName, 0) == 0) return linkedRegular();
        err = errno;
    }
    if (err == EEXIST) posix::fail("Cannot copy to", dstShown(), errnoCode(EEXIST));
    if (!linkFallsBackToCopy(err)) posix::fail("Cannot copy " + srcShown() + " to", dstShown(), errnoCode(err));

    struct stat st;
    error_code ec;
    Fd source = openSource(st, ec);
    if (!source) posix::fail("Cannot copy", srcShown(), ec);
    // An existing destination is replaced by a new file, never written into:
    // it may be another name for a file that must keep its bytes.
    if (mode == ExistsMode::Overwrite && ::unlinkat(out, outName, 0) != 0 && errno != ENOENT)
        posix::failErrno("Cannot replace", dstShown());
    Fd target(::openat(out, outName, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!target) posix::failErrno("Cannot create", dstShown());
    bool ok = copyBytes(source.get(), target.get(), st.st_size);
    if (ok && ::fchmod(target.get(), st.st_mode & 07777) != 0 && !posix::noPermissionBits(errno)) ok = false;
    if (!ok) {
        const error_code failure = errnoCode();
        target.reset();
        ::unlinkat(out, outName, 0);
        posix::fail("Cannot copy " + srcShown() + " to", dstShown(), failure);
    }
    return false;
}

}  // namespace

namespace posix {

error_code notRegularFileCode(mode_t mode) {
    return error_code(static_cast<int>(mode == kLinkOnPath || mode == kMountOnPath ? mode : mode & S_IFMT),
                      fileTypeCategory());
}

}  // namespace posix

LocalFileSystemOps::LocalFileSystemOps(Durability durability, Locking locking)
    : m_durability(durability), m_locking(locking) {
    DescriptorReserve::instance().fill();
}

LocalFileSystemOps::~LocalFileSystemOps() = default;

const char* LocalFileSystemOps::tempNamePrefix() {
    return kTempNamePrefix;
}

std::u16string LocalFileSystemOps::normalizePath(const std::u16string& path) {
    std::string p = toUtf8(path);
    if (p.empty() || p[0] != '/') {
        std::string cwd(256, '\0');
        while (::getcwd(&cwd[0], cwd.size()) == nullptr) {
            if (errno != ERANGE) posix::failErrno("Cannot resolve the relative path", p);
            cwd.resize(cwd.size() * 2);
        }
        cwd.resize(std::strlen(cwd.c_str()));
        p = cwd + "/" + p;
    }
    std::vector<std::string> segments;
    std::size_t i = 0;
    while (i <= p.size()) {
        std::size_t j = p.find('/', i);
        if (j == std::string::npos) j = p.size();
        std::string seg = p.substr(i, j - i);
        if (seg == "..") {
            if (!segments.empty()) segments.pop_back();
        } else if (!seg.empty() && seg != ".") {
            segments.push_back(std::move(seg));
        }
        i = j + 1;
    }
    if (segments.empty()) return u"/";
    std::string out;
    for (const auto& s : segments) out += "/" + s;
    return fromUtf8(out);
}

std::u16string LocalFileSystemOps::appendPath(const std::u16string& root, const std::u16string& rel) {
    if (root.empty()) return rel;
    if (root.back() == u'/') return root + rel;
    return root + u"/" + rel;
}

std::u16string LocalFileSystemOps::getParentPath(const std::u16string& path) {
    return fromUtf8(parentOf(toUtf8(path)));
}

std::u16string LocalFileSystemOps::getTempName(const std::u16string& folder) {
    const std::string base = toUtf8(appendPath(folder, u""));
    for (int attempt = 0; attempt < 16; ++attempt) {
        unsigned char bytes[kTempNameRandomDigits / 2];
        std::size_t got = 0;
        while (got < sizeof bytes) {
            const ssize_t n = retryOnEintr([&] { return ::getrandom(bytes + got, sizeof bytes - got, 0); });
            if (n < 0) posix::failErrno("Cannot make a temporary name in", base);
            got += static_cast<std::size_t>(n);
        }
        std::string name = base + kTempNamePrefix;
        for (unsigned char b : bytes) {
            static const char hex[] = "0123456789abcdef";
            name.push_back(hex[b >> 4]);
            name.push_back(hex[b & 15]);
        }
        struct stat st;
        if (::lstat(name.c_str(), &st) == 0) continue;
        if (errno == ENOENT) return fromUtf8(name);
        // A folder that cannot be searched is no reason to try another name.
        posix::failErrno("Cannot make a temporary name in", base);
    }
    throw Exception("Cannot make a temporary name in " + base + ": every candidate exists",
                    genericCode(boost::system::errc::file_exists));
}

bool LocalFileSystemOps::exists(const std::u16string& path) {
    // Asked once per part on open: a lookup without filling a struct stat is
    // cheaper than lstat, and AT_EACCESS walks the path with the same ids.
    const std::string p = toUtf8(path);
    if (::faccessat(AT_FDCWD, p.c_str(), F_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) == 0) return true;
    // Some sandboxes refuse the newer call itself; a lookup never means EPERM.
    if (errno != EPERM && errno != ENOSYS) return false;
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0;
}

bool LocalFileSystemOps::isFolder(const std::u16string& path) {
    struct stat st;
    return ::stat(toUtf8(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void LocalFileSystemOps::getFiles(const std::u16string& root, std::vector<std::u16string>& out,
                                  bool recursive) {
    const std::string rootPath = toUtf8(root);
    // The root may itself be a link to a folder; nothing below it is followed.
    Fd fd(::open(rootPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) posix::failErrno("Cannot list the folder", rootPath);
    const FileFound found = [&](const std::u16string& rel) { out.push_back(root + rel); };
    Lister(found, recursive).list(std::move(fd), rootPath);
}

void LocalFileSystemOps::createFolders(const std::u16string& path) {
    error_code ec;
    createFolders(path, ec);
    if (ec) posix::fail("Cannot create the folder", toUtf8(path), ec);
}

void LocalFileSystemOps::createFolders(const std::u16string& path, error_code& ec) {
    reportingIn(ec, [&] { mkdirs(toUtf8(path), ec); });
}

void LocalFileSystemOps::createPrivateFolder(const std::u16string& path, error_code& ec) {
    reportingIn(ec, [&] {
        const std::string p = toUtf8(path);
        if (!mkdirs(parentOf(p), ec)) return;
        if (::mkdir(p.c_str(), 0700) != 0) {
            ec = errnoCode();
            return;
        }
        // chmod as well: the umask may have taken owner bits away. A file
        // system without permission bits refuses it, and then there is
        // nothing more to restrict.
        if (::chmod(p.c_str(), 0700) != 0 && !posix::noPermissionBits(errno)) {
            ec = errnoCode();
            // Made by us a moment ago and empty: the caller must not be left
            // with a folder it cannot tell from somebody else's.
            ::rmdir(p.c_str());
        }
    });
}

void LocalFileSystemOps::adoptFolderPermissions(const std::u16string& folder,
                                                const std::u16string& model) {
    const std::string target = toUtf8(folder);
    struct stat st;
    mode_t mode;
    const int found = ::stat(toUtf8(model).c_str(), &st);
    if (found == 0 && S_ISDIR(st.st_mode))
        mode = st.st_mode & 07777;
    // A file's bits lack search permission: nobody could enter the folder.
    else if (found == 0 || errno == ENOENT)
        mode = 0777 & ~processUmask();
    else
        posix::failErrno("Cannot read the permissions of", toUtf8(model));
    if (::chmod(target.c_str(), mode) != 0 && !posix::noPermissionBits(errno))
        posix::failErrno("Cannot set the permissions of", target);
}

bool LocalFileSystemOps::copy(const std::u16string& from, const std::u16string& to, ExistsMode mode) {
    const std::string src = toUtf8(from);
    const std::string dst = toUtf8(to);
    return copyEntry(AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), ShownPath{nullptr, src}, ShownPath{nullptr, dst},
                     mode, [&](struct stat& st, error_code& ec) { return openRegularFile(src, O_RDONLY, 0, st, ec); });
}

void LocalFileSystemOps::rename(const std::u16string& from, const std::u16string& to) {
    const std::string src = toUtf8(from);
    const std::string dst = toUtf8(to);
    if (::renameat2(AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE) == 0) return;
    if (!refusesRenameFlags(errno)) posix::fail("Cannot rename " + src + " to", dst, errnoCode());
    // Without the flag the check and the move are two steps; the package's
    // commits in one folder are serialised, so only an outside program can
    // slip between them.
    struct stat st;
    if (::lstat(dst.c_str(), &st) == 0) posix::fail("Cannot rename " + src + " to", dst, errnoCode(EEXIST));
    if (::rename(src.c_str(), dst.c_str()) != 0) posix::fail("Cannot rename " + src + " to", dst, errnoCode());
}

void LocalFileSystemOps::exchange(const std::u16string& a, const std::u16string& b) {
    const std::string first = toUtf8(a);
    const std::string second = toUtf8(b);
    if (::renameat2(AT_FDCWD, first.c_str(), AT_FDCWD, second.c_str(), RENAME_EXCHANGE) == 0) return;
    const int err = errno;
    posix::fail("Cannot exchange " + first + " and", second,
                refusesRenameFlags(err) ? genericCode(boost::system::errc::not_supported) : errnoCode(err));
}

void LocalFileSystemOps::syncFile(const std::u16string& path) {
    if (m_durability != Durability::Flush) return;
    const std::string p = toUtf8(path);
    Fd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) posix::failErrno("Cannot open for flushing", p);
    // fsync also reports a write-back error nobody has seen yet, so a lost
    // write fails here, before anything is published.
    if (::fsync(fd.get()) != 0) posix::failErrno("Cannot flush to disk", p);
}

void LocalFileSystemOps::syncFolder(const std::u16string& path) {
    if (m_durability != Durability::Flush) return;
    const std::string p = toUtf8(path);
    if (int err = fsyncFolder(p)) posix::fail("Cannot flush the folder", p, errnoCode(err));
}

void LocalFileSystemOps::getEntries(const std::u16string& folder, std::vector<std::u16string>& out) {
    const std::string p = toUtf8(folder);
    Fd fd(::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) posix::failErrno("Cannot list the folder", p);
    Dir dir = openDir(std::move(fd));
    if (!dir) posix::failErrno("Cannot list the folder", p);
    errno = 0;
    while (const dirent* e = ::readdir(dir.get())) {
        if (!isDotOrDotDot(e->d_name)) out.push_back(fromUtf8(e->d_name));
        errno = 0;
    }
    if (errno != 0) posix::failErrno("Cannot list the folder", p);
}

namespace {

// A folder below a held folder, kept from one call to the next on one
// thread: a commit links the files of one folder one after the other, and
// each lookup of their folder would be another walk of its path.
struct FolderCache {
    std::uint64_t handle = 0;  // the handle's serial number; 0: empty
    std::string rel;
    Fd fd;
};
// For the source and the destination of a copy.
thread_local FolderCache t_folderCache[2];

std::uint64_t nextHandleSerial() {
    static std::atomic<std::uint64_t> serial(0);
    return ++serial;
}

class LocalFolderHandle final : public FileSystemOps::FolderHandle {
public:
    LocalFolderHandle(const std::u16string& path, Fd fd, const struct stat& st)
        : FolderHandle(path), m_fd(std::move(fd)), m_dev(st.st_dev), m_ino(st.st_ino), m_serial(nextHandleSerial()) {}
    ~LocalFolderHandle() override {
        // Serial numbers are never reused, so another thread's entry for this
        // handle is never taken for another's; this thread's goes now, so
        // that it keeps no folder of a package open once let go.
        for (FolderCache& c : t_folderCache)
            if (c.handle == m_serial) c = FolderCache();
    }
    bool isAt(const std::u16string& path) override {
        struct stat st;
        return ::stat(toUtf8(path).c_str(), &st) == 0 && st.st_dev == m_dev && st.st_ino == m_ino;
    }
    int fd() const { return m_fd.get(); }
    std::uint64_t serial() const { return m_serial; }

private:
    Fd m_fd;  // keeps the folder's inode, and the lock, while held
    dev_t m_dev;
    ino_t m_ino;
    std::uint64_t m_serial;
};

// posix::placeOf below the held folder h, through cache where the folder is
// the one it holds: the folder found by the earlier call, never through a
// link, as placeOf finds it.
bool placeOfCached(FolderCache& cache, const LocalFolderHandle& h, const std::string& rel, posix::Place& out,
                   error_code& ec) {
    const std::size_t slash = rel.rfind('/');
    if (slash == std::string::npos) return posix::placeOf(h.fd(), rel, out, ec);
    if (cache.handle == h.serial() && cache.rel.size() == slash && rel.compare(0, slash, cache.rel) == 0) {
        out.owned.reset();
        out.dir = cache.fd.get();
        out.name.assign(rel, slash + 1, std::string::npos);
        return true;
    }
    if (!posix::placeOf(h.fd(), rel, out, ec)) return false;
    cache.fd = std::move(out.owned);
    cache.handle = h.serial();
    cache.rel.assign(rel, 0, slash);
    out.dir = cache.fd.get();
    return true;
}

// Each thread its own generator, seeded apart, so that no lock is shared.
std::uint32_t lockPollRandom() {
    thread_local std::minstd_rand random(static_cast<std::uint32_t>(
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        std::hash<std::thread::id>()(std::this_thread::get_id())));
    return static_cast<std::uint32_t>(random());
}

bool locksUnsupported(int err) {
    return err == ENOLCK || err == EOPNOTSUPP || err == ENOTSUP || err == ENOSYS || err == EINVAL;
}

}  // namespace

std::unique_ptr<FileSystemOps::FolderHandle> LocalFileSystemOps::openFolder(const std::u16string& path,
                                                                            LockMode lock,
                                                                            std::chrono::milliseconds wait) {
    const std::string p = toUtf8(path);
    Fd fd(::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) posix::failErrno("Cannot open the folder", p);
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) posix::failErrno("Cannot examine", p);
    if (lock != LockMode::None) {
        const int op = (lock == LockMode::Shared ? LOCK_SH : LOCK_EX) | LOCK_NB;
        const auto deadline = std::chrono::steady_clock::now() + wait;
        std::chrono::microseconds pause = internal::kLockPollFirst;
        for (;;) {
            if (retryOnEintr([&] { return ::flock(fd.get(), op); }) == 0) break;
            const int err = errno;
            if (locksUnsupported(err)) {
                if (m_locking == Locking::Optional) break;
                posix::fail("Cannot lock the folder", p + " (the file system refuses locks, so commits there are "
                                                          "not kept apart from other writers)",
                            genericCode(boost::system::errc::no_lock_available));
            }
            if (err != EWOULDBLOCK) posix::fail("Cannot lock the folder", p, errnoCode(err));
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline)
                posix::fail("Timed out waiting for the lock on", p,
                            genericCode(boost::system::errc::device_or_resource_busy));
            std::this_thread::sleep_for(
                std::min<std::chrono::steady_clock::duration>(internal::jittered(pause, lockPollRandom()), deadline - now));
            pause = std::min(pause * 2, internal::kLockPollLongest);
        }
    }
    return std::unique_ptr<FolderHandle>(new LocalFolderHandle(path, std::move(fd), st));
}

void LocalFileSystemOps::removeAll(const std::u16string& path) {
    error_code ec;
    removeAll(path, ec);
    if (ec) posix::fail("Cannot remove", toUtf8(path), ec);
}

void LocalFileSystemOps::removeAll(const std::u16string& path, error_code& ec) {
    reportingIn(ec, [&] { removeEntry(AT_FDCWD, toUtf8(path).c_str(), ec); });
}

namespace {

// An input (FdIStream) or output (FdOStream) stream on the regular file that
// open(flags, mode, st, ec) opens, with flags for the std::ios_base bits in
// mode; reports every failure in ec.
template <typename Stream>
boost::shared_ptr<typename Stream::Base> streamOn(int mode, error_code& ec,
                                                  const std::function<Fd(int, mode_t, struct stat&, error_code&)>& open) {
    return reportingIn(ec, [&]() -> boost::shared_ptr<typename Stream::Base> {
        const bool output = std::is_same<typename Stream::Base, std::ostream>::value;
        if (!(mode & (output ? std::ios_base::out : std::ios_base::in))) {
            ec = errnoCode(EINVAL);
            return {};
        }
        const int flags = !output ? O_RDONLY : O_WRONLY | O_CREAT | ((mode & std::ios_base::app) ? O_APPEND : O_TRUNC);
        struct stat st;
        Fd fd = open(flags, output ? 0666 : 0, st, ec);
        if (!fd) return {};
        return boost::make_shared<Stream>(std::move(fd));
    });
}

}  // namespace

boost::shared_ptr<std::istream> LocalFileSystemOps::createInputStream(const std::u16string& path, int mode,
                                                                       error_code& ec) {
    return streamOn<posix::FdIStream>(mode, ec, [&](int flags, mode_t perms, struct stat& st, error_code& e) {
        return openRegularFile(toUtf8(path), flags, perms, st, e);
    });
}

boost::shared_ptr<std::ostream> LocalFileSystemOps::createOutputStream(const std::u16string& path, int mode,
                                                                        error_code& ec) {
    return streamOn<posix::FdOStream>(mode, ec, [&](int flags, mode_t perms, struct stat& st, error_code& e) {
        return openRegularFile(toUtf8(path), flags, perms, st, e);
    });
}

void LocalFileSystemOps::createFile(const std::u16string& path, error_code& ec) {
    reportingIn(ec, [&] {
        Fd fd(::open(toUtf8(path).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (!fd) ec = errnoCode();
    });
}

void LocalFileSystemOps::createFolder(const std::u16string& path, error_code& ec) {
    reportingIn(ec, [&] {
        if (::mkdir(toUtf8(path).c_str(), 0777) != 0) ec = errnoCode();
    });
}

std::u16string LocalFileSystemOps::resolvePath(const std::u16string& path) {
    const std::string start = toUtf8(normalizePath(path));
    // Names still to walk, the next one last; a link's target goes in front
    // of the names that followed the link.
    std::vector<std::string> pending;
    const auto push = [&pending](const std::string& p) {
        std::vector<std::string> segs;
        std::size_t i = 0;
        while (i <= p.size()) {
            std::size_t j = p.find('/', i);
            if (j == std::string::npos) j = p.size();
            if (j > i) segs.push_back(p.substr(i, j - i));
            i = j + 1;
        }
        pending.insert(pending.end(), segs.rbegin(), segs.rend());
    };
    push(start);
    std::string done;  // resolved so far, without links; "" is the root
    int links = 0;
    while (!pending.empty()) {
        const std::string seg = pending.back();
        pending.pop_back();
        if (seg == ".") continue;
        if (seg == "..") {
            // done holds no link, so going up is lexical.
            done = parentOf(done.empty() ? "/" : done);
            if (done == "/") done.clear();
            continue;
        }
        std::string next = done;
        next += '/';
        next += seg;
        struct stat st;
        // A folder, a file, or nothing yet (kept as given) ends no link.
        if (::lstat(next.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            done = next;
            continue;
        }
        if (++links > 40) posix::fail("Cannot resolve the links in", start, errnoCode(ELOOP));
        std::string target(256, '\0');
        for (;;) {
            const ssize_t n = ::readlink(next.c_str(), &target[0], target.size());
            if (n < 0) posix::failErrno("Cannot read the link", next);
            if (static_cast<std::size_t>(n) < target.size()) {
                target.resize(static_cast<std::size_t>(n));
                break;
            }
            target.resize(target.size() * 2);
        }
        if (!target.empty() && target[0] == '/') done.clear();
        push(target);
    }
    return fromUtf8(done.empty() ? "/" : done);
}

namespace {

// The descriptor a handle of ours holds; null for a handle made elsewhere,
// which the path forms then serve.
LocalFolderHandle* ours(FileSystemOps::FolderHandle& folder) {
    // The class is final: its type is compared, not searched for (a commit
    // asks twice for every part it links).
    return typeid(folder) == typeid(LocalFolderHandle) ? static_cast<LocalFolderHandle*>(&folder) : nullptr;
}

}  // namespace

bool LocalFileSystemOps::existsIn(FolderHandle& folder, const std::u16string& rel) {
    LocalFolderHandle* h = ours(folder);
    if (!h) return FileSystemOps::existsIn(folder, rel);
    const std::string r = toUtf8(rel);
    if (r.empty()) return true;
    posix::Place place;
    error_code ec;
    if (!posix::placeOf(h->fd(), r, place, ec)) return false;
    struct stat st;
    return ::fstatat(place.dir, place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

void LocalFileSystemOps::createFoldersIn(FolderHandle& folder, const std::u16string& rel) {
    LocalFolderHandle* h = ours(folder);
    if (!h) return FileSystemOps::createFoldersIn(folder, rel);
    const std::string r = toUtf8(rel);
    int cur = h->fd();
    posix::MountId mount;
    if (!posix::mountOf(cur, mount)) posix::failErrno("Cannot create the folder", shown(folder, r));
    Fd held;
    for (std::size_t i = 0; i < r.size();) {
        std::size_t j = r.find('/', i);
        if (j == std::string::npos) j = r.size();
        const std::string seg = r.substr(i, j - i);
        if (::mkdirat(cur, seg.c_str(), 0777) != 0 && errno != EEXIST)
            posix::failErrno("Cannot create the folder", shown(folder, r.substr(0, j)));
        error_code ec;
        Fd next = posix::openFolderIn(cur, seg, ec, &mount);
        if (!next) posix::fail("Cannot create the folder", shown(folder, r.substr(0, j)), ec);
        held = std::move(next);
        cur = held.get();
        i = j + 1;
    }
}

void LocalFileSystemOps::createFileIn(FolderHandle& folder, const std::u16string& rel, error_code& ec) {
    LocalFolderHandle* h = ours(folder);
    if (!h) return FileSystemOps::createFileIn(folder, rel, ec);
    reportingIn(ec, [&] {
        posix::Place place;
        if (!posix::placeOf(h->fd(), toUtf8(rel), place, ec)) return;
        Fd fd(::openat(place.dir, place.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (!fd) ec = errnoCode();
    });
}

void LocalFileSystemOps::createFolderIn(FolderHandle& folder, const std::u16string& rel, error_code& ec) {
    LocalFolderHandle* h = ours(folder);
    if (!h) return FileSystemOps::createFolderIn(folder, rel, ec);
    reportingIn(ec, [&] {
        posix::Place place;
        if (!posix::placeOf(h->fd(), toUtf8(rel), place, ec)) return;
        if (::mkdirat(place.dir, place.name.c_str(), 0777) != 0) ec = errnoCode();
    });
}

namespace {

bool copyBetween(LocalFolderHandle& src, const std::u16string& fromRel, LocalFolderHandle& dst,
                 const std::u16string& toRel, ExistsMode mode, bool checkLinked) {
    // A commit links every part through here: the paths' memory is kept.
    thread_local std::string srcRel, dstOwn;
    utf::assignUtf8(srcRel, fromRel, true);
    if (&toRel != &fromRel) utf::assignUtf8(dstOwn, toRel, true);
    const std::string& dstRel = &toRel == &fromRel ? srcRel : dstOwn;
    const ShownPath srcShown{&src, srcRel};
    const ShownPath dstShown{&dst, dstRel};
    posix::Place in;
    posix::Place out;
    error_code ec;
    if (!placeOfCached(t_folderCache[0], src, srcRel, in, ec)) posix::fail("Cannot copy", srcShown(), ec);
    if (!placeOfCached(t_folderCache[1], dst, dstRel, out, ec)) posix::fail("Cannot copy to", dstShown(), ec);
    return copyEntry(
        in.dir, in.name.c_str(), out.dir, out.name.c_str(), srcShown, dstShown, mode,
        [&](struct stat& st, error_code& e) { return openRegularFileBeneath(src.fd(), srcRel, O_RDONLY, 0, st, e); },
        checkLinked);
}

}  // namespace

bool LocalFileSystemOps::copyIn(FolderHandle& from, const std::u16string& fromRel, FolderHandle& to,
                                const std::u16string& toRel, ExistsMode mode) {
    LocalFolderHandle* src = ours(from);
    LocalFolderHandle* dst = ours(to);
    if (!src || !dst) return FileSystemOps::copyIn(from, fromRel, to, toRel, mode);
    return copyBetween(*src, fromRel, *dst, toRel, mode, true);
}

bool LocalFileSystemOps::carryIn(FolderHandle& from, const std::u16string& fromRel, FolderHandle& to,
                                 const std::u16string& toRel) {
    LocalFolderHandle* src = ours(from);
    LocalFolderHandle* dst = ours(to);
    if (!src || !dst) return FileSystemOps::carryIn(from, fromRel, to, toRel);
    // The link's type is read later from the folder's entries, one listing
    // for all of them, not one stat per link.
    return copyBetween(*src, fromRel, *dst, toRel, ExistsMode::Fail, false);
}

bool LocalFileSystemOps::checkCarriedIn(FolderHandle& to, const std::u16string& rel, std::u16string& bad,
                                        error_code& why) {
    LocalFolderHandle* h = ours(to);
    if (!h) return FileSystemOps::checkCarriedIn(to, rel, bad, why);
    const std::string r = toUtf8(rel);
    const std::string folderShown = shown(*h, r);
    error_code ec;
    // A descriptor of its own: a duplicate would share the handle's position.
    Fd fd = r.empty() ? Fd(::openat(h->fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC))
                      : posix::openBeneath(h->fd(), r, O_RDONLY | O_DIRECTORY, 0, ec);
    if (!fd) posix::fail("Cannot list the folder", folderShown, ec ? ec : errnoCode());
    const int dirFd = fd.get();
    Dir dir = openDir(std::move(fd));
    if (!dir) posix::failErrno("Cannot list the folder", folderShown);
    errno = 0;
    while (const dirent* e = ::readdir(dir.get())) {
        if (e->d_type != DT_REG && e->d_type != DT_DIR && !isDotOrDotDot(e->d_name)) {
            struct stat st;
            if (::fstatat(dirFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
                posix::failErrno("Cannot examine", shown(*h, r.empty() ? e->d_name : r + "/" + e->d_name));
            if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
                bad = fromUtf8(r.empty() ? std::string(e->d_name) : r + "/" + e->d_name);
                why = posix::notRegularFileCode(st.st_mode);
                ::unlinkat(dirFd, e->d_name, 0);  // best effort: the folder is being built
                return false;
            }
        }
        errno = 0;
    }
    if (errno != 0) posix::failErrno("Cannot list the folder", folderShown);
    return true;
}

void LocalFileSystemOps::removeAllIn(FolderHandle& folder, const std::u16string& rel, error_code& ec) {
    LocalFolderHandle* h = ours(folder);
    if (!h) return FileSystemOps::removeAllIn(folder, rel, ec);
    reportingIn(ec, [&] {
        const std::string r = toUtf8(rel);
        if (r.empty()) {
            // The held folder itself stays; its content goes.
            emptyFolder(h->fd(), ec);
            return;
        }
        posix::Place place;
        if (!posix::placeOf(h->fd(), r, place, ec)) {
            if (ec == boost::system::errc::no_such_file_or_directory) ec.clear();
            return;
        }
        removeEntry(place.dir, place.name.c_str(), ec);
    });
}

boost::shared_ptr<std::istream> LocalFileSystemOps::createInputStreamIn(FolderHandle& folder,
                                                                        const std::u16string& rel, int mode,
                                                                        error_code& ec) {
    LocalFolderHandle* h = ours(folder);
    if (!h) return FileSystemOps::createInputStreamIn(folder, rel, mode, ec);
    return streamOn<posix::FdIStream>(mode, ec, [&](int flags, mode_t perms, struct stat& st, error_code& e) {
        return openRegularFileBeneath(h->fd(), toUtf8(rel), flags, perms, st, e);
    });
}

boost::shared_ptr<std::ostream> LocalFileSystemOps::createOutputStreamIn(FolderHandle& folder,
                                                                         const std::u16string& rel, int mode,
                                                                         error_code& ec) {
    LocalFolderHandle* h = ours(folder);
    if (!h) return FileSystemOps::createOutputStreamIn(folder, rel, mode, ec);
    return streamOn<posix::FdOStream>(mode, ec, [&](int flags, mode_t perms, struct stat& st, error_code& e) {
        return openRegularFileBeneath(h->fd(), toUtf8(rel), flags, perms, st, e);
    });
}

boost::shared_ptr<std::ostream> LocalFileSystemOps::createNewOutputStreamIn(FolderHandle& folder,
                                                                            const std::u16string& rel,
                                                                            error_code& ec) {
    LocalFolderHandle* h = ours(folder);
    if (!h) return FileSystemOps::createNewOutputStreamIn(folder, rel, ec);
    return reportingIn(ec, [&]() -> boost::shared_ptr<std::ostream> {
        posix::Place place;
        if (!posix::placeOf(h->fd(), toUtf8(rel), place, ec)) return {};
        // Made by this call, so a regular file that nothing else has opened.
        Fd fd(::openat(place.dir, place.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (!fd) {
            ec = errnoCode();
            return {};
        }
        return boost::make_shared<posix::FdOStream>(std::move(fd));
    });
}

void LocalFileSystemOps::syncFileIn(FolderHandle& folder, const std::u16string& rel) {
    if (m_durability != Durability::Flush) return;
    LocalFolderHandle* h = ours(folder);
    if (!h) return FileSystemOps::syncFileIn(folder, rel);
    const std::string r = toUtf8(rel);
    error_code ec;
    Fd fd = posix::openBeneath(h->fd(), r, O_RDONLY | O_NONBLOCK, 0, ec);
    if (!fd) posix::fail("Cannot open for flushing", shown(folder, r), ec);
    if (::fsync(fd.get()) != 0) posix::failErrno("Cannot flush to disk", shown(folder, r));
}

void LocalFileSystemOps::syncFolderIn(FolderHandle& folder, const std::u16string& rel) {
    if (m_durability != Durability::Flush) return;
    LocalFolderHandle* h = ours(folder);
    if (!h) return FileSystemOps::syncFolderIn(folder, rel);
    const std::string r = toUtf8(rel);
    if (r.empty()) {
        if (::fsync(h->fd()) != 0) posix::failErrno("Cannot flush the folder", shown(folder, r));
        return;
    }
    error_code ec;
    Fd fd = posix::openBeneath(h->fd(), r, O_RDONLY | O_DIRECTORY, 0, ec);
    if (!fd) posix::fail("Cannot flush the folder", shown(folder, r), ec);
    if (::fsync(fd.get()) != 0) posix::failErrno("Cannot flush the folder", shown(folder, r));
}

namespace {

// Below this, freeing a file's storage costs less than holding it does.
constexpr std::uint64_t kLargeFileBytes = 16u << 20;
// Held at once by one call, whatever the number of files.
constexpr std::size_t kMostHeld = 64;

// Where a name removed while its file is held goes at once. NFS keeps such a
// file under a hidden name in its folder (".nfs..."), which could then not be
// removed: only file systems known to let the name go are trusted.
bool removesHeldFiles(int dir) {
    struct statfs st;
    if (::fstatfs(dir, &st) != 0) return false;
    switch (static_cast<unsigned long>(st.f_type)) {
    case EXT4_SUPER_MAGIC:  // ext2 and ext3 as well
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
        return true;
    default:
        return false;
    }
}

class LocalHeldFiles : public FileSystemOps::HeldFiles {
public:
    explicit LocalHeldFiles(std::vector<Fd> fds) : m_fds(std::move(fds)) {}
    ~LocalHeldFiles() override { posix::releaseLater(std::move(m_fds)); }

private:
    std::vector<Fd> m_fds;
};

}  // namespace

std::unique_ptr<FileSystemOps::HeldFiles> LocalFileSystemOps::holdLargeFilesIn(FolderHandle& folder,
                                                                              const std::vector<std::u16string>& rels) {
    LocalFolderHandle* h = ours(folder);
    if (!h || rels.empty() || !removesHeldFiles(h->fd())) return FileSystemOps::holdLargeFilesIn(folder, rels);
    std::vector<Fd> held;
    for (const std::u16string& rel : rels) {
        if (held.size() == kMostHeld) break;
        try {
            error_code ec;
            // O_PATH: nothing read, no permission needed, no side effect.
            Fd fd = posix::openBeneath(h->fd(), toUtf8(rel), O_PATH, 0, ec);
            struct stat st;
            if (fd && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
                static_cast<std::uint64_t>(st.st_blocks) * 512 >= kLargeFileBytes)
                held.push_back(std::move(fd));
        } catch (const std::exception&) {
            // Not held: freed by its removal.
        }
    }
    if (held.empty()) return nullptr;
    try {
        return std::unique_ptr<HeldFiles>(new LocalHeldFiles(std::move(held)));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

namespace {

// A mount table's path field, whose space, tab, newline and backslash are
// written as three octal digits after a backslash.
std::string unescapedMountPath(const std::string& field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3') {
            out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

// The first mount point strictly below folder (an absolute path), from the
// process's own mount table; "" when there is none, or no table to read.
// Finds a file mounted over a part's file, which a listing by entry types
// cannot tell from the part's own.
std::string mountPointBelow(const std::string& folder) {
    FILE* table = std::fopen("/proc/self/mountinfo", "re");
    if (!table) return std::string();
    const std::string prefix = folder == "/" ? folder : folder + "/";
    std::string found;
    char* line = nullptr;
    std::size_t capacity = 0;
    while (found.empty() && ::getline(&line, &capacity, table) > 0) {
        // "id parent major:minor root mountpoint options...": the fifth field.
        const char* field = line;
        for (int skip = 0; skip < 4 && field; ++skip) {
            field = std::strchr(field, ' ');
            if (field) ++field;
        }
        if (!field) continue;
        const char* end = std::strchr(field, ' ');
        const std::string point = unescapedMountPath(end ? std::string(field, end) : std::string(field));
        if (point.size() > prefix.size() && point.compare(0, prefix.size(), prefix) == 0) found = point;
    }
    std::free(line);
    std::fclose(table);
    return found;
}

}  // namespace

void LocalFileSystemOps::listFilesIn(FolderHandle& folder, const FileFound& found) {
    LocalFolderHandle* h = ours(folder);
    if (!h) return FileSystemOps::listFilesIn(folder, found);
    const std::string shownRoot = toUtf8(folder.path());
    // What is mounted inside is no part of the package, file or folder.
    const std::string mounted = mountPointBelow(shownRoot);
    if (!mounted.empty())
        throw Exception("Cannot carry " + printable(mounted) + " as a part: " + posix::mountOnPathCode().message(),
                        posix::mountOnPathCode());
    // Each walk opens a descriptor of its own: reading entries moves the
    // position of the one read.
    if (ParallelLister(found, shownRoot).list(h->fd())) return;
    Fd fd(::openat(h->fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) posix::failErrno("Cannot list the folder", shownRoot);
    Lister(found, true).list(std::move(fd), shownRoot);
}

std::size_t LocalFileSystemOps::streamFileBudget() {
    // Half the limit, less what a commit, a listing and a removal hold at
    // once; every package keeps at least one file all the same.
    const std::size_t half = internal::openFileLimit() / 2;
    return half <= 17 ? 1 : std::min<std::size_t>(half - 16, 4096);
}

}  // namespace opc

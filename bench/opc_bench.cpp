// Measures the folder package against what a careful program would do by
// hand on the same folder, in the same process, and prints the ratios.
// Absolute times depend on the machine; only the ratios are meant to be read.
//
//   opc_bench [--size=small|full|million] [--dir=FOLDER] [benchmark flags]
//   (million: open, the commit's CPU and memory at 1,000,000 empty parts)
//   opc_bench --memory-child=PACKAGE   (internal: one memory measurement)
#include <opc/fspackage/FileSystemPhysicalPackage.h>

#include <opc/core/ForwardingFileSystemOps.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using opc::interfaces::IPhysicalPackage;

constexpr std::size_t kPartSize = 4096;
constexpr std::size_t kChunk = 64 * 1024;

struct Config {
    std::vector<int> partCounts;
    std::size_t partSize = kPartSize;  // of each part of the trees
    bool treeFiguresOnly = false;      // only open, the commit's CPU and memory
    std::size_t bigPart = 0;     // the streamed part
    std::size_t hugePart = 0;    // the untouched part beside one small change
    int iterations = 0;
    int slowIterations = 0;      // for the largest trees
    int workbookRows = 0;        // rows of each of the three sheets opcdir pack packs
    int growthParagraphs = 0;    // of the document committed again after each one-word edit
    int growthEdits = 0;
    std::size_t sheetBytes = 0;  // the sheet opcdir diff and textconv read
    std::vector<std::size_t> filterSheets;  // the sheets of the workbooks the git filters rewrite
    std::size_t dirtyRegion = 0; // what the dirty writer keeps rewriting
    double dirtyWarmUp = 0;      // seconds it writes before a measurement
    int loadedPartCount = 0;     // the package measured beside the writer
    int smallParts = 0;          // opcdir pack and unpack of many small parts
    std::size_t largePart = 0;   // opcdir pack and unpack of one large part
    int peerIterations = 0;      // paired turns of opcdir against its peers
    std::string dir;
};

Config g_config;
std::string g_workDir;  // removed on every way out
bool g_failed = false;
bool g_verbose = false;  // --verbose: every sample on stderr

struct Result {
    std::string figure;
    std::string baseline;
    double base = 0;  // median seconds
    double lib = 0;
    double ratio = 0;
    std::string goal;
    bool met = false;
    bool ratioOnly = false;  // a plain ratio (no times), shown to three places
};
std::vector<Result> g_results;

void removeWorkDir() {
    if (g_workDir.empty()) return;
    std::error_code ec;  // best effort: nothing else can be done on the way out
    fs::remove_all(g_workDir, ec);
    g_workDir.clear();
}

void onSignal(int sig) {
    removeWorkDir();
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

[[noreturn]] void die(const std::string& what) {
    throw std::runtime_error(what + (errno ? std::string(": ") + std::strerror(errno) : ""));
}

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

double timed(const std::function<void()>& body) {
    const auto t0 = Clock::now();
    body();
    return seconds(Clock::now() - t0);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Records the medians of base's and lib's times: for a cost, met when lib's
// over base's is at most goal; for a stream (throughput), when base's over
// lib's is at least goal.
Result& recordTimes(const std::string& figure, const std::string& baseline, const std::vector<double>& base,
                    const std::vector<double>& lib, double goal, bool throughput = false) {
    Result r;
    r.figure = figure;
    r.baseline = baseline;
    r.base = median(base);
    r.lib = median(lib);
    // A zero below the ratio (a clock that counted nothing) gives no ratio.
    const bool measured = throughput ? r.lib > 0 : r.base > 0;
    r.ratio = !measured ? 0 : throughput ? r.base / r.lib : r.lib / r.base;
    r.met = measured && (throughput ? r.ratio >= goal : r.ratio <= goal);
    char g[32];
    std::snprintf(g, sizeof g, throughput ? ">= %.2f" : "<= %.2f", goal);
    r.goal = g;
    g_results.push_back(r);
    return g_results.back();
}

// Records a plain ratio, no times, met when it is at most goal.
Result& recordRatio(const std::string& figure, const std::string& baseline, double ratio, double goal) {
    Result r;
    r.figure = figure;
    r.baseline = baseline;
    r.ratio = ratio;
    char g[32];
    std::snprintf(g, sizeof g, "<= %.2f", goal);
    r.goal = g;
    r.met = ratio <= goal;
    r.ratioOnly = true;
    g_results.push_back(r);
    return g_results.back();
}

void writeWhole(const std::string& path, const char* data, std::size_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) die("cannot create " + path);
    for (std::size_t off = 0; off < size;) {
        const ssize_t n = ::write(fd, data + off, size - off);
        if (n < 0) die("cannot write " + path);
        off += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

void writeFilled(const std::string& path, std::size_t size, char fill) {
    const std::string chunk(kChunk, fill);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) die("cannot create " + path);
    for (std::size_t off = 0; off < size;) {
        const std::size_t want = std::min(kChunk, size - off);
        const ssize_t n = ::write(fd, chunk.data(), want);
        if (n < 0) die("cannot write " + path);
        off += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

std::string readWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::size_t countFiles(const std::string& root) {
    std::size_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) ++n;
    return n;
}

// The tree's shape. Nested: folders of a hundred parts, three levels down,
// like a document with many images. Flat: one folder of all. Workbook: a
// workbook's sheets, xl/worksheets/sheetK.xml beside
// xl/worksheets/_rels/sheetK.xml.rels, two folders of half the parts.
enum class TreeShape { Nested, Flat, Workbook };

const char* shapeName(TreeShape shape) {
    return shape == TreeShape::Flat       ? "one flat folder"
           : shape == TreeShape::Workbook ? "workbook's sheets"
                                          : "nested folders";
}

std::string partRel(int i, TreeShape shape = TreeShape::Nested) {
    if (shape == TreeShape::Flat) return "xl/part" + std::to_string(i) + ".xml";
    if (shape == TreeShape::Workbook)
        return i % 2 == 0 ? "xl/worksheets/sheet" + std::to_string(i / 2 + 1) + ".xml"
                          : "xl/worksheets/_rels/sheet" + std::to_string(i / 2 + 1) + ".xml.rels";
    return "xl/d" + std::to_string(i / 1000) + "/e" + std::to_string(i / 100 % 10) + "/part" +
           std::to_string(i) + ".xml";
}

std::string makeTree(int parts, TreeShape shape = TreeShape::Nested) {
    const char* kind = shape == TreeShape::Flat ? "/flat" : shape == TreeShape::Workbook ? "/workbook" : "/tree";
    const std::string root = g_workDir + kind + std::to_string(parts);
    if (fs::exists(root)) return root;
    fs::create_directories(root);
    writeWhole(root + "/[Content_Types].xml", "<Types/>", 8);
    std::string body(g_config.partSize, 'x');
    std::set<fs::path> made;
    for (int i = 0; i < parts; ++i) {
        const std::string path = root + "/" + partRel(i, shape);
        if (made.insert(fs::path(path).parent_path()).second) fs::create_directories(fs::path(path).parent_path());
        if (!body.empty()) std::snprintf(&body[0], body.size(), "part %d", i);
        writeWhole(path, body.data(), body.size());
    }
    ::sync();
    return root;
}

std::string makeBigPackage(const std::string& name, std::size_t size) {
    const std::string root = g_workDir + "/" + name;
    if (fs::exists(root)) return root;
    fs::create_directories(root + "/media");
    writeWhole(root + "/[Content_Types].xml", "<Types/>", 8);
    writeWhole(root + "/small.xml", "<small/>", 8);
    writeFilled(root + "/media/big.bin", size, 'b');
    ::sync();
    return root;
}

opc::interfaces::IPhysicalPart* findPart(IPhysicalPackage& p, const std::u16string& name) {
    for (auto* part : p.getParts())
        if (part->getName() == name) return part;
    throw std::runtime_error("part not found: " + opc::toUtf8(name));
}

void writeAll(opc::interfaces::IPhysicalOutputStream* out, const char* data, std::size_t size) {
    for (std::size_t off = 0; off < size; off += kChunk) {
        const auto n = static_cast<std::streamsize>(std::min(kChunk, size - off));
        out->write(data + off, n);
    }
    out->flush();
    if (out->fail()) throw std::runtime_error("part write failed");
}

// The baseline of a listing: readdir, and one lstat per entry.
void listByHand(const std::string& dir, std::vector<std::string>& out) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) die("cannot list " + dir);
    while (const dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        std::string path = dir + "/" + e->d_name;
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0) die("cannot examine " + path);
        if (S_ISDIR(st.st_mode))
            listByHand(path, out);
        else
            out.push_back(std::move(path));
    }
    ::closedir(d);
}

// The floor of a listing: one walk of the tree's folders, types taken from
// the entries (a stat only where the file system leaves a type unknown),
// each file's relative path kept.
void walkByHand(int dirFd, const std::string& rel, std::vector<std::string>& out) {
    DIR* d = ::fdopendir(dirFd);
    if (!d) die("cannot list " + rel);
    while (const dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        unsigned char type = e->d_type;
        if (type == DT_UNKNOWN) {
            struct stat st;
            if (::fstatat(dirFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) die("cannot examine " + rel);
            type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
        }
        std::string path = rel.empty() ? std::string(e->d_name) : rel + "/" + e->d_name;
        if (type == DT_DIR) {
            const int sub = ::openat(dirFd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) die("cannot open " + path);
            walkByHand(sub, path, out);
        } else {
            out.push_back(std::move(path));
        }
    }
    ::closedir(d);
}

void walkByHand(const std::string& dir, std::vector<std::string>& out) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) die("cannot open " + dir);
    walkByHand(fd, "", out);
}

void run(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) die("cannot run " + argv[0]);
    int status = 0;
    if (::waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error(argv[0] + " failed");
}


// Runs baseline and library in turns, each on a quiet disk, and records the
// ratio of their medians. Each side returns the seconds it took, so that it
// can leave its own setting up and tearing down out of the figure.
void compare(benchmark::State& state, const std::string& figure, const std::string& baselineName,
             const std::function<double()>& baseline, const std::function<double()>& library, double goal,
             bool throughputGoal) {
    std::vector<double> base, lib;
    int i = 0;
    for (auto _ : state) {
        for (int turn = 0; turn < 2; ++turn) {
            const bool libTurn = (turn == 0) == (i % 2 == 1);
            ::sync();  // what one side left for write-back is not charged to the other
            const double t = libTurn ? library() : baseline();
            (libTurn ? lib : base).push_back(t);
            if (g_verbose) std::fprintf(stderr, "  %s %s %.2f ms\n", figure.c_str(), libTurn ? "library" : "baseline", t * 1e3);
            if (libTurn) state.SetIterationTime(t);
        }
        ++i;
    }
    // Costs compare times; streams compare throughput (baseline time over
    // library time).
    const Result& r = recordTimes(figure, baselineName, base, lib, goal, throughputGoal);
    state.counters["base_ms"] = r.base * 1e3;
    state.counters["lib_ms"] = r.lib * 1e3;
    state.counters["ratio"] = r.ratio;
}

void check(bool ok, const std::string& what) {
    if (!ok) throw std::runtime_error("check failed: " + what);
}

template <typename F>
void guarded(benchmark::State& state, F body) {
    try {
        body();
    } catch (const std::exception& e) {
        g_failed = true;
        state.SkipWithError(e.what());
    }
}

std::u16string u16(const std::string& s) {
    return opc::fromUtf8(s);
}

// open(Read) + getParts against a listing by hand, on a tree of the shape
// range 2: the walk alone (range 1 = 0), or the walk with an lstat per file (1).
void benchOpen(benchmark::State& state) {
    guarded(state, [&] {
        const int n = static_cast<int>(state.range(0));
        const bool withStat = state.range(1) != 0;
        const auto shape = static_cast<TreeShape>(state.range(2));
        const std::string root = makeTree(n, shape);
        std::size_t listed = 0, parts = 0;
        compare(
            state, "open(Read) + getParts, " + std::to_string(n) + " parts, " + shapeName(shape),
            withStat ? "readdir walk + lstat per file" : "readdir walk, types from d_type",
            [&] {
                std::vector<std::string> files;
                const double t = timed([&] {
                    if (withStat)
                        listByHand(root, files);
                    else
                        walkByHand(root, files);
                });
                listed = files.size();
                return t;
            },
            [&] {
                // Destroyed outside the figure: a caller keeps it open to use it.
                opc::fspackage::FileSystemPhysicalPackage pkg(u16(root));
                IPhysicalPackage& p = pkg;
                const double t = timed([&] {
                    p.open(opc::interfaces::Read);
                    parts = p.getParts().size();
                });
                p.close(true);
                return t;
            },
            withStat ? 1.1 : 1.5, false);
        check(listed == static_cast<std::size_t>(n) + 1, "the listing found every file");
        check(parts == static_cast<std::size_t>(n), "getParts returned every part but the content types");
        {
            opc::fspackage::FileSystemPhysicalPackage pkg(u16(root));
            IPhysicalPackage& p = pkg;
            p.open(opc::interfaces::Read);
            findPart(p, u16("/" + partRel(n - 1, shape)));
        }
    });
}

// Rewrites one part of an existing package and commits, through fs.
double commitOneChangeThrough(opc::FileSystemOps& fs, const std::string& root, const std::string& rel,
                              const std::string& bytes) {
    return timed([&] {
        opc::fspackage::FileSystemPhysicalPackage pkg(u16(root), fs);
        IPhysicalPackage& p = pkg;
        p.open(opc::interfaces::ReadWrite);
        writeAll(findPart(p, u16("/" + rel))->getOutputStream(), bytes.data(), bytes.size());
        p.close(false);
    });
}

double commitOneChange(const std::string& root, const std::string& rel, const std::string& bytes) {
    opc::LocalFileSystemOps local;
    return commitOneChangeThrough(local, root, rel, bytes);
}

void checkCommitted(const std::string& root, int n, const std::string& rel, const std::string& bytes,
                    TreeShape shape = TreeShape::Nested) {
    check(readWhole(root + "/" + rel) == bytes, "the rewritten part holds the new bytes");
    const std::string untouched = readWhole(root + "/" + partRel(0, shape));
    check(g_config.partSize == 0 ? untouched.empty() : untouched.compare(0, 6, "part 0") == 0,
          "an untouched part kept its bytes");
    check(countFiles(root) == static_cast<std::size_t>(n) + 1, "every part survived the commits");
}

void benchCommit(benchmark::State& state) {
    guarded(state, [&] {
        const int n = static_cast<int>(state.range(0));
        const std::string root = makeTree(n);
        const std::string copy = g_workDir + "/copy", backup = g_workDir + "/backup";
        const std::string rel = partRel(n / 2);
        std::string bytes(kPartSize, 'y');
        int round = 0;
        compare(
            state, "commit of 1 changed part in " + std::to_string(n),
            "cp -a --reflink=auto, sync, 2 renames, rm -r",
            [&] {
                std::snprintf(&bytes[0], bytes.size(), "round %d", ++round);
                return timed([&] {
                    run({"cp", "-a", "--reflink=auto", root, copy});
                    writeWhole(copy + "/" + rel, bytes.data(), bytes.size());
                    ::sync();
                    if (::rename(root.c_str(), backup.c_str()) != 0) die("rename");
                    if (::rename(copy.c_str(), root.c_str()) != 0) die("rename");
                    fs::remove_all(backup);
                });
            },
            [&] {
                std::snprintf(&bytes[0], bytes.size(), "round %d", ++round);
                return commitOneChange(root, rel, bytes);
            },
            n >= 10000 ? 0.3 : 1.0, false);
        checkCommitted(root, n, rel, bytes);
        // Whether the commit shared the untouched files' storage (a hard
        // link keeps the inode) or had to copy them: shown, not required.
        struct stat before, after;
        const std::string untouched = root + "/" + partRel(0);
        if (::stat(untouched.c_str(), &before) != 0) die("cannot examine " + untouched);
        commitOneChange(root, rel, bytes);
        if (::stat(untouched.c_str(), &after) != 0) die("cannot examine " + untouched);
        state.counters["untouched_linked"] = before.st_ino == after.st_ino ? 1 : 0;
    });
}

// The same commit by hand with hard links, as a careful person would type it:
// cp -al pkg staged, replace the part, sync, mv pkg old, mv staged pkg, rm -rf old.
double commitByHandWithLinks(const std::string& root, const std::string& rel, const std::string& bytes) {
    const std::string staged = g_workDir + "/staged", old = g_workDir + "/old";
    return timed([&] {
        run({"cp", "-al", root, staged});
        // The link shares the package's file: replaced, never written through.
        const std::string part = staged + "/" + rel;
        if (::unlink(part.c_str()) != 0) die("cannot remove " + part);
        writeWhole(part, bytes.data(), bytes.size());
        ::sync();
        if (::rename(root.c_str(), old.c_str()) != 0) die("rename");
        if (::rename(staged.c_str(), root.c_str()) != 0) die("rename");
        fs::remove_all(old);
    });
}

// One turn of a commit of the part rel with these bytes; returns its time.
using CommitTurn = std::function<double(const std::string& root, const std::string& rel, const std::string& bytes)>;

// The baseline and the library take turns committing one changed part of the
// n-part tree (fresh bytes each turn), then the tree is checked.
void compareCommits(benchmark::State& state, const std::string& figure, const std::string& baseline,
                    int partIndex, const CommitTurn& base, const CommitTurn& lib, double goal) {
    const int n = static_cast<int>(state.range(0));
    const std::string root = makeTree(n);
    const std::string rel = partRel(partIndex);
    std::string bytes(kPartSize, 'c');
    int round = 0;
    const auto turn = [&](const CommitTurn& commit) {
        std::snprintf(&bytes[0], bytes.size(), "round %d", ++round);
        return commit(root, rel, bytes);
    };
    compare(
        state, figure, baseline, [&] { return turn(base); }, [&] { return turn(lib); }, goal, false);
    checkCommitted(root, n, rel, bytes);
}

void benchCommitLinks(benchmark::State& state) {
    guarded(state, [&] {
        const int n = static_cast<int>(state.range(0));
        compareCommits(state, "commit of 1 changed part in " + std::to_string(n) + ", vs links",
                       "cp -al, replace, sync, 2 renames, rm -rf", n / 2, commitByHandWithLinks, commitOneChange,
                       1.0);
    });
}

// Seconds of CPU (user and system, every thread of the process) body takes.
double cpuOf(const std::function<void()>& body) {
    const auto cpu = [] {
        struct rusage u;
        if (::getrusage(RUSAGE_SELF, &u) != 0) die("getrusage");
        return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
               static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
    };
    const double before = cpu();
    body();
    return cpu() - before;
}

// The least a durable commit of one changed part can do, by hand on one
// thread: the staged tree's folders made, one linkat per other file relative
// to open folders, the changed file written and flushed, every staged folder
// flushed, one exchange, the parent flushed, the old tree removed by entry
// type.
void linkTreeByHand(int from, int to, const std::string& rel, const std::string& changed, const std::string& bytes) {
    DIR* d = ::fdopendir(from);
    if (!d) die("cannot list " + rel);
    while (const dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        const std::string path = rel.empty() ? std::string(e->d_name) : rel + "/" + e->d_name;
        if (e->d_type == DT_DIR) {
            if (::mkdirat(to, e->d_name, 0755) != 0) die("cannot make " + path);
            const int sub = ::openat(from, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            const int subTo = ::openat(to, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0 || subTo < 0) die("cannot open " + path);
            linkTreeByHand(sub, subTo, path, changed, bytes);
            if (::fsync(subTo) != 0) die("fsync");
            ::close(subTo);
        } else if (path == changed) {
            const int fd = ::openat(to, e->d_name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
                ::fsync(fd) != 0)
                die("cannot write " + path);
            ::close(fd);
        } else if (::linkat(from, e->d_name, to, e->d_name, 0) != 0) {
            die("cannot link " + path);
        }
    }
    ::closedir(d);
}

void removeTreeByHand(int dir) {
    DIR* d = ::fdopendir(dir);
    if (!d) die("cannot list");
    ::rewinddir(d);  // a duplicate read to its end may share the position
    while (const dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        if (e->d_type == DT_DIR) {
            const int sub = ::openat(dir, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) die("cannot open");
            removeTreeByHand(sub);
            if (::unlinkat(dir, e->d_name, AT_REMOVEDIR) != 0) die("cannot remove");
        } else if (::unlinkat(dir, e->d_name, 0) != 0) {
            die("cannot remove");
        }
    }
    ::closedir(d);
}

// What a commit by hand works in: the old tree, a fresh staged folder beside
// it and their parent, open.
struct FloorFolders {
    std::string staged;
    int from, to, parent;
};

FloorFolders openFloorFolders(const std::string& root) {
    FloorFolders f{g_workDir + "/floor-staged", -1, -1, -1};
    fs::remove_all(f.staged);  // what a turn that failed left
    if (::mkdir(f.staged.c_str(), 0755) != 0) die("cannot make " + f.staged);
    f.from = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    f.to = ::open(f.staged.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    f.parent = ::open(g_workDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (f.from < 0 || f.to < 0 || f.parent < 0) die("cannot open the trees");
    return f;
}

void commitFloorByHand(const std::string& root, const std::string& rel, const std::string& bytes) {
    const FloorFolders folders = openFloorFolders(root);
    const std::string& staged = folders.staged;
    const int from = folders.from, to = folders.to, parent = folders.parent;
    // The walk closes what it reads; from is read again for the removal.
    linkTreeByHand(::dup(from), to, "", rel, bytes);
    if (::fsync(to) != 0) die("fsync");
    if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, root.c_str(), RENAME_EXCHANGE) != 0) die("exchange");
    if (::fsync(parent) != 0) die("fsync");
    ::close(to);
    ::close(parent);
    // from holds the old tree, now at the staged name.
    removeTreeByHand(from);
    if (::rmdir(staged.c_str()) != 0) die("cannot remove " + staged);
}

// The tree below the open folder dir (closed here) as a floor lists it: each
// folder's path below it ("" for dir itself) with its files' names, every
// folder before what it holds.
struct ListedFolder {
    std::string rel;
    std::vector<std::string> files;
};

void listTreeByHand(int dir, const std::string& rel, std::vector<ListedFolder>& out) {
    DIR* d = ::fdopendir(dir);
    if (!d) die("cannot list " + rel);
    ::rewinddir(d);  // a duplicate read to its end may share the position
    const std::size_t me = out.size();
    out.push_back(ListedFolder{rel, {}});
    std::vector<std::string> subfolders;
    while (const dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        (e->d_type == DT_DIR ? subfolders : out[me].files).emplace_back(e->d_name);
    }
    for (const std::string& name : subfolders) {
        const int sub = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) die("cannot open " + name);
        listTreeByHand(sub, rel.empty() ? name : rel + "/" + name, out);
    }
    ::closedir(d);
}

// The threads the library fans a commit out over at most.
int floorThreads() {
    return static_cast<int>(std::min(8u, std::max(1u, std::thread::hardware_concurrency())));
}

// Runs task(i) for every i below count on threads threads, each taking the next i when free.
void onThreads(std::size_t count, int threads, const std::function<void(std::size_t)>& task) {
    std::atomic<std::size_t> next(0);
    const auto work = [&] {
        for (std::size_t i = next++; i < count; i = next++) task(i);
    };
    std::vector<std::thread> others;
    for (int t = 1; t < threads; ++t) others.emplace_back(work);
    work();
    for (std::thread& t : others) t.join();
}

int openFolderBelow(int root, const std::string& rel) {
    const int fd =
        rel.empty() ? ::dup(root) : ::openat(root, rel.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) die("cannot open " + rel);
    return fd;
}

// The same durable commit by hand on threads threads: the old tree listed,
// its folders made, each folder's links made and the folder flushed on one
// thread (links into one folder wait on its lock), the largest folders first;
// one exchange, the parent flushed; the old tree listed again and its files
// removed in runs of 512 over the threads, large folders spread, then its
// folders, deepest first.
void commitFloorOnThreads(const std::string& root, const std::string& rel, const std::string& bytes, int threads) {
    const FloorFolders folders = openFloorFolders(root);
    const std::string& staged = folders.staged;
    const int from = folders.from, to = folders.to, parent = folders.parent;
    std::vector<ListedFolder> tree;
    listTreeByHand(::dup(from), "", tree);
    for (std::size_t i = 1; i < tree.size(); ++i)
        if (::mkdirat(to, tree[i].rel.c_str(), 0755) != 0) die("cannot make " + tree[i].rel);
    std::vector<std::size_t> order(tree.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return tree[a].files.size() > tree[b].files.size(); });
    onThreads(order.size(), threads, [&](std::size_t k) {
        const ListedFolder& folder = tree[order[k]];
        const int in = openFolderBelow(from, folder.rel);
        const int out = openFolderBelow(to, folder.rel);
        for (const std::string& name : folder.files) {
            if ((folder.rel.empty() ? name : folder.rel + "/" + name) == rel) {
                const int fd = ::openat(out, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
                if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
                    ::fsync(fd) != 0)
                    die("cannot write " + rel);
                ::close(fd);
            } else if (::linkat(in, name.c_str(), out, name.c_str(), 0) != 0) {
                die("cannot link " + name);
            }
        }
        if (::fsync(out) != 0) die("fsync");
        ::close(in);
        ::close(out);
    });
    if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, root.c_str(), RENAME_EXCHANGE) != 0) die("exchange");
    if (::fsync(parent) != 0) die("fsync");
    ::close(to);
    ::close(parent);
    // from holds the old tree, now at the staged name.
    std::vector<ListedFolder> old;
    listTreeByHand(::dup(from), "", old);
    struct Run {
        std::size_t folder, begin, end;
    };
    std::vector<Run> runs;
    for (std::size_t f = 0; f < old.size(); ++f)
        for (std::size_t b = 0; b < old[f].files.size(); b += 512)
            runs.push_back(Run{f, b, std::min(old[f].files.size(), b + 512)});
    onThreads(runs.size(), threads, [&](std::size_t k) {
        const Run& run = runs[k];
        const int dir = openFolderBelow(from, old[run.folder].rel);
        for (std::size_t i = run.begin; i < run.end; ++i)
            if (::unlinkat(dir, old[run.folder].files[i].c_str(), 0) != 0) die("cannot remove");
        ::close(dir);
    });
    for (std::size_t f = old.size(); f-- > 1;)
        if (::unlinkat(from, old[f].rel.c_str(), AT_REMOVEDIR) != 0) die("cannot remove " + old[f].rel);
    ::close(from);
    if (::rmdir(staged.c_str()) != 0) die("cannot remove " + staged);
}

// A one-part commit on each shape against both floors, the one-thread walk
// and the same commit by hand on as many threads as the library uses at
// most: in turns, the order changing every turn, the wall and CPU time of
// each. The library's CPU against the one-thread floor's says what its
// threads cost; its wall and CPU against the many-thread floor's whether
// they buy what threads can.
void benchCommitCpu(benchmark::State& state) {
    guarded(state, [&] {
        const int n = static_cast<int>(state.range(0));
        const TreeShape shape = static_cast<TreeShape>(state.range(1));
        const std::string root = makeTree(n, shape);
        const std::string rel = partRel(n / 5, shape);
        const int threads = floorThreads();
        std::string bytes(kPartSize, 'c');
        int round = 0;
        struct Side {
            std::function<void()> commit;
            std::vector<double> wall, cpu;
        };
        Side sides[3] = {{[&] { commitFloorByHand(root, rel, bytes); }, {}, {}},
                         {[&] { commitFloorOnThreads(root, rel, bytes, threads); }, {}, {}},
                         {[&] { commitOneChange(root, rel, bytes); }, {}, {}}};
        int i = 0;
        for (auto _ : state) {
            for (int k = 0; k < 3; ++k) {
                Side& side = sides[(i + k) % 3];
                std::snprintf(&bytes[0], bytes.size(), "round %d", ++round);
                ::sync();  // what one side left for write-back is not charged to the next
                double wall = 0;
                side.cpu.push_back(cpuOf([&] { wall = timed(side.commit); }));
                side.wall.push_back(wall);
                if (g_verbose)
                    std::fprintf(stderr, "  commit, %s: %s %.2f ms, CPU %.2f ms\n", shapeName(shape),
                                 &side == &sides[2] ? "library" : &side == &sides[1] ? "by hand, threads" : "by hand",
                                 wall * 1e3, side.cpu.back() * 1e3);
                if (&side == &sides[2]) state.SetIterationTime(wall);
            }
            ++i;
        }
        checkCommitted(root, n, rel, bytes, shape);
        const std::string what = " of 1 changed part in " + std::to_string(n) + ", " + shapeName(shape);
        const std::string many = " (" + std::to_string(threads) + " threads)";
        // The nested tree gives every thread folders of its own; one flat
        // folder gives none a second; the workbook two.
        const Result& one = recordTimes("commit CPU (user+sys)" + what,
                                        "linkat per part from open folders, flushes, exchange, rm (1 thread)",
                                        sides[0].cpu, sides[2].cpu, shape == TreeShape::Nested ? 1.0 : 1.2);
        const Result& cpu = recordTimes("commit CPU (user+sys)" + what, "the same by hand" + many, sides[1].cpu,
                                        sides[2].cpu, 1.0);
        const Result& wall =
            recordTimes("commit wall time" + what, "the same by hand" + many, sides[1].wall, sides[2].wall, 1.0);
        state.counters["cpu_vs_1"] = one.ratio;
        state.counters["cpu_vs_n"] = cpu.ratio;
        state.counters["wall_vs_n"] = wall.ratio;
    });
}

// The removal of one flat folder of n files of 4 KiB that are the last names
// of their data (what a commit that rewrote every part leaves), against the
// same by hand on one thread and on 8 with the folder's files in runs of
// 128: freeing their storage waits for the disk, after the folder's lock is
// let go, so threads there buy time where they buy none for shared files.
void benchRemoveLastNames(benchmark::State& state) {
    guarded(state, [&] {
        const int n = static_cast<int>(state.range(0));
        const std::string tree = g_workDir + "/last-names";
        const std::string body(kPartSize, 'r');
        const auto make = [&] {
            fs::create_directories(tree + "/xl");
            for (int i = 0; i < n; ++i)
                writeWhole(tree + "/xl/part" + std::to_string(i) + ".xml", body.data(), body.size());
            ::sync();
        };
        const int threads = floorThreads();
        const auto byHand = [&](int on) {
            const int fd = ::open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd < 0) die("cannot open " + tree);
            if (on == 1) {
                removeTreeByHand(::dup(fd));
            } else {
                std::vector<ListedFolder> listed;
                listTreeByHand(::dup(fd), "", listed);
                const std::vector<std::string>& files = listed.at(1).files;
                const int xl = openFolderBelow(fd, "xl");
                onThreads((files.size() + 127) / 128, on, [&](std::size_t k) {
                    for (std::size_t i = k * 128; i < std::min(files.size(), k * 128 + 128); ++i)
                        if (::unlinkat(xl, files[i].c_str(), 0) != 0) die("cannot remove");
                });
                ::close(xl);
                if (::unlinkat(fd, "xl", AT_REMOVEDIR) != 0) die("cannot remove");
            }
            ::close(fd);
            if (::rmdir(tree.c_str()) != 0) die("cannot remove " + tree);
        };
        struct Side {
            std::function<void()> remove;
            std::vector<double> wall, cpu;
        };
        opc::LocalFileSystemOps local;
        Side sides[3] = {{[&] { byHand(1); }, {}, {}},
                         {[&] { byHand(threads); }, {}, {}},
                         {[&] { local.removeAll(u16(tree)); }, {}, {}}};
        int i = 0;
        for (auto _ : state) {
            for (int k = 0; k < 3; ++k) {
                Side& side = sides[(i + k) % 3];
                make();
                double wall = 0;
                side.cpu.push_back(cpuOf([&] { wall = timed(side.remove); }));
                side.wall.push_back(wall);
                check(!fs::exists(tree), "the removal left nothing");
                if (&side == &sides[2]) state.SetIterationTime(wall);
            }
            ++i;
        }
        const std::string what = "removal of one folder of " + std::to_string(n) + " last names of 4 KiB";
        const std::string many = " (" + std::to_string(threads) + " threads)";
        const Result& one =
            recordTimes(what, "unlinkat per file by hand (1 thread)", sides[0].wall, sides[2].wall, 1.0);
        const Result& wall = recordTimes(what, "the same, runs of 128" + many, sides[1].wall, sides[2].wall, 1.0);
        const Result& cpu =
            recordTimes(what + ", CPU", "the same, runs of 128" + many, sides[1].cpu, sides[2].cpu, 1.0);
        state.counters["wall_vs_1"] = one.ratio;
        state.counters["wall_vs_n"] = wall.ratio;
        state.counters["cpu_vs_n"] = cpu.ratio;
    });
}

// Another program's unflushed data on the same file system: a child that
// keeps rewriting a region of one file, never flushing, until stopped.
class DirtyWriter {
public:
    DirtyWriter() : m_file(g_workDir + "/dirty.bin") {
        m_pid = ::fork();
        if (m_pid < 0) die("fork");
        if (m_pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            writeUntilStopped();
        }
        // Long enough for the dirty data to reach the kernel's limits.
        ::usleep(static_cast<useconds_t>(g_config.dirtyWarmUp * 1e6));
    }
    ~DirtyWriter() {
        ::kill(m_pid, SIGKILL);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        // Unlinked, its dirty pages are dropped rather than written back into
        // the next turn's sync.
        ::unlink(m_file.c_str());
    }
    DirtyWriter(const DirtyWriter&) = delete;
    DirtyWriter& operator=(const DirtyWriter&) = delete;

private:
    [[noreturn]] void writeUntilStopped() {
        constexpr std::size_t kDirtyChunk = 64u << 20;
        const int fd = ::open(m_file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) ::_exit(1);
        std::unique_ptr<char[]> chunk(new char[kDirtyChunk]);
        std::memset(chunk.get(), 'd', kDirtyChunk);
        const std::size_t chunks = std::max<std::size_t>(1, g_config.dirtyRegion / kDirtyChunk);
        // Bounded, should the parent never stop it.
        const auto until = Clock::now() + std::chrono::minutes(10);
        for (std::size_t i = 0; Clock::now() < until; ++i) {
            chunk[0] = static_cast<char>(i);
            const off_t at = static_cast<off_t>((i % chunks) * kDirtyChunk);
            if (::pwrite(fd, chunk.get(), kDirtyChunk, at) < 0) ::_exit(1);
        }
        ::_exit(0);
    }

    std::string m_file;
    pid_t m_pid = -1;
};

// The library's own file system, except that the staged tree is not flushed
// file by file and folder by folder: one sync of the whole file system runs
// before the staged folder is published instead. What the commit did before
// per-file flushing; kept here to show what it costs.
class WholeFileSystemSync final : public opc::ForwardingFileSystemOps {
public:
    WholeFileSystemSync() : ForwardingFileSystemOps(m_local) {}

    void syncFile(const std::u16string&) override { m_pending = true; }
    void syncFolder(const std::u16string& path) override {
        if (opc::toUtf8(path).find("/.opc-tmp-") != std::string::npos) {
            m_pending = true;
            return;
        }
        target().syncFolder(path);
    }
    // The commit flushes its staged tree below the held staged folder.
    void syncFileIn(FolderHandle&, const std::u16string&) override { m_pending = true; }
    void syncFolderIn(FolderHandle&, const std::u16string&) override { m_pending = true; }
    void exchange(const std::u16string& a, const std::u16string& b) override {
        syncAll(a);
        target().exchange(a, b);
    }
    void rename(const std::u16string& from, const std::u16string& to) override {
        syncAll(from);
        target().rename(from, to);
    }

private:
    void syncAll(const std::u16string& near) {
        if (!m_pending) return;
        m_pending = false;
        const std::string path = opc::toUtf8(near);
        const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) die("cannot open " + path);
        const int rc = ::syncfs(fd);
        ::close(fd);
        if (rc != 0) die("syncfs");
    }

    opc::LocalFileSystemOps m_local;
    std::atomic<bool> m_pending{false};  // set by the commit's flushing threads
};

double commitOneChangeSyncingAll(const std::string& root, const std::string& rel, const std::string& bytes) {
    WholeFileSystemSync wholeSync;
    return commitOneChangeThrough(wholeSync, root, rel, bytes);
}

void benchCommitUnderLoad(benchmark::State& state) {
    guarded(state, [&] {
        const int n = static_cast<int>(state.range(0));
        compareCommits(
            state, "commit of 1 changed part in " + std::to_string(n) + ", dirty writer", "the same commit, idle",
            n / 3, commitOneChange,
            [](const std::string& root, const std::string& rel, const std::string& bytes) {
                DirtyWriter writer;
                return commitOneChange(root, rel, bytes);
            },
            3.0);
    });
}

// Per-file and per-folder flushing (the library) against one sync of the
// whole file system, idle (range 1 = 0) or beside a dirty writer (1).
void benchFlushing(benchmark::State& state) {
    guarded(state, [&] {
        const int n = static_cast<int>(state.range(0));
        const bool loaded = state.range(1) != 0;
        // Beside the dirty writer or idle, as the benchmark's argument says.
        const auto withLoad = [loaded](CommitTurn commit) -> CommitTurn {
            return [loaded, commit](const std::string& root, const std::string& rel, const std::string& bytes) {
                std::unique_ptr<DirtyWriter> writer(loaded ? new DirtyWriter : nullptr);
                return commit(root, rel, bytes);
            };
        };
        compareCommits(state,
                       "commit, per-file flushing, " + std::to_string(n) + (loaded ? ", dirty writer" : ", idle"),
                       std::string("the same with one syncfs") + (loaded ? ", dirty writer" : ""), n / 4,
                       withLoad(commitOneChangeSyncingAll), withLoad(commitOneChange), 1.0);
    });
}

void benchCommitBeside(benchmark::State& state) {
    guarded(state, [&] {
        const std::string root = makeBigPackage("huge", g_config.hugePart);
        const std::string copy = g_workDir + "/huge-copy.bin";
        std::string bytes = "<small>0</small>";
        int round = 0;
        compare(
            state, "commit of 1 small change beside " + std::to_string(g_config.hugePart >> 20) + " MiB",
            "cp of the big file",
            [&] {
                const double t = timed([&] { run({"cp", root + "/media/big.bin", copy}); });
                fs::remove(copy);
                return t;
            },
            [&] {
                bytes[7] = static_cast<char>('0' + ++round % 10);
                return commitOneChange(root, "small.xml", bytes);
            },
            0.05, false);
        check(readWhole(root + "/small.xml") == bytes, "the small part holds the new bytes");
        check(fs::file_size(root + "/media/big.bin") == g_config.hugePart, "the big part is whole");
    });
}

// Lets the kernel drop clean cached pages (root only; else nothing). Writing
// a gigabyte costs mostly zeroing new pages, and in a virtual machine that
// returns freed pages to its host, pages freed just before are much cheaper
// to take than others: a side whose set-up freed a gigabyte (the fresh
// file's removal, a commit's old file) would be favoured over one whose did
// not.
void dropCleanPages() {
    ::sync();
    std::FILE* f = std::fopen("/proc/sys/vm/drop_caches", "w");
    if (!f) return;
    std::fputs("1", f);
    std::fclose(f);
}

// A durable rewrite of the one big part through a commit, against writing
// and flushing a fresh file of its size.
void benchRewriteBig(benchmark::State& state) {
    guarded(state, [&] {
        const std::string root = makeBigPackage("rewrite", g_config.hugePart);
        const std::string file = g_workDir + "/rewrite-fresh.bin";
        const std::size_t size = g_config.hugePart;
        std::string chunk(kChunk, 'r');
        char round = 'a';
        compare(
            state, "rewrite of a " + std::to_string(size >> 20) + " MiB part, durable",
            "write + fsync of a fresh file",
            [&] {
                opc::LocalFileSystemOps::awaitFreedStorage();
                fs::remove(file);
                dropCleanPages();
                return timed([&] {
                    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
                    if (fd < 0) die("cannot create " + file);
                    for (std::size_t off = 0; off < size; off += kChunk)
                        if (::write(fd, chunk.data(), kChunk) != static_cast<ssize_t>(kChunk)) die("write failed");
                    if (::fsync(fd) != 0) die("fsync failed");
                    ::close(fd);
                });
            },
            [&] {
                chunk[0] = ++round;
                // A commit's old file is freed after its close returned: in
                // the set-up of each turn, as the fresh file's removal is.
                opc::LocalFileSystemOps::awaitFreedStorage();
                dropCleanPages();
                return timed([&] {
                    opc::fspackage::FileSystemPhysicalPackage pkg(u16(root));
                    IPhysicalPackage& p = pkg;
                    p.open(opc::interfaces::ReadWrite);
                    auto* out = findPart(p, u"/media/big.bin")->getOutputStream();
                    for (std::size_t off = 0; off < size; off += kChunk) out->write(chunk.data(), kChunk);
                    out->flush();
                    if (out->fail()) die("part write failed");
                    p.close(false);
                });
            },
            1.1, false);
        check(fs::file_size(root + "/media/big.bin") == size, "the rewritten part is whole");
        check(readWhole(root + "/small.xml") == "<small/>", "the small part was carried");
        fs::remove(file);
        // Not into the next figure's turns.
        opc::LocalFileSystemOps::awaitFreedStorage();
    });
}

void benchRead(benchmark::State& state) {
    guarded(state, [&] {
        const std::string root = makeBigPackage("big", g_config.bigPart);
        const std::string file = root + "/media/big.bin";
        std::unique_ptr<char[]> buf(new char[kChunk]);
        std::size_t baseBytes = 0, libBytes = 0;
        compare(
            state, "read " + std::to_string(g_config.bigPart >> 20) + " MiB in 64 KiB reads",
            "std::ifstream, same reads",
            [&] {
                return timed([&] {
                    std::ifstream in(file, std::ios::binary);
                    baseBytes = 0;
                    while (in.read(buf.get(), kChunk) || in.gcount() > 0)
                        baseBytes += static_cast<std::size_t>(in.gcount());
                });
            },
            [&] {
                return timed([&] {
                    opc::fspackage::FileSystemPhysicalPackage pkg(u16(root));
                    IPhysicalPackage& p = pkg;
                    p.open(opc::interfaces::Read);
                    auto* in = findPart(p, u"/media/big.bin")->getInputStream();
                    libBytes = 0;
                    for (std::streamsize n; (n = in->read(buf.get(), kChunk)) > 0;)
                        libBytes += static_cast<std::size_t>(n);
                    p.close(true);
                });
            },
            0.95, true);
        check(baseBytes == g_config.bigPart && libBytes == g_config.bigPart, "both read the whole part");
        state.SetBytesProcessed(static_cast<int64_t>(static_cast<std::uint64_t>(state.iterations()) * g_config.bigPart));
    });
}

void benchWrite(benchmark::State& state) {
    guarded(state, [&] {
        const std::string root = g_workDir + "/written", file = g_workDir + "/written.bin";
        std::string chunk(kChunk, 'w');
        const std::size_t size = g_config.bigPart;
        // Each chunk starts with its index, so that the check sees the order.
        const auto stamp = [&](std::size_t off) {
            const std::uint64_t index = off / kChunk;
            std::memcpy(&chunk[0], &index, sizeof index);
            return chunk.data();
        };
        compare(
            state, "write " + std::to_string(size >> 20) + " MiB in 64 KiB writes, durable",
            "std::ofstream + fsync",
            [&] {
                fs::remove(file);
                ::sync();
                return timed([&] {
                    {
                        std::ofstream out(file, std::ios::binary);
                        for (std::size_t off = 0; off < size; off += kChunk) out.write(stamp(off), kChunk);
                        if (!out.flush()) die("write failed");
                    }
                    const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
                    if (fd < 0 || ::fsync(fd) != 0) die("fsync failed");
                    ::close(fd);
                });
            },
            [&] {
                fs::remove_all(root);
                ::sync();
                return timed([&] {
                    opc::fspackage::FileSystemPhysicalPackage pkg(u16(root));
                    IPhysicalPackage& p = pkg;
                    p.open(opc::interfaces::Write);
                    const opc::fspackage::FileSystemPartInfo hints;
                    auto* out = p.createPart(u"/media/big.bin", u"application/octet-stream", hints)->getOutputStream();
                    for (std::size_t off = 0; off < size; off += kChunk) out->write(stamp(off), kChunk);
                    out->flush();
                    if (out->fail()) die("part write failed");
                    p.close(false);
                });
            },
            0.95, true);
        check(fs::file_size(root + "/media/big.bin") == size, "the written part is whole");
        {
            std::ifstream in(root + "/media/big.bin", std::ios::binary);
            for (std::size_t off = 0; off < size; off += kChunk) {
                std::uint64_t index = 0;
                in.seekg(static_cast<std::streamoff>(off));
                in.read(reinterpret_cast<char*>(&index), sizeof index);
                check(in && index == off / kChunk, "the written part holds its chunks in order");
            }
        }
        check(fs::file_size(file) == size, "the baseline file is whole");
        fs::remove(file);
        fs::remove_all(root);
    });
}

#ifdef OPCDIR_PATH
// A package folder like a large workbook: three sheets of numbers and shared
// strings, the shared strings, and an image that does not compress. A valid
// package, so that pack has nothing to warn of.
std::string makeWorkbook(int rows) {
    const std::string root = g_workDir + "/workbook";
    if (fs::exists(root)) return root;
    fs::create_directories(root + "/xl/worksheets");
    fs::create_directories(root + "/xl/media");
    fs::create_directories(root + "/xl/_rels");
    fs::create_directories(root + "/_rels");
    const std::string sml = "application/vnd.openxmlformats-officedocument.spreadsheetml.";
    std::string types =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Types xmlns=\"http://schemas.openxmlformats.org/package/2006/"
        "content-types\"><Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package."
        "relationships+xml\"/><Default Extension=\"xml\" ContentType=\"application/xml\"/><Default Extension=\"png\" "
        "ContentType=\"image/png\"/><Override PartName=\"/xl/workbook.xml\" ContentType=\"" + sml +
        "sheet.main+xml\"/><Override PartName=\"/xl/sharedStrings.xml\" ContentType=\"" + sml + "sharedStrings+xml\"/>";
    const std::string relNs = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
    std::string workbook = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><workbook xmlns=\"http://schemas.openxmlformats.org/"
                           "spreadsheetml/2006/main\" xmlns:r=\"" + relNs + "\"><sheets>";
    std::string workbookRels = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships xmlns=\"http://schemas."
                               "openxmlformats.org/package/2006/relationships\">";
    for (int sheet = 1; sheet <= 3; ++sheet) {
        const std::string n = std::to_string(sheet);
        types += "<Override PartName=\"/xl/worksheets/sheet" + n + ".xml\" ContentType=\"" + sml + "worksheet+xml\"/>";
        workbook += "<sheet name=\"Sheet" + n + "\" sheetId=\"" + n + "\" r:id=\"rId" + n + "\"/>";
        workbookRels += "<Relationship Id=\"rId" + n + "\" Type=\"" + relNs + "/worksheet\" Target=\"worksheets/sheet" + n +
                        ".xml\"/>";
    }
    types += "</Types>";
    workbook += "</sheets></workbook>";
    workbookRels += "<Relationship Id=\"rId4\" Type=\"" + relNs + "/sharedStrings\" Target=\"sharedStrings.xml\"/>"
                    "</Relationships>";
    const std::string rels = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships xmlns=\"http://schemas."
                             "openxmlformats.org/package/2006/relationships\"><Relationship Id=\"rId1\" Type=\"" +
                             relNs + "/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>";
    writeWhole(root + "/[Content_Types].xml", types.data(), types.size());
    writeWhole(root + "/_rels/.rels", rels.data(), rels.size());
    writeWhole(root + "/xl/workbook.xml", workbook.data(), workbook.size());
    writeWhole(root + "/xl/_rels/workbook.xml.rels", workbookRels.data(), workbookRels.size());
    std::uint64_t state = 42;
    const auto next = [&state] {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<std::uint32_t>(state >> 33);
    };
    for (int sheet = 1; sheet <= 3; ++sheet) {
        std::string xml = "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData>";
        char cell[96];
        for (int r = 1; r <= rows; ++r) {
            xml += "<row r=\"" + std::to_string(r) + "\">";
            for (char c = 'A'; c <= 'H'; ++c) {
                if (next() % 10 < 3)
                    std::snprintf(cell, sizeof cell, "<c r=\"%c%d\" t=\"s\"><v>%u</v></c>", c, r, next() % 5000);
                else
                    std::snprintf(cell, sizeof cell, "<c r=\"%c%d\"><v>%u.%04u</v></c>", c, r, next() % 1000, next() % 10000);
                xml += cell;
            }
            xml += "</row>";
        }
        xml += "</sheetData></worksheet>";
        const std::string path = root + "/xl/worksheets/sheet" + std::to_string(sheet) + ".xml";
        writeWhole(path, xml.data(), xml.size());
    }
    static const char* const words[] = {"alpha", "beta", "gamma", "delta", "north", "south", "total", "Q1", "Q2"};
    std::string strings = "<sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" uniqueCount=\"5000\">";
    for (int i = 0; i < 5000; ++i)
        strings += std::string("<si><t>") + words[next() % 9] + " " + words[next() % 9] + " " + std::to_string(i) + "</t></si>";
    strings += "</sst>";
    writeWhole(root + "/xl/sharedStrings.xml", strings.data(), strings.size());
    std::string image(static_cast<std::size_t>(rows) * 32, '\0');
    for (char& byte : image) byte = static_cast<char>(next());
    writeWhole(root + "/xl/media/image1.png", image.data(), image.size());
    ::sync();
    return root;
}

// Runs argv in folder dir; throws unless it exits with 0.
void runIn(const std::string& dir, const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    pid_t pid;
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) throw std::runtime_error("cannot run " + argv[0] + " (is it installed?)");
    int status = 0;
    if (::waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error(argv[0] + " failed");
}

// opcdir pack against zip on the same folder, both at level 6: the time on
// every core, the time on one, and the size.
void benchPack(benchmark::State& state) {
    guarded(state, [&] {
        const std::string root = makeWorkbook(g_config.workbookRows);
        // Warnings through pack's whole output would be timed too.
        run({OPCDIR_PATH, "check", "--deep", root});
        const std::string zipOut = g_workDir + "/zip.zip", packOut = g_workDir + "/pack.zip";
        const double mib = static_cast<double>(fs::file_size(root + "/xl/worksheets/sheet1.xml") * 3) / (1 << 20);
        char label[96];
        std::snprintf(label, sizeof label, "opcdir pack, workbook of %.0f MiB (time, all cores)", mib);
        const auto zipTurn = [&] {
            fs::remove(zipOut);
            return timed([&] { runIn(root, {"zip", "-q", "-r", "-X", "-6", zipOut, "."}); });
        };
        const auto packTurn = [&](const std::string& jobs) {
            fs::remove(packOut);
            return timed([&] { run({OPCDIR_PATH, "pack", "--level", "6", "--jobs", jobs, root, packOut}); });
        };
        const std::string cores = std::to_string(std::max(1L, std::min(16L, ::sysconf(_SC_NPROCESSORS_ONLN))));
        // Goal on every core: half of zip's time; on one core: no more than zip's.
        compare(state, label, "zip -q -r -X -6, same folder", zipTurn, [&] { return packTurn(cores); }, 0.50, false);
        std::snprintf(label, sizeof label, "opcdir pack, workbook of %.0f MiB (time, one core)", mib);
        std::vector<double> base, lib;
        for (int i = 0; i < g_config.iterations; ++i) {
            ::sync();
            base.push_back(zipTurn());
            ::sync();
            lib.push_back(packTurn("1"));
        }
        recordTimes(label, "zip -q -r -X -6, same folder", base, lib, 1.0);

        const double zipBytes = static_cast<double>(fs::file_size(zipOut));
        const double packBytes = static_cast<double>(fs::file_size(packOut));
        char baseline[96];
        std::snprintf(baseline, sizeof baseline, "zip -q -r -X -6 (%.2f MB; pack %.2f MB)", zipBytes / 1e6, packBytes / 1e6);
        state.counters["size_ratio"] =
            recordRatio("opcdir pack, same workbook (archive size)", baseline, packBytes / zipBytes, 1.05).ratio;
    });
}

// The bytes of a repository's packs, after git gc.
double packedBytes(const std::string& repo) {
    runIn(repo, {"git", "gc", "-q"});
    double bytes = 0;
    for (const auto& entry : fs::directory_iterator(repo + "/.git/objects/pack"))
        if (entry.path().extension() == ".pack") bytes += static_cast<double>(entry.file_size());
    return bytes;
}

// What each one-word edit of a python-docx document costs a git repository
// after git gc: committed through opcdir's clean/smudge filter (the stored
// form), against committed as saved (deflated), the same bytes saved in both.
void benchRepositoryGrowth(benchmark::State& state) {
    guarded(state, [&] {
        if (std::system("/usr/bin/python3 -c 'import docx' 2>/dev/null") != 0)
            throw std::runtime_error("skipped: needs /usr/bin/python3 with python-docx (Debian's python3-docx)");
        const std::string root = g_workDir + "/growth";
        const std::string script = root + "/edit.py";
        fs::create_directories(root);
        std::ofstream(script) << "import random, sys, docx\n"
                                 "path, what = sys.argv[1], sys.argv[2]\n"
                                 "if what == 'make':\n"
                                 "    rng = random.Random(5)\n"
                                 "    words = 'the quarterly figures are up down revenue costs margin plan team'.split()\n"
                                 "    d = docx.Document()\n"
                                 "    for i in range(int(sys.argv[3])):\n"
                                 "        d.add_paragraph(' '.join(rng.choice(words) for _ in range(14)))\n"
                                 "else:\n"
                                 "    d = docx.Document(path)\n"
                                 "    p = d.paragraphs[int(what) * 7919 % len(d.paragraphs)]\n"
                                 "    p.text = p.text.replace(' ', ' edited%s ' % what, 1)\n"
                                 "d.save(path)\n";
        const std::vector<std::string> git = {"git", "-c", "user.name=bench", "-c", "user.email=bench@example.com"};
        const auto gitIn = [&](const std::string& repo, std::vector<std::string> args) {
            std::vector<std::string> argv = git;
            argv.insert(argv.end(), args.begin(), args.end());
            runIn(repo, argv);
        };
        const std::string saved = root + "/as-saved", filtered = root + "/filtered";
        const std::string document = root + "/report.docx";
        runIn(root, {"/usr/bin/python3", script, document, "make", std::to_string(g_config.growthParagraphs)});
        for (const std::string& repo : {saved, filtered}) {
            fs::create_directories(repo);
            gitIn(repo, {"init", "-q"});
            std::ofstream(repo + "/.gitattributes") << (repo == filtered ? "*.docx filter=opcdir\n" : "");
            if (repo == filtered) {
                gitIn(repo, {"config", "filter.opcdir.process", std::string("'") + OPCDIR_PATH + "' filter-process"});
                gitIn(repo, {"config", "filter.opcdir.required", "true"});
            }
            fs::copy_file(document, repo + "/report.docx");
            gitIn(repo, {"add", "."});
            gitIn(repo, {"commit", "-q", "-m", "first"});
        }
        double savedGrowth = 0, filteredGrowth = 0, documentBytes = 0;
        for (auto _ : state) {
            const double savedStart = packedBytes(saved), filteredStart = packedBytes(filtered);
            const double seconds = timed([&] {
                for (int edit = 1; edit <= g_config.growthEdits; ++edit) {
                    runIn(root, {"/usr/bin/python3", script, document, std::to_string(edit)});
                    for (const std::string& repo : {saved, filtered}) {
                        fs::copy_file(document, repo + "/report.docx", fs::copy_options::overwrite_existing);
                        gitIn(repo, {"commit", "-q", "-a", "-m", "edit " + std::to_string(edit)});
                    }
                }
            });
            state.SetIterationTime(seconds);
            const double edits = g_config.growthEdits;
            savedGrowth = (packedBytes(saved) - savedStart) / edits;
            filteredGrowth = (packedBytes(filtered) - filteredStart) / edits;
            documentBytes = static_cast<double>(fs::file_size(document));
        }
        check(savedGrowth > 0 && filteredGrowth > 0, "both repositories grew");
        state.counters["saved_B_per_edit"] = savedGrowth;
        state.counters["filtered_B_per_edit"] = filteredGrowth;
        char figure[96], baseline[96];
        std::snprintf(figure, sizeof figure, "git growth per one-word edit, filter (%.2f KB)", filteredGrowth / 1e3);
        std::snprintf(baseline, sizeof baseline, "committed as saved (%.1f KB; document %.0f KB)", savedGrowth / 1e3,
                      documentBytes / 1e3);
        recordRatio(figure, baseline, filteredGrowth / savedGrowth, 0.10);
    });
}

// What a child cost: wall time and peak resident memory.
struct ChildCost {
    double seconds = 0;
    double peakBytes = 0;
};

// In a process of its own (--measured-run): runs argv with standard output
// to /dev/null and prints its exit status, seconds and peak resident KiB. A
// child's peak counts the memory of the process it was started from until
// it runs its program, which for the benchmark itself is large.
// "--stdin=FILE" before argv gives the child FILE as standard input.
int measuredRun(char** argv) {
    std::string input;
    if (std::strncmp(argv[0], "--stdin=", 8) == 0) input = *argv++ + 8;
    const auto t0 = Clock::now();
    const pid_t pid = ::fork();
    if (pid < 0) return 2;
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        if (null < 0 || ::dup2(null, 1) < 0) ::_exit(127);
        if (!input.empty()) {
            const int in = ::open(input.c_str(), O_RDONLY);
            if (in < 0 || ::dup2(in, 0) < 0) ::_exit(127);
        }
        ::execvp(argv[0], argv);
        ::_exit(127);
    }
    int status = 0;
    struct rusage usage {};
    if (::wait4(pid, &status, 0, &usage) < 0) return 2;
    std::printf("%d %.6f %ld\n", WIFEXITED(status) ? WEXITSTATUS(status) : 128, seconds(Clock::now() - t0),
                usage.ru_maxrss);
    return 0;
}

std::string selfPath() {
    char self[4096];
    const ssize_t len = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (len < 0) die("readlink");
    self[len] = 0;
    return self;
}

// Runs argv through measuredRun; ok: the exit codes accepted; input: a file
// for its standard input.
ChildCost runMeasured(const std::vector<std::string>& argv, std::initializer_list<int> ok,
                      const std::string& input = "") {
    const std::string out = g_workDir + "/measured.txt";
    std::string command = "'" + selfPath() + "' --measured-run";
    if (!input.empty()) command += " '--stdin=" + input + "'";
    for (const std::string& a : argv) command += " '" + a + "'";
    command += " > '" + out + "'";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("cannot run " + argv[0]);
    int status = -1;
    ChildCost cost;
    long kib = 0;
    std::ifstream in(out);
    in >> status >> cost.seconds >> kib;
    fs::remove(out);
    if (std::find(ok.begin(), ok.end(), status) == ok.end())
        throw std::runtime_error(argv[0] + " " + argv[1] + " failed (is it installed?)");
    cost.peakBytes = static_cast<double>(kib) * 1024.0;
    return cost;
}

// A package folder for one worksheet, its content types written: its root.
std::string startSheetPackage(const std::string& name) {
    const std::string root = g_workDir + "/" + name;
    fs::create_directories(root + "/xl/worksheets");
    const std::string types =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<Types "
        "xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"><Default Extension=\"xml\" "
        "ContentType=\"application/xml\"/></Types>";
    writeWhole(root + "/[Content_Types].xml", types.data(), types.size());
    return root;
}

// A package folder holding one worksheet of about bytes; changed: a cell
// in every 20,000 rows holds another value.
std::string makeSheetPackage(const std::string& name, std::size_t bytes, bool changed) {
    const std::string root = startSheetPackage(name);
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<worksheet "
                      "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData>";
    xml.reserve(bytes + 4096);
    char cell[96];
    for (int r = 1; xml.size() < bytes; ++r) {
        xml += "<row r=\"" + std::to_string(r) + "\" spans=\"1:8\">";
        for (int c = 0; c < 8; ++c) {
            const unsigned value = changed && c == 3 && r % 20000 == 0 ? 999999u : static_cast<unsigned>(r * 7 + c);
            std::snprintf(cell, sizeof cell, "<c r=\"%c%d\"><v>%u</v></c>", 'A' + c, r, value);
            xml += cell;
        }
        xml += "</row>";
    }
    xml += "</sheetData></worksheet>";
    writeWhole(root + "/xl/worksheets/sheet1.xml", xml.data(), xml.size());
    return root;
}

// opcdir diff and textconv on a large sheet: time against libxml2's own
// pretty-printer (xmllint --format, which holds the tree) and GNU diff on its
// output, and peak memory over the size of the sheet.
void benchDiffTextconv(benchmark::State& state) {
    guarded(state, [&] {
        const std::size_t size = g_config.sheetBytes;
        const std::string a = makeSheetPackage("sheet-a", size, false);
        const std::string b = makeSheetPackage("sheet-b", size, true);
        const std::string sheet = "/xl/worksheets/sheet1.xml";
        const double bytes = static_cast<double>(fs::file_size(a + sheet));
        // The baseline's two formatted texts, for GNU diff.
        const std::string formattedA = g_workDir + "/a.txt", formattedB = g_workDir + "/b.txt";
        const auto format = [&](const std::string& from, const std::string& to) {
            run({"sh", "-c", "xmllint --format \"$0\" > \"$1\"", from + sheet, to});
        };
        std::vector<double> baseTextconv, libTextconv, baseDiff, libDiff;
        double peakTextconv = 0, peakDiff = 0, peakXmllint = 0;
        for (auto _ : state) {
            const ChildCost xmllint = runMeasured({"xmllint", "--format", a + sheet}, {0});
            const ChildCost textconv = runMeasured({OPCDIR_PATH, "textconv", a}, {0});
            format(a, formattedA);
            format(b, formattedB);
            const ChildCost gnuDiff = runMeasured({"diff", "-u", formattedA, formattedB}, {1});
            const ChildCost diff = runMeasured({OPCDIR_PATH, "diff", a, b}, {1});
            baseTextconv.push_back(xmllint.seconds);
            libTextconv.push_back(textconv.seconds);
            // What the baseline needs for a diff: both texts formatted, then compared.
            baseDiff.push_back(2 * xmllint.seconds + gnuDiff.seconds);
            libDiff.push_back(diff.seconds);
            peakTextconv = std::max(peakTextconv, textconv.peakBytes);
            peakDiff = std::max(peakDiff, diff.peakBytes);
            peakXmllint = std::max(peakXmllint, xmllint.peakBytes);
            state.SetIterationTime(diff.seconds);
        }
        char label[128];
        const auto timeResult = [&](const char* what, const char* baseline, const std::vector<double>& base,
                                    const std::vector<double>& lib) {
            std::snprintf(label, sizeof label, "opcdir %s, sheet of %.0f MB (time)", what, bytes / 1e6);
            // Each part is parsed twice, where the baseline parses once and holds the tree.
            recordTimes(label, baseline, base, lib, 1.5);
        };
        timeResult("textconv", "xmllint --format, same sheet", baseTextconv, libTextconv);
        timeResult("diff", "2 x xmllint --format, then diff -u", baseDiff, libDiff);
        const auto memoryResult = [&](const char* what, double peak, double goal) {
            std::snprintf(label, sizeof label, "opcdir %s, same sheet (peak memory / sheet size)", what);
            char baseline[96];
            std::snprintf(baseline, sizeof baseline, "sheet %.0f MB; peak %.0f MB; xmllint %.0f MB", bytes / 1e6,
                          peak / 1e6, peakXmllint / 1e6);
            recordRatio(label, baseline, peak / bytes, goal);
        };
        memoryResult("textconv", peakTextconv, 2.0);
        memoryResult("diff", peakDiff, 4.0);
        state.counters["textconv_peak_MB"] = peakTextconv / 1e6;
        state.counters["diff_peak_MB"] = peakDiff / 1e6;
        fs::remove_all(a);
        fs::remove_all(b);
        fs::remove(formattedA);
        fs::remove(formattedB);
    });
}

// A workbook of one sheet of about bytes, its cells numbers of 12 digits
// or so, which deflate about as a real sheet of figures does (3 to 4 times),
// packed by opcdir at the default level.
std::string makeFigureWorkbook(const std::string& name, std::size_t bytes) {
    const std::string root = startSheetPackage(name);
    std::ofstream sheet(root + "/xl/worksheets/sheet1.xml", std::ios::binary);
    sheet << "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<worksheet "
             "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData>";
    std::mt19937_64 random(42);
    std::string row;
    char cell[96];
    for (std::size_t written = 0, r = 1; written < bytes; ++r) {
        row = "<row r=\"" + std::to_string(r) + "\">";
        for (int c = 0; c < 8; ++c) {
            std::snprintf(cell, sizeof cell, "<c r=\"%c%zu\"><v>%llu</v></c>", 'A' + c, r,
                          static_cast<unsigned long long>(random() >> 24));
            row += cell;
        }
        row += "</row>";
        sheet << row;
        written += row.size();
    }
    sheet << "</sheetData></worksheet>";
    sheet.close();
    if (!sheet) die("cannot write the sheet");
    const std::string archive = root + ".xlsx";
    run({OPCDIR_PATH, "pack", "--no-sync", root, archive});
    fs::remove_all(root);
    return archive;
}

// One pkt-line of git's filter protocol.
void writePacket(std::ofstream& out, const char* data, std::size_t size) {
    char header[5];
    std::snprintf(header, sizeof header, "%04zx", size + 4);
    out.write(header, 4);
    out.write(data, static_cast<std::streamsize>(size));
}

// What git sends a filter process to clean the file at clean and smudge the
// one at smudge: the hand-shake, then each request and its content.
void writeFilterSession(const std::string& path, const std::string& clean, const std::string& smudge) {
    std::ofstream out(path, std::ios::binary);
    const auto text = [&](const std::string& line) { writePacket(out, (line + "\n").data(), line.size() + 1); };
    text("git-filter-client");
    text("version=2");
    out << "0000";
    text("capability=clean");
    text("capability=smudge");
    out << "0000";
    std::vector<char> buffer(65516);
    for (const auto& [command, file] : {std::make_pair("clean", clean), std::make_pair("smudge", smudge)}) {
        text(std::string("command=") + command);
        text("pathname=book.xlsx");
        out << "0000";
        std::ifstream in(file, std::ios::binary);
        while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0)
            writePacket(out, buffer.data(), static_cast<std::size_t>(in.gcount()));
        out << "0000";
    }
    out.close();
    if (!out) die("cannot write the filter session");
}

// opcdir's git filters on a workbook with one large sheet: peak memory of
// clean, smudge and one filter process doing both, against what holding one
// part costs (the sheet, plus a constant of 48 MB).
void benchFilterMemory(benchmark::State& state) {
    guarded(state, [&] {
        const std::size_t sheetBytes = static_cast<std::size_t>(state.range(0));
        const std::string archive = makeFigureWorkbook("book", sheetBytes);
        const std::string stored = g_workDir + "/book.stored", session = g_workDir + "/session.pkt";
        run({"sh", "-c", "exec \"$0\" clean < \"$1\" > \"$2\"", OPCDIR_PATH, archive, stored});
        check(fs::file_size(stored) > sheetBytes, "clean stored the sheet");
        writeFilterSession(session, archive, stored);
        double clean = 0, smudge = 0, process = 0;
        for (auto _ : state) {
            const ChildCost c = runMeasured({OPCDIR_PATH, "clean", "book.xlsx"}, {0}, archive);
            const ChildCost s = runMeasured({OPCDIR_PATH, "smudge", "book.xlsx"}, {0}, stored);
            const ChildCost p = runMeasured({OPCDIR_PATH, "filter-process"}, {0}, session);
            clean = std::max(clean, c.peakBytes);
            smudge = std::max(smudge, s.peakBytes);
            process = std::max(process, p.peakBytes);
            state.SetIterationTime(c.seconds);
        }
        const double workbook = static_cast<double>(fs::file_size(archive));
        const double onePart = static_cast<double>(sheetBytes) + 48e6;
        for (const auto& [what, peak] : {std::make_pair("clean", clean), std::make_pair("smudge", smudge),
                                         std::make_pair("filter-process", process)}) {
            char figure[160], baseline[96];
            std::snprintf(figure, sizeof figure, "opcdir %s, %.0f MB sheet, %.0f MB file (peak)", what,
                          static_cast<double>(sheetBytes) / 1e6, workbook / 1e6);
            std::snprintf(baseline, sizeof baseline, "peak %.0f MB; one part + 48 MB: %.0f MB", peak / 1e6,
                          onePart / 1e6);
            recordRatio(figure, baseline, peak / onePart, 1.0);
        }
        state.counters["clean_peak_MB"] = clean / 1e6;
        state.counters["smudge_peak_MB"] = smudge / 1e6;
        state.counters["process_peak_MB"] = process / 1e6;
        fs::remove(archive);
        fs::remove(stored);
        fs::remove(session);
    });
}

// A child's wall-clock, system and CPU (user and system, every thread) time.
struct ChildTimes {
    double wall = 0;
    double system = 0;
    double cpu = 0;
};

// Runs each command in dir in turn (a fresh process each); throws unless all
// exit with 0. The times are those of all of them together.
ChildTimes runTimed(const std::string& dir, const std::vector<std::vector<std::string>>& commands) {
    ChildTimes out;
    for (const auto& argv : commands) {
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
        // The tools' own messages (pack's warnings, unzip's) are not the figure.
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const auto t0 = Clock::now();
        pid_t pid;
        const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) throw std::runtime_error("cannot run " + argv[0] + " (is it installed?)");
        int status = 0;
        rusage usage{};
        if (::wait4(pid, &status, 0, &usage) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            throw std::runtime_error(argv[0] + " failed");
        out.wall += seconds(Clock::now() - t0);
        const double system = static_cast<double>(usage.ru_stime.tv_sec) + static_cast<double>(usage.ru_stime.tv_usec) / 1e6;
        out.system += system;
        out.cpu += system + static_cast<double>(usage.ru_utime.tv_sec) + static_cast<double>(usage.ru_utime.tv_usec) / 1e6;
    }
    return out;
}

// Whether program can be found on PATH.
bool onPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "";
    for (std::size_t start = 0; start <= dirs.size();) {
        const std::size_t end = std::min(dirs.find(':', start), dirs.size());
        const std::string candidate = dirs.substr(start, end - start) + "/" + program;
        if (end > start && ::access(candidate.c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

// While it lives, this process and the children it starts run on one core.
class OneCore {
public:
    OneCore() {
        if (::sched_getaffinity(0, sizeof m_old, &m_old) != 0) die("cannot read the CPU affinity");
        cpu_set_t one;
        CPU_ZERO(&one);
        for (std::size_t cpu = 0; cpu < static_cast<std::size_t>(CPU_SETSIZE); ++cpu) {
            if (!CPU_ISSET(cpu, &m_old)) continue;
            CPU_SET(cpu, &one);
            break;
        }
        if (::sched_setaffinity(0, sizeof one, &one) != 0) die("cannot keep to one core");
    }
    ~OneCore() { ::sched_setaffinity(0, sizeof m_old, &m_old); }
    OneCore(const OneCore&) = delete;
    OneCore& operator=(const OneCore&) = delete;

private:
    cpu_set_t m_old;
};

const char kOpcdirTypes[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Types xmlns=\"http://schemas.openxmlformats.org/package/2006/"
    "content-types\"><Default Extension=\"xml\" ContentType=\"application/xml\"/><Default Extension=\"bin\" "
    "ContentType=\"application/octet-stream\"/></Types>";

// parts small XML parts of minBytes to maxBytes of words, perFolder a folder.
std::string makeSmallParts(int parts, std::size_t minBytes, std::size_t maxBytes, int perFolder) {
    const std::string root = g_workDir + "/small" + std::to_string(parts) + "-" + std::to_string(minBytes) + "-" +
                             std::to_string(maxBytes) + "-" + std::to_string(perFolder);
    if (fs::exists(root)) return root;
    fs::create_directories(root);
    writeWhole(root + "/[Content_Types].xml", kOpcdirTypes, sizeof kOpcdirTypes - 1);
    static const char* const words[] = {"alpha", "beta", "gamma", "delta", "part", "word", "x", "<b/>", "total"};
    std::uint64_t state = 7;
    const auto next = [&state] {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<std::uint32_t>(state >> 33);
    };
    for (int i = 0; i < parts; ++i) {
        const std::string folder = root + "/word/d" + std::to_string(i / perFolder);
        if (i % perFolder == 0) fs::create_directories(folder);
        std::string xml = "<p>";
        const std::size_t size = minBytes + next() % (maxBytes - minBytes + 1) - 7;  // less "<p>", "</p>"

        while (xml.size() < size) {
            xml += words[next() % 9];
            xml += ' ';
        }
        xml += "</p>";
        writeWhole(folder + "/p" + std::to_string(i) + ".xml", xml.data(), xml.size());
    }
    ::sync();
    return root;
}

// One part of size bytes: random bytes (stored as they are), or XML text.
std::string makeLargePart(const std::string& name, std::size_t size, bool text) {
    const std::string root = g_workDir + "/" + name;
    if (fs::exists(root)) return root;
    fs::create_directories(root);
    writeWhole(root + "/[Content_Types].xml", kOpcdirTypes, sizeof kOpcdirTypes - 1);
    const std::string path = root + (text ? "/big.xml" : "/big.bin");
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) die("cannot create " + path);
    std::uint64_t state = 11;
    std::string chunk(kChunk, '\0');
    for (std::size_t off = 0; off < size;) {
        if (text) {
            chunk.clear();
            while (chunk.size() < kChunk - 64)
                chunk += "<row r=\"" + std::to_string(off + chunk.size()) + "\"><c><v>" +
                         std::to_string(state = state * 6364136223846793005ull + 1).substr(0, 6) + "</v></c></row>";
            chunk.resize(kChunk, ' ');
        } else {
            for (char& byte : chunk) byte = static_cast<char>((state = state * 6364136223846793005ull + 1442695040888963407ull) >> 56);
        }
        const std::size_t want = std::min(kChunk, size - off);
        if (::write(fd, chunk.data(), want) != static_cast<ssize_t>(want)) die("cannot write " + path);
        off += want;
    }
    ::close(fd);
    ::sync();
    return root;
}

// What comparePeer records besides the wall-clock times.
enum Also { kWallOnly = 0, kAlsoSystem = 1, kAlsoCpu = 2 };

// Paired turns of a peer and of opcdir, alternating which goes first, each
// set up outside its timing; records the ratio of the medians of the
// wall-clock times, and as also asks that of the children's system times
// and of their CPU times (goal cpuGoal).
void comparePeer(const std::string& figure, const std::string& peer, const std::function<void()>& setUpPeer,
                 const std::function<ChildTimes()>& peerTurn, const std::function<void()>& setUpOurs,
                 const std::function<ChildTimes()>& ourTurn, double goal, int also = kWallOnly,
                 double cpuGoal = 1.2) {
    std::vector<double> base, lib, baseSystem, libSystem, baseCpu, libCpu;
    for (int i = 0; i < g_config.peerIterations; ++i) {
        for (int turn = 0; turn < 2; ++turn) {
            const bool ours = (turn == 0) == (i % 2 == 1);
            (ours ? setUpOurs : setUpPeer)();
            ::sync();  // what one side left for write-back is not charged to the other
            const ChildTimes t = (ours ? ourTurn : peerTurn)();
            (ours ? lib : base).push_back(t.wall);
            (ours ? libSystem : baseSystem).push_back(t.system);
            (ours ? libCpu : baseCpu).push_back(t.cpu);
            if (g_verbose) std::fprintf(stderr, "  %s %s %.2f ms\n", figure.c_str(), ours ? "opcdir" : "peer", t.wall * 1e3);
        }
    }
    recordTimes(figure, peer, base, lib, goal);
    if (also & kAlsoSystem) recordTimes(figure + " (system time)", peer, baseSystem, libSystem, goal);
    if (also & kAlsoCpu) recordTimes(figure + " (CPU, every thread)", peer, baseCpu, libCpu, cpuGoal);
}

// pack and unpack of many small parts against zip and unzip, on one core and
// on all (there in CPU as well, every thread counted), and the default fan-out
// against one job; unpack with flushing against unzip followed by sync -f.
// Two shapes: parts of about 500 bytes, 200 a folder; parts of 1 to 4 KB, a
// hundred a folder (the first alone with --size=small).
void benchOpcdirSmallParts(benchmark::State& state) {
    guarded(state, [&] {
        for (auto _ : state) {
        }
        const int n = static_cast<int>(state.range(0));
        struct Shape {
            std::size_t minBytes, maxBytes;
            int perFolder;
            const char* label;
        };
        const Shape shapes[] = {{480, 520, 200, "of ~500 B"}, {1000, 4000, 100, "of 1-4 KB"}};
        // The smoke run (one turn) checks what unpack made: one shape is enough.
        const std::size_t shapeCount = g_config.peerIterations > 1 ? 2 : 1;
        for (std::size_t k = 0; k < shapeCount; ++k) {
            const Shape& shape = shapes[k];
            const std::string root = makeSmallParts(n, shape.minBytes, shape.maxBytes, shape.perFolder);
            const std::string zipOut = g_workDir + "/small-zip.zip", packOut = g_workDir + "/small-pack.zip";
            const std::string unzipped = g_workDir + "/unzipped", unpacked = g_workDir + "/unpacked";
            const std::string parts = std::to_string(n) + " parts " + shape.label;
            const auto removeZip = [&] { fs::remove(zipOut); };
            const auto removePack = [&] { fs::remove(packOut); };
            const auto zipTurn = [&] { return runTimed(root, {{"zip", "-q", "-r", "-X", "-6", zipOut, "."}}); };
            const auto packTurn = [&] { return runTimed(root, {{OPCDIR_PATH, "pack", "--no-sync", root, packOut}}); };
            const auto removeUnzipped = [&] { fs::remove_all(unzipped); };
            const auto removeUnpacked = [&] { fs::remove_all(unpacked); };
            const auto unzipTurn = [&] { return runTimed(g_workDir, {{"unzip", "-q", packOut, "-d", unzipped}}); };
            const auto unpackTurn = [&](bool flush) {
                std::vector<std::string> argv{OPCDIR_PATH, "unpack", packOut, unpacked};
                if (!flush) argv.insert(argv.begin() + 2, "--no-sync");
                return runTimed(g_workDir, {argv});
            };
            {
                const OneCore one;
                comparePeer("opcdir pack --no-sync, " + parts + " (one core)", "zip -q -r -X -6", removeZip, zipTurn,
                            removePack, packTurn, 1.0);
                comparePeer("opcdir unpack --no-sync, " + parts + " (one core)", "unzip -q", removeUnzipped, unzipTurn,
                            removeUnpacked, [&] { return unpackTurn(false); }, 1.0);
            }
            comparePeer("opcdir pack --no-sync, " + parts + " (all cores)", "zip -q -r -X -6", removeZip, zipTurn,
                        removePack, packTurn, 1.0, kAlsoCpu);
            comparePeer("opcdir pack --no-sync, " + parts + " (all cores, default jobs)",
                        "opcdir pack --no-sync --jobs 1", removeZip,
                        [&] { return runTimed(root, {{OPCDIR_PATH, "pack", "--no-sync", "--jobs", "1", root, zipOut}}); },
                        removePack, packTurn, 1.0);
            comparePeer("opcdir unpack --no-sync, " + parts + " (all cores)", "unzip -q", removeUnzipped, unzipTurn,
                        removeUnpacked, [&] { return unpackTurn(false); }, 1.0, kAlsoCpu);
            comparePeer("opcdir unpack (flushing), " + parts, "unzip -q && sync -f", removeUnzipped,
                        [&] { return runTimed(g_workDir, {{"unzip", "-q", packOut, "-d", unzipped}, {"sync", "-f", unzipped}}); },
                        removeUnpacked, [&] { return unpackTurn(true); }, 1.0, kAlsoSystem);
            check(countFiles(unpacked) == static_cast<std::size_t>(n) + 1, "unpack made every part");
            removeUnzipped();
            removeUnpacked();
            removeZip();
            removePack();
            fs::remove_all(root);
        }
    });
}

// One large part: stored pack against bsdtar and 7-Zip, and its unpack
// against bsdtar; a large XML part's unpack against bsdtar, its deflate on one
// core against zip -6, in wall-clock and in system time.
void benchOpcdirLargePart(benchmark::State& state) {
    guarded(state, [&] {
        for (auto _ : state) {
        }
        const std::size_t size = g_config.largePart;
        const std::string stored = makeLargePart("large-stored", size, false);
        const std::string tarOut = g_workDir + "/large-tar.zip", packOut = g_workDir + "/large-pack.zip";
        const std::string untarred = g_workDir + "/untarred", unpacked = g_workDir + "/unpacked-large";
        char mb[32];
        std::snprintf(mb, sizeof mb, "%.0f MB", static_cast<double>(size) / 1e6);
        const std::string storedPack = std::string("opcdir pack --no-sync --level 0, one part of ") + mb;
        const auto removeTar = [&] { fs::remove(tarOut); };
        const auto removePack = [&] { fs::remove(packOut); };
        const auto pack = [&] { return runTimed(stored, {{OPCDIR_PATH, "pack", "--no-sync", "--level", "0", stored, packOut}}); };
        comparePeer(storedPack, "bsdtar, zip format, stored", removeTar,
                    [&] { return runTimed(stored, {{"bsdtar", "--format", "zip", "--options", "zip:compression=store", "-cf", tarOut, "."}}); },
                    removePack, pack, 1.0);
        if (onPath("7zz")) {
            comparePeer(storedPack, "7zz a -tzip -mx=0", removeTar,
                        [&] { return runTimed(stored, {{"7zz", "a", "-bso0", "-bsp0", "-tzip", "-mx=0", tarOut, "."}}); },
                        removePack, pack, 1.0);
        } else {
            std::fprintf(stderr, "opc_bench: 7zz is not installed (Debian's 7zip): stored pack against 7-Zip skipped\n");
        }
        // The archive packOut unpacked by bsdtar and by opcdir, in turns.
        const auto unpackAgainstBsdtar = [&](const std::string& figure) {
            comparePeer(figure, "bsdtar -xf",
                        [&] {
                            fs::remove_all(untarred);
                            fs::create_directories(untarred);
                        },
                        [&] { return runTimed(untarred, {{"bsdtar", "-xf", packOut}}); },
                        [&] { fs::remove_all(unpacked); },
                        [&] { return runTimed(g_workDir, {{OPCDIR_PATH, "unpack", "--no-sync", packOut, unpacked}}); },
                        1.0);
        };
        unpackAgainstBsdtar(std::string("opcdir unpack --no-sync, one stored part of ") + mb);
        check(fs::file_size(unpacked + "/big.bin") == size, "unpack made the large part whole");
        fs::remove_all(untarred);
        fs::remove_all(unpacked);
        fs::remove(tarOut);

        const std::size_t textSize = size / 4;  // deflate takes about 40 ns a byte
        const std::string text = makeLargePart("large-text", textSize, true);
        std::snprintf(mb, sizeof mb, "%.0f MB", static_cast<double>(textSize) / 1e6);
        fs::remove(packOut);
        runTimed(text, {{OPCDIR_PATH, "pack", "--no-sync", text, packOut}});
        unpackAgainstBsdtar(std::string("opcdir unpack --no-sync, one XML part of ") + mb + " deflated");
        check(fs::file_size(unpacked + "/big.xml") == textSize, "unpack made the large XML part whole");
        fs::remove_all(untarred);
        fs::remove_all(unpacked);
        const OneCore one;
        comparePeer(std::string("opcdir pack --no-sync, one XML part of ") + mb + " (one core)", "zip -q -r -X -6",
                    [&] { fs::remove(tarOut); },
                    [&] { return runTimed(text, {{"zip", "-q", "-r", "-X", "-6", tarOut, "."}}); },
                    [&] { fs::remove(packOut); },
                    [&] { return runTimed(text, {{OPCDIR_PATH, "pack", "--no-sync", text, packOut}}); }, 1.0,
                    kAlsoSystem);
        fs::remove(tarOut);
        fs::remove(packOut);
        fs::remove_all(stored);
        fs::remove_all(text);
    });
}
#endif

// Streams left open cost what the package does to keep few files open:
// flushing and closing the least recently used one, against a caller who
// closes each stream when done with it.
void benchManyStreams(benchmark::State& state) {
    guarded(state, [&] {
        const int n = static_cast<int>(state.range(0));
        const std::string root = g_workDir + "/streams";
        std::string body(kPartSize, 's');
        const auto session = [&](bool closeEach) {
            fs::remove_all(root);
            ::sync();
            return timed([&] {
                opc::fspackage::FileSystemPhysicalPackage pkg(u16(root));
                IPhysicalPackage& p = pkg;
                p.open(opc::interfaces::Write);
                opc::fspackage::FileSystemPartInfo hints;
                for (int i = 0; i < n; ++i) {
                    auto* out = p.createPart(u16("/" + partRel(i)), u"application/xml", hints)->getOutputStream();
                    std::snprintf(&body[0], body.size(), "part %d", i);
                    out->write(body.data(), static_cast<std::streamsize>(body.size()));
                    if (out->fail()) die("part write failed");
                    if (closeEach) out->close();
                }
                p.close(false);
            });
        };
        compare(
            state, "write " + std::to_string(n) + " parts, streams left open", "the same, each stream closed",
            [&] { return session(true); }, [&] { return session(false); }, 1.2, false);
        check(countFiles(root) == static_cast<std::size_t>(n) + 1, "every part was written");
        check(readWhole(root + "/" + partRel(n - 1)).compare(0, 5, "part ") == 0, "the last part holds its bytes");
        fs::remove_all(root);
    });
}

long statusKiB(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::size_t len = std::strlen(key);
    while (std::getline(in, line))
        if (line.compare(0, len, key) == 0) return std::atol(line.c_str() + len + 1);
    return -1;
}

// In a fresh process, so that nothing the benchmark itself allocated counts.
int memoryChild(const std::string& root) {
    const long rss0 = statusKiB("VmRSS");
    opc::fspackage::FileSystemPhysicalPackage pkg(u16(root));
    IPhysicalPackage& p = pkg;
    p.open(opc::interfaces::Read);
    const std::size_t parts = p.getParts().size();
    const long rss1 = statusKiB("VmRSS");
    const long hwm = statusKiB("VmHWM");
    std::printf("%ld %ld %ld %zu\n", rss0, rss1, hwm, parts);
    return 0;
}

void benchMemory(benchmark::State& state) {
    guarded(state, [&] {
        const int n = static_cast<int>(state.range(0));
        const auto shape = static_cast<TreeShape>(state.range(1));
        const std::string root = makeTree(n, shape);
        long rss0 = 0, rss1 = 0, hwm = 0;
        std::size_t parts = 0;
        for (auto _ : state) {
            const std::string out = g_workDir + "/memory.txt";
            char self[4096];
            const ssize_t len = ::readlink("/proc/self/exe", self, sizeof self - 1);
            if (len < 0) die("readlink");
            self[len] = 0;
            const std::string command = std::string("'") + self + "' --memory-child='" + root + "' > '" + out + "'";
            if (std::system(command.c_str()) != 0) throw std::runtime_error("memory child failed");
            std::ifstream in(out);
            in >> rss0 >> rss1 >> hwm >> parts;
            fs::remove(out);
            state.SetIterationTime(1);
        }
        check(parts == static_cast<std::size_t>(n), "the child saw every part");
        const double resident = static_cast<double>(rss1 - rss0) * 1024.0 / n,
                     peak = static_cast<double>(hwm - rss0) * 1024.0 / n;
        state.counters["resident_B_per_part"] = resident;
        state.counters["peak_B_per_part"] = peak;
        const std::string of = std::to_string(n) + " parts, " + shapeName(shape);
        // The peak holds what open needs on the way (the listing's buffers,
        // getParts' vector); what stays is the resident figure.
        const auto record = [&](const std::string& figure, double perPart, double goal) {
            Result r;
            r.figure = figure;
            r.baseline = "empty process";
            r.lib = perPart;
            r.ratio = perPart;
            char g[32];
            std::snprintf(g, sizeof g, "<= %.0f", goal);
            r.goal = g;
            r.met = perPart <= goal;
            g_results.push_back(r);
        };
        record("peak memory of open + getParts, " + of + " (B/part)", peak, 256);
        record("resident memory of an open package, " + of + " (B/part)", resident, 160);
    });
}

void printSummary() {
    std::printf("\n%-58s %-50s %10s %10s %8s %8s %s\n", "figure", "baseline in the same run", "base ms",
                "lib ms", "ratio", "goal", "met");
    for (const Result& r : g_results) {
        const bool memory = r.base == 0;
        if (r.ratioOnly)
            std::printf("%-58s %-50s %10s %10s %8.3f %8s %s\n", r.figure.c_str(), r.baseline.c_str(), "-", "-",
                        r.ratio, r.goal.c_str(), r.met ? "yes" : "NO");
        else if (memory)
            std::printf("%-58s %-50s %10s %10s %8.0f %8s %s\n", r.figure.c_str(), r.baseline.c_str(), "-", "-",
                        r.ratio, r.goal.c_str(), r.met ? "yes" : "NO");
        else
            std::printf("%-58s %-50s %10.2f %10.2f %8.3f %8s %s\n", r.figure.c_str(), r.baseline.c_str(),
                        r.base * 1e3, r.lib * 1e3, r.ratio, r.goal.c_str(), r.met ? "yes" : "NO");
    }
    std::printf("(ratios: time over baseline time for costs, throughput over baseline throughput for "
                "streams; %ld cores)\n",
                ::sysconf(_SC_NPROCESSORS_ONLN));
}

}  // namespace

int main(int argc, char** argv) {
    std::string size = "full";
    std::vector<char*> rest{argv[0]};
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.compare(0, 15, "--memory-child=") == 0) return memoryChild(a.substr(15));
        if (a == "--measured-run" && i + 1 < argc) return measuredRun(argv + i + 1);
        if (a.compare(0, 7, "--size=") == 0)
            size = a.substr(7);
        else if (a == "--verbose")
            g_verbose = true;
        else if (a.compare(0, 6, "--dir=") == 0)
            g_config.dir = a.substr(6);
        else
            rest.push_back(argv[i]);
    }
    if (size == "small") {
        g_config.partCounts = {1000};
        g_config.bigPart = 16u << 20;
        g_config.hugePart = 64u << 20;
        g_config.iterations = 3;
        g_config.slowIterations = 3;
        g_config.workbookRows = 8000;
        g_config.growthParagraphs = 800;
        g_config.growthEdits = 3;
        g_config.sheetBytes = 8u << 20;
        g_config.filterSheets = {12u << 20};  // past what the filters hold in memory
        g_config.dirtyRegion = 256u << 20;
        g_config.dirtyWarmUp = 0.3;
        g_config.loadedPartCount = 1000;
        g_config.smallParts = 1000;
        g_config.largePart = 32u << 20;
        g_config.peerIterations = 1;  // the smoke run checks what unpack made, not how fast
    } else if (size == "full") {
        g_config.partCounts = {1000, 10000, 100000};
        g_config.bigPart = 256u << 20;
        g_config.hugePart = 1u << 30;
        g_config.iterations = 7;
        g_config.slowIterations = 3;
        g_config.workbookRows = 60000;
        g_config.growthParagraphs = 4000;
        g_config.growthEdits = 20;
        g_config.sheetBytes = 90000000;
        g_config.filterSheets = {52000000, std::size_t(442) << 20};
        g_config.dirtyRegion = std::size_t(2) << 30;
        g_config.dirtyWarmUp = 1.0;
        g_config.loadedPartCount = 10000;
        g_config.smallParts = 10000;
        g_config.largePart = 500000000;
        g_config.peerIterations = 7;
    } else if (size == "million") {
        // Empty parts: a million of 4 KiB would take 4 GB.
        g_config.partCounts = {1000000};
        g_config.partSize = 0;
        g_config.treeFiguresOnly = true;
        g_config.iterations = 3;
        g_config.slowIterations = 3;
    } else {
        std::fprintf(stderr, "unknown --size=%s (small, full or million)\n", size.c_str());
        return 2;
    }
    if (g_config.dir.empty()) g_config.dir = "/tmp";

    std::string tmpl = g_config.dir + "/opc-bench-XXXXXX";
    if (!::mkdtemp(&tmpl[0])) {
        std::perror("mkdtemp");
        return 2;
    }
    g_workDir = tmpl;
    std::atexit(removeWorkDir);
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);

    int restc = static_cast<int>(rest.size());
    benchmark::Initialize(&restc, rest.data());
    const int it = g_config.iterations;
    for (int n : g_config.partCounts) {
        const int slow = n >= 100000 ? g_config.slowIterations : it;
        // The walk with a stat per file on the nested tree only: the stat's
        // cost does not depend on the shape.
        for (int shape = 0; shape < 3; ++shape)
            for (int withStat : {0, 1})
                if (withStat == 0 || shape == 0)
                    benchmark::RegisterBenchmark("open_read_getParts", benchOpen)
                        ->Args({n, withStat, shape})->Iterations(it)->UseManualTime()->Unit(benchmark::kMillisecond);
        const auto commitFloors = [&](std::initializer_list<TreeShape> shapes) {
            for (TreeShape shape : shapes)
                benchmark::RegisterBenchmark("commit_cpu_vs_floor", benchCommitCpu)
                    ->Args({n, static_cast<int>(shape)})
                    ->Iterations(slow)->UseManualTime()->Unit(benchmark::kMillisecond);
        };
        if (g_config.treeFiguresOnly) {
            commitFloors({TreeShape::Nested});
            continue;
        }
        benchmark::RegisterBenchmark("commit_one_change", benchCommit)
            ->Arg(n)->Iterations(slow)->UseManualTime()->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("commit_one_change_vs_links", benchCommitLinks)
            ->Arg(n)->Iterations(slow)->UseManualTime()->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("commit_flushing_vs_syncfs", benchFlushing)
            ->Args({n, 0})->Iterations(slow)->UseManualTime()->Unit(benchmark::kMillisecond);
        commitFloors({TreeShape::Nested, TreeShape::Flat, TreeShape::Workbook});
        // Each turn writes the files again: one size.
        if (n == g_config.loadedPartCount)
            benchmark::RegisterBenchmark("remove_last_names", benchRemoveLastNames)
                ->Arg(n)->Iterations(g_config.slowIterations)->UseManualTime()->Unit(benchmark::kMillisecond);
        // A sync of the whole file system beside the writer takes tens of
        // seconds a turn: one size, the fewest turns.
        if (n != g_config.loadedPartCount) continue;
        benchmark::RegisterBenchmark("commit_under_dirty_writer", benchCommitUnderLoad)
            ->Arg(n)->Iterations(g_config.slowIterations)->UseManualTime()->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("commit_flushing_vs_syncfs", benchFlushing)
            ->Args({n, 1})->Iterations(g_config.slowIterations)->UseManualTime()->Unit(benchmark::kMillisecond);
    }
    if (!g_config.treeFiguresOnly) {
        benchmark::RegisterBenchmark("commit_beside_big_part", benchCommitBeside)
            ->Iterations(it)->UseManualTime()->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("rewrite_big_part", benchRewriteBig)
            ->Iterations(it)->UseManualTime()->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("read_big_part", benchRead)
            ->Iterations(it)->UseManualTime()->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("write_big_part", benchWrite)
            ->Iterations(it)->UseManualTime()->Unit(benchmark::kMillisecond);
#ifdef OPCDIR_PATH
        benchmark::RegisterBenchmark("opcdir_pack", benchPack)
            ->Iterations(it)->UseManualTime()->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("git_growth_per_edit", benchRepositoryGrowth)
            ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("opcdir_diff_textconv", benchDiffTextconv)
            ->Iterations(g_config.slowIterations)->UseManualTime()->Unit(benchmark::kMillisecond);
        for (const std::size_t sheet : g_config.filterSheets)
            benchmark::RegisterBenchmark("opcdir_filter_memory", benchFilterMemory)
                ->Arg(static_cast<int64_t>(sheet))->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("opcdir_small_parts", benchOpcdirSmallParts)->Arg(g_config.smallParts)->Iterations(1);
        benchmark::RegisterBenchmark("opcdir_large_part", benchOpcdirLargePart)->Iterations(1);
#endif
        // 10,000 parts at full size: each turn writes them all, twice.
        benchmark::RegisterBenchmark("write_many_parts_streams_open", benchManyStreams)
            ->Arg(g_config.partCounts[std::min<std::size_t>(1, g_config.partCounts.size() - 1)])
            ->Iterations(it)->UseManualTime()->Unit(benchmark::kMillisecond);
    }
    for (int shape = 0; shape < 3; ++shape)
        benchmark::RegisterBenchmark("memory_open_package", benchMemory)
            ->Args({g_config.partCounts.back(), shape})->Iterations(1)->UseManualTime();

    try {
        benchmark::RunSpecifiedBenchmarks();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "opc_bench: %s\n", e.what());
        g_failed = true;
    }
    benchmark::Shutdown();
    printSummary();
    removeWorkDir();
    return g_failed ? 1 : 0;
}

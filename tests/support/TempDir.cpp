#include "TempDir.h"

#include <opc/core/LocalFileSystemOps.h>

#include <algorithm>
#include <random>
#if defined(_WIN32)
#include <filesystem>
#endif
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <vector>

namespace opc {
namespace testing {

namespace {

// A UTF-8 path as the streams take it: on Windows through the wide form, so
// that names beyond the ANSI code page open.
#if defined(_WIN32)
std::filesystem::path fsPath(const std::string& path) {
    return std::filesystem::u8path(path);
}
#else
const std::string& fsPath(const std::string& path) {
    return path;
}
#endif

}  // namespace

TempDir::TempDir(const std::string& under) {
#if defined(_WIN32)
    const char* env = std::getenv("TEMP");
    std::string base = !under.empty() ? under : env && *env ? env : "C:/windows/temp";
    std::replace(base.begin(), base.end(), '\\', '/');
    std::random_device random;
    for (int attempt = 0; attempt < 100 && m_path.empty(); ++attempt) {
        const std::string candidate = base + "/opc-test-" + std::to_string(random());
        std::error_code ec;
        if (std::filesystem::create_directory(std::filesystem::u8path(candidate), ec)) m_path = candidate;
    }
    if (m_path.empty()) throw std::runtime_error("cannot make a test folder under " + base);
#else
    const char* env = std::getenv("TMPDIR");
    const std::string base = !under.empty() ? under : env && *env ? env : "/tmp";
    std::string tmpl = base + "/opc-test-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    m_path = buf.data();
#endif
}

TempDir::~TempDir() {
    // Tests may leave read-only folders behind; make them removable first.
#if !defined(_WIN32)
    std::string cmd = "chmod -R u+rwx '" + m_path + "' 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) {
        // Removal below reports what is left; nothing more to do here.
    }
#endif
    boost::system::error_code ignored;
    LocalFileSystemOps(LocalFileSystemOps::Durability::None).removeAll(fromUtf8(m_path), ignored);
}

void writeFile(const std::string& path, const std::string& bytes) {
    const std::size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        boost::system::error_code ec;
        LocalFileSystemOps().createFolders(fromUtf8(path.substr(0, slash)), ec);
    }
    std::ofstream out(fsPath(path), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

std::string readFile(const std::string& path) {
    std::ifstream in(fsPath(path), std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool pathExists(const std::string& path) {
#if defined(_WIN32)
    std::error_code ec;
    return std::filesystem::symlink_status(std::filesystem::u8path(path), ec).type() !=
           std::filesystem::file_type::not_found && !ec;
#else
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
#endif
}

bool foldsCase(const std::string& folder) {
    const std::string probe = folder + "/.case-probe";
    writeFile(probe, "");
    const bool folds = pathExists(folder + "/.CASE-PROBE");
    std::remove(probe.c_str());
    return folds;
}

std::vector<std::string> listNames(const std::string& folder) {
    std::vector<std::string> names;
#if defined(_WIN32)
    std::error_code ec;
    for (std::filesystem::directory_iterator it(fsPath(folder), ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().u8string());
    std::sort(names.begin(), names.end());
#else
    DIR* d = ::opendir(folder.c_str());
    if (!d) return names;
    while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
#endif
    return names;
}

namespace {

void collect(const std::string& root, const std::string& rel, std::vector<std::string>& out) {
    for (const std::string& name : listNames(rel.empty() ? root : root + "/" + rel)) {
        const std::string child = rel.empty() ? name : rel + "/" + name;
#if defined(_WIN32)
        std::error_code ec;
        if (std::filesystem::is_directory(std::filesystem::symlink_status(std::filesystem::u8path(root + "/" + child), ec))) {
#else
        struct stat st;
        if (::lstat((root + "/" + child).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
#endif
            out.push_back(child + "/");
            collect(root, child, out);
        } else {
            out.push_back(child);
        }
    }
}

}  // namespace

std::vector<std::string> entriesBelow(const std::string& root) {
    std::vector<std::string> out;
    collect(root, "", out);
    std::sort(out.begin(), out.end());
    return out;
}

std::map<std::string, std::string> snapshot(const std::string& root) {
    std::vector<std::u16string> files;
    LocalFileSystemOps().getFiles(fromUtf8(root), files, true);
    std::map<std::string, std::string> out;
    for (const auto& f : files) {
        const std::string p = toUtf8(f);
        const std::string rel = p.substr(root.size() + 1);
        if (rel == kUnflushedMark) continue;
        out[rel] = readFile(p);
    }
    return out;
}

std::u16string u16(const std::string& utf8) {
    return fromUtf8(utf8);
}

}  // namespace testing
}  // namespace opc

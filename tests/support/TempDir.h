// A fresh folder for one test, removed with everything in it afterwards.
#pragma once

#include <opc/core/FileSystemOps.h>

#include <map>
#include <string>

namespace opc {
namespace testing {

class TempDir {
public:
    // Under $TMPDIR (or /tmp), or under base when given.
    explicit TempDir(const std::string& base = std::string());
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return m_path; }
    std::string operator/(const std::string& rel) const { return m_path + "/" + rel; }

private:
    std::string m_path;
};

// Small helpers on real files, in UTF-8 paths.
void writeFile(const std::string& path, const std::string& bytes);  // makes parent folders
std::string readFile(const std::string& path);
bool pathExists(const std::string& path);
// Whether the disk holding folder takes "a" and "A" for one name.
bool foldsCase(const std::string& folder);
// The mark a commit that flushed nothing leaves in its package; not a part.
constexpr char kUnflushedMark[] = "[trash].opc-unflushed";
// Every regular file below root but kUnflushedMark: relative path -> bytes.
// Throws on a link.
std::map<std::string, std::string> snapshot(const std::string& root);
// Names directly in folder, sorted.
std::vector<std::string> listNames(const std::string& folder);
// Everything below root, relative, sorted; folders end with "/".
std::vector<std::string> entriesBelow(const std::string& root);
std::u16string u16(const std::string& utf8);

}  // namespace testing
}  // namespace opc

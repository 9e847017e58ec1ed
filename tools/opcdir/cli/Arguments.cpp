/*
 * Checks paths and part names before a command acts on them: wrong usage is thrown as UsageError,
 * an unusable folder as Failure. parentOf works on the text and serves both requireParentFolder,
 * which looks at the folder on disk, and isInside, which compares two places after resolving
 * links.
 */
#include "cli/Arguments.h"

#include "cli/Errors.h"
#include "package/PartNames.h"

#include <opc/core/FileSystemOps.h>

#include "platform/System.h"

#include <cerrno>
#include <cstring>

namespace opcdir {

std::string parentOf(const std::string& path) {
    // Trailing separators go first, or "a/b/" would give "a/b" instead of "a"; one character is
    // left, so "/" stays itself.
    std::string trimmed = path;
    while (trimmed.size() > 1 && isPathSeparator(trimmed.back())) trimmed.pop_back();
    const std::size_t slash = lastPathSeparator(trimmed);
    if (slash == std::string::npos) return ".";
    // A root keeps its separator: "/", and "C:\" on Windows ("C:" alone is
    // the current folder of drive C).
    const bool root = slash == 0 || (slash == 2 && trimmed[1] == ':');
    return trimmed.substr(0, root ? slash + 1 : slash);
}

std::u16string partArgument(const std::string& arg) {
    if (arg.empty() || arg.front() != '/')
        throw UsageError("part names begin with \"/\", as in \"/" + arg + "\"; got \"" + arg + "\"");
    try {
        return opc::fromUtf8(arg);
    } catch (const opc::Exception&) {
        throw UsageError("the part name \"" + arg + "\" is not valid UTF-8");
    }
}

void requireParentFolder(const std::string& path) {
    const std::string parent = parentOf(path);
    const PathKind kind = pathKind(parent);
    if (kind == PathKind::Missing)
        throw Failure(path, "", "cannot be made: its folder \"" + printable(parent) + "\" does not exist");
    if (kind == PathKind::Unknown)
        throw Failure(path, "", "cannot be made: its folder \"" + printable(parent) + "\" cannot be examined: " + std::strerror(errno));
    if (kind != PathKind::Folder) throw Failure(path, "", "cannot be made: \"" + printable(parent) + "\" is not a folder");
}

bool isInside(const std::string& path, const std::string& folder) {
    const std::string root = resolvedPath(folder);
    if (root.empty()) return false;
    std::string target = resolvedPath(path);
    if (target.empty()) {
        std::string trimmed = path;
        while (trimmed.size() > 1 && isPathSeparator(trimmed.back())) trimmed.pop_back();
        // A path still to be made is judged by its resolved parent with the last name put back:
        // when pkg resolves to /w/pkg, "pkg/new.docx" becomes /w/pkg/new.docx.
        const std::string parent = resolvedPath(parentOf(trimmed));
        if (parent.empty()) return false;
        const std::size_t slash = lastPathSeparator(trimmed);
        target = parent + (parent.back() == '/' ? "" : "/") +
                 (slash == std::string::npos ? trimmed : trimmed.substr(slash + 1));
    }
    // Resolved paths have "/" between names; a root ("/", "C:/") ends in one.
    const std::string prefix = root.back() == '/' ? root : root + "/";
    // The prefix ends in "/", so /w/pkg2 does not count as inside /w/pkg; the folder itself needs
    // the test for equality.
    return target == root || target.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace opcdir

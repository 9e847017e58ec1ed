/*
 * Turns a relationship target into a part name by working on text alone. The fragment is cut
 * first, then a scheme ends the work early, and what remains is made absolute and walked segment
 * by segment on a stack. With folder "/word/", the target "../media/a.png#x" becomes
 * "/word/../media/a.png" and leaves as "/media/a.png".
 */
#include "package/Targets.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace opcdir {

ResolvedTarget resolveTarget(const std::string& folder, const std::string& target) {
    ResolvedTarget out;
    std::string path = target.substr(0, target.find('#'));
    if (path.empty()) return out;
    std::size_t schemeEnd = 0;
    while (schemeEnd < path.size() && (std::isalnum(static_cast<unsigned char>(path[schemeEnd])) ||
                                       path[schemeEnd] == '+' || path[schemeEnd] == '-' || path[schemeEnd] == '.'))
        ++schemeEnd;
    // The colon must directly follow the run of scheme characters, so "a/b:c" stays a path.
    if (schemeEnd > 0 && schemeEnd < path.size() && path[schemeEnd] == ':' &&
        std::isalpha(static_cast<unsigned char>(path[0]))) {
        out.kind = ResolvedTarget::Kind::AbsoluteUri;
        return out;
    }
    if (path.front() != '/') path = folder + path;
    std::vector<std::string> segments;
    // Start may equal the size, which gives "/a/" its last, empty segment.
    for (std::size_t start = 1; start <= path.size();) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        const std::string segment = path.substr(start, end - start);
        if (segment == "..") {
            if (segments.empty()) {
                out.kind = ResolvedTarget::Kind::OutOfPackage;
                return out;
            }
            segments.pop_back();
        } else if (segment != "." && !(segment.empty() && end < path.size())) {
            segments.push_back(segment);
        }
        start = end + 1;
    }
    out.kind = ResolvedTarget::Kind::Part;
    for (const std::string& segment : segments) out.name += "/" + segment;
    // Reached when ".." has emptied the stack, as in "/a/..".
    if (out.name.empty()) out.name = "/";
    return out;
}

}  // namespace opcdir

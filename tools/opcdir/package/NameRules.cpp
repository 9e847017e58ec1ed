/*
 * Answers questions about part and file names from their text alone: whether two are equivalent,
 * what extension one has, whether it looks like a leftover and whether it names a piece of a part.
 * equivalenceKey is built from percentDecode and asciiLower, and whyStray splits a name, checks
 * its folders from the outermost in and leaves the last segment to whyStrayFile. No state is kept
 * between calls.
 */
#include "package/NameRules.h"

#include <vector>

namespace opcdir {

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The size test comes first because the subtraction would wrap around for a name shorter than the
// tail.
bool endsWith(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// The views point into name and must not outlive it. One leading "/" is dropped and empty segments
// are kept: "/a/b" gives "a" and "b", "/a/" gives "a" and "", and an empty name gives one empty
// segment.
std::vector<std::string_view> segments(std::string_view name) {
    std::vector<std::string_view> out;
    std::size_t start = name.empty() || name.front() != '/' ? 0 : 1;
    while (start <= name.size()) {
        const std::size_t slash = std::min(name.find('/', start), name.size());
        out.push_back(name.substr(start, slash - start));
        start = slash + 1;
    }
    return out;
}

// The segment must not be empty, since front and back are read; whyStray sees to that. Names with
// a more exact reason are tested before the general dot rule, so ".a.swp" is a swap file and not
// just a hidden one.
const char* whyStrayFile(std::string_view segment, std::string_view parent) {
    const std::string lower = asciiLower(segment);
    // The package's own relationships live in "/_rels/.rels".
    if (lower == ".rels" && asciiLower(parent) == "_rels") return nullptr;
    if (lower.compare(0, 2, ".#") == 0) return "an editor lock file";
    if (endsWith(lower, ".swp") || endsWith(lower, ".swo") || endsWith(lower, ".swx")) return "an editor swap file";
    if (lower.compare(0, 2, "._") == 0) return "a macOS metadata file";
    if (lower == ".ds_store") return "a macOS folder settings file";
    if (lower.front() == '.') return "a hidden file";
    if (lower.back() == '~') return "an editor backup";
    // The size test keeps a lone "#", which is both first and last, from matching.
    if (lower.size() > 1 && lower.front() == '#' && lower.back() == '#') return "an editor auto-save file";
    if (endsWith(lower, ".bak") || endsWith(lower, ".orig") || endsWith(lower, ".rej")) return "a backup or patch leftover";
    if (lower == "thumbs.db" || lower == "desktop.ini") return "a Windows folder settings file";
    return nullptr;
}

}  // namespace

// Bytes outside A to Z, those of UTF-8 sequences among them, stay as they are, whatever the
// locale.
std::string asciiLower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string percentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A "%" without two hex digits after it is copied as it stands. "%41" gives 4 * 16 + 1 =
        // 65, "A"; the result is not decoded again, so "%2541" becomes "%41".
        if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
            out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string equivalenceKey(std::string_view name) {
    // Decoding must come first: "%41" becomes "A" and then "a". The other way round the "A" would
    // stay and not match "a".
    return asciiLower(percentDecode(name));
}

std::string partExtension(std::string_view name) {
    const std::size_t slash = name.rfind('/');
    // Only the last segment counts, so the dot in "/a.b/c" gives no extension. Letter case is
    // kept; "/_rels/.rels" gives "rels".
    const std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
    const std::size_t dot = last.rfind('.');
    return dot == std::string_view::npos ? std::string() : std::string(last.substr(dot + 1));
}

const char* whyStray(std::string_view name, std::string& folder) {
    folder.clear();
    const std::vector<std::string_view> parts = segments(name);
    std::string prefix = "/";
    // The last segment is left out, as it is the file's name. The outermost stray folder wins:
    // "/a/.git/x/y" sets folder to "/a/.git/".
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        prefix.append(parts[i].data(), parts[i].size());
        prefix += '/';
        // "." and ".." are no hidden folders; the archive rules refuse them.
        if (parts[i] == "." || parts[i] == "..") continue;
        if (!parts[i].empty() && parts[i].front() == '.') {
            folder = prefix;
            return "a hidden folder";
        }
        if (parts[i] == "__MACOSX") {
            folder = prefix;
            return "a macOS metadata folder";
        }
    }
    // A name ending in "/" has an empty last segment and so no file to judge.
    if (parts.empty() || parts.back().empty() || parts.back() == "." || parts.back() == "..") return nullptr;
    return whyStrayFile(parts.back(), parts.size() > 1 ? parts[parts.size() - 2] : std::string_view());
}

}  // namespace opcdir

namespace opcdir {

// Returns true for a name shaped like "/a.xml/[0].piece", even a badly written one, which
// piece.valid then tells. On false, piece is left as it was.
bool parsePieceName(std::string_view name, PieceName& piece) {
    const std::size_t slash = name.rfind('/');
    // A slash at the very start would leave no part name before the piece.
    if (slash == std::string_view::npos || slash == 0) return false;
    const std::string_view segment = name.substr(slash + 1);
    if (segment.size() < 3 || segment.front() != '[') return false;
    const std::size_t close = segment.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    const std::string_view digits = segment.substr(1, close - 1);
    for (const char c : digits)
        if (c < '0' || c > '9') return false;
    const std::string_view rest = segment.substr(close + 1);
    const std::string lower = asciiLower(rest);
    if (lower != ".piece" && lower != ".last.piece") return false;
    piece.part = std::string(name.substr(0, slash));
    piece.number = std::string(digits);
    piece.last = lower == ".last.piece";
    // Valid asks for lower case and no leading zeros: "[0]" passes, "[00]" and "[01]" do not.
    // Eighteen digits at most keep the number within a signed 64-bit integer.
    piece.valid = rest == lower && (digits.size() == 1 || digits.front() != '0') && digits.size() <= 18;
    return true;
}

}  // namespace opcdir

/*
 * Checks and groups part names purely as text, without touching the file system or keeping state
 * between calls. The form check, the trash test, the clash search and the escaping work
 * independently of each other. Grouping takes two passes: the first parses the last segment of
 * each name and collects pieces under the name before it, and the second judges each run once all
 * names are in and joins the complete ones.
 */
#include "PartNames.h"

#include <cstdio>

namespace opcdir {

const char* whyNotStorable(std::string_view rel) {
    if (rel.empty()) return "the name is empty";
    if (rel.find('\0') != std::string_view::npos) return "it holds a NUL character";
    if (rel.front() == '/') return "it is an absolute path";
    // Windows tools read a backslash as a folder separator.
    if (rel.find('\\') != std::string_view::npos) return "it holds a backslash";
    std::size_t start = 0;
    for (;;) {
        // With no slash left, find gives npos, which min turns into the length, so the last
        // segment is checked too. "a/" ends with start at 2, the length, and is refused for its
        // empty last segment.
        const std::size_t end = std::min(rel.find('/', start), rel.size());
        const std::string_view segment = rel.substr(start, end - start);
        if (segment.empty()) return "it has an empty segment";
        if (segment == "." || segment == "..") return "it has a \".\" or \"..\" segment";
        if (end == rel.size()) return nullptr;
        start = end + 1;
    }
}

// A plain, case-sensitive prefix match: "[trash]x" counts as well as "[trash]/x", but "[Trash]/x"
// does not.
bool isTrashName(std::string_view rel) {
    return rel.compare(0, 7, "[trash]") == 0;
}

std::pair<std::string, std::string> findFileFolderClash(const std::set<std::string>& rels) {
    for (const std::string& rel : rels) {
        // Looks up every folder above rel: for "a/b/c" first "a", then "a/b".
        for (std::size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1)) {
            const std::string folder = rel.substr(0, slash);
            if (rels.count(folder)) return {folder, rel};
        }
    }
    return {};
}

std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // Without the cast, bytes from 0x80 up could be negative where char is signed and be
        // escaped, breaking up UTF-8 text.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace opcdir

namespace opcdir {

namespace {

// The number of a piece's last segment "[k].piece" or "[k].last.piece", or -1.
long long pieceNumber(std::string_view segment, bool& last) {
    if (segment.size() < 3 || segment.front() != '[') return -1;
    const std::size_t close = segment.find(']');
    // At most 18 digits pass, so the number built below cannot overflow a long long.
    if (close == std::string_view::npos || close == 1 || close > 19) return -1;
    const std::string_view digits = segment.substr(1, close - 1);
    if (digits.size() > 1 && digits.front() == '0') return -1;
    long long number = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return -1;
        number = number * 10 + (c - '0');
    }
    const std::string_view rest = segment.substr(close + 1);
    if (rest == ".piece") {
        last = false;
    } else if (rest == ".last.piece") {
        last = true;
    } else {
        return -1;
    }
    return number;
}

}  // namespace

std::map<std::string, std::vector<std::string>> groupPieces(const std::vector<std::string>& stored) {
    struct Run {
        // Ordered by number, not by name, so that piece 10 follows piece 2 when the run is joined.
        std::map<long long, std::string> pieces;
        long long last = -1;
        bool broken = false;
    };
    std::map<std::string, Run> runs;
    std::set<std::string> plain;
    const std::set<std::string> all(stored.begin(), stored.end());
    for (const std::string& name : stored) {
        const std::size_t slash = name.rfind('/');
        bool last = false;
        const long long number =
            slash == std::string::npos || slash == 0 ? -1 : pieceNumber(std::string_view(name).substr(slash + 1), last);
        if (number < 0) {
            plain.insert(name);
            continue;
        }
        Run& run = runs[name.substr(0, slash)];
        if (!run.pieces.emplace(number, name).second) run.broken = true;
        if (last) {
            // A second last piece leaves the end of the run ambiguous.
            if (run.last >= 0) run.broken = true;
            run.last = number;
        }
    }
    std::map<std::string, std::vector<std::string>> parts;
    for (const std::string& name : plain) parts[name] = {name};
    for (const auto& entry : runs) {
        const Run& run = entry.second;
        // Complete: numbers 0..last, each once, and nothing stored under the part's own name.
        const bool complete = !run.broken && run.last >= 0 && run.pieces.rbegin()->first == run.last &&
                              static_cast<long long>(run.pieces.size()) == run.last + 1 && !all.count(entry.first);
        // Distinct numbers from 0 up whose highest is last and whose count is last + 1 leave no
        // gap: 0, 1, 3 with last 3 are three pieces, not four, and stay separate parts.
        if (complete) {
            std::vector<std::string>& pieces = parts[entry.first];
            for (const auto& piece : run.pieces) pieces.push_back(piece.second);
        } else {
            for (const auto& piece : run.pieces) parts[piece.second] = {piece.second};
        }
    }
    return parts;
}

}  // namespace opcdir

/*
 * Works on sets of names alone, without touching a package or keeping state between calls. One
 * function finds a name that would have to be a file and a folder at once. The other sorts stored
 * names into parts: it parses each last segment for a piece number, gathers pieces under the name
 * before that segment, and joins a run only once it is known to be complete.
 */
#include "package/PartNames.h"

#include <string_view>

namespace opcdir {

const char* const kContentTypesName = "/[Content_Types].xml";

std::pair<std::string, std::string> findFileFolderClash(const std::set<std::string>& rels) {
    for (const std::string& rel : rels) {
        // Tries each prefix that ends before a slash: for "a/b/c" these are "a" and "a/b". With
        // "a" also in the set, the result is "a" and "a/b/c".
        for (std::size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1)) {
            const std::string folder = rel.substr(0, slash);
            if (rels.count(folder)) return {folder, rel};
        }
    }
    return {};
}

}  // namespace opcdir

namespace opcdir {

namespace {

// The number of a piece's last segment "[k].piece" or "[k].last.piece", or -1.
long long pieceNumber(std::string_view segment, bool& last) {
    if (segment.size() < 3 || segment.front() != '[') return -1;
    const std::size_t close = segment.find(']');
    // At most 18 digits get through, so the number built below cannot overflow a long long; "[]"
    // is refused as well.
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
        // "[0].piece" and "[0].last.piece" share the number 0, so they count as a duplicate and
        // break the run.
        if (!run.pieces.emplace(number, name).second) run.broken = true;
        if (last) {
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
        if (complete) {
            std::vector<std::string>& pieces = parts[entry.first];
            // The map is ordered by number, so piece 10 follows piece 9, where name order would
            // put it before piece 2.
            for (const auto& piece : run.pieces) pieces.push_back(piece.second);
        } else {
            for (const auto& piece : run.pieces) parts[piece.second] = {piece.second};
        }
    }
    return parts;
}

}  // namespace opcdir

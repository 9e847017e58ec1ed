/*
 * Matches part names against ignore patterns and turns a list of part changes into a text summary.
 * The summary takes two passes over the changes: the first finds the widest name, the second
 * writes one aligned line for each change and adds up the totals for the closing line.
 */
#include "diff/DiffStat.h"

#include "platform/System.h"

#include <algorithm>

namespace opcdir {

bool isIgnored(const std::string& name, const std::vector<std::string>& patterns) {
    for (const std::string& pattern : patterns) {
        const bool anchored = !pattern.empty() && (pattern[0] == '/' || pattern[0] == '*' || pattern[0] == '?' ||
                                                   pattern[0] == '[');
        const std::string full = anchored ? pattern : "/" + pattern;
        // Equal names too: "/[Content_Types].xml" is a bracket expression to fnmatch.
        if (full == name || matchesPattern(full, name)) return true;
    }
    return false;
}

namespace {

// Characters of UTF-8 text, for the width of a column.
std::size_t width(const std::string& text) {
    // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so a two-byte "é" is one
    // column. Combining marks and double-width characters still count as one each.
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xc0) != 0x80; }));
}

std::string count(const PartChange& change) {
    const char* whole = change.kind == PartChange::Kind::Added ? "added" : "removed";
    if (change.binary) return change.kind == PartChange::Kind::Changed ? "binary" : std::string("binary, ") + whole;
    const std::string total = std::to_string(change.added + change.removed);
    switch (change.kind) {
    case PartChange::Kind::Added: return total + " (+" + std::to_string(change.added) + ", added)";
    case PartChange::Kind::Removed: return total + " (-" + std::to_string(change.removed) + ", removed)";
    case PartChange::Kind::Changed: break;
    }
    // Only a changed text part gets this far. With 3 lines added and 2 removed it reads "5 (+3
    // -2)".
    if (change.added + change.removed == 0) return "0 (layout only)";
    return total + " (+" + std::to_string(change.added) + " -" + std::to_string(change.removed) + ")";
}

}  // namespace

std::string statLines(const std::vector<PartChange>& changes) {
    if (changes.empty()) return std::string();
    std::size_t column = 0;
    for (const PartChange& change : changes) column = std::max(column, width(change.name));
    std::string out;
    // Indexed by the numeric value of Kind, so its enumerators must stay within 0 to 2.
    std::size_t kinds[3] = {0, 0, 0};
    std::size_t added = 0;
    std::size_t removed = 0;
    for (const PartChange& change : changes) {
        // The subtraction cannot wrap around, because column is the maximum of these same widths.
        out += change.name + std::string(column - width(change.name), ' ') + " | " + count(change) + "\n";
        ++kinds[static_cast<int>(change.kind)];
        added += change.added;
        removed += change.removed;
    }
    const std::size_t parts = changes.size();
    out += std::to_string(parts) + (parts == 1 ? " part differs: " : " parts differ: ") +
           std::to_string(kinds[static_cast<int>(PartChange::Kind::Added)]) + " added, " +
           std::to_string(kinds[static_cast<int>(PartChange::Kind::Removed)]) + " removed, " +
           std::to_string(kinds[static_cast<int>(PartChange::Kind::Changed)]) + " changed; " + std::to_string(added) +
           (added == 1 ? " line added, " : " lines added, ") + std::to_string(removed) + " removed\n";
    return out;
}

}  // namespace opcdir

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
        const std::size_t end = std::min(rel.find('/', start), rel.size());
        const std::string_view segment = rel.substr(start, end - start);
        if (segment.empty()) return "it has an empty segment";
        if (segment == "." || segment == "..") return "it has a \".\" or \"..\" segment";
        if (end == rel.size()) return nullptr;
        start = end + 1;
    }
}

bool isTrashName(std::string_view rel) {
    return rel.compare(0, 7, "[trash]") == 0;
}

std::pair<std::string, std::string> findFileFolderClash(const std::set<std::string>& rels) {
    for (const std::string& rel : rels) {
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

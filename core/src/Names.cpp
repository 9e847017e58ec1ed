#include <opc/core/Names.h>

#include "Utf.h"

#include <algorithm>

namespace opc {
namespace {

template <typename Char>
bool isTrash(std::basic_string_view<Char> rel) {
    constexpr std::size_t n = sizeof kTrashPrefix - 1;
    if (rel.size() < n) return false;
    for (std::size_t i = 0; i < n; ++i)
        if (rel[i] != static_cast<Char>(kTrashPrefix[i])) return false;
    return true;
}

template <typename Char>
const char* whyNot(std::basic_string_view<Char> rel, unsigned extra) {
    const Char slash = '/';
    if (rel.empty()) return "it names no file";
    if (rel.find(Char(0)) != rel.npos) return "it holds a NUL character";
    if ((extra & kRefuseAbsolute) && rel.front() == slash) return "it is an absolute path";
    if ((extra & kRefuseBackslash) && rel.find(Char('\\')) != rel.npos) return "it holds a backslash";
    if ((extra & kRefuseTrash) && isTrash(rel)) return "names beginning with /[trash] are not parts";
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = std::min(rel.find(slash, start), rel.size());
        const std::basic_string_view<Char> segment = rel.substr(start, end - start);
        if (segment.empty()) return "it has an empty segment";
        const bool dots = segment.size() <= 2 && segment.find_first_not_of(Char('.')) == segment.npos;
        if (dots) return "it has a \".\" or \"..\" segment";
        if (end == rel.size()) return nullptr;
        start = end + 1;
    }
}

void appendEscaped(std::string& out, unsigned char byte) {
    static const char hex[] = "0123456789ABCDEF";
    out += "\\x";
    out += hex[byte >> 4];
    out += hex[byte & 15];
}

}  // namespace

bool isTrashName(std::string_view rel) {
    return isTrash(rel);
}

bool isTrashName(std::u16string_view rel) {
    return isTrash(rel);
}

std::vector<std::u16string> segmentsOf(std::u16string_view rel) {
    std::vector<std::u16string> out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = std::min(rel.find(u'/', start), rel.size());
        out.emplace_back(rel.substr(start, end - start));
        if (end == rel.size()) return out;
        start = end + 1;
    }
}

const char* whyNotStorable(std::string_view rel, unsigned extra) {
    return whyNot(rel, extra);
}

const char* whyNotStorable(std::u16string_view rel, unsigned extra) {
    return whyNot(rel, extra);
}

std::string printable(std::string_view text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::string out;
    out.reserve(n);
    char32_t c;
    const char* why;
    for (std::size_t i = 0; i < n;) {
        const unsigned char b = s[i];
        const bool control = b < 0x20 || b == 0x7F;
        if (!control && b < 0x80) {
            out.push_back(static_cast<char>(b));
            ++i;
        } else if (const std::size_t length = control ? 0 : utf::decodeUtf8(s + i, n - i, c, why)) {
            out.append(text.data() + i, length);
            i += length;
        } else {
            // A control byte, or one that is no part of valid UTF-8.
            appendEscaped(out, b);
            ++i;
        }
    }
    return out;
}

std::string printable(std::u16string_view text) {
    return printable(utf::fromUtf16(text, false));
}

std::string quoted(std::string_view text) {
    return "\"" + printable(text) + "\"";
}

std::string quoted(std::u16string_view text) {
    return "\"" + printable(text) + "\"";
}

}  // namespace opc

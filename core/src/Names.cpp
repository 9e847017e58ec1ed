#include <opc/core/Names.h>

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

// The length of the valid UTF-8 sequence at s[0..n), or 0 when there is none.
std::size_t sequenceAt(const unsigned char* s, std::size_t n) {
    const unsigned char b = s[0];
    std::size_t extra;
    char32_t c;
    char32_t least;
    if (b >= 0xC0 && b < 0xE0) {
        extra = 1, c = b & 0x1F, least = 0x80;
    } else if (b >= 0xE0 && b < 0xF0) {
        extra = 2, c = b & 0x0F, least = 0x800;
    } else if (b >= 0xF0 && b < 0xF8) {
        extra = 3, c = b & 0x07, least = 0x10000;
    } else {
        return 0;
    }
    if (n <= extra) return 0;
    for (std::size_t k = 1; k <= extra; ++k) {
        if ((s[k] & 0xC0) != 0x80) return 0;
        c = (c << 6) | (s[k] & 0x3F);
    }
    if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
    return extra + 1;
}

// UTF-16 to UTF-8, a lone surrogate encoded as if it were a scalar value.
std::string looseUtf8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF)
            c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            continue;
        }
        if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        }
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
    return out;
}

}  // namespace

bool isTrashName(std::string_view rel) {
    return isTrash(rel);
}

bool isTrashName(std::u16string_view rel) {
    return isTrash(rel);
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
    for (std::size_t i = 0; i < n;) {
        const unsigned char b = s[i];
        if (b < 0x20 || b == 0x7F) {
            appendEscaped(out, b);
            ++i;
        } else if (b < 0x80) {
            out.push_back(static_cast<char>(b));
            ++i;
        } else if (const std::size_t length = sequenceAt(s + i, n - i)) {
            out.append(text.data() + i, length);
            i += length;
        } else {
            appendEscaped(out, b);
            ++i;
        }
    }
    return out;
}

std::string printable(std::u16string_view text) {
    return printable(looseUtf8(text));
}

std::string quoted(std::string_view text) {
    return "\"" + printable(text) + "\"";
}

std::string quoted(std::u16string_view text) {
    return "\"" + printable(text) + "\"";
}

}  // namespace opc

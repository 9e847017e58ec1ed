/*
 * Decides which relative, slash-separated names can be stored and turns arbitrary text into
 * something fit for messages. The checks are templates over the character type, so the UTF-8 and
 * UTF-16 overloads at the end apply the same rules by forwarding to them. A check for storability
 * answers with the reason for a refusal, or nullptr when the name passes. The portable rules run
 * first and the Windows ones last, on request, so the latter then see no empty, "." or ".."
 * segment. Nothing here keeps state.
 */
#include <opc/core/Names.h>

#include "Utf.h"

#include <algorithm>
#include <type_traits>
#include <initializer_list>

namespace opc {
namespace {

// Compares unit by unit, widening the narrow prefix, so one constant serves both encodings. Letter
// case counts, and a longer name that starts with the prefix matches too.
template <typename Char>
bool isTrash(std::basic_string_view<Char> rel) {
    constexpr std::size_t n = sizeof kTrashPrefix - 1;
    if (rel.size() < n) return false;
    for (std::size_t i = 0; i < n; ++i)
        if (rel[i] != static_cast<Char>(kTrashPrefix[i])) return false;
    return true;
}

// ASCII letters only, without the locale: the bytes of a UTF-8 sequence pass through unchanged.
template <typename Char>
Char upper(Char c) {
    return c >= Char('a') && c <= Char('z') ? Char(c - Char('a') + Char('A')) : c;
}

// Whether text, in any letter case, is word (ASCII upper case).
template <typename Char>
bool sameLetters(std::basic_string_view<Char> text, std::string_view word) {
    if (text.size() != word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i)
        if (upper(text[i]) != static_cast<Char>(word[i])) return false;
    return true;
}

// Whether text is one digit 1-9 or a superscript one, two or three, which
// Windows takes for the same ports.
template <typename Char>
bool isPortNumber(std::basic_string_view<Char> text) {
    if (text.size() == 1 && text[0] >= Char('1') && text[0] <= Char('9')) return true;
    // One test serves both encodings because the second UTF-8 byte equals the code point: U+00B9
    // is C2 B9.
    const auto superscript = [](char32_t c) { return c == 0xB9 || c == 0xB2 || c == 0xB3; };
    if constexpr (sizeof(Char) == 1) {
        // U+00B2, U+00B3, U+00B9 in UTF-8.
        return text.size() == 2 && static_cast<unsigned char>(text[0]) == 0xC2 &&
               superscript(static_cast<unsigned char>(text[1]));
    } else {
        return text.size() == 1 && superscript(static_cast<char32_t>(text[0]));
    }
}

// Whether Windows opens a device for segment: its part before the first dot,
// less trailing spaces, which Windows drops too.
template <typename Char>
bool isDeviceName(std::basic_string_view<Char> segment) {
    // Without a dot, find gives npos and the whole segment is the base. "nul .txt" becomes "nul "
    // and then "nul", a device; ".nul" has an empty base and is none.
    std::basic_string_view<Char> base = segment.substr(0, segment.find(Char('.')));
    while (!base.empty() && base.back() == Char(' ')) base.remove_suffix(1);
    for (const char* device : {"CON", "PRN", "AUX", "NUL"})
        if (sameLetters(base, device)) return true;
    // Leaves at least one unit after the stem. "COM1" goes on with "1"; "COM10" leaves "10", which
    // is no port number.
    if (base.size() < 4) return false;
    const std::basic_string_view<Char> stem = base.substr(0, 3);
    return (sameLetters(stem, "COM") || sameLetters(stem, "LPT")) && isPortNumber(base.substr(3));
}

template <typename Char>
const char* whyNotOnWindows(std::basic_string_view<Char> rel) {
    for (const Char c : rel) {
        // Bytes of UTF-8 sequences and code units past ASCII are letters here.
        const auto unit = static_cast<std::make_unsigned_t<Char>>(c);
        // Unsigned, since a plain char may be signed and a byte such as 0xC3 would then be
        // negative and pass for a control character. Leaving here also keeps the narrowing below
        // exact: U+013C would otherwise turn into '<'.
        if (unit >= 0x80) continue;
        if (unit < 0x20) return "it holds a control character, which Windows does not allow";
        if (unit == '\\') return "it holds a backslash";
        if (std::string_view("<>:\"|?*").find(static_cast<char>(unit)) != std::string_view::npos)
            return "it holds one of < > : \" | ? *, which Windows does not allow";
    }
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = std::min(rel.find(Char('/'), start), rel.size());
        const std::basic_string_view<Char> segment = rel.substr(start, end - start);
        if (!segment.empty() && (segment.back() == Char('.') || segment.back() == Char(' ')))
            return "a segment ends in a dot or a space, which Windows drops";
        if (isDeviceName(segment)) return "a segment is a device name on Windows (CON, PRN, AUX, NUL, COM1-9, LPT1-9)";
        if (end == rel.size()) return nullptr;
        start = end + 1;
    }
}

template <typename Char>
const char* whyNot(std::basic_string_view<Char> rel, unsigned extra) {
    const Char slash = '/';
    // Must come first: front() below needs a non-empty name.
    if (rel.empty()) return "it names no file";
    if (rel.find(Char(0)) != rel.npos) return "it holds a NUL character";
    // Without this flag a leading slash is still refused, as an empty first segment.
    if ((extra & kRefuseAbsolute) && rel.front() == slash) return "it is an absolute path";
    if ((extra & kRefuseBackslash) && rel.find(Char('\\')) != rel.npos) return "it holds a backslash";
    if ((extra & kRefuseTrash) && isTrash(rel)) return "names beginning with /[trash] are not parts";
    std::size_t start = 0;
    for (;;) {
        // The last segment has no slash after it, so npos is cut to the size. For "a/" the second
        // round starts at the size and finds an empty segment, which refuses trailing slashes.
        const std::size_t end = std::min(rel.find(slash, start), rel.size());
        const std::basic_string_view<Char> segment = rel.substr(start, end - start);
        if (segment.empty()) return "it has an empty segment";
        // Empty segments are gone by now, so this matches one or two dots; "..." passes here and
        // is left to the Windows check.
        const bool dots = segment.size() <= 2 && segment.find_first_not_of(Char('.')) == segment.npos;
        if (dots) return "it has a \".\" or \"..\" segment";
        if (end == rel.size()) break;
        start = end + 1;
    }
    return (extra & kRefuseWindowsNames) ? whyNotOnWindows(rel) : nullptr;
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

// Checks nothing and keeps empty segments: "a//b" gives "a", "" and "b", and an empty rel gives
// one empty segment.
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

// Takes a single segment and does not split at slashes: "dir/nul" is no match.
bool isWindowsDeviceName(std::string_view segment) {
    return isDeviceName(segment);
}

bool isWindowsDeviceName(std::u16string_view segment) {
    return isDeviceName(segment);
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
        // A control byte gets length 0 below without being decoded, which sends it to the escape:
        // 0x1B comes out as \x1B. After an invalid byte the scan moves on by just one, so valid
        // text right behind it is still copied whole.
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

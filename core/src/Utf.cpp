/*
 * Converts text between UTF-16 and UTF-8, copying a leading ASCII run as it is and handling what
 * follows one code point at a time. Towards UTF-8, toUtf8 goes through fromUtf16 to assignUtf8 and
 * is strict, so a lone surrogate throws. Towards UTF-16, fromUtf8 hands each non-ASCII sequence to
 * decodeUtf8, which does not throw but returns 0 with a reason, and fromUtf8 makes an Exception of
 * that. No state is kept between calls.
 */
#include <opc/core/FileSystemOps.h>

#include "Utf.h"

#include <boost/system/error_code.hpp>

namespace opc {
namespace {

[[noreturn]] void refuse(const char* what) {
    throw Exception(what, boost::system::errc::make_error_code(boost::system::errc::illegal_byte_sequence));
}

}  // namespace

namespace utf {

std::string fromUtf16(std::u16string_view text, bool strict) {
    std::string out;
    assignUtf8(out, text, strict);
    return out;
}

void assignUtf8(std::string& out, std::u16string_view text, bool strict) {
    // Paths are nearly always ASCII: that run is copied without the checks.
    std::size_t i = 0;
    while (i < text.size() && text[i] < 0x80) ++i;
    out.assign(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(i));
    if (i == text.size()) return;
    // Each unit gives at least one byte and at most three, so this is a starting size; push_back
    // may still grow it.
    out.reserve(text.size() + 8);
    for (; i < text.size(); ++i) {
        char32_t c = text[i];
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            continue;
        }
        // A pair joins into one code point and ++i consumes its low half: D83D DE00 gives 0x10000
        // + (0x3D << 10) + 0x200 = 0x1F600. When not strict, a lone half keeps its value and takes
        // the three-byte form below.
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF)
                c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
            else if (strict)
                refuse("Text is not valid UTF-16: lone high surrogate");
        } else if (c >= 0xDC00 && c <= 0xDFFF && strict) {
            refuse("Text is not valid UTF-16: lone low surrogate");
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
        // The last byte is the same for all lengths: U+20AC gets E2 and 82 above, and AC here.
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::size_t decodeUtf8(const unsigned char* s, std::size_t n, char32_t& c, const char*& why) {
    const unsigned char b = s[0];
    std::size_t extra;
    char32_t least;
    if (b < 0x80) {
        c = b;
        return 1;
    } else if ((b & 0xE0) == 0xC0) {
        extra = 1, c = b & 0x1F, least = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
        extra = 2, c = b & 0x0F, least = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
        extra = 3, c = b & 0x07, least = 0x10000;
    } else {
        why = "Text is not valid UTF-8: bad lead byte";
        return 0;
    }
    if (n <= extra) {
        why = "Text is not valid UTF-8: truncated sequence";
        return 0;
    }
    for (std::size_t k = 1; k <= extra; ++k) {
        if ((s[k] & 0xC0) != 0x80) {
            why = "Text is not valid UTF-8: bad continuation byte";
            return 0;
        }
        c = (c << 6) | (s[k] & 0x3F);
    }
    // C0 AF would decode to 0x2F, which is below 0x80 and so must be written as one byte;
    // accepting it would give "/" a second spelling.
    if (c < least) {
        why = "Text is not valid UTF-8: overlong sequence";
        return 0;
    }
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        why = "Text is not valid UTF-8: not a scalar value";
        return 0;
    }
    return extra + 1;
}

}  // namespace utf

std::string toUtf8(const std::u16string& text) {
    return utf::fromUtf16(text, true);
}

std::u16string fromUtf8(const std::string& text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n && s[i] < 0x80) ++i;
    std::u16string out(s, s + i);
    if (i == n) return out;
    // A sequence never gives more units than it has bytes (four bytes give two units), so n is
    // enough for the whole result.
    out.reserve(n);
    while (i < n) {
        const unsigned char b = s[i];
        if (b < 0x80) {
            out.push_back(b);
            ++i;
            continue;
        }
        char32_t c;
        const char* why;
        const std::size_t length = utf::decodeUtf8(s + i, n - i, c, why);
        if (!length) refuse(why);
        if (c < 0x10000) {
            out.push_back(static_cast<char16_t>(c));
        } else {
            // The reverse of the joining in assignUtf8: 0x1F600 less 0x10000 is 0xF600, whose
            // upper ten bits 0x3D give D83D and lower ten bits 0x200 give DE00.
            c -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
        }
        i += length;
    }
    return out;
}

}  // namespace opc

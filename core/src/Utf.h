// The UTF-16 to UTF-8 conversion behind toUtf8, for the core's own sources.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace opc {
namespace utf {

// text in UTF-8. A lone surrogate throws Exception (illegal_byte_sequence)
// when strict; otherwise it is encoded as if it were a scalar value, which
// gives bytes that are not valid UTF-8 (U+D800 as ED A0 80).
std::string fromUtf16(std::u16string_view text, bool strict);
// The same into out, whose memory is reused: no allocation once it is large
// enough.
void assignUtf8(std::string& out, std::u16string_view text, bool strict);

// The UTF-8 sequence at s[0..n), n > 0: its length, with its scalar value in
// c; or 0, with why set to what is wrong with it.
std::size_t decodeUtf8(const unsigned char* s, std::size_t n, char32_t& c, const char*& why);

}  // namespace utf
}  // namespace opc

// Part names as files below a package folder, and names as messages show
// them. Shared by the folder package and the tool, so that both refuse the
// same names and quote them alike.
#pragma once

#include <opc/core/Export.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace opc {

// A file below the package folder whose name relative to it begins with
// this is never a part: it is not listed, and no part of such a name is
// created.
constexpr char kTrashPrefix[] = "[trash]";

// The start of the name of every folder a commit makes beside a package,
// and the number of random hexadecimal digits that follow it.
constexpr char kTempNamePrefix[] = ".opc-tmp-";
constexpr std::size_t kTempNameRandomDigits = 20;

// Whether text begins with prefix.
inline bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}
inline bool startsWith(std::u16string_view text, std::u16string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// Whether rel, a part name less its leading "/", begins with kTrashPrefix
// (judged on the file it names: "/[trash]a" is hidden as "/[trash]/a" is).
OPC_CORE_API bool isTrashName(std::string_view rel);
OPC_CORE_API bool isTrashName(std::u16string_view rel);

// The names between the "/" of rel, empty ones included: "a//b" gives
// "a", "", "b"; "" gives one empty name.
OPC_CORE_API std::vector<std::u16string> segmentsOf(std::u16string_view rel);

// Rules a name may be held to on top of those every name obeys.
enum StorableRules : unsigned {
    kRefuseTrash = 1,      // names isTrashName accepts
    kRefuseAbsolute = 2,   // a leading "/"
    kRefuseBackslash = 4,  // a backslash, which Windows tools read as a separator
    // What Windows cannot store or would store under another name: a device
    // name (CON, PRN, AUX, NUL, COM1-9, LPT1-9, with or without an extension,
    // any case) as a segment, a segment ending in a dot or a space, one of
    // < > : " | ? *, a control character, a backslash.
    kRefuseWindowsNames = 8,
};

// The rules of the system this library runs on: names the folder package
// would store there under another name or not at all. Linux stores any name
// the common rules let through.
#if defined(_WIN32)
constexpr unsigned kHostRules = kRefuseWindowsNames;
#else
constexpr unsigned kHostRules = 0;
#endif

// Whether Windows opens a device for this one name (CON, PRN, AUX, NUL,
// COM1-9, LPT1-9, any case, with or without an extension), not a file.
OPC_CORE_API bool isWindowsDeviceName(std::string_view segment);
OPC_CORE_API bool isWindowsDeviceName(std::u16string_view segment);

// Why rel, a part name less its leading "/", cannot be stored as a file below
// the package folder without escaping it or changing its meaning, or null
// when it can: it is empty, holds a NUL character, has an empty, "." or ".."
// segment, or breaks one of the rules in extra (StorableRules). The form
// only, not the encoding. The reasons read as the end of a sentence ("it
// has an empty segment").
OPC_CORE_API const char* whyNotStorable(std::string_view rel, unsigned extra = 0);
OPC_CORE_API const char* whyNotStorable(std::u16string_view rel, unsigned extra = 0);

// text as a one-line message can show it: control bytes (below 0x20, and
// 0x7F) and bytes that are not part of valid UTF-8 as \xNN (upper-case
// hexadecimal); valid UTF-8 as it is.
OPC_CORE_API std::string printable(std::string_view text);
// The same for UTF-16 text; a lone surrogate is shown by the bytes it would
// have in UTF-8 (\xED\xA0\x80 for U+D800), since it is not valid UTF-16.
OPC_CORE_API std::string printable(std::u16string_view text);

// printable(text) in double quotes.
OPC_CORE_API std::string quoted(std::string_view text);
OPC_CORE_API std::string quoted(std::u16string_view text);

}  // namespace opc

// How OPC compares part names, and which stored names are litter (editor
// backups, hidden files) rather than parts. Names are part names in UTF-8,
// beginning with "/".
#pragma once

#include <string>
#include <string_view>

namespace opcdir {

std::string asciiLower(std::string_view text);

// Percent escapes %XX decoded; a "%" without two hexadecimal digits after it
// stays as it is.
std::string percentDecode(std::string_view text);

// Two names name one part when their keys are equal: percent escapes
// decoded, then ASCII letters lowered (OPC compares part names ignoring
// ASCII letter case).
std::string equivalenceKey(std::string_view name);

// What follows the last "." of the last segment, "" when there is none.
std::string partExtension(std::string_view name);

// Why name is a stray file rather than a part ("an editor backup", ...), or
// null when it is none. folder is set to the hidden or foreign folder that
// makes it stray ("/.git/"), or emptied when the file itself is stray.
const char* whyStray(std::string_view name, std::string& folder);

}  // namespace opcdir

namespace opcdir {

// An interleaved piece name split up: name's last segment looks like
// "[k].piece" or "[k].last.piece" in any letter case. valid is false unless
// k is decimal without a leading zero and the spelling is lower-case, the
// only form opcdir joins into a part.
struct PieceName {
    std::string part;    // the interleaved part: name less its last segment
    std::string number;  // k as written
    bool last = false;
    bool valid = false;
};
bool parsePieceName(std::string_view name, PieceName& piece);

}  // namespace opcdir

// Line diffs: Myers' shortest edit script in linear space, and its unified
// form.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace opcdir {

// The lines of text, each with its "\n" when it has one: only the last line
// can lack it. "" has no lines.
std::vector<std::string> splitLines(const std::string& text);

enum class EditOp : char { Keep, Remove, Add };

// An edit script turning a into b: Keep takes the next line of both, Remove
// the next of a, Add the next of b. It is a shortest one unless a and b
// differ in more than about a thousand lines, where the search is cut short
// and the script is only short (never wrong).
std::vector<EditOp> diffLines(const std::vector<std::string>& a, const std::vector<std::string>& b);

// The hunks of the unified diff of a and b ("@@ -1,3 +1,4 @@" and the lines
// with " ", "-" or "+" in front), with context lines of context around each
// change; hunks closer than twice that are joined. A line without its "\n" is
// followed by "\ No newline at end of file". Empty when a equals b.
std::string unifiedHunks(const std::vector<std::string>& a, const std::vector<std::string>& b, std::size_t context);

}  // namespace opcdir

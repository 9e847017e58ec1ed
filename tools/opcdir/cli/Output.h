// Standard output for the commands that print reports.
#pragma once

#include <string>

namespace opcdir {

// Writes text to standard output. Throws OutputClosed when nobody reads it
// any more (EPIPE), else Failure naming standard output.
void writeOut(const std::string& text);

// Flushes standard output; throws as writeOut.
void flushOut();

// text with every control byte but newline and tab shown as \xNN, so that
// nothing in a part can move a terminal's cursor.
std::string printableLines(const std::string& text);

}  // namespace opcdir

// Standard output for the commands that print reports.
#pragma once

#include <string>

namespace opcdir {

// Writes text to standard output. Throws OutputClosed when nobody reads it
// any more (EPIPE), else Failure naming standard output.
void writeOut(const std::string& text);

// Counts bytes written to standard output by other means than writeOut.
void noteOutput(std::size_t size);
// Whether a command has written anything to standard output yet: until then
// it may begin again.
bool anyOutput();

// Flushes standard output; throws as writeOut.
void flushOut();

// text with every control byte but newline and tab shown as \xNN, so that
// nothing in a part can move a terminal's cursor.
std::string printableLines(const std::string& text);

}  // namespace opcdir

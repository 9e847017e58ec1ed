// opcdir textconv --text: what a reader of a document sees, as lines.
#pragma once

#include "cli/Options.h"

#include <string>

namespace opcdir {

// Writes the text of the document, workbook or presentation at path (a
// package folder or a ZIP-based file) to standard output, its main part
// found through /_rels/.rels and every other part through the relationship
// part of the part that uses it:
// - a document: a line a paragraph, a row of a table a line with its cells
//   separated by tabs, "[picture: PART]" where a picture is, then each
//   header, footer, footnotes, endnotes and comments part after a line
//   "[KIND: PART]";
// - a workbook: "[sheet: NAME]" for each sheet in order, then "REF: VALUE"
//   for each cell that holds something;
// - a presentation: "[slide N]" for each slide in order, then its
//   paragraphs.
// Each part is read whole and streamed through the XML parser, so memory
// stays bounded by the largest part. Returns 0. Throws Failure when path is
// no package, names no main part of those kinds, or a part it reads is not
// well-formed XML.
int runTextView(const std::string& path, const Options& options);

}  // namespace opcdir

// What a reader of a document, workbook or presentation sees, as sections of
// lines: the one reading behind textconv --text and the merge's proof.
#pragma once

#include <string>

namespace opcdir {

class PartSource;

enum class DocumentKind { Document, Workbook, Presentation };

// Receives the view in order: its kind, then sections, each followed by its
// lines.
// - a document: the body (kind "body", no name, no header), then each
//   header, footer, footnotes, endnotes and comments part (kind "header",
//   ..., named by the part); a line a paragraph, a row of a table a line with
//   its cells separated by tabs, "[picture: PART]" where a picture is;
// - a workbook: a section "sheet" named by the sheet for each sheet in
//   order, then "REF: VALUE" for each cell that holds something;
// - a presentation: a section "slide" named by its number for each slide in
//   order, then its paragraphs; for a slide with notes then a section
//   "notes" of the same name, and the paragraphs of its notes.
class ViewSink {
public:
    virtual ~ViewSink() = default;
    virtual void kind(DocumentKind) {}
    // header: the line a reader sees for it ("[sheet: Sales]"), "" for none.
    virtual void section(const std::string& kind, const std::string& name, const std::string& header) = 0;
    virtual void line(const std::string& text) = 0;
};

// Why a package is none of the three: the part concerned ("" for the
// package) and what it is instead; why is empty for one of them.
struct NotADocument {
    std::string part;
    std::string why;
};

// The view of the package in source, its main part found through
// /_rels/.rels and every other part through the relationship part of the
// part that uses it. Each part is read whole and streamed through the XML
// parser, so memory stays bounded by the largest part. A package whose main
// part is none of the three kinds gets no view, only the reason. Throws
// Failure when a part it reads cannot be read or is not well-formed XML.
NotADocument viewDocument(PartSource& source, ViewSink& sink);

}  // namespace opcdir

// The one list in a workbook's or presentation's main part that both sides
// add to: its sheets, its slides.
#pragma once

#include <string>

namespace opcdir {

struct ListRule {
    const char* list;    // the list element's local name: "sheets", "sldIdLst"
    const char* key;     // the attribute naming an entry: "name", "r:id"
    const char* number;  // one that must be unique: "sheetId", "id"; null for none
    unsigned long least;  // its least value
};

extern const ListRule kSheetList;
extern const ListRule kSlideList;
// A document's revision ids in its settings: every save adds its own.
extern const ListRule kRevisionList;
// A word-processing document's comments, footnotes and endnotes, by id.
extern const ListRule kCommentList;
extern const ListRule kFootnoteList;
extern const ListRule kEndnoteList;

// The rule for a part by its root element (a workbook's, a presentation's,
// settings, comments, footnotes, endnotes), or null for a part that has no
// such list.
const ListRule* listRuleFor(const std::string& data);

// The three-way merge of a part both sides changed, its list by entries:
// each entry (by its key) from the side that changed it, entries both
// sides added kept both, ours' first, theirs' given a free number where
// ours took it; what lies outside the list merged over its markup. False
// where both changed one entry differently, one removed what the other
// changed, or what is outside the list clashes.
bool mergeListPart(const ListRule& rule, const std::string& base, const std::string& ours, const std::string& theirs,
                   std::string& out);

}  // namespace opcdir

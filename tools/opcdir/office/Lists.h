// The one list in a workbook's or presentation's main part that both sides
// add to: its sheets, its slides.
#pragma once

#include <string>

namespace opcdir {

struct ListRule {
    const char* list;    // the list element's local name: "sheets", "sldIdLst"
    // The attribute naming an entry: "name", "r:id"; or several, separated
    // by spaces, the first an entry has naming it (entries of different
    // elements never meet).
    const char* key;
    const char* number;  // one that must be unique: "sheetId", "id"; null for none
    unsigned long least;  // its least value
    // The elements of the list in the order they must stand, separated by
    // spaces; null where entries of any element may stand anywhere.
    const char* order = nullptr;
};

extern const ListRule kSheetList;
extern const ListRule kSlideList;
// A document's revision ids in its settings: every save adds its own.
extern const ListRule kRevisionList;
// A word-processing document's numbering: its abstract definitions and the
// lists that use them, by their ids.
extern const ListRule kNumberingList;
// A word-processing document's comments, footnotes and endnotes, by id.
extern const ListRule kCommentList;
extern const ListRule kFootnoteList;
extern const ListRule kEndnoteList;

// The rule for a part by its root element (a workbook's, a presentation's,
// settings, numbering, comments, footnotes, endnotes), or null for a part that has no
// such list.
const ListRule* listRuleFor(const std::string& data);

// The three-way merge of a part both sides changed, its list by entries:
// each entry (by its key) from the side that changed it, entries both
// sides added kept both, ours' first (after the last entry of their
// element, where the rule orders them), theirs' given a free number where
// ours took it; the list's own tags from the side that changed them (ours'
// where both did), what lies outside the list merged over its markup. False
// where both changed one entry differently, one removed what the other
// changed, or what is outside the list clashes.
bool mergeListPart(const ListRule& rule, const std::string& base, const std::string& ours, const std::string& theirs,
                   std::string& out);

}  // namespace opcdir

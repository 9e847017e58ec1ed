// Additions of both sides that would clash only by name: a part each side
// added under one name, a relationship each added under one Id. Renamed on
// theirs' side before the merge, with everything that points at them, so
// that the merge keeps both.
#pragma once

#include "office/Workbook.h"

namespace opcdir {

// Where both sides added a part under one name with different bytes, and
// one document may hold many parts of its kind (pictures, charts, sheets,
// slides, headers; never a second styles or comments part), theirs'
// takes the next free name ("media/image1.png" becomes "media/image2.png"),
// with its relationship part, every relationship of theirs that targets it
// and its content-type Override. Then, where both sides added a
// relationship under one Id with different targets, theirs' takes a free Id,
// and so does every reference to it in the part the relationships belong
// to. Returns the parts renamed.
std::size_t keepBothAdditions(const Parts& base, const Parts& ours, Parts& theirs);

// Comments, footnotes, endnotes and bookmarks both sides added to a
// word-processing document under one id: theirs' take free ids, and so do
// their anchors in the document's body, so that both are kept and no id
// marks two places; so do numbering definitions and lists both sides
// added under one id, with every paragraph of theirs in those lists.
// Returns how many were renumbered.
std::size_t renumberNotes(const Parts& base, const Parts& ours, Parts& theirs);

// Numbering definitions and lists known by what they hold, not by their
// ids (LibreOffice numbers both anew on every save, a new list's taking the
// ids of ones that were there): theirs' and base's take the ids ours gives
// the same ones, with the lists and paragraphs that name them; one theirs
// changed keeps base's, one theirs added its own where that is free, else
// a free one. A list both sides added alike stays two. Nothing is done
// where two would take one id. Returns how many moved.
std::size_t alignNumbering(Parts& base, const Parts& ours, Parts& theirs);

// A part an editor saved under another name on one side (LibreOffice numbers
// its charts anew on every save) is known by what reaches it: where one
// relationship of ours and of theirs (the same source, the same Id, the same
// kind) names parts of different names in one folder, theirs' and base's
// part takes ours' name, with everything that reaches it, so that the
// merge compares the part with itself. Returns the parts renamed.
std::size_t alignRenamedParts(Parts& base, const Parts& ours, Parts& theirs);

}  // namespace opcdir

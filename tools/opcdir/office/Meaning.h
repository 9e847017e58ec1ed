// What a document, workbook or presentation means, in a form three versions
// and a merge of them can be compared in: the proof that a merge is base
// with the changes of both sides, read from the merged parts independently
// of how they were merged.
#pragma once

#include "office/View.h"

#include <map>
#include <string>
#include <vector>

namespace opcdir {

struct Meaning {
    bool known = false;  // a document, workbook or presentation was read
    DocumentKind kind = DocumentKind::Document;
    // A workbook's cells by "SHEET!REF", each with what a reader sees; and
    // the format of each that is not in the default one, by "SHEET!REF format";
    // each range's conditional formats, by "SHEET!RANGE conditional format".
    std::map<std::string, std::string> cells;
    // What is read in order, by where: a workbook's "sheets" (their names),
    // a presentation's "slides" (each slide's lines as one) and "notes" (the
    // notes of each slide that has them as one), a document's
    // "body" paragraphs and each header's, footer's, notes' or comments'
    // lines ("header /word/header1.xml").
    std::map<std::string, std::vector<std::string>> sequences;
};

// The meaning of parts (names less the "/"). Not known where no main part
// of the three kinds is named. Throws Failure when a part the view reads
// cannot be read or is not well-formed XML.
Meaning meaningOf(const std::map<std::string, std::string>& parts, const std::string& label);

// A place where a merge's meaning is not what it should be, as a reader
// would name it ("Sales!D20", "body paragraph 12", "slide 3") and what is
// wrong there.
struct MeaningConflict {
    std::string where;
    std::string what;
};

// Where merged is not base with the changes of ours and theirs: each key
// (cell) as a three-way choice, each sequence as a three-way merge of its
// lines. A key or stretch both sides changed differently is one too.
std::vector<MeaningConflict> unprovenMerge(const Meaning& base, const Meaning& ours, const Meaning& theirs,
                                           const Meaning& merged);

// Where both sides changed what a reader sees differently: the clashes of
// unprovenMerge alone, whatever was merged.
std::vector<MeaningConflict> clashesOf(const Meaning& base, const Meaning& ours, const Meaning& theirs);

// For a merge that conflicts: where merged is neither what ours means nor
// base with a change of theirs that clashes with none of ours. Empty where
// the leftover means ours, or ours with only the edits that merge.
std::vector<MeaningConflict> notOursNorMerged(const Meaning& base, const Meaning& ours, const Meaning& theirs,
                                              const Meaning& merged);

}  // namespace opcdir

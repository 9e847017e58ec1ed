/*
 * Reduces a document to what a reader sees in it and checks a merge against that, not against its
 * bytes. meaningOf runs the document's view into a Collector, which files sheet cells under
 * "sheet!cell" keys and other content as named sequences of text. The checks then merge base, ours
 * and theirs again at this level, cells by threeWay and sequences by mergeSequences, and compare
 * the outcome with what the merged document shows. Differences come back as a place and a message;
 * an empty result means nothing was found to object to.
 */
#include "office/Meaning.h"

#include "diff/LineDiff.h"
#include "office/Workbook.h"
#include "package/PartNames.h"
#include "package/Source.h"
#include "platform/Digest.h"
#include "xml/XmlMerge.h"

#include <algorithm>
#include <memory>
#include <set>

namespace opcdir {

namespace {

// A picture is what its bytes are, whatever its part is called: a merge that
// renames one keeps it, one that swaps its bytes changes it.
std::string withPictureBytes(const std::string& line, const std::map<std::string, std::string>& parts) {
    // The replacement is written without the colon, as "[picture " and the first 16 hex digits of
    // the digest. A name that does not start with "/" or is not among the parts leaves the marker
    // as it was, and an unclosed marker ends the search with the rest of the line copied.
    static const std::string kOpen = "[picture: ";
    std::string out;
    std::size_t at = 0;
    for (std::size_t found; (found = line.find(kOpen, at)) != std::string::npos;) {
        const std::size_t close = line.find(']', found);
        if (close == std::string::npos) break;
        const std::string name = line.substr(found + kOpen.size(), close - found - kOpen.size());
        const auto part = name.empty() || name[0] != '/' ? parts.end() : parts.find(name.substr(1));
        out += line.substr(at, found - at);
        out += part == parts.end() ? line.substr(found, close + 1 - found)
                                   : "[picture " + sha256Hex(part->second).substr(0, 16) + "]";
        at = close + 1;
    }
    return out + line.substr(at);
}

// A note's id is no part of what a reader sees: "[comment 3 by Ann]" and
// "[footnote 2]" lose their numbers, which a merge may give anew.
std::string withoutNoteIds(const std::string& line) {
    std::string out;
    std::size_t at = 0;
    while (at < line.size()) {
        std::size_t found = std::string::npos;
        std::size_t length = 0;
        for (const char* marker : {"[comment ", "[footnote ", "[endnote "}) {
            // The earliest of the three markers wins, so that they are handled in the order they
            // stand in the line; npos is never less than found, so an absent one drops out.
            const std::size_t f = line.find(marker, at);
            if (f < found) found = f, length = std::char_traits<char>::length(marker);
        }
        if (found == std::string::npos) break;
        std::size_t digits = found + length;
        while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') ++digits;
        out += line.substr(at, found + length - 1 - at);  // the marker less its space
        // In "[comment 3 by Ann]" copying stops before the space and resumes after the 3, giving
        // "[comment by Ann]". Where no digits follow, it resumes at the space itself, so the line
        // stays unchanged.
        at = digits == found + length ? found + length - 1 : digits;
    }
    return out + line.substr(at);
}

// section() chooses where the lines that follow go, and line() puts them there: at most one of
// m_sheet, m_slide and m_lines is set at a time. Lines that come before any section are dropped.
// It keeps references to the meaning and the parts, so both must outlive it.
class Collector final : public ViewSink {
public:
    Collector(Meaning& meaning, const std::map<std::string, std::string>& parts) : m_meaning(meaning), m_parts(parts) {}

    void kind(DocumentKind kind) override {
        m_meaning.known = true;
        m_meaning.kind = kind;
    }

    void section(const std::string& kind, const std::string& name, const std::string& header) override {
        // Cleared first because the slide and notes branches return early, and a sheet name left
        // over would send their lines to the cells.
        m_sheet.clear();
        m_lines = nullptr;
        if (kind == "sheet") {
            // The header, so that a sheet whose part is missing differs.
            m_meaning.sequences["sheets"].push_back(header);
            m_sheet = name;
        } else if (kind == "slide") {
            // A slide is one element, its number its place: an insertion
            // moves the numbers of the slides after it, not their text.
            std::vector<std::string>& slides = m_meaning.sequences["slides"];
            const bool missing = header.find("not in the package") != std::string::npos;
            slides.push_back(missing ? "[a slide whose part is not in the package]" : "");
            // Points into a vector that the next slide may reallocate; it stays valid because the
            // vector grows only here, where the pointer is taken anew.
            m_slide = &slides.back();
            m_first = true;
            return;
        } else if (kind == "notes") {
            // The notes of the slides that have them, in their order, apart
            // from the slides: a note edited on one side and its slide on the
            // other do not meet.
            std::vector<std::string>& notes = m_meaning.sequences["notes"];
            notes.emplace_back();
            m_slide = &notes.back();
            m_first = true;
            return;
        } else {
            // Body text has one sequence; other kinds get one for each name, keyed by kind, a
            // space and the name, which is the form meetingOf looks for. The pointer holds because
            // a map does not move its values when it grows.
            m_lines = &m_meaning.sequences[kind == "body" ? kind : kind + " " + name];
        }
        m_slide = nullptr;
    }

    void line(const std::string& seen) override {
        // Cell lines are taken as they are, since a cell's own value may happen to look like one
        // of the markers.
        const std::string text = m_sheet.empty() ? withoutNoteIds(withPictureBytes(seen, m_parts)) : seen;
        if (!m_sheet.empty()) {
            const std::size_t colon = text.find(": ");
            // Split at the first ": ", so a value may hold colons of its own: on Sheet1, "B2: a:
            // b" stores "a: b" under "Sheet1!B2". A line without one is no cell and is passed
            // over.
            if (colon != std::string::npos) m_meaning.cells[m_sheet + "!" + text.substr(0, colon)] = text.substr(colon + 2);
        } else if (m_slide) {
            *m_slide += (m_first ? "" : "\n") + text;
            m_first = false;
        } else if (m_lines) {
            m_lines->push_back(text);
        }
    }

private:
    Meaning& m_meaning;
    const std::map<std::string, std::string>& m_parts;
    std::string m_sheet;
    std::vector<std::string>* m_lines = nullptr;
    std::string* m_slide = nullptr;
    bool m_first = true;
};

// Null means the cell is absent, which the checks keep apart from a cell that holds an empty
// string.
const std::string* find(const std::map<std::string, std::string>& map, const std::string& key) {
    const auto found = map.find(key);
    return found == map.end() ? nullptr : &found->second;
}

const std::vector<std::string>& find(const std::map<std::string, std::vector<std::string>>& map,
                                     const std::string& key) {
    // A sequence a document lacks counts as an empty one, so callers need no case for it; the
    // shared static keeps the returned reference valid.
    static const std::vector<std::string> none;
    const auto found = map.find(key);
    return found == map.end() ? none : found->second;
}

bool same(const std::string* a, const std::string* b) {
    return a == b || (a && b && *a == *b);
}

// A value as a message shows it: quoted, one line, not too long.
std::string shown(const std::string* value) {
    if (!value) return "nothing";
    std::string text;
    for (const char c : *value) text += c == '\n' ? std::string(" | ") : std::string(1, c);
    constexpr std::size_t kMost = 60;
    if (text.size() > kMost) {
        std::size_t cut = kMost;
        // Not inside a UTF-8 sequence.
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
        text = text.substr(0, cut) + "...";
    }
    return "\"" + text + "\"";
}

// Sheets and slides added on both sides are both kept, ours first; text
// inserted at one place on both sides could go either way round.
Meeting meetingOf(const std::string& sequence) {
    if (sequence == "notes") return Meeting::BothKept;
    // Compared as prefixes: the note kinds end in a space because the Collector puts a name after
    // them.
    for (const char* list : {"sheets", "slides", "comments ", "footnotes ", "endnotes "})
        if (sequence.compare(0, std::char_traits<char>::length(list), list) == 0) return Meeting::BothKept;
    return Meeting::Apart;
}



// "body paragraph 12", "slide 3", "sheet 2" of the workbook's order.
std::string placeOf(const std::string& sequence, std::size_t index) {
    // Indexes count from 0, places in messages from 1.
    const std::string number = std::to_string(index + 1);
    if (sequence == "slides") return "slide " + number;
    if (sequence == "notes") return "notes " + number + " (of the slides with notes)";
    if (sequence == "sheets") return "sheet " + number + " of the workbook's order";
    if (sequence == "body") return "body paragraph " + number;
    return sequence + " line " + number;
}

// Takes in the merged document's keys as well, so that something found only there is still looked
// at. The set drops repeats and gives the messages a steady order.
std::set<std::string> keysOf(const Meaning& a, const Meaning& b, const Meaning& c, const Meaning& d, bool cells) {
    std::set<std::string> keys;
    for (const Meaning* m : {&a, &b, &c, &d}) {
        if (cells)
            for (const auto& cell : m->cells) keys.insert(cell.first);
        else
            for (const auto& sequence : m->sequences) keys.insert(sequence.first);
    }
    return keys;
}

// The first line where a and b differ.
std::size_t firstDifference(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    std::size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
    // Where one is the start of the other, this is the shorter one's length; lineAt then gives
    // null for it and the message says "nothing".
    return i;
}

const std::string* lineAt(const std::vector<std::string>& lines, std::size_t i) {
    return i < lines.size() ? &lines[i] : nullptr;
}

}  // namespace

Meaning meaningOf(const std::map<std::string, std::string>& parts, const std::string& label) {
    Meaning meaning;
    if (parts.empty()) return meaning;
    const std::unique_ptr<PartSource> source = partsInMemory(label, parts);
    Collector collector(meaning, parts);
    // A document that could not be viewed to its end gives an empty meaning, not the part
    // collected so far, which would look like content removed.
    if (!viewDocument(*source, collector).why.empty()) return Meaning();
    // A format gets a key of its own, so it is merged and reported apart from the cell values.
    if (meaning.kind == DocumentKind::Workbook)
        for (auto& format : cellFormats(parts)) meaning.cells[format.first + " format"] = std::move(format.second);
    return meaning;
}

namespace {

// Where merged is not base with both sides' changes; clashes alone where
// merged is null.
std::vector<MeaningConflict> check(const Meaning& base, const Meaning& ours, const Meaning& theirs,
                                   const Meaning* merged) {
    static const Meaning none;
    const Meaning& m = merged ? *merged : none;
    std::vector<MeaningConflict> out;
    for (const std::string& key : keysOf(base, ours, theirs, m, true)) {
        const std::string *b = find(base.cells, key), *o = find(ours.cells, key), *t = find(theirs.cells, key);
        const Take take = threeWay(b, o, t);
        // If base and ours hold 5 and theirs 7, theirs' 7 is expected, and a merged 5 is reported.
        // A null here means the cell should be gone.
        const std::string* expected = take == Take::Ours ? o : t;
        if (take == Take::Clash)
            out.push_back({key, "ours " + shown(o) + ", theirs " + shown(t)});
        else if (merged && !same(find(m.cells, key), expected))
            out.push_back({key, "merged " + shown(find(m.cells, key)) + ", where base and both sides' changes give " +
                                    shown(expected)});
    }
    for (const std::string& key : keysOf(base, ours, theirs, m, false)) {
        const std::vector<std::string>& o = find(ours.sequences, key);
        // The same meeting rule is used for each key in both checks, so additions at one place are
        // judged alike by each.
        const SequenceMerge expected = mergeSequences(find(base.sequences, key), o, find(theirs.sequences, key), meetingOf(key));
        if (!expected.merged) {
            out.push_back({placeOf(key, expected.oursAt), "changed on both sides: ours " +
                                                              shown(lineAt(o, expected.oursAt)) + ", theirs differs"});
            continue;
        }
        if (!merged) continue;
        const std::vector<std::string>& lines = find(m.sequences, key);
        // The whole sequence must match, order included; only the first difference is reported, as
        // the lines after it may merely have shifted.
        if (lines == expected.lines) continue;
        const std::size_t at = firstDifference(lines, expected.lines);
        out.push_back({placeOf(key, at), "merged " + shown(lineAt(lines, at)) +
                                             ", where base and both sides' changes give " +
                                             shown(lineAt(expected.lines, at))});
    }
    return out;
}

}  // namespace

std::vector<MeaningConflict> unprovenMerge(const Meaning& base, const Meaning& ours, const Meaning& theirs,
                                           const Meaning& merged) {
    return check(base, ours, theirs, &merged);
}

std::vector<MeaningConflict> clashesOf(const Meaning& base, const Meaning& ours, const Meaning& theirs) {
    return check(base, ours, theirs, nullptr);
}

// Looser than unprovenMerge: a change of theirs may be left out, so long as what stands there is
// ours.
std::vector<MeaningConflict> notOursNorMerged(const Meaning& base, const Meaning& ours, const Meaning& theirs,
                                              const Meaning& merged) {
    std::vector<MeaningConflict> out;
    for (const std::string& key : keysOf(base, ours, theirs, merged, true)) {
        const std::string *b = find(base.cells, key), *o = find(ours.cells, key), *t = find(theirs.cells, key),
                          *m = find(merged.cells, key);
        // Judged cell by cell, so some changes of theirs may be in and others not. Where both
        // sides changed a cell differently, ours alone passes.
        if (same(m, o) || (threeWay(b, o, t) == Take::Theirs && same(m, t))) continue;
        out.push_back({key, "left " + shown(m) + ", which is neither ours " + shown(o) + " nor a change of theirs"});
    }
    for (const std::string& key : keysOf(base, ours, theirs, merged, false)) {
        const std::vector<std::string>& o = find(ours.sequences, key);
        const std::vector<std::string>& m = find(merged.sequences, key);
        if (m == o) continue;
        const SequenceMerge expected = mergeSequences(find(base.sequences, key), o, find(theirs.sequences, key), meetingOf(key));
        // A sequence is judged as a whole: it must equal ours or the full merge, and one with just
        // some of theirs' changes is reported. Where the sequences clash, ours is the only one
        // accepted.
        if (expected.merged && m == expected.lines) continue;
        const std::size_t at = firstDifference(m, o);
        out.push_back({placeOf(key, at), "left " + shown(lineAt(m, at)) + ", which is neither ours " +
                                             shown(lineAt(o, at)) + " nor a change of theirs"});
    }
    return out;
}

}  // namespace opcdir

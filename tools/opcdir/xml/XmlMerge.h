// Three-way merges of one XML part: over its markup tokens, or, for the
// content-types part and relationship parts, over their entries. A merge
// only ever copies bytes of the three versions; what it cannot merge safely
// it refuses, saying why, and the caller keeps its own version.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace opcdir {

// What a three-way merge takes for one value (null: absent) of base, ours
// and theirs: the side that changed it, ours where neither did or both did
// alike, and a clash where both changed it differently.
enum class Take { Ours, Theirs, Clash };
Take threeWay(const std::string* base, const std::string* ours, const std::string* theirs);

// A piece of markup as written: a tag, a comment, a processing instruction,
// a CDATA section, a doctype, or the character data between them.
struct MarkupToken {
    enum class Kind { Text, Start, End, Empty, Other };
    Kind kind;
    std::size_t begin;  // byte offsets into the data
    std::size_t end;
};

// data cut into tokens that, joined, are data again. Lexical only: what is
// not well-formed is cut somehow, never refused (an unended tag runs to the
// end of data).
std::vector<MarkupToken> markupTokens(const std::string& data);

// The same tokens handed to visit one by one, in order, none held, until
// visit returns false: for a pass over a part of any size.
void forEachMarkupToken(const std::string& data, const std::function<bool(const MarkupToken&)>& visit);

// Whether data has more tokens than a merge that holds them takes: the
// bound that keeps the memory of three versions within about a gigabyte
// whatever a part holds.
bool tooManyTokens(const std::string& data);

// The outcome of a merge: merged with bytes set, or not, with why saying
// what clashed ("both sides changed the same markup").
struct XmlMerge {
    bool merged = false;
    std::string bytes;
    std::string why;
};

// The three-way merge of ours and theirs, both changed from base, over their
// tokens: a stretch changed on one side is taken from it, one changed on
// both sides the same way once. Changes of both sides that overlap or touch
// are a clash, and so is a result that is not well-formed XML.
XmlMerge mergeMarkup(const std::string& base, const std::string& ours, const std::string& theirs);

// What the entries of a part are keyed by.
enum class EntryKeys {
    ContentTypes,   // Default by Extension, Override by PartName, as OPC compares them
    Relationships,  // Relationship by Id
    // A package's core properties by name. Where both sides changed them,
    // modified takes the later date with its lastModifiedBy, revision the
    // higher number: what saving again on either side would give.
    Properties,
};

// The three-way merge of the root's child elements by their keys: an entry
// added, removed or changed on one side is so in the result; the same key
// changed on both sides differently is a clash naming it. Everything outside
// the entries (declaration, root tag, comments) may change on one side only.
// On a clash of keys, bytes still hold the merge with ours' entries for the
// keys that clash, for a caller that would rather lose nothing else.
// The result keeps the bytes of one side's frame and entries, with the other
// side's new entries before the root's end tag. An empty base has no entries
// (a part both sides added).
XmlMerge mergeEntries(EntryKeys keys, const std::string& base, const std::string& ours, const std::string& theirs);

}  // namespace opcdir

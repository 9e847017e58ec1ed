/*
 * Brings three versions of a workbook to common ground so that they can be merged, and adjusts the
 * merged parts afterwards. Cells point into the shared strings and the styles by index, so
 * shareStrings and shareStyles build one table from the versions, store it in each and rewrite the
 * indices in theirs and base; ours' sheets keep their bytes. alignDimensions likewise gives the
 * others ours' ranges, and mergeSheetCells merges one sheet's text by row and column. Once the
 * cells are merged, recountStrings, fitDimensions and dropCalcChain bring the derived counts,
 * ranges and calculation chain into line. cellFormats stands apart: it spells out what each style
 * index means, so that versions with different tables can be compared.
 */
#include "office/Workbook.h"

#include "office/Relationships.h"
#include "xml/Xml.h"
#include "xml/Tags.h"
#include "xml/XmlMerge.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <set>
#include <vector>

namespace opcdir {

// Bijective base 26: there is no digit for zero, hence the minus one in both the remainder and the
// division. 28 gives 27 % 26 = 1, "B", then 27 / 26 = 1 gives "A" in front, so "AB". Column 0
// gives an empty string.
std::string columnName(unsigned long column) {
    std::string out;
    for (; column > 0; column = (column - 1) / 26) out.insert(out.begin(), static_cast<char>('A' + (column - 1) % 26));
    return out;
}

// The inverse of columnName for the letters a reference starts with: "AB12" gives 1, then 1 * 26 +
// 2 = 28, and letters becomes 2, where the row number starts. 0 means there was no capital letter
// at the front, which callers take as no usable reference.
unsigned long columnOf(const std::string& ref, std::size_t* letters) {
    unsigned long column = 0;
    std::size_t i = 0;
    for (; i < ref.size(); ++i) {
        const char c = ref[i];
        // The bound is tested before the multiplication, so the column stays below about 26
        // million and cannot overflow even a 32-bit unsigned long. A longer run of letters stops
        // early, and letters then points at a letter, from which callers parse row 0.
        if (c < 'A' || c > 'Z' || column > 1000000) break;
        column = column * 26 + static_cast<unsigned long>(c - 'A' + 1);
    }
    if (letters) *letters = i;
    return column;
}

namespace {

using Kind = MarkupToken::Kind;

// The shared-strings part and the sheets of a workbook, as names less "/".
struct Layout {
    // Empty where the workbook has no such relationship. A name here does not promise that the
    // part exists, so users still look it up and handle null.
    std::string strings;
    std::string styles;
    // In the order of the relationships, which need not be the order of the sheets' tabs. Good
    // enough where each sheet is handled by itself; cellFormats, which needs sheet names, goes
    // through the workbook part instead.
    std::vector<std::string> sheets;
};

// Takes a name without its leading slash, the way Parts is keyed; relationship targets carry the
// slash, which is why callers pass substr(1). Null stands for an absent part, and the pointer is
// into parts itself, not a copy.
const std::string* partOf(const Parts& parts, const std::string& name) {
    const auto found = parts.find(name);
    return found == parts.end() ? nullptr : &found->second;
}

// The same lookup for callers that rewrite the part in place through the pointer.
std::string* partIn(Parts& parts, const std::string& name) {
    const auto found = parts.find(name);
    return found == parts.end() ? nullptr : &found->second;
}

// False where parts are no workbook or its relationships cannot be read.
bool layoutOf(const Parts& parts, Layout& out) {
    // Reading the relationships may throw XmlError on malformed markup. It becomes a plain false
    // here, so that callers leave such a package as it is; out may be partly filled by then and
    // must not be used.
    try {
        const std::string main = mainPartOf(parts);
        if (main.empty() || !partOf(parts, main.substr(1))) return false;
        const std::string* rels = partOf(parts, relationshipPartOf(main).substr(1));
        if (!rels) return false;
        bool workbook = false;
        for (const Relationship& rel : readRelationships(main, *rels)) {
            if (rel.external || rel.target.empty()) continue;
            if (rel.kind == "sharedStrings") out.strings = rel.target.substr(1);
            if (rel.kind == "styles") out.styles = rel.target.substr(1);
            // A worksheet relationship is what makes the package count as a workbook. One whose
            // main part has none, such as a text document, ends in false.
            if (rel.kind == "worksheet") {
                out.sheets.push_back(rel.target.substr(1));
                workbook = true;
            }
        }
        return workbook;
    } catch (const XmlError&) {
        return false;
    }
}

// Character data with its references resolved, for comparing strings.
std::string decoded(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // An ampersand with no semicolon after it has npos here too and is copied like any other
        // character, so nothing of the text is lost.
        const std::size_t semicolon = text[i] == '&' ? text.find(';', i) : std::string::npos;
        if (semicolon == std::string::npos) {
            out += text[i];
            continue;
        }
        const std::string name = text.substr(i + 1, semicolon - i - 1);
        if (name == "lt") out += '<';
        else if (name == "gt") out += '>';
        else if (name == "amp") out += '&';
        else if (name == "quot") out += '"';
        else if (name == "apos") out += '\'';
        else out += "&" + name + ";";  // a character reference stays as written: equal bytes, equal strings
        i = semicolon;
    }
    return out;
}

// One entry of the shared-strings table. Entries are matched between versions by key but written
// back from raw, so the markup of the version that brought the entry first is what survives.
struct Item {
    std::string key;  // what the string is: its text, or its bytes where it has runs of formats
    std::string raw;
};

// A shared-strings part cut in three, so that it can be put together again with other items: head,
// the items' raw bytes, tail. The head carries the root's start tag with its old counts, which
// recountStrings sets later.
struct Table {
    std::string head, tail;  // around the items
    std::vector<Item> items;
};

// The items of a shared-strings part, or false where something else stands
// between them or it is not a table.
bool readTable(const std::string& data, Table& out) {
    // The tokens are held in memory all at once below, unlike in the streaming walks elsewhere, so
    // a part with too many of them is refused first.
    if (tooManyTokens(data)) return false;
    const std::vector<MarkupToken> tokens = markupTokens(data);
    int depth = 0;
    // first and last bound the stretch from the first item's start to the last item's end; rootEnd
    // is where the root's end tag begins. npos in first means no item yet, and npos in rootEnd at
    // the end means the root was not closed.
    std::size_t first = std::string::npos, last = 0, rootEnd = std::string::npos;
    bool afterItems = false;  // another element followed them
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const MarkupToken& t = tokens[i];
        if (t.kind == Kind::End) {
            // The inner loop steps over whole items, so their end tags do not come by here and
            // depth counts only the elements around them. Reaching 0 is therefore the root
            // closing.
            if (--depth == 0) rootEnd = t.begin;
            continue;
        }
        if (!opensElement(t)) continue;
        if (depth == 0 && t.kind == Kind::Empty) {
            // <sst/>: items go between a start and an end tag of its name.
            const std::string tag = tokenText(data, t);
            // For a root x:sst written as an empty tag the name ends at the slash, so the head
            // gets the tag without its last two characters plus a closing bracket, and the tail
            // starts with an end tag for x:sst, prefix included.
            const std::size_t nameEnd = tag.find_first_of(" \t\r\n/>", 1);
            out.head = data.substr(0, t.begin) + tag.substr(0, tag.size() - 2) + ">";
            out.tail = "</" + tag.substr(1, nameEnd - 1) + ">" + data.substr(t.end);
            return true;
        }
        if (depth != 1 || localName(data, t) != "si") {
            // An element beside the items is harmless before the first, where it falls into the
            // head, and after the last, where it falls into the tail. Only a further item after it
            // forces a refusal, since the cut in three would then drop it.
            afterItems = afterItems || (depth == 1 && first != std::string::npos);
            if (t.kind == Kind::Start) ++depth;
            continue;
        }
        if (afterItems) return false;
        // One item, up to its end tag.
        bool rich = false;
        // The names of the elements open within the item, outermost first. The innermost tells
        // whether character data is the string's text, and the whole stack tells whether it lies
        // within an rPh element.
        std::vector<std::string> open;
        std::string text;
        std::size_t j = i;
        for (int inner = 0; j < tokens.size(); ++j) {
            const MarkupToken& u = tokens[j];
            if (u.kind == Kind::Start) {
                ++inner;
                open.push_back(localName(data, u));
                rich = rich || open.back() == "r";
            } else if (u.kind == Kind::End) {
                --inner;
                if (!open.empty()) open.pop_back();
            } else if (u.kind == Kind::Empty) {
                rich = rich || localName(data, u) == "r";
            } else if (!open.empty() && open.back() == "t" &&
                       std::find(open.begin(), open.end(), "rPh") == open.end()) {
                const std::string piece = tokenText(data, u);
                if (u.kind == Kind::Text)
                    text += decoded(piece);
                else if (piece.compare(0, 9, "<![CDATA[") == 0)
                    text += piece.substr(9, piece.size() - 12);
            }
            // Tested after the token is counted, so an item written as one empty tag ends at once
            // with j equal to i and an empty text, and any other ends at its own end tag.
            if (inner == 0) break;
        }
        if (j == tokens.size()) return false;
        Item item;
        item.raw = data.substr(t.begin, tokens[j].end - t.begin);
        // The two prefixes keep the kinds apart, so that a plain string can't match a formatted
        // one whose bytes happen to equal its text. Plain strings match by decoded text, formatted
        // ones only when their markup is identical byte for byte.
        item.key = rich ? "runs " + item.raw : "text " + text;
        if (first == std::string::npos) first = t.begin;
        last = tokens[j].end;
        out.items.push_back(std::move(item));
        // Continue behind the item; its inner tokens must not be seen by the outer loop, or depth
        // would go wrong.
        i = j;
    }
    if (rootEnd == std::string::npos) return false;
    // An open but empty table: both cuts fall just before the root's end tag, so the head ends
    // with whatever the root held and new items go in right there.
    if (first == std::string::npos) first = last = rootEnd;
    out.head = data.substr(0, first);
    out.tail = data.substr(last);
    return true;
}

// Blanks that stood between two items are not written again, because only the items' own bytes
// were kept. Those before the first and after the last are in head and tail.
std::string written(const Table& table, const std::vector<Item>& items) {
    std::string out = table.head;
    for (const Item& item : items) out += item.raw;
    return out + table.tail;
}

// Each string cell of a sheet pointed at map[index]; a cell whose index is
// none of map's stays as it is.
std::string repointed(const std::string& sheet, const std::vector<std::size_t>& map) {
    std::string out;
    out.reserve(sheet.size());
    // stringCell holds from the start of a cell of type s to its end tag, inValue from the start
    // of its v to the next v tag. Together they keep formulas and the numbers of other cells from
    // being taken for string indices.
    bool stringCell = false, inValue = false;
    forEachMarkupToken(sheet, [&](const MarkupToken& t) {
        if (t.kind == Kind::Start || t.kind == Kind::Empty || t.kind == Kind::End) {
            const std::string name = localName(sheet, t);
            if (name == "c") stringCell = t.kind == Kind::Start && attributeOf(sheet, t, "t") == "s";
            if (name == "v") inValue = t.kind == Kind::Start && stringCell;
        } else if (t.kind == Kind::Text && inValue) {
            const std::string text = tokenText(sheet, t);
            char* end = nullptr;
            const unsigned long index = std::strtoul(text.c_str(), &end, 10);
            // The whole text must be a number, as strtoul alone would accept "3x" as 3. With a map
            // of 0, 3 the value 1 becomes 3, while 2 is outside the map and is copied as written.
            if (!text.empty() && *end == '\0' && index < map.size()) {
                out += std::to_string(map[index]);
                return true;
            }
        }
        out.append(sheet, t.begin, t.end - t.begin);
        return true;
    });
    return out;
}

// What the count attribute of the table states: uses of strings, not distinct strings, so ten
// cells with one string count ten times.
std::size_t stringCells(const std::string& sheet) {
    std::size_t count = 0;
    forEachMarkupToken(sheet, [&](const MarkupToken& t) {
        if (opensElement(t) && localName(sheet, t) == "c" &&
            attributeOf(sheet, t, "t") == "s")
            ++count;
        return true;
    });
    return count;
}

}  // namespace

// Each false return comes before the first write, so on false all three versions are untouched and
// the caller can go on with them as they were. True means that every version present now holds the
// same table under the same name.
bool shareStrings(Parts& base, Parts& ours, Parts& theirs) {
    // Ours comes first because the first version's indices are the ones kept; base comes last and
    // may be empty, when both sides added the workbook and there is no common version.
    Parts* versions[3] = {&ours, &theirs, &base};
    Layout layouts[3];
    for (int v = 0; v < 3; ++v)
        if (!(v == 2 && base.empty()) && !layoutOf(*versions[v], layouts[v])) return false;
    std::string name;
    for (const Layout& layout : layouts)
        if (!layout.strings.empty()) {
            // The table is stored under one name in each version, so versions that keep it in
            // differently named parts cannot share it. A version without a table does not count
            // against this.
            if (!name.empty() && name != layout.strings) return false;
            name = layout.strings;
        }
    if (name.empty()) return false;
    const std::string* kept[3] = {partOf(ours, name), partOf(theirs, name), partOf(base, name)};
    // Comparing the pointers first makes two absent parts equal; one absent and one present
    // differ.
    const auto same = [](const std::string* a, const std::string* b) { return a == b || (a && b && *a == *b); };
    // With identical tables the indices already mean the same on every side and nothing needs
    // rewriting.
    if (same(kept[0], kept[1]) && (base.empty() || same(kept[0], kept[2]))) return false;

    Table tables[3];
    const Table* frame = nullptr;
    for (int v = 0; v < 3; ++v) {
        if (kept[v] && !readTable(*kept[v], tables[v])) return false;
        // The first version that has the part lends the text around the items: ours if it can,
        // else theirs, else base.
        if (kept[v] && !frame) frame = &tables[v];
    }
    // Ours' strings where they are, then the others' that ours lacks.
    std::vector<Item> merged;
    std::map<std::string, std::size_t> byKey;
    // For each version, old index to merged index. With ours holding a, b and theirs b, c, the
    // merged table is a, b, c and theirs' map is 1, 2, so its cell value 0 becomes 1 and its value
    // 1 becomes 2.
    std::vector<std::size_t> maps[3];
    for (int v = 0; v < 3; ++v)
        for (const Item& item : tables[v].items) {
            // Ours' table stays whole, a string twice included: ours' cells keep their indices.
            const auto found = byKey.emplace(item.key, merged.size());
            if (found.second || v == 0) {
                maps[v].push_back(merged.size());
                merged.push_back(item);
            } else {
                maps[v].push_back(found.first->second);
            }
        }
    // frame can't be null here: had all versions lacked the part, the comparison above would have
    // found them equal and returned.
    const std::string table = written(*frame, merged);
    for (int v = 0; v < 3; ++v) {
        if (v == 2 && base.empty()) continue;
        if (v > 0)
            for (const std::string& sheet : layouts[v].sheets)
                if (std::string* data = partIn(*versions[v], sheet))
                    *data = repointed(*data, maps[v]);
        (*versions[v])[name] = table;
    }
    return true;
}

// Meant for the state after the cells are merged, since it counts the string cells in the sheets
// as they stand then. Where the package is no workbook or its table can't be read, the counts stay
// as they are.
void recountStrings(Parts& merged) {
    Layout layout;
    if (!layoutOf(merged, layout) || layout.strings.empty()) return;
    const auto found = merged.find(layout.strings);
    if (found == merged.end()) return;
    std::string& data = found->second;
    Table table;
    if (!readTable(data, table)) return;
    std::size_t cells = 0;
    for (const std::string& sheet : layout.sheets)
        if (const std::string* bytes = partOf(merged, sheet)) cells += stringCells(*bytes);
    // The root's start tag, with its counts set where it has them.
    for (const MarkupToken& t : markupTokens(data)) {
        // The first start tag is the root's; a declaration or comment before it is of another kind
        // and is passed over. A table that is a single empty tag has no start tag and is left
        // alone.
        if (t.kind != Kind::Start) continue;
        const auto unique = attributeAt(data, t, "uniqueCount");
        const auto count = attributeAt(data, t, "count");
        std::string tag = tokenText(data, t);
        // The later attribute first, so that the earlier one's offsets hold.
        std::vector<std::pair<std::pair<std::size_t, std::size_t>, std::size_t>> edits;
        // uniqueCount is the number of items in the table, count the number of cells that use one.
        // An attribute the root lacks is not added.
        if (unique.first != std::string::npos) edits.push_back({unique, table.items.size()});
        if (count.first != std::string::npos) edits.push_back({count, cells});
        std::sort(edits.begin(), edits.end(), [](const auto& a, const auto& b) { return a.first.first > b.first.first; });
        for (const auto& edit : edits)
            tag.replace(edit.first.first - t.begin, edit.first.second - edit.first.first, std::to_string(edit.second));
        data = data.substr(0, t.begin) + tag + data.substr(t.end);
        // Stopping here is needed as well as enough: data has just been replaced, and the offsets
        // of the remaining tokens belong to its old text.
        return;
    }
}

namespace {

// data without the element of the given local name whose attribute has
// value, and the blank before it; data itself when it holds none.
std::string withoutElement(const std::string& data, const char* name, const char* attribute, const std::string& value) {
    // Only the first match is removed. The value is compared as the markup has it, with no
    // references resolved.
    const std::vector<MarkupToken> tokens = markupTokens(data);
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const MarkupToken& t = tokens[i];
        if (!opensElement(t) || localName(data, t) != name ||
            attributeOf(data, t, attribute) != value)
            continue;
        const std::size_t last = elementEnd(tokens, i);
        // An element without an end takes the rest of the data with it.
        const std::size_t end = last == std::string::npos ? data.size() : tokens[last].end;
        std::size_t begin = t.begin;
        // True only for a blank that is nothing but whitespace: the search runs on past the token,
        // so it gives a position at or beyond the token's end, or npos, which is larger than any
        // end. Taking the blank too leaves no empty line behind.
        if (i > 0 && tokens[i - 1].kind == Kind::Text &&
            data.find_first_not_of(" \t\r\n", tokens[i - 1].begin) >= tokens[i - 1].end)
            begin = tokens[i - 1].begin;
        return data.substr(0, begin) + data.substr(end);
    }
    return data;
}

}  // namespace

// The calculation chain lists the formula cells, and after a merge it may name cells that hold no
// formula any more. Spreadsheet programs build it anew when it is absent, so dropping it is
// simpler than merging it. True when there was one to drop.
bool dropCalcChain(Parts& merged) {
    try {
        const std::string main = mainPartOf(merged);
        std::string* rels = main.empty() ? nullptr : partIn(merged, relationshipPartOf(main).substr(1));
        if (!rels) return false;
        for (const Relationship& rel : readRelationships(main, *rels)) {
            if (rel.kind != "calcChain" || rel.external || rel.target.empty()) continue;
            // The part, its relationship and its content type go together; a relationship or an
            // override left behind would point at a part that is not there.
            merged.erase(rel.target.substr(1));
            *rels = withoutElement(*rels, "Relationship", "Id", rel.id);
            // PartName is written with the leading slash, so the target is compared whole here,
            // while the key erased above is without it.
            if (std::string* types = partIn(merged, "[Content_Types].xml"))
                *types = withoutElement(*types, "Override", "PartName", rel.target);
            return true;
        }
    } catch (const XmlError&) {
    }
    return false;
}

namespace {

// Where the ref of a sheet's dimension element is, or npos.
std::pair<std::size_t, std::size_t> dimensionAt(const std::string& sheet) {
    // The two offsets bound the attribute's value in the sheet's text, so callers can replace just
    // these bytes.
    std::pair<std::size_t, std::size_t> at{std::string::npos, std::string::npos};
    forEachMarkupToken(sheet, [&](const MarkupToken& t) {
        if (opensElement(t) && localName(sheet, t) == "dimension") {
            at = attributeAt(sheet, t, "ref");
            // From the callback, false ends the walk and true asks for the next token.
            return false;
        }
        // It comes before the cells.
        return !(t.kind == Kind::Start && localName(sheet, t) == "sheetData");
    });
    return at;
}

// Does nothing to a sheet without a dimension element or without its ref; none is inserted.
void setDimension(std::string& sheet, const std::string& ref) {
    const auto at = dimensionAt(sheet);
    if (at.first != std::string::npos) sheet.replace(at.first, at.second - at.first, ref);
}

std::string dimensionOf(const std::string& sheet) {
    const auto at = dimensionAt(sheet);
    return at.first == std::string::npos ? std::string() : sheet.substr(at.first, at.second - at.first);
}

}  // namespace

// Every edit that grows a sheet changes its range, so two sides that each added cells would clash
// there though their cells do not. With ours' range in all three versions the merge sees no
// change; fitDimensions works out the true range afterwards. True when at least one sheet of ours
// states a range.
bool alignDimensions(Parts& base, Parts& ours, Parts& theirs) {
    Layout layout;
    if (!layoutOf(ours, layout)) return false;
    bool any = false;
    for (const std::string& name : layout.sheets) {
        const std::string* own = partOf(ours, name);
        const std::string ref = own ? dimensionOf(*own) : std::string();
        // A sheet of ours without a range gives nothing to copy, so the other versions keep
        // theirs.
        if (ref.empty()) continue;
        any = true;
        for (Parts* other : {&base, &theirs})
            if (std::string* sheet = partIn(*other, name)) setDimension(*sheet, ref);
    }
    return any;
}

void fitDimensions(Parts& merged, const Parts& ours) {
    Layout layout;
    if (!layoutOf(merged, layout)) return;
    for (const std::string& name : layout.sheets) {
        std::string* sheet = partIn(merged, name);
        // Ours' sheet taken as it is keeps the range ours gave it.
        const std::string* own = partOf(ours, name);
        // Three cases need no work: the part is missing, the merge took ours' sheet byte for byte,
        // or there is no range to set.
        if (!sheet || (own && *own == *sheet) || dimensionOf(*sheet).empty()) continue;
        unsigned long top = 0, bottom = 0, left = 0, right = 0;
        bool found = false;
        forEachMarkupToken(*sheet, [&](const MarkupToken& t) {
            if (!opensElement(t) || localName(*sheet, t) != "c") return true;
            const std::string ref = attributeOf(*sheet, t, "r");
            std::size_t letters = 0;
            const unsigned long column = columnOf(ref, &letters);
            // Parsing starts behind the letters: in "B12" letters is 1 and the row 12. A reference
            // with no digits gives 0 and is skipped below.
            const unsigned long row = std::strtoul(ref.c_str() + letters, nullptr, 10);
            if (!column || !row) return true;  // a cell without its reference: the range stays as ours said
            // The first cell sets all four bounds. Starting from the zeros instead, top and left
            // would stay 0, as no row or column is smaller.
            if (!found) top = bottom = row, left = right = column;
            top = std::min(top, row), bottom = std::max(bottom, row);
            left = std::min(left, column), right = std::max(right, column);
            found = true;
            return true;
        });
        if (!found) continue;
        const std::string from = columnName(left) + std::to_string(top), to = columnName(right) + std::to_string(bottom);
        // Cells at B5 and D2 give top 2, bottom 5, left 2 and right 4, written as "B2:D5"; a
        // single cell at B2 gives just "B2".
        setDimension(*sheet, from == to ? from : from + ":" + to);
    }
}

namespace {

// One row of a sheet, cut up so that its tag and each of its cells can be merged separately.
struct Row {
    std::string tag;                           // its start tag, or the whole of an empty one
    bool empty = false;                        // <row/>
    // Keyed by number, not by letters, so that walking the map gives the order cells must stand
    // in: as text "AA" would come before "B", as numbers 27 comes after 2.
    std::map<unsigned long, std::string> cells;  // by column
};

// A sheet's text as a merge by cell needs it: what comes before the rows, the rows by their
// number, and what comes after. Putting the pieces together again gives the same sheet, less the
// blanks between rows and cells.
struct Sheet {
    std::string head, tail;  // up to and including <sheetData>, from </sheetData>
    std::map<unsigned long, Row> rows;
};


// Strict on purpose: whatever doesn't fit rows of cells makes it return false, because
// mergeSheetCells writes only what was stored here and would silently lose the rest. After false,
// out may be partly filled.
bool readSheet(const std::string& data, Sheet& out) {
    // Held whole, as a merge over the markup would hold it: as bounded.
    if (tooManyTokens(data)) return false;
    const std::vector<MarkupToken> tokens = markupTokens(data);
    std::size_t i = 0;
    while (i < tokens.size() && !(tokens[i].kind == Kind::Start && localName(data, tokens[i]) == "sheetData")) ++i;
    // Also the outcome for a sheet whose sheetData is an empty tag, as only a start tag is looked
    // for.
    if (i == tokens.size()) return false;
    out.head = data.substr(0, tokens[i].end);
    for (++i; i < tokens.size(); ++i) {
        const MarkupToken& t = tokens[i];
        if (t.kind == Kind::End && localName(data, t) == "sheetData") {
            out.tail = data.substr(t.begin);
            return true;
        }
        if (t.kind == Kind::Text && data.find_first_not_of(" \t\r\n", t.begin) >= t.end) continue;
        if (!opensElement(t) || localName(data, t) != "row") return false;
        const unsigned long number = std::strtoul(attributeOf(data, t, "r").c_str(), nullptr, 10);
        // A row without a number parses as 0. It has no key to be matched by, and neither has a
        // second row of the same number, so either refuses the sheet.
        if (number == 0 || out.rows.count(number)) return false;
        Row& row = out.rows[number];
        row.tag = tokenText(data, t);
        row.empty = t.kind == Kind::Empty;
        if (row.empty) continue;
        for (++i; i < tokens.size(); ++i) {
            const MarkupToken& u = tokens[i];
            if (u.kind == Kind::End && localName(data, u) == "row") break;
            if (u.kind == Kind::Text && data.find_first_not_of(" \t\r\n", u.begin) >= u.end) continue;
            if (!opensElement(u) || localName(data, u) != "c") return false;
            std::size_t letters = 0;
            const std::string ref = attributeOf(data, u, "r");
            const unsigned long column = columnOf(ref, &letters);
            // The reference has to agree with the row around it: in row 7, "B7" gives column 2 and
            // row 7 and fits, "B8" does not. A second cell in the same column is refused too.
            if (!column || std::strtoul(ref.c_str() + letters, nullptr, 10) != number || row.cells.count(column))
                return false;
            const std::size_t end = elementEnd(tokens, i);
            if (end == std::string::npos) return false;
            row.cells[column] = data.substr(u.begin, tokens[end].end - u.begin);
            // Skips to the cell's last token, so that its value and formula aren't taken for
            // strangers in the row.
            i = end;
        }
        // The data ended before the row did.
        if (i >= tokens.size()) return false;
    }
    return false;
}

// Null for an absent key is what the three-way choice needs: it reads a null as not present in
// that version.
template <typename T>
const T* entryOf(const std::map<unsigned long, T>& map, unsigned long key) {
    const auto found = map.find(key);
    return found == map.end() ? nullptr : &found->second;
}

// The side's text where one side changed it from base; ours where neither
// did or both alike; false on a clash.
bool pick(const std::string* base, const std::string* ours, const std::string* theirs, const std::string*& out) {
    const Take take = threeWay(base, ours, theirs);
    out = take == Take::Theirs ? theirs : ours;
    return take != Take::Clash;
}

}  // namespace

namespace {

// What follows a sheet's cells, its conditional formats apart: each by the
// range it formats, and the rest without them.
struct Tail {
    std::vector<std::pair<std::string, std::string>> formats;  // sqref, the element as written
    std::string rest;
};

// The data starts with the end tag of sheetData and so is not balanced; tokens are therefore taken
// one by one with no depth kept. A format with no range, or a second one for the same range, is
// refused, because the range is the key the versions are matched by.
bool readTail(const std::string& data, Tail& out) {
    const std::vector<MarkupToken> tokens = markupTokens(data);
    std::set<std::string> ranges;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const MarkupToken& t = tokens[i];
        if (!opensElement(t) || localName(data, t) != "conditionalFormatting") {
            out.rest += tokenText(data, t);
            continue;
        }
        const std::size_t last = elementEnd(tokens, i);
        const std::string range = attributeOf(data, t, "sqref");
        if (last == std::string::npos || range.empty() || !ranges.insert(range).second) return false;
        out.formats.emplace_back(range, data.substr(t.begin, tokens[last].end - t.begin));
        i = last;
    }
    return true;
}

// A walk over the list, which is kept in written order rather than sorted, so that merged formats
// come out in the order ours has them.
const std::string* formatOf(const Tail& tail, const std::string& range) {
    for (const auto& format : tail.formats)
        if (format.first == range) return &format.second;
    return nullptr;
}

// The three-way merge of what follows a sheet's cells where both sides
// changed it: conditional formats by their range (both sides' new ones
// kept, ours' first, theirs' rules numbered after ours' in priority), the
// rest from the side that changed it; the formats where the schema puts
// them. False where both changed one range's formats, or the rest, differently.
bool mergeTails(const std::string& base, const std::string& ours, const std::string& theirs, std::string& out) {
    Tail b, o, t;
    if (!readTail(base, b) || !readTail(ours, o) || !readTail(theirs, t)) return false;
    const std::string* rest = nullptr;
    // Everything but the formats is taken whole from one side. If both changed it differently, say
    // one the margins and the other the merged cells, there is no merge here.
    if (!pick(&b.rest, &o.rest, &t.rest, rest)) return false;
    std::string formats;
    unsigned long priority = 0;
    for (const auto& format : o.formats) {
        const std::string* chosen = nullptr;
        if (!pick(formatOf(b, format.first), &format.second, formatOf(t, format.first), chosen)) return false;
        // Null where theirs removed a format that ours left as it was: it stays removed, and its
        // rules don't count towards the highest priority.
        if (!chosen) continue;
        formats += *chosen;
        forEachMarkupToken(*chosen, [&](const MarkupToken& x) {
            if (opensElement(x) && localName(*chosen, x) == "cfRule")
                priority = std::max(priority, std::strtoul(attributeOf(*chosen, x, "priority").c_str(), nullptr, 10));
            return true;
        });
    }
    for (const auto& format : t.formats) {
        // Ranges that ours has too were settled in the loop above; here remain those only theirs
        // has, beside perhaps base.
        if (formatOf(o, format.first)) continue;
        const std::string* was = formatOf(b, format.first);
        if (was) {
            if (*was != format.second) return false;  // ours removed what theirs changed
            continue;
        }
        std::string added = format.second;
        Edits edits;
        forEachMarkupToken(added, [&](const MarkupToken& x) {
            const auto at = opensElement(x) && localName(added, x) == "cfRule"
                                ? attributeAt(added, x, "priority")
                                : std::make_pair(std::string::npos, std::string::npos);
            // With 3 as the highest priority among the formats kept so far, theirs' new rules with
            // 1 and 2 become 4 and 5. The replacements are collected first and applied after the
            // walk, as changing the text during it would shift the offsets still to come.
            if (at.first != std::string::npos) edits.add(at.first, at.second, std::to_string(++priority));
            return true;
        });
        edits.apply(added);
        formats += added;
    }
    // Before the first element the schema puts after them, or the sheet's end.
    static const std::set<std::string> after = {
        "dataValidations", "hyperlinks", "printOptions", "pageMargins", "pageSetup", "headerFooter", "rowBreaks",
        "colBreaks", "customProperties", "cellWatches", "ignoredErrors", "smartTags", "drawing", "legacyDrawing",
        "legacyDrawingHF", "drawingHF", "picture", "oleObjects", "controls", "webPublishItems", "tableParts", "extLst"};
    // The place for the formats. It is looked for in rest, which no longer holds any, so the
    // position has to come from the neighbours.
    std::size_t at = std::string::npos;
    int depth = 0;
    forEachMarkupToken(*rest, [&](const MarkupToken& x) {
        if (x.kind == Kind::End) {
            if (depth == 0 && localName(*rest, x) == "sheetData") return true;  // where the tail begins
            // Above 0 this is the end of an element opened within the tail. At 0 nothing is open,
            // so the tag closes the sheet itself, and the formats go before it when no later
            // element was met.
            if (depth-- > 0) return true;
            at = x.begin;  // the sheet's end tag
            return false;
        }
        if (opensElement(x)) {
            // Only direct children of the sheet count. In a tail with mergeCells and then
            // pageMargins, the first raises depth to 1 and its end brings it back to 0; then
            // pageMargins at depth 0 is in the set and marks the place.
            if (depth == 0 && after.count(localName(*rest, x))) {
                at = x.begin;
                return false;
            }
            if (x.kind == Kind::Start) ++depth;
        }
        return true;
    });
    if (at == std::string::npos) return false;
    out = rest->substr(0, at) + formats + rest->substr(at);
    return true;
}

}  // namespace

// Merges one sheet given as text from each version. Two sides may change different cells of one
// row and both changes are kept; only the same cell, row tag or head changed in two ways fails. On
// false, out may hold the beginning of a sheet and must be thrown away.
bool mergeSheetCells(const std::string& base, const std::string& ours, const std::string& theirs, std::string& out) {
    Sheet b, o, t;
    if (!readSheet(base, b) || !readSheet(ours, o) || !readSheet(theirs, t)) return false;
    const std::string *head = nullptr, *tail = nullptr;
    std::string mergedTail;
    // The head includes the columns' widths, the views and the dimension. It is chosen whole,
    // which is one reason to have the dimensions aligned before.
    if (!pick(&b.head, &o.head, &t.head, head)) return false;
    if (!pick(&b.tail, &o.tail, &t.tail, tail)) {
        if (!mergeTails(b.tail, o.tail, t.tail, mergedTail)) return false;
        // pick had left tail at ours' text; now it points at the merged one, which lives until the
        // function returns.
        tail = &mergedTail;
    }
    // The union of all row numbers in ascending order, the order the file needs. A row new on one
    // side is there, and so is one that only base still has, which then comes out as removed.
    std::set<unsigned long> rows;
    for (const Sheet* sheet : {&b, &o, &t})
        for (const auto& row : sheet->rows) rows.insert(row.first);
    out = *head;
    for (const unsigned long number : rows) {
        const Row *rb = entryOf(b.rows, number), *ro = entryOf(o.rows, number), *rt = entryOf(t.rows, number);
        // A row's tag stands for the row: present or not, and its attributes.
        const std::string* tag = nullptr;
        const auto tagOf = [](const Row* row) { return row ? &row->tag : nullptr; };
        // With only the tag compared here, a row whose height theirs changed and whose cells ours
        // changed gets both.
        if (!pick(tagOf(rb), tagOf(ro), tagOf(rt), tag)) return false;
        std::set<unsigned long> columns;
        for (const Row* row : {rb, ro, rt})
            if (row)
                for (const auto& cell : row->cells) columns.insert(cell.first);
        std::string cells;
        for (const unsigned long column : columns) {
            const std::string* cell = nullptr;
            // Null both for a row the version lacks and for a cell missing from its row, so that a
            // cell of a removed row counts as removed.
            const auto cellOf = [column](const Row* row) { return row ? entryOf(row->cells, column) : nullptr; };
            if (!pick(cellOf(rb), cellOf(ro), cellOf(rt), cell)) return false;
            if (cell) cells += *cell;
        }
        if (!tag) {
            // Cells that the other side left alone vanish with the row. What is left is a cell the
            // other side added to it, and no row tag remains to hold that cell.
            if (!cells.empty()) return false;  // cells of a row one side removed
            continue;
        }
        // Whether the chosen tag is an empty one shows in the character before its last, a slash.
        // The version that gave the tag need not be the one that gave the cells, so the stored
        // flag of one row would not answer this.
        const bool emptyTag = tag->size() >= 2 && (*tag)[tag->size() - 2] == '/';
        if (emptyTag && cells.empty()) {
            out += *tag;
        } else if (emptyTag) {
            // The empty tag loses its slash and becomes a start tag, since the other side put
            // cells into the row.
            out += tag->substr(0, tag->size() - 2) + ">" + cells + "</row>";
        } else {
            out += *tag + cells + "</row>";
        }
    }
    out += *tail;
    return true;
}

namespace {

// The raw bytes of each element named entry among the children of the
// element named list, in order.
std::vector<std::string> itemsOf(const std::string& data, const std::vector<MarkupToken>& tokens, const char* list,
                                 const char* entry) {
    std::vector<std::string> out;
    bool inside = false;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const MarkupToken& t = tokens[i];
        // Ends at the first end tag of the list, so later elements of the same name elsewhere in
        // the part are not taken in.
        if (t.kind == Kind::End && localName(data, t) == list) break;
        if (!opensElement(t)) continue;
        const std::string name = localName(data, t);
        if (name == list) {
            inside = t.kind == Kind::Start;
            continue;
        }
        if (!inside || name != entry) continue;
        std::size_t last = elementEnd(tokens, i);
        if (last == std::string::npos) last = tokens.size() - 1;
        out.push_back(data.substr(t.begin, tokens[last].end - t.begin));
        // Past the whole entry, so that an element of the same name within it is not taken for
        // another entry.
        i = last;
    }
    return out;
}

// Looks up an index given as the text of an attribute. One that is empty, no number or too large
// gives a marker such as "[none 7]" in place of an item, so that it still shows up as a difference
// between versions.
std::string at(const std::vector<std::string>& items, const std::string& index) {
    char* end = nullptr;
    const unsigned long i = std::strtoul(index.c_str(), &end, 10);
    return !index.empty() && *end == '\0' && i < items.size() ? items[i] : "[none " + index + "]";
}

}  // namespace

// Maps "Sheet!A1" to a description of that cell's format, and "Sheet!RANGE conditional" to the
// rules for that range. Two versions can number their fonts or formats differently and still give
// equal descriptions. The map is empty when the package has no styles to read.
std::map<std::string, std::string> cellFormats(const Parts& parts) {
    std::map<std::string, std::string> out;
    try {
        const std::string main = mainPartOf(parts);
        const std::string* workbook = main.empty() ? nullptr : partOf(parts, main.substr(1));
        const std::string* rels = main.empty() ? nullptr : partOf(parts, relationshipPartOf(main).substr(1));
        if (!workbook || !rels) return out;
        // From relationship id to part name. The workbook part lists sheets by name and id, so
        // this joins a sheet's name to its data.
        std::map<std::string, std::string> sheetOfId;
        const std::string* styles = nullptr;
        for (const Relationship& rel : readRelationships(main, *rels)) {
            if (rel.external || rel.target.size() < 2) continue;
            if (rel.kind == "worksheet") sheetOfId[rel.id] = rel.target.substr(1);
            if (rel.kind == "styles") styles = partOf(parts, rel.target.substr(1));
        }
        if (!styles) return out;
        const std::vector<MarkupToken> styleTokens = markupTokens(*styles);
        const std::vector<std::string> xfs = itemsOf(*styles, styleTokens, "cellXfs", "xf");
        const std::vector<std::string> fonts = itemsOf(*styles, styleTokens, "fonts", "font");
        const std::vector<std::string> fills = itemsOf(*styles, styleTokens, "fills", "fill");
        const std::vector<std::string> borders = itemsOf(*styles, styleTokens, "borders", "border");
        std::map<std::string, std::string> numFmts;
        for (const std::string& numFmt : itemsOf(*styles, styleTokens, "numFmts", "numFmt")) {
            // Each string from itemsOf begins with the entry's own tag, so token 0 is the one that
            // carries the attributes.
            const std::vector<MarkupToken> t = markupTokens(numFmt);
            numFmts[attributeOf(numFmt, t[0], "numFmtId")] = attributeOf(numFmt, t[0], "formatCode");
        }
        // What an index means, not the index.
        const auto resolve = [&](const std::string& xf) {
            const std::vector<MarkupToken> t = markupTokens(xf);
            const std::string numFmt = attributeOf(xf, t[0], "numFmtId");
            const auto code = numFmts.find(numFmt);
            std::string inner;
            // Token 0 and the last one are the entry's own tags, so this copies what is between
            // them, such as an alignment. An entry written as an empty tag has a single token and
            // adds nothing.
            for (std::size_t k = 1; k + 1 < t.size(); ++k) inner += tokenText(xf, t[k]);
            // A number format with a definition is described by its code, one without by its
            // number: 14 with no numFmt entry reads "format built-in 14". Fonts, fills and borders
            // are given as their full markup.
            return "format " + (code == numFmts.end() ? "built-in " + numFmt : code->second) + "; font " +
                   at(fonts, attributeOf(xf, t[0], "fontId")) + "; fill " + at(fills, attributeOf(xf, t[0], "fillId")) +
                   "; border " + at(borders, attributeOf(xf, t[0], "borderId")) + "; " + inner;
        };
        const auto resolveAt = [&](const std::vector<std::string>& list, const std::string& index) {
            const std::string item = at(list, index);
            // A marker is not markup and has no tag to read attributes from, so it is passed on as
            // it is.
            return item.compare(0, 6, "[none ") == 0 ? item : resolve(item);
        };
        // A named style by its name, or by what it holds where it has none.
        std::map<std::string, std::string> styleNames;
        for (const std::string& style : itemsOf(*styles, styleTokens, "cellStyles", "cellStyle")) {
            const std::vector<MarkupToken> t = markupTokens(style);
            // emplace keeps the first name where several named styles share one format.
            styleNames.emplace(attributeOf(style, t[0], "xfId"), attributeOf(style, t[0], "name"));
        }
        const std::vector<std::string> styleXfs = itemsOf(*styles, styleTokens, "cellStyleXfs", "xf");
        std::vector<std::string> resolved;
        for (const std::string& xf : xfs) {
            const std::vector<MarkupToken> t = markupTokens(xf);
            std::string xfId = attributeOf(xf, t[0], "xfId");
            // A missing xfId means 0, so that leaving it out and writing it out describe the same.
            if (xfId.empty()) xfId = "0";
            const auto named = styleNames.find(xfId);
            const std::string style = named != styleNames.end() ? "\"" + named->second + "\""
                                      : "[" + resolveAt(styleXfs, xfId) + "]";
            resolved.push_back(resolve(xf) + "; style " + style);
        }
        const std::vector<std::string> dxfs = itemsOf(*styles, styleTokens, "dxfs", "dxf");
        // The format at index 0, which is what a cell without a style has. Cells that look the
        // same as it are left out of the result, whether they name index 0 or another entry that
        // means the same.
        const std::string byDefault = resolved.empty() ? std::string() : resolved.front();
        const std::vector<MarkupToken> bookTokens = markupTokens(*workbook);
        for (const MarkupToken& t : bookTokens) {
            if (!opensElement(t) || localName(*workbook, t) != "sheet") continue;
            const auto part = sheetOfId.find(attributeOf(*workbook, t, "r:id"));
            const std::string* sheet = part == sheetOfId.end() ? nullptr : partOf(parts, part->second);
            if (!sheet) continue;
            const std::string name = attributeOf(*workbook, t, "name");
            // Points at a value in out. Entries of a std::map stay where they are when others are
            // inserted, so it remains valid until the format's end tag resets it.
            std::string* rules = nullptr;  // of the conditional format open
            std::string ruleFormat;        // of its rule open, said after the rule's formulas
            forEachMarkupToken(*sheet, [&](const MarkupToken& c) {
                if (!opensElement(c)) {
                    // While a conditional format is open, all text in it belongs to its rules, in
                    // practice the formulas. Outside one, text is the cells' values and is no
                    // matter of format.
                    if (rules && c.kind == Kind::Text) *rules += tokenText(*sheet, c);
                    if (c.kind == Kind::End && localName(*sheet, c) == "conditionalFormatting") rules = nullptr;
                    if (rules && c.kind == Kind::End && localName(*sheet, c) == "cfRule") *rules += ruleFormat;
                    return true;
                }
                const std::string tag = localName(*sheet, c);
                if (tag == "conditionalFormatting") {
                    // A range's rules as written, each with its differential format
                    // for its index, less the priority an editor numbers anew.
                    rules = &out[decoded(name) + "!" + attributeOf(*sheet, c, "sqref") + " conditional"];
                    if (c.kind == Kind::Empty) rules = nullptr;
                    return true;
                }
                if (rules && tag == "cfRule") {
                    *rules += rules->empty() ? "rule" : "; rule";
                    // Cleared for each rule, so that one without a dxfId doesn't repeat the format
                    // of the rule before it.
                    ruleFormat.clear();
                    forEachAttribute(*sheet, c, [&](const std::string& attribute, std::size_t begin, std::size_t end) {
                        const std::string value = sheet->substr(begin, end - begin);
                        if (attribute == "dxfId")
                            ruleFormat = " format " + at(dxfs, value);
                        else if (attribute != "priority")
                            *rules += " " + attribute + "=" + value;
                    });
                    // A rule written as an empty tag has no end tag to add its format at, so it is
                    // added here.
                    if (c.kind == Kind::Empty) *rules += ruleFormat;
                    return true;
                }
                // Names of elements inside a rule are written out as well: a rule of type
                // expression with the formula A1=5 reads "rule type=expression formula A1=5" and
                // then its format.
                if (rules) *rules += " " + tag + " ";
                if (tag != "c") return true;
                const std::string style = attributeOf(*sheet, c, "s");
                if (style.empty()) return true;
                const std::string format = at(resolved, style);
                if (format != byDefault) out[decoded(name) + "!" + attributeOf(*sheet, c, "r")] = format;
                return true;
            });
        }
    } catch (const XmlError&) {
        // Half a result would look like formats that were removed, so a part that cannot be parsed
        // empties the map.
        out.clear();
    }
    return out;
}

namespace {

// A list in a styles part: where its children are, and the children.
struct StyleList {
    bool found = false;
    std::size_t open = 0, close = 0;  // the list's start and end tag tokens; one token where it is an empty tag
    std::string tag;                  // its start tag as written
    std::vector<std::string> items;
};

// The lists of a styles part that cells, conditional formats, tables and
// the lists themselves point into, by index or (named styles) by name.
enum StyleListIndex { kNumFmts, kFonts, kFills, kBorders, kCellXfs, kStyleXfs, kCellStyles, kDxfs, kStyleListCount };
// Element names of each list and of its entries. Read by StyleListIndex, so the rows must stay in
// the order of that enum, which differs from the order in the file: cellXfs stands before
// cellStyleXfs here.
const char* const kStyleLists[kStyleListCount][2] = {
    {"numFmts", "numFmt"}, {"fonts", "font"},        {"fills", "fill"},          {"borders", "border"},
    {"cellXfs", "xf"},     {"cellStyleXfs", "xf"}, {"cellStyles", "cellStyle"}, {"dxfs", "dxf"},
};

// The order the lists stand in.
const int kStyleListOrder[kStyleListCount] = {kNumFmts, kFonts, kFills, kBorders, kStyleXfs, kCellXfs, kCellStyles, kDxfs};

// Each list's items, and the part with the lists left out, which must agree
// between versions (table styles, colours).
bool readStyles(const std::string& data, std::vector<StyleList>& lists, std::string& rest) {
    if (tooManyTokens(data)) return false;
    const std::vector<MarkupToken> tokens = markupTokens(data);
    lists.assign(kStyleListCount, StyleList());
    rest.clear();
    // The list being read, or -1 outside one. depth counts the elements open within that list and
    // is 0 between its entries.
    int current = -1;
    int depth = 0;
    std::size_t itemBegin = 0;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const MarkupToken& t = tokens[i];
        const bool tag = t.kind == Kind::Start || t.kind == Kind::Empty || t.kind == Kind::End;
        const std::string name = tag ? localName(data, t) : std::string();
        if (current < 0) {
            int found = -1;
            for (int l = 0; l < kStyleListCount && tag && t.kind != Kind::End; ++l)
                if (name == kStyleLists[l][0]) found = l;
            if (found < 0) {
                rest += tokenText(data, t);
                continue;
            }
            StyleList& list = lists[static_cast<std::size_t>(found)];
            // A second list of the same name would make an index ambiguous.
            if (list.found) return false;
            list.found = true;
            list.open = list.close = i;
            list.tag = tokenText(data, t);
            // A list written as an empty tag has no entries and no end tag to wait for, so current
            // stays at -1 and open and close are the same token.
            if (t.kind == Kind::Start) current = found;
            continue;
        }
        StyleList& list = lists[static_cast<std::size_t>(current)];
        if (depth == 0 && t.kind == Kind::End && name == kStyleLists[current][0]) {
            list.close = i;
            current = -1;
            continue;
        }
        if (depth == 0 && t.kind == Kind::Text) continue;
        if (depth == 0) {
            // Anything but an entry directly in a list, a comment included, is refused: it is in
            // neither items nor rest, and would vanish unnoticed when the list is written anew.
            if (name != kStyleLists[current][1]) return false;
            itemBegin = t.begin;
        }
        if (t.kind == Kind::Start) ++depth;
        if (t.kind == Kind::End) --depth;
        // An empty tag leaves depth at 0 and is complete at once; otherwise the entry is complete
        // when its end tag brings depth back to 0. Text and inner tags come by at 1 or more and
        // only lengthen it.
        if (depth == 0) list.items.push_back(data.substr(itemBegin, t.end - itemBegin));
    }
    // Fonts, fills, borders and cell formats are required, the other four lists may be missing. A
    // list still open at the end of the data fails too.
    return current < 0 && lists[kFonts].found && lists[kFills].found && lists[kBorders].found && lists[kCellXfs].found;
}

// An item with the attribute's value changed as map says; as it is where it
// has none or map holds nothing for it.
std::string remapped(const std::string& item, const char* attribute, const std::map<std::string, std::string>& map) {
    const std::vector<MarkupToken> t = markupTokens(item);
    if (t.empty()) return item;
    const auto at = attributeAt(item, t[0], attribute);
    if (at.first == std::string::npos) return item;
    const auto found = map.find(item.substr(at.first, at.second - at.first));
    if (found == map.end()) return item;
    return item.substr(0, at.first) + found->second + item.substr(at.second);
}

// The attributes of each tag named name in data that point into the cell
// formats changed as map says.
std::string repointedStyles(const std::string& sheet, const std::map<std::string, std::string>& map) {
    Edits edits;
    forEachMarkupToken(sheet, [&](const MarkupToken& t) {
        if (!opensElement(t)) return true;
        const std::string name = localName(sheet, t);
        const char* attribute = name == "c" || name == "row" ? "s" : name == "col" ? "style" : nullptr;
        const auto at = attribute ? attributeAt(sheet, t, attribute) : std::make_pair(std::string::npos, std::string::npos);
        if (at.first == std::string::npos) return true;
        const auto found = map.find(sheet.substr(at.first, at.second - at.first));
        if (found != map.end()) edits.add(at.first, at.second, found->second);
        return true;
    });
    std::string out = sheet;
    edits.apply(out);
    return out;
}

// Whether an attribute names a differential format: a conditional format's
// dxfId, a table's dataDxfId, headerRowDxfId and the like.
bool isDxfAttribute(const std::string& name) {
    static const std::string kTail = "DxfId";
    return name == "dxfId" ||
           (name.size() > kTail.size() && name.compare(name.size() - kTail.size(), kTail.size(), kTail) == 0);
}

// Covers every element of the part, as differential formats are named from rules, tables and pivot
// tables alike under different attributes.
std::string repointedDxfs(const std::string& data, const std::map<std::string, std::string>& map) {
    Edits edits;
    forEachMarkupToken(data, [&](const MarkupToken& t) {
        if (!opensElement(t)) return true;
        forEachAttribute(data, t, [&](const std::string& name, std::size_t begin, std::size_t end) {
            if (!isDxfAttribute(name)) return;
            const auto found = map.find(data.substr(begin, end - begin));
            if (found != map.end()) edits.add(begin, end, found->second);
        });
        return true;
    });
    std::string out = data;
    edits.apply(out);
    return out;
}

// The parts of a workbook that point into its differential formats: its
// sheets, and their tables and pivot tables.
std::vector<std::string> dxfUsers(const Parts& parts, const Layout& layout) {
    std::vector<std::string> out = layout.sheets;
    for (const std::string& sheet : layout.sheets) {
        const std::string* rels = partOf(parts, relationshipPartOf("/" + sheet).substr(1));
        if (!rels) continue;
        try {
            for (const Relationship& rel : readRelationships("/" + sheet, *rels))
                if (!rel.external && rel.target.size() > 1 && (rel.kind == "table" || rel.kind == "pivotTable"))
                    out.push_back(rel.target.substr(1));
        } catch (const XmlError&) {
        }
    }
    // A part used by two sheets is listed twice, and each listing would be one rewrite. The second
    // would map indices that are already the merged ones, so duplicates have to go.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

}  // namespace

// Does for the styles what shareStrings does for the strings, with the difference that entries
// point at one another: cell formats at fonts, fills, borders, number formats and named styles'
// formats. All checks and the whole new table come before the first write, so false leaves every
// version as it was.
bool shareStyles(Parts& base, Parts& ours, Parts& theirs) {
    Parts* versions[3] = {&ours, &theirs, &base};
    // Without a base only indices 0 and 1 are in use; base sits last so that the loops can simply
    // stop before it.
    const int count = base.empty() ? 2 : 3;
    Layout layouts[3];
    for (int v = 0; v < count; ++v)
        if (!layoutOf(*versions[v], layouts[v]) || layouts[v].styles.empty() ||
            layouts[v].styles != layouts[0].styles)
            return false;
    const std::string& name = layouts[0].styles;
    const std::string* kept[3] = {partOf(ours, name), partOf(theirs, name), count == 3 ? partOf(base, name) : nullptr};
    if (!kept[0] || !kept[1] || (count == 3 && !kept[2])) return false;
    // Equal parts on every side need no new table.
    if (*kept[0] == *kept[1] && (count == 2 || *kept[0] == *kept[2])) return false;
    std::vector<StyleList> lists[3];
    std::string rests[3];
    for (int v = 0; v < count; ++v)
        if (!readStyles(*kept[v], lists[v], rests[v]) || rests[v] != rests[0]) return false;
    const auto items = [&](int v, int l) -> const std::vector<std::string>& {
        return lists[v][static_cast<std::size_t>(l)].items;
    };
    // Table styles in what is around the lists name differential formats by
    // index: they mean the same on every side only where those are the same.
    if (rests[0].find("dxfId") != std::string::npos || rests[0].find("DxfId") != std::string::npos)
        for (int v = 1; v < count; ++v)
            if (items(v, kDxfs) != items(0, kDxfs)) return false;

    // What each list will hold, and for each version and list the way from its old index to the
    // new one. Both are kept as text because that is how attributes hold them. For number formats
    // the keys are their ids rather than positions.
    std::vector<std::string> merged[kStyleListCount];
    std::map<std::string, std::string> maps[3][kStyleListCount];
    // Ours' items where they are, a same one twice included, so that ours'
    // pointers keep their indices; then the others' that ours lacks, each as
    // transform makes it, its own pointers made the merged table's.
    const auto byBytes = [&](int l, const std::function<std::string(int, const std::string&)>& transform) {
        std::map<std::string, std::size_t> index;
        for (int v = 0; v < count; ++v)
            for (std::size_t i = 0; i < items(v, l).size(); ++i) {
                // Compared after the transform, so entries match by what they point at in the
                // merged table and not by their version's own numbers.
                const std::string item = transform(v, items(v, l)[i]);
                const auto found = index.emplace(item, merged[l].size());
                // With ours holding fonts A, B and theirs A, C, B, the merged list is A, B, C and
                // theirs' indices 0, 1, 2 become 0, 2, 1.
                const std::size_t at = found.second || v == 0 ? merged[l].size() : found.first->second;
                if (found.second || v == 0) merged[l].push_back(item);
                maps[v][l][std::to_string(i)] = std::to_string(at);
            }
    };
    const auto asItIs = [](int, const std::string& item) { return item; };
    // The lists that point at no other come first; the formats built further down need their
    // finished maps.
    byBytes(kFonts, asItIs);
    byBytes(kFills, asItIs);
    byBytes(kBorders, asItIs);
    byBytes(kDxfs, asItIs);  // each holds its number format's code itself
    {
        // Number formats by their code.
        std::map<std::string, std::string> idOfCode;
        unsigned long next = 164;  // the first number a custom format may take
        for (int v = 0; v < count; ++v)
            for (const std::string& item : items(v, kNumFmts)) {
                const std::vector<MarkupToken> t = markupTokens(item);
                const std::string id = attributeOf(item, t[0], "numFmtId"), code = attributeOf(item, t[0], "formatCode");
                // This pass covers every version before any id is given out, so a new id can't
                // equal one that some version already uses.
                next = std::max(next, std::strtoul(id.c_str(), nullptr, 10) + 1);
                if (v == 0) idOfCode.emplace(code, id);
            }
        for (const std::string& item : items(0, kNumFmts)) merged[kNumFmts].push_back(item);
        for (int v = 0; v < count; ++v)
            for (const std::string& item : items(v, kNumFmts)) {
                const std::vector<MarkupToken> t = markupTokens(item);
                const std::string id = attributeOf(item, t[0], "numFmtId"), code = attributeOf(item, t[0], "formatCode");
                auto known = idOfCode.find(code);
                if (known == idOfCode.end()) {
                    // If ours has 164 for one code and theirs 164 for another, next stands at 165:
                    // theirs' entry is added with id 165, and its formats that name 164 will name
                    // 165.
                    known = idOfCode.emplace(code, std::to_string(next++)).first;
                    std::map<std::string, std::string> renumber{{id, known->second}};
                    merged[kNumFmts].push_back(remapped(item, "numFmtId", renumber));
                }
                maps[v][kNumFmts][id] = known->second;
            }
    }
    // Named styles' formats, then cell formats, which point at them by xfId.
    const auto formatOf = [&](int v, const std::string& item) {
        std::string xf = remapped(item, "numFmtId", maps[v][kNumFmts]);
        xf = remapped(xf, "fontId", maps[v][kFonts]);
        xf = remapped(xf, "fillId", maps[v][kFills]);
        return remapped(xf, "borderId", maps[v][kBorders]);
    };
    byBytes(kStyleXfs, formatOf);
    byBytes(kCellXfs, [&](int v, const std::string& item) { return remapped(formatOf(v, item), "xfId", maps[v][kStyleXfs]); });
    {
        // Named styles by name, three ways: what a user renamed, removed or
        // pointed at another format on one side is so in the merge.
        std::map<std::string, std::string> byName[3];
        // Names in the order they are to be written: ours', then those only theirs has. A style
        // that only base has was removed on both sides and is not listed.
        std::vector<std::string> order;
        for (int v = 0; v < count; ++v)
            for (const std::string& item : items(v, kCellStyles)) {
                const std::vector<MarkupToken> t = markupTokens(item);
                const std::string style = t.empty() ? std::string() : attributeOf(item, t[0], "name");
                // The name is the key, so an entry without one, or a second of the same name, ends
                // the attempt. Storing the entry with its xfId already mapped lets the versions be
                // compared in the same numbering.
                if (style.empty() || !byName[v].emplace(style, remapped(item, "xfId", maps[v][kStyleXfs])).second)
                    return false;
                if (v < 2 && (v == 0 || !byName[0].count(style))) order.push_back(style);
            }
        const auto find = [&](int v, const std::string& style) -> const std::string* {
            const auto found = byName[v].find(style);
            return found == byName[v].end() ? nullptr : &found->second;
        };
        // A rename by theirs shows as two names: the old one is unchanged in ours and gone in
        // theirs, so nothing is written for it, and the new one is found in theirs only and is
        // added.
        for (const std::string& style : order) {
            const std::string *b = find(2, style), *o = find(0, style), *t = find(1, style);
            const Take take = threeWay(b, o, t);
            if (take == Take::Clash) return false;
            if (const std::string* chosen = take == Take::Theirs ? t : o) merged[kCellStyles].push_back(*chosen);
        }
    }

    // Ours' part with each list's items and count made the merged ones.
    const std::string& own = *kept[0];
    // The same text as readStyles was given, so the token positions it stored in open and close
    // are good for this list too.
    const std::vector<MarkupToken> tokens = markupTokens(own);
    Edits edits;
    for (int l = 0; l < kStyleListCount; ++l) {
        const StyleList& list = lists[0][static_cast<std::size_t>(l)];
        // A list that gained nothing keeps its bytes, blanks between entries included.
        if (merged[l] == list.items) continue;
        std::string inner;
        for (const std::string& item : merged[l]) inner += item;
        if (!list.found) {
            // A list ours lacks (differential formats the other side's first
            // conditional format brought) goes after the one before it.
            const std::string* tag = nullptr;
            for (int v = 1; v < count && !tag; ++v)
                if (lists[v][static_cast<std::size_t>(l)].found) tag = &lists[v][static_cast<std::size_t>(l)].tag;
            const int* place = std::find(kStyleListOrder, kStyleListOrder + kStyleListCount, l);
            const StyleList* before = nullptr;
            // Steps back through the file's order to the nearest list ours does have. For dxfs
            // that is cellStyles, or cellXfs where ours has no cellStyles.
            for (const int* k = place; k != kStyleListOrder && !before;)
                if (lists[0][static_cast<std::size_t>(*--k)].found) before = &lists[0][static_cast<std::size_t>(*k)];
            if (!tag || !before) return false;
            const std::string qualified = tag->substr(1, tag->find_first_of(" \t\r\n/>", 1) - 1);
            // A range that begins where it ends replaces nothing, so this is an insertion right
            // behind the earlier list's last tag.
            edits.add(tokens[before->close].end, tokens[before->close].end,
                      "<" + qualified + " count=\"" + std::to_string(merged[l].size()) + "\">" + inner + "</" + qualified + ">");
            continue;
        }
        const MarkupToken& open = tokens[list.open];
        const auto counted = attributeAt(own, open, "count");
        if (open.kind == Kind::Empty) {
            // <dxfs count="0"/>: a start tag, the items and an end tag.
            std::string tag = tokenText(own, open);
            if (counted.first != std::string::npos)
                tag.replace(counted.first - open.begin, counted.second - counted.first, std::to_string(merged[l].size()));
            // Drops the slash and bracket, and the loop after it any blank before them. The count
            // was replaced first, while its offsets in the tag still held.
            tag.resize(tag.size() - 2);
            while (!tag.empty() && (tag.back() == ' ' || tag.back() == '\t' || tag.back() == '\r' || tag.back() == '\n'))
                tag.pop_back();
            // After the trimming a tag without attributes has no blank left; the search then gives
            // npos and the length runs to the end, which is the whole name.
            const std::string qualified = tag.substr(1, tag.find_first_of(" \t\r\n", 1) - 1);
            edits.add(open.begin, open.end, tag + ">" + inner + "</" + qualified + ">");
            continue;
        }
        // Replaces everything between the list's two tags, so ours' entries are written again
        // along with the added ones and the blanks between them go.
        edits.add(open.end, tokens[list.close].begin, inner);
        if (counted.first != std::string::npos) edits.add(counted.first, counted.second, std::to_string(merged[l].size()));
    }
    std::string table = own;
    edits.apply(table);
    for (int v = 0; v < count; ++v) {
        // Ours is left out because its entries kept their positions; only theirs and base need
        // their pointers moved. A version's sheets, tables and pivot tables are rewritten along
        // with its styles, as indices from one numbering mean something else in the other.
        if (v > 0) {
            for (const std::string& sheet : layouts[v].sheets)
                if (std::string* data = partIn(*versions[v], sheet)) *data = repointedStyles(*data, maps[v][kCellXfs]);
            for (const std::string& user : dxfUsers(*versions[v], layouts[v]))
                if (std::string* data = partIn(*versions[v], user)) *data = repointedDxfs(*data, maps[v][kDxfs]);
        }
        (*versions[v])[name] = table;
    }
    return true;
}

}  // namespace opcdir

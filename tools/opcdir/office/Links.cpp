#include "office/Links.h"

#include "office/Relationships.h"
#include "package/NameRules.h"
#include "xml/Tags.h"
#include "xml/Xml.h"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <tuple>
#include <vector>

namespace opcdir {

namespace {

using Kind = MarkupToken::Kind;

const char* const kRelationshipNamespaces[] = {
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships",
    "http://purl.oclc.org/ooxml/officeDocument/relationships",
};

// "media/image2.png" for "media/image1.png" when that is free, and so on;
// "comments2.xml" for "comments.xml".
std::string freeName(const std::string& name, std::set<std::string>& taken) {
    const std::size_t slash = name.rfind('/');
    const std::size_t dot = name.find('.', slash == std::string::npos ? 0 : slash + 1);
    const std::size_t stemEnd = dot == std::string::npos ? name.size() : dot;
    std::size_t digits = stemEnd;
    while (digits > (slash == std::string::npos ? 0 : slash + 1) && name[digits - 1] >= '0' && name[digits - 1] <= '9')
        --digits;
    unsigned long number = digits < stemEnd ? std::stoul(name.substr(digits, std::min<std::size_t>(stemEnd - digits, 9))) : 1;
    for (;;) {
        std::string candidate = name.substr(0, digits) + std::to_string(++number) + name.substr(stemEnd);
        if (taken.insert(equivalenceKey("/" + candidate)).second) return candidate;
    }
}

void takeNames(const Parts& parts, std::set<std::string>& taken) {
    for (const auto& part : parts) taken.insert(equivalenceKey("/" + part.first));
}

// The prefixes the part binds to the relationships namespace.
std::set<std::string> relationshipPrefixes(const std::string& data) {
    std::set<std::string> out;
    forEachMarkupToken(data, [&](const MarkupToken& t) {
        if (!opensElement(t)) return true;
        forEachAttribute(data, t, [&](const std::string& name, std::size_t begin, std::size_t end) {
            if (name.compare(0, 6, "xmlns:") != 0) return;
            const std::string value = data.substr(begin, end - begin);
            for (const char* uri : kRelationshipNamespaces)
                if (value == uri) out.insert(name.substr(6));
        });
        return true;
    });
    return out;
}

struct Entry {
    std::string type, target;
};

// The relationships of a relationship part by Id, as written; none where it
// cannot be read.
std::map<std::string, Entry> entriesOf(const std::string* data) {
    std::map<std::string, Entry> out;
    if (!data) return out;
    for (const MarkupToken& t : markupTokens(*data))
        if (opensElement(t) && localName(*data, t) == "Relationship")
            out[attributeOf(*data, t, "Id")] = {attributeOf(*data, t, "Type"), attributeOf(*data, t, "Target")};
    return out;
}

const std::string* partOf(const Parts& parts, const std::string& name) {
    const auto found = parts.find(name);
    return found == parts.end() ? nullptr : &found->second;
}

void renameParts(const std::map<std::string, std::string>& renamed, Parts& theirs) {
    for (const auto& rename : renamed) {
        const std::string bytes = std::move(theirs.at(rename.first));
        theirs.erase(rename.first);
        theirs[rename.second] = bytes;
        const std::string rels = relationshipPartOf("/" + rename.first).substr(1);
        const auto own = theirs.find(rels);
        if (own != theirs.end()) {
            const std::string relBytes = std::move(own->second);
            theirs.erase(own);
            theirs[relationshipPartOf("/" + rename.second).substr(1)] = relBytes;
        }
    }
    std::map<std::string, std::string> byKey;  // equivalenceKey of "/old" -> new
    for (const auto& rename : renamed) byKey[equivalenceKey("/" + rename.first)] = rename.second;
    // Every relationship of theirs that reached a renamed part: its last
    // segment, the one a rename in the same folder changed.
    for (auto& part : theirs) {
        if (!isRelationshipPart(part.first)) continue;
        const std::string source = sourceOfRelationships("/" + part.first);
        std::string& data = part.second;
        Edits edits;
        for (const MarkupToken& t : markupTokens(data)) {
            if (!opensElement(t) || localName(data, t) != "Relationship" || attributeOf(data, t, "TargetMode") == "External")
                continue;
            const auto at = attributeAt(data, t, "Target");
            if (at.first == std::string::npos) continue;
            const std::string target = data.substr(at.first, at.second - at.first);
            const auto found = byKey.find(equivalenceKey(targetPartOf(source, target)));
            if (found == byKey.end()) continue;
            const std::size_t cut = target.rfind('/') + 1;  // npos + 1: all of it
            const std::size_t newCut = found->second.rfind('/') + 1;
            edits.add(at.first + cut, at.second, found->second.substr(newCut));
        }
        edits.apply(data);
    }
    const auto types = theirs.find("[Content_Types].xml");
    if (types == theirs.end()) return;
    std::string& data = types->second;
    Edits edits;
    for (const MarkupToken& t : markupTokens(data)) {
        if (!opensElement(t) || localName(data, t) != "Override") continue;
        const auto at = attributeAt(data, t, "PartName");
        if (at.first == std::string::npos) continue;
        const auto found = byKey.find(equivalenceKey(data.substr(at.first, at.second - at.first)));
        if (found != byKey.end()) edits.add(at.first, at.second, "/" + found->second);
    }
    edits.apply(data);
}

void renumberRelationships(const Parts& base, const Parts& ours, Parts& theirs) {
    for (auto& part : theirs) {
        if (!isRelationshipPart(part.first)) continue;
        const std::string* own = partOf(ours, part.first);
        if (!own) continue;
        const std::map<std::string, Entry> o = entriesOf(own), b = entriesOf(partOf(base, part.first));
        std::map<std::string, Entry> t = entriesOf(&part.second);
        std::set<std::string> used;
        for (const std::map<std::string, Entry>* entries : {&o, &b, static_cast<const std::map<std::string, Entry>*>(&t)})
            for (const auto& entry : *entries) used.insert(entry.first);
        std::map<std::string, std::string> ids;  // theirs' old -> new
        for (const auto& entry : t) {
            const auto mine = o.find(entry.first);
            if (b.count(entry.first) || mine == o.end()) continue;
            if (mine->second.type == entry.second.type && mine->second.target == entry.second.target) continue;
            for (std::size_t n = used.size() + 1;; ++n)
                if (used.insert("rId" + std::to_string(n)).second) {
                    ids[entry.first] = "rId" + std::to_string(n);
                    break;
                }
        }
        if (ids.empty()) continue;
        // Ids a part refers to in some way of its own cannot be renumbered.
        const auto source = theirs.find(sourceOfRelationships(part.first));
        const bool package = sourceOfRelationships(part.first).empty();
        const std::set<std::string> prefixes =
            package || source == theirs.end() ? std::set<std::string>() : relationshipPrefixes(source->second);
        if (!package && prefixes.empty()) continue;
        std::string& data = part.second;
        Edits edits;
        for (const MarkupToken& tag : markupTokens(data)) {
            if (!opensElement(tag) || localName(data, tag) != "Relationship") continue;
            const auto at = attributeAt(data, tag, "Id");
            const auto found = at.first == std::string::npos ? ids.end() : ids.find(data.substr(at.first, at.second - at.first));
            if (found != ids.end()) edits.add(at.first, at.second, found->second);
        }
        edits.apply(data);
        // The references in the part they belong to.
        if (package) continue;
        std::string& text = source->second;
        Edits references;
        forEachMarkupToken(text, [&](const MarkupToken& tag) {
            if (!opensElement(tag)) return true;
            forEachAttribute(text, tag, [&](const std::string& name, std::size_t begin, std::size_t end) {
                const std::size_t colon = name.find(':');
                if (colon == std::string::npos || !prefixes.count(name.substr(0, colon))) return;
                const auto found = ids.find(text.substr(begin, end - begin));
                if (found != ids.end()) references.add(begin, end, found->second);
            });
            return true;
        });
        references.apply(text);
    }
}

// Kinds of relationship a source may hold many of: a part reached only by
// these can be kept twice. A second styles, settings, comments or shared
// strings part of one document would not be read, or not be valid.
bool manyAllowed(const std::string& kind) {
    static const std::set<std::string> kinds = {
        "image", "media", "video", "audio", "chart", "chartUserShapes", "drawing", "vmlDrawing", "worksheet",
        "chartsheet", "dialogsheet", "slide", "notesSlide", "header", "footer", "oleObject", "package", "customXml",
        "diagramData", "diagramLayout", "diagramQuickStyle", "diagramColors", "diagramDrawing", "table", "pivotTable",
    };
    return kinds.count(kind) != 0;
}

// The parts theirs' relationships reach, by equivalenceKey, that can be kept
// twice: reached only through relationships of such kinds, and so renamed
// only where every name that reaches them is known.
std::set<std::string> renamable(const Parts& parts) {
    std::map<std::string, bool> reachedBy;  // key -> every kind allows many
    for (const auto& part : parts) {
        if (!isRelationshipPart(part.first)) continue;
        const std::string source = sourceOfRelationships("/" + part.first);
        for (const MarkupToken& t : markupTokens(part.second)) {
            if (!opensElement(t) || localName(part.second, t) != "Relationship" ||
                attributeOf(part.second, t, "TargetMode") == "External")
                continue;
            const std::string type = attributeOf(part.second, t, "Type");
            const std::string key = equivalenceKey(targetPartOf(source, attributeOf(part.second, t, "Target")));
            const bool many = manyAllowed(type.substr(type.rfind('/') + 1));
            const auto found = reachedBy.emplace(key, many);
            if (!found.second) found.first->second = found.first->second && many;
        }
    }
    std::set<std::string> out;
    for (const auto& part : reachedBy)
        if (part.second) out.insert(part.first);
    return out;
}

}  // namespace

std::size_t keepBothAdditions(const Parts& base, const Parts& ours, Parts& theirs) {
    std::set<std::string> taken;
    for (const Parts* parts : {&base, &ours, static_cast<const Parts*>(&theirs)}) takeNames(*parts, taken);
    const std::set<std::string> linked = renamable(theirs);
    std::map<std::string, std::string> renamed;
    for (const auto& part : theirs) {
        const std::string* own = partOf(ours, part.first);
        if (!own || *own == part.second || base.count(part.first) || isRelationshipPart(part.first) ||
            part.first == "[Content_Types].xml" || !linked.count(equivalenceKey("/" + part.first)))
            continue;
        renamed[part.first] = freeName(part.first, taken);
    }
    if (!renamed.empty()) renameParts(renamed, theirs);
    renumberRelationships(base, ours, theirs);
    return renamed.size();
}

namespace {

struct Link {
    std::string kind;
    std::string target;  // a part name less the "/"
};

// The internal relationships of a relationship part, by Id.
std::map<std::string, Link> linksOf(const std::string& rels, const std::string* data) {
    std::map<std::string, Link> out;
    if (!data) return out;
    try {
        for (const Relationship& rel : readRelationships(sourceOfRelationships("/" + rels), *data))
            if (!rel.external && rel.target.size() > 1) out[rel.id] = {rel.kind, rel.target.substr(1)};
    } catch (const XmlError&) {
        out.clear();
    }
    return out;
}

std::string folderPart(const std::string& name) {
    const std::size_t slash = name.rfind('/');
    return slash == std::string::npos ? std::string() : name.substr(0, slash + 1);
}

// The renames that give side's parts ours' names, where one relationship
// names a part of another name in one folder on each.
std::map<std::string, std::string> renamesTowards(const Parts& ours, const Parts& side) {
    std::map<std::string, std::string> out;
    std::set<std::string> claimed;
    for (const auto& part : ours) {
        if (!isRelationshipPart(part.first)) continue;
        const std::map<std::string, Link> mine = linksOf(part.first, &part.second);
        const std::map<std::string, Link> other = linksOf(part.first, partOf(side, part.first));
        for (const auto& link : mine) {
            const auto there = other.find(link.first);
            if (there == other.end() || there->second.kind != link.second.kind) continue;
            const std::string& want = link.second.target;
            const std::string& have = there->second.target;
            if (have == want || folderPart(have) != folderPart(want)) continue;
            // Both named parts must be where they are said to be, and neither
            // name taken on the other side.
            if (!side.count(have) || !ours.count(want) || side.count(want) || ours.count(have)) continue;
            if (out.count(have) || !claimed.insert(want).second) continue;
            out[have] = want;
        }
    }
    return out;
}

}  // namespace

std::size_t alignRenamedParts(Parts& base, const Parts& ours, Parts& theirs) {
    std::size_t renamed = 0;
    for (Parts* side : {&theirs, &base}) {
        if (side->empty()) continue;
        const std::map<std::string, std::string> renames = renamesTowards(ours, *side);
        if (renames.empty()) continue;
        renameParts(renames, *side);
        renamed += renames.size();
    }
    return renamed;
}

namespace {

struct NoteKind {
    const char* relationship;  // the kind of the relationship from the document
    const char* entry;         // the element of one note
    std::vector<const char*> anchors;  // the elements in the body that name it
};

// A note part's notes by id (or its numbering definitions by theirs), as
// written; false where it cannot be read.
bool notesOf(const std::string* data, const char* entry, std::map<std::string, std::string>& out,
             const char* id = "w:id") {
    if (!data) return true;
    if (tooManyTokens(*data)) return false;
    const std::vector<MarkupToken> tokens = markupTokens(*data);
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const MarkupToken& t = tokens[i];
        if (!opensElement(t) || localName(*data, t) != entry) continue;
        const std::size_t last = elementEnd(tokens, i);
        if (last == std::string::npos) return false;
        const std::string key = attributeOf(*data, t, id);
        if (key.empty() || !out.emplace(key, data->substr(t.begin, tokens[last].end - t.begin)).second) return false;
        i = last;
    }
    return true;
}

// data with the w:id (or the attribute given) of each element named in
// names changed as ids says.
void reid(std::string& data, const std::vector<const char*>& names, const std::map<std::string, std::string>& ids,
          const char* attribute = "w:id") {
    Edits edits;
    forEachMarkupToken(data, [&](const MarkupToken& t) {
        if (!opensElement(t)) return true;
        const std::string name = localName(data, t);
        if (std::none_of(names.begin(), names.end(), [&](const char* n) { return name == n; })) return true;
        const auto at = attributeAt(data, t, attribute);
        if (at.first == std::string::npos) return true;
        const auto found = ids.find(data.substr(at.first, at.second - at.first));
        if (found != ids.end()) edits.add(at.first, at.second, found->second);
        return true;
    });
    edits.apply(data);
}

// For what theirs added under an id ours added too, with other content (or
// with any, where alike is not one): a free id each, above every id the
// three versions use.
std::map<std::string, std::string> freshIds(const std::map<std::string, std::string>& base,
                                            const std::map<std::string, std::string>& ours,
                                            const std::map<std::string, std::string>& theirs, bool alikeIsOne = true) {
    long next = 0;
    for (const auto* side : {&base, &ours, &theirs})
        for (const auto& entry : *side) next = std::max(next, std::strtol(entry.first.c_str(), nullptr, 10) + 1);
    std::map<std::string, std::string> ids;
    for (const auto& entry : theirs) {
        const auto mine = ours.find(entry.first);
        if (base.count(entry.first) || mine == ours.end() || (alikeIsOne && mine->second == entry.second)) continue;
        ids[entry.first] = std::to_string(next++);
    }
    return ids;
}

// A body's bookmarks: the name of each, by id.
std::map<std::string, std::string> bookmarksOf(const std::string* data) {
    std::map<std::string, std::string> out;
    if (!data) return out;
    forEachMarkupToken(*data, [&](const MarkupToken& t) {
        if (opensElement(t) && localName(*data, t) == "bookmarkStart")
            out.emplace(attributeOf(*data, t, "w:id"), attributeOf(*data, t, "w:name"));
        return true;
    });
    return out;
}

// Bookmarks both sides added under one id: theirs' take free ids, at both
// ends, so that no id marks two places.
std::size_t renumberBookmarks(const std::string* base, const std::string* ours, std::string& theirs) {
    const std::map<std::string, std::string> ids = freshIds(bookmarksOf(base), bookmarksOf(ours), bookmarksOf(&theirs));
    if (!ids.empty()) reid(theirs, {"bookmarkStart", "bookmarkEnd"}, ids);
    return ids.size();
}


// From the relationships of a document's main part: its numbering part, and
// the parts whose paragraphs name its lists (the main part among them).
void numberingAndUsers(const std::string& main, const std::vector<Relationship>& links, std::string& numbering,
                       std::set<std::string>& users) {
    users = {main};
    for (const Relationship& rel : links) {
        if (rel.external || rel.target.size() < 2) continue;
        if (rel.kind == "numbering") numbering = rel.target.substr(1);
        if (rel.kind == "styles" || rel.kind == "header" || rel.kind == "footer" || rel.kind == "footnotes" ||
            rel.kind == "endnotes" || rel.kind == "comments")
            users.insert(rel.target.substr(1));
    }
}

// Numbering definitions both sides added under one id: theirs' abstract
// definitions take free ids, and so do the lists of theirs that point at
// them; then theirs' lists (w:num) added under an id ours gave another
// list, with every paragraph of theirs in them (w:numPr in the body,
// headers, footers, notes, comments and styles). An abstract definition
// added alike on both sides is one; a list never is, as each side's
// paragraphs are in their own.
std::size_t renumberNumbering(const Parts& base, const Parts& ours, Parts& theirs, const std::string& main,
                              const std::vector<Relationship>& links) {
    std::string name;
    std::set<std::string> users;
    numberingAndUsers(main, links, name, users);
    const auto numbering = theirs.find(name);
    if (name.empty() || numbering == theirs.end() || !ours.count(name)) return 0;
    std::map<std::string, std::string> b, o, t;
    if (!notesOf(partOf(base, name), "abstractNum", b, "w:abstractNumId") ||
        !notesOf(partOf(ours, name), "abstractNum", o, "w:abstractNumId") ||
        !notesOf(&numbering->second, "abstractNum", t, "w:abstractNumId"))
        return 0;
    const std::map<std::string, std::string> abstracts = freshIds(b, o, t);
    if (!abstracts.empty()) {
        reid(numbering->second, {"abstractNum"}, abstracts, "w:abstractNumId");
        reid(numbering->second, {"abstractNumId"}, abstracts, "w:val");
    }
    b.clear(), o.clear(), t.clear();
    if (!notesOf(partOf(base, name), "num", b, "w:numId") || !notesOf(partOf(ours, name), "num", o, "w:numId") ||
        !notesOf(&numbering->second, "num", t, "w:numId"))
        return abstracts.size();
    // Two lists each side began alike (a numbering restarted) are still two.
    const std::map<std::string, std::string> lists = freshIds(b, o, t, false);
    if (lists.empty()) return abstracts.size();
    reid(numbering->second, {"num"}, lists, "w:numId");
    for (const std::string& user : users) {
        const auto part = theirs.find(user);
        if (part != theirs.end()) reid(part->second, {"numId"}, lists, "w:val");
    }
    return abstracts.size() + lists.size();
}

// A numbering part's definitions of one element (abstractNum by
// w:abstractNumId, num by w:numId) in order: each id, and what it holds
// less its id.
using Definitions = std::vector<std::pair<std::string, std::string>>;

bool definitionsOf(const std::string* data, const char* element, const char* id, Definitions& out) {
    out.clear();
    if (!data) return true;
    if (tooManyTokens(*data)) return false;
    const std::vector<MarkupToken> tokens = markupTokens(*data);
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const MarkupToken& t = tokens[i];
        if (!opensElement(t) || localName(*data, t) != element) continue;
        const std::size_t last = elementEnd(tokens, i);
        const auto at = attributeAt(*data, t, id);
        if (last == std::string::npos || at.first == std::string::npos) return false;
        out.emplace_back(data->substr(at.first, at.second - at.first),
                         data->substr(t.begin, at.first - t.begin) + data->substr(at.second, tokens[last].end - at.second));
        i = last;
    }
    return true;
}

// Whether no two ids of map go to one.
bool oneToOne(const std::map<std::string, std::string>& map) {
    std::set<std::string> targets;
    for (const auto& entry : map)
        if (!targets.insert(entry.second).second) return false;
    return true;
}

// The ids base's and theirs' definitions take: the id ours gives what they
// hold; one theirs changed, base's (what base held there gone from theirs);
// one theirs added, its own where ours and base leave it free, else a free
// one. Where alike is not one (lists), theirs' is ours' only where base
// holds it too: two lists both sides began alike are two. False where two
// would take one id.
bool alignIds(const Definitions& b, const Definitions& o, const Definitions& t, bool alikeIsOne,
              std::map<std::string, std::string>& baseIds, std::map<std::string, std::string>& theirsIds) {
    std::map<std::string, std::string> oursByContent, baseByContent, baseContent;
    std::set<std::string> taken, theirsContent;
    long next = 0;
    for (const Definitions* side : {&b, &o, &t})
        for (const auto& entry : *side) next = std::max(next, std::strtol(entry.first.c_str(), nullptr, 10) + 1);
    for (const auto& entry : o) {
        oursByContent.emplace(entry.second, entry.first);
        taken.insert(entry.first);
    }
    for (const auto& entry : b) {
        const auto found = oursByContent.find(entry.second);
        baseIds[entry.first] = found == oursByContent.end() ? entry.first : found->second;
        baseByContent.emplace(entry.second, entry.first);
        baseContent[entry.first] = entry.second;
        taken.insert(baseIds[entry.first]);
    }
    for (const auto& entry : t) theirsContent.insert(entry.second);
    for (const auto& entry : t) {
        std::string& to = theirsIds[entry.first];
        const auto inOurs = oursByContent.find(entry.second);
        const auto inBase = baseByContent.find(entry.second);
        if (inOurs != oursByContent.end() && (alikeIsOne || inBase != baseByContent.end()))
            to = inOurs->second;
        else if (inBase != baseByContent.end())
            to = baseIds[inBase->second];
        else if (baseIds.count(entry.first) && !theirsContent.count(baseContent[entry.first]))
            to = baseIds[entry.first];
        else if (taken.count(entry.first))
            to = std::to_string(next++);
        else
            to = entry.first;
    }
    return oneToOne(baseIds) && oneToOne(theirsIds);
}

// Only the ids that move.
std::map<std::string, std::string> moves(const std::map<std::string, std::string>& ids) {
    std::map<std::string, std::string> out;
    for (const auto& entry : ids)
        if (entry.first != entry.second) out.insert(entry);
    return out;
}

// A document's numbering part and the parts whose paragraphs name its lists.
bool numberingOf(const Parts& parts, std::string& numbering, std::set<std::string>& users) {
    const std::string main = mainPartOf(parts);
    const std::string* rels = main.empty() ? nullptr : partOf(parts, relationshipPartOf(main).substr(1));
    if (!rels) return false;
    try {
        numberingAndUsers(main.substr(1), readRelationships(main, *rels), numbering, users);
    } catch (const XmlError&) {
        return false;
    }
    return !numbering.empty() && parts.count(numbering);
}

}  // namespace

std::size_t alignNumbering(Parts& base, const Parts& ours, Parts& theirs) {
    std::string name, other;
    std::set<std::string> ourUsers, theirUsers, baseUsers;
    if (!numberingOf(ours, name, ourUsers) || !numberingOf(theirs, other, theirUsers) || other != name) return 0;
    std::string baseName = name;
    if (!base.empty() && numberingOf(base, baseName, baseUsers) && baseName != name) return 0;
    Parts* sides[2] = {&base, &theirs};
    const std::set<std::string>* users[2] = {&baseUsers, &theirUsers};
    std::size_t moved = 0;
    // The definitions first: the lists hold their ids.
    const char* const kinds[2][3] = {{"abstractNum", "w:abstractNumId", "abstractNumId"}, {"num", "w:numId", "numId"}};
    for (int kind = 0; kind < 2; ++kind) {
        Definitions b, o, t;
        if (!definitionsOf(partOf(base, name), kinds[kind][0], kinds[kind][1], b) ||
            !definitionsOf(partOf(ours, name), kinds[kind][0], kinds[kind][1], o) ||
            !definitionsOf(partOf(theirs, name), kinds[kind][0], kinds[kind][1], t))
            return moved;
        std::map<std::string, std::string> ids[2];
        if (!alignIds(b, o, t, kind == 0, ids[0], ids[1])) return moved;
        for (int side = 0; side < 2; ++side) {
            const std::map<std::string, std::string> move = moves(ids[side]);
            const auto part = sides[side]->find(name);
            if (move.empty() || part == sides[side]->end()) continue;
            reid(part->second, {kinds[kind][0]}, move, kinds[kind][1]);
            // Where they are named: abstract definitions by the lists, lists by paragraphs.
            if (kind == 0) reid(part->second, {kinds[kind][2]}, move, "w:val");
            for (const std::string& user : kind == 0 ? std::set<std::string>() : *users[side]) {
                const auto at = sides[side]->find(user);
                if (at != sides[side]->end() && user != name) reid(at->second, {kinds[kind][2]}, move, "w:val");
            }
            moved += move.size();
        }
    }
    return moved;
}

std::size_t renumberNotes(const Parts& base, const Parts& ours, Parts& theirs) {
    static const NoteKind kinds[] = {
        {"comments", "comment", {"comment", "commentRangeStart", "commentRangeEnd", "commentReference"}},
        {"footnotes", "footnote", {"footnote", "footnoteReference"}},
        {"endnotes", "endnote", {"endnote", "endnoteReference"}},
    };
    const std::string mainName = mainPartOf(theirs);
    if (mainName.empty() || mainPartOf(ours) != mainName) return 0;
    const std::string main = mainName.substr(1);
    const auto body = theirs.find(main);
    if (body == theirs.end()) return 0;
    std::size_t renumbered = renumberBookmarks(partOf(base, main), partOf(ours, main), body->second);
    const std::string* rels = partOf(theirs, relationshipPartOf("/" + main).substr(1));
    if (!rels) return renumbered;
    std::vector<Relationship> links;
    try {
        links = readRelationships("/" + main, *rels);
    } catch (const XmlError&) {
        return renumbered;
    }
    renumbered += renumberNumbering(base, ours, theirs, main, links);
    for (const NoteKind& kind : kinds) {
        for (const Relationship& rel : links) {
            if (rel.kind != kind.relationship || rel.external || rel.target.size() < 2) continue;
            const std::string name = rel.target.substr(1);
            const auto notes = theirs.find(name);
            std::map<std::string, std::string> b, o, t;
            if (notes == theirs.end() || !notesOf(partOf(base, name), kind.entry, b) ||
                !notesOf(partOf(ours, name), kind.entry, o) || !notesOf(&notes->second, kind.entry, t))
                continue;
            const std::map<std::string, std::string> ids = freshIds(b, o, t);
            if (ids.empty()) continue;
            reid(notes->second, {kind.entry}, ids);
            reid(body->second, kind.anchors, ids);
            renumbered += ids.size();
        }
    }
    return renumbered;
}

}  // namespace opcdir

/*
 * Merges a part whose main content is one list of entries: both sides' lists are merged entry by
 * entry, and everything around them as markup. listRuleFor picks the rule by the part's root
 * element, and mergeListPart works by it. readList cuts each version into its list tags, its keyed
 * entries and the rest, where a placeholder marks the list's place. The rests are merged first,
 * then the entries are gathered from ours and completed from theirs, and the finished list goes in
 * where the placeholder stood. A doubtful step gives false rather than a guess.
 */
#include "office/Lists.h"

#include "xml/Tags.h"
#include "xml/XmlReader.h"
#include "xml/XmlMerge.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <map>
#include <set>
#include <vector>

namespace opcdir {

const ListRule kSheetList{"sheets", "name", "sheetId", 1};
const ListRule kSlideList{"sldIdLst", "r:id", "id", 256};
const ListRule kRevisionList{"rsids", "w:val", nullptr, 0};
const ListRule kCommentList{"comments", "w:id", nullptr, 0};
const ListRule kFootnoteList{"footnotes", "w:id", nullptr, 0};
const ListRule kEndnoteList{"endnotes", "w:id", nullptr, 0};
// The elements of this list carry their ids in different attributes, so the key names several and
// readList takes the first one present.
const ListRule kNumberingList{"numbering", "w:numPicBulletId w:abstractNumId w:numId w:val", nullptr, 0,
                              "numPicBullet abstractNum num numIdMacAtCleanup"};

namespace {

using Kind = MarkupToken::Kind;

// Stands for the list while what is around it merges: an element no
// document holds.
const char kPlaceholder[] = "<opcdir-merged-list/>";

struct Entry {
    std::string key;
    std::string raw;
    MarkupToken tag;  // its start or empty tag, offsets into raw's part
};

// The same shape serves a list inside a part and one that is the part's root; for a root, rest is
// little more than the prolog and the placeholder.
struct List {
    std::string open, close;  // the list's tags
    std::vector<Entry> entries;
    std::string rest;         // the part with the list replaced by the placeholder
};

bool isBlankText(const std::string& data, const MarkupToken& t) {
    return t.kind == Kind::Text && data.find_first_not_of(" \t\r\n", t.begin) >= t.end;
}

std::vector<std::string> words(const char* text) {
    std::vector<std::string> out;
    std::string word;
    for (const char* c = text; c && *c; ++c) {
        if (*c != ' ') word += *c;
        // A word ends at a space or at the string's last character, so runs of spaces give no
        // empty words. The clear() is needed because a moved-from string has no promised content.
        if ((*c == ' ' || c[1] == '\0') && !word.empty()) out.push_back(std::move(word)), word.clear();
    }
    return out;
}

// Where an entry's element stands in the rule's order: 0 for a rule of no
// order, after every named one for an element it does not name.
std::size_t rankOf(const ListRule& rule, const std::string& key) {
    const std::vector<std::string> order = words(rule.order);
    // The key begins with the element's name: under the numbering rule "num=3" gives "num", which
    // is rank 2, and "abstractNum=3" gives rank 1.
    const std::string element = key.substr(0, key.find('='));
    return static_cast<std::size_t>(std::find(order.begin(), order.end(), element) - order.begin());
}

bool readList(const ListRule& rule, const std::string& data, List& out) {
    if (tooManyTokens(data)) return false;
    const std::vector<MarkupToken> tokens = markupTokens(data);
    std::size_t i = 0;
    while (i < tokens.size() &&
           !(opensElement(tokens[i]) && localName(data, tokens[i]) == rule.list))
        ++i;
    if (i == tokens.size()) return false;
    const MarkupToken& start = tokens[i];
    std::size_t end = start.end;
    if (start.kind == Kind::Empty) {
        // An empty list is opened up so that entries can be put into it: "<p:sldIdLst/>" becomes
        // "<p:sldIdLst>" and "</p:sldIdLst>", the prefix kept.
        const std::string tag = tokenText(data, start);
        out.open = tag.substr(0, tag.size() - 2) + ">";
        out.close = "</" + tag.substr(1, tag.find_first_of(" \t\r\n/>", 1) - 1) + ">";
    } else {
        out.open = tokenText(data, start);
        for (++i;; ++i) {
            if (i >= tokens.size()) return false;
            const MarkupToken& t = tokens[i];
            // Entries are skipped whole below, so an end tag met here is the list's own.
            if (t.kind == Kind::End) {
                out.close = tokenText(data, t);
                end = t.end;
                break;
            }
            if (isBlankText(data, t)) continue;
            // Text that is not blank, or anything else that is no element, belongs to no entry and
            // would be lost in the merge, so the list counts as unreadable.
            if (!opensElement(t)) return false;
            const std::size_t last = elementEnd(tokens, i);
            if (last == std::string::npos) return false;
            Entry entry;
            std::string key;
            for (const std::string& name : words(rule.key))
                if (key.empty()) key = attributeOf(data, t, name.c_str());
            if (key.empty()) return false;
            // By element too: a document's first revision id is also in the list as its root.
            entry.key = localName(data, t) + "=" + key;
            entry.raw = data.substr(t.begin, tokens[last].end - t.begin);
            // Shifted to start at 0, since raw begins with this tag; attributes are later looked
            // up and replaced in raw, not in the part.
            entry.tag = {t.kind, 0, t.end - t.begin};
            out.entries.push_back(std::move(entry));
            i = last;
        }
    }
    out.rest = data.substr(0, start.begin) + kPlaceholder + data.substr(end);
    return true;
}

const Entry* find(const List& list, const std::string& key) {
    for (const Entry& entry : list.entries)
        if (entry.key == key) return &entry;
    return nullptr;
}

const std::string* rawOf(const Entry* entry) {
    return entry ? &entry->raw : nullptr;
}

unsigned long numberOf(const ListRule& rule, const Entry& entry) {
    if (!rule.number) return 0;
    // A missing or unreadable number reads as 0.
    return std::strtoul(attributeOf(entry.raw, entry.tag, rule.number).c_str(), nullptr, 10);
}

}  // namespace

const ListRule* listRuleFor(const std::string& data) {
    std::string root;
    forEachMarkupToken(data, [&](const MarkupToken& t) {
        if (!opensElement(t)) return true;
        root = localName(data, t);
        return false;
    });
    static const std::map<std::string, const ListRule*> byRoot = {
        {"workbook", &kSheetList}, {"presentation", &kSlideList},   {"settings", &kRevisionList},
        {"comments", &kCommentList}, {"footnotes", &kFootnoteList}, {"endnotes", &kEndnoteList},
        {"numbering", &kNumberingList},
    };
    const auto found = byRoot.find(root);
    return found == byRoot.end() ? nullptr : found->second;
}

bool mergeListPart(const ListRule& rule, const std::string& base, const std::string& ours, const std::string& theirs,
                   std::string& out) {
    List b, o, t;
    if (!readList(rule, base, b) || !readList(rule, ours, o) || !readList(rule, theirs, t)) return false;
    // Entries are matched across the versions by key, so a key that occurs twice in one version
    // makes the match ambiguous and ends the merge.
    for (const List* list : {&b, &o, &t}) {
        std::set<std::string> keys;
        for (const Entry& entry : list->entries)
            if (!keys.insert(entry.key).second) return false;
    }
    const XmlMerge rest = mergeMarkup(b.rest, o.rest, t.rest);
    if (!rest.merged) return false;

    // The list's own tags (a root's namespaces) from the side that changed
    // them; ours' where both did, the result checked to be well-formed.
    const std::string *open = &o.open, *close = &o.close;
    if (threeWay(&b.open, &o.open, &t.open) == Take::Theirs) open = &t.open;
    if (threeWay(&b.close, &o.close, &t.close) == Take::Theirs) close = &t.close;

    std::vector<std::pair<std::size_t, std::string>> entries;  // each with its rank
    std::set<unsigned long> numbers;
    for (const Entry& entry : o.entries) {
        const std::string *was = rawOf(find(b, entry.key)), *theirsNow = rawOf(find(t, entry.key));
        // An entry missing from a version is passed as null, so additions and removals go through
        // the same three-way choice as edits.
        const Take take = threeWay(was, &entry.raw, theirsNow);
        if (take == Take::Clash) return false;
        if (take == Take::Theirs && !theirsNow) continue;  // theirs removed it
        entries.emplace_back(rankOf(rule, entry.key), take == Take::Theirs ? *theirsNow : entry.raw);
        numbers.insert(numberOf(rule, take == Take::Theirs ? *find(t, entry.key) : entry));
    }
    // Kept above every number in use, so that it is free whenever it is needed. With ours at 1, 2
    // and 3 it is 4; theirs' new entries 3 and 4 then become 4 and 5, the second because 4 has
    // just been given away.
    unsigned long next = rule.least;
    for (const unsigned long n : numbers) next = std::max(next, n + 1);
    for (const Entry& entry : t.entries) {
        if (find(o, entry.key)) continue;
        if (const Entry* was = find(b, entry.key)) {
            // An entry of base that ours no longer has stays removed, provided theirs left it
            // untouched.
            if (was->raw != entry.raw) return false;  // ours removed what theirs changed
            continue;
        }
        std::string raw = entry.raw;
        if (rule.number && numbers.count(numberOf(rule, entry))) {
            const auto at = attributeAt(raw, entry.tag, rule.number);
            if (at.first == std::string::npos) return false;
            raw.replace(at.first, at.second - at.first, std::to_string(next));
            numbers.insert(next++);
        } else {
            numbers.insert(numberOf(rule, entry));
            next = std::max(next, numberOf(rule, entry) + 1);
        }
        // After the last entry that may stand before it.
        const std::size_t rank = rankOf(rule, entry.key);
        // With ours ranked 1, 1, 2, 2, a new entry of rank 1 steps back over both 2s and lands
        // third. Without an order all ranks are 0 and it goes last.
        auto at = entries.end();
        while (at != entries.begin() && std::prev(at)->first > rank) --at;
        entries.emplace(at, rank, std::move(raw));
    }
    std::string list = *open;
    for (const auto& entry : entries) list += entry.second;
    list += *close;
    // The placeholder must have come through the merge exactly once, or there is no single place
    // for the list.
    const std::size_t at = rest.bytes.find(kPlaceholder);
    if (at == std::string::npos || rest.bytes.find(kPlaceholder, at + 1) != std::string::npos) return false;
    // sizeof counts the terminating null, hence the 1 less. out is written before the check below,
    // so a caller may use it only when the result is true.
    out = rest.bytes.substr(0, at) + list + rest.bytes.substr(at + sizeof kPlaceholder - 1);
    return firstXmlFault(out).empty();
}

}  // namespace opcdir

#include "xml/XmlMerge.h"

#include "diff/LineDiff.h"
#include "package/NameRules.h"
#include "xml/Tags.h"
#include "xml/Xml.h"
#include "xml/XmlReader.h"

#include <algorithm>
#include <map>
#include <set>

namespace opcdir {

Take threeWay(const std::string* base, const std::string* ours, const std::string* theirs) {
    const auto same = [](const std::string* x, const std::string* y) { return x == y || (x && y && *x == *y); };
    if (same(ours, theirs) || same(theirs, base)) return Take::Ours;
    if (same(ours, base)) return Take::Theirs;
    return Take::Clash;
}

namespace {

using Kind = MarkupToken::Kind;

bool startsWith(const std::string& data, std::size_t at, const char* prefix) {
    return data.compare(at, std::char_traits<char>::length(prefix), prefix) == 0;
}

// The offset just past the first occurrence of close at or after from, or
// the end of data.
std::size_t pastNext(const std::string& data, std::size_t from, const char* close) {
    const std::size_t at = data.find(close, from);
    return at == std::string::npos ? data.size() : at + std::char_traits<char>::length(close);
}

// The offset just past the '>' that ends a tag or doctype begun at from,
// quoted values (and a doctype's internal subset) skipped.
std::size_t pastTagEnd(const std::string& data, std::size_t from) {
    char quote = 0;
    int brackets = 0;
    for (std::size_t i = from; i < data.size(); ++i) {
        const char c = data[i];
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '[') {
            ++brackets;
        } else if (c == ']') {
            brackets = std::max(0, brackets - 1);
        } else if (c == '>' && brackets == 0) {
            return i + 1;
        }
    }
    return data.size();
}

bool isBlank(const std::string& data, const MarkupToken& t) {
    for (std::size_t i = t.begin; i < t.end; ++i)
        if (data[i] != ' ' && data[i] != '\t' && data[i] != '\r' && data[i] != '\n') return false;
    return true;
}

// The most tokens a version of a part may have to be merged: each costs
// some 60 bytes while merging, the string it is compared as included, so
// three versions of this many stay within about a gigabyte whatever a
// hostile part holds. A python-docx document of 100,000 paragraphs has
// about 1.2 million.
constexpr std::size_t kMaxTokens = std::size_t(4) << 20;

const char kTooLarge[] = "too large to merge over its markup (more than 4,194,304 tags and texts)";

}  // namespace

bool tooManyTokens(const std::string& data) {
    // Each tag adds at most two.
    return static_cast<std::size_t>(std::count(data.begin(), data.end(), '<')) > kMaxTokens / 2;
}

std::vector<MarkupToken> markupTokens(const std::string& data) {
    std::vector<MarkupToken> out;
    forEachMarkupToken(data, [&out](const MarkupToken& t) {
        out.push_back(t);
        return true;
    });
    return out;
}

void forEachMarkupToken(const std::string& data, const std::function<bool(const MarkupToken&)>& visit) {
    std::size_t at = 0;
    // Every token is at least one byte long.
    while (at < data.size()) {
        std::size_t end = 0;
        Kind kind = Kind::Other;
        if (data[at] != '<') {
            end = std::min(data.find('<', at), data.size());
            kind = Kind::Text;
        } else if (startsWith(data, at, "<!--")) {
            end = pastNext(data, at + 4, "-->");
        } else if (startsWith(data, at, "<![CDATA[")) {
            end = pastNext(data, at + 9, "]]>");
        } else if (startsWith(data, at, "<?")) {
            end = pastNext(data, at + 2, "?>");
        } else {
            end = pastTagEnd(data, at + 1);
            if (startsWith(data, at, "<!"))
                kind = Kind::Other;
            else if (startsWith(data, at, "</"))
                kind = Kind::End;
            else if (end - at >= 3 && data[end - 2] == '/' && data[end - 1] == '>')
                kind = Kind::Empty;
            else
                kind = Kind::Start;
        }
        if (!visit({kind, at, end})) return;
        at = end;
    }
}

namespace {

std::vector<std::string> tokenStrings(const std::string& data) {
    std::vector<std::string> out;
    for (const MarkupToken& t : markupTokens(data)) out.push_back(tokenText(data, t));
    return out;
}

}  // namespace

XmlMerge mergeMarkup(const std::string& base, const std::string& ours, const std::string& theirs) {
    XmlMerge result;
    if (tooManyTokens(base) || tooManyTokens(ours) || tooManyTokens(theirs)) {
        result.why = kTooLarge;
        return result;
    }
    const SequenceMerge merged = mergeSequences(tokenStrings(base), tokenStrings(ours), tokenStrings(theirs));
    if (!merged.merged) {
        result.why = "both sides changed the same stretch of its markup";
        return result;
    }
    std::string& out = result.bytes;
    for (const std::string& token : merged.lines) out += token;

    const std::string fault = firstXmlFault(out);
    if (!fault.empty()) {
        result.why = "the changes of both sides together are not well-formed XML (" + fault + ")";
        result.bytes.clear();
        return result;
    }
    result.merged = true;
    return result;
}

namespace {

struct Entry {
    std::string key;    // as messages name it: "the relationship \"rId3\""
    std::string value;  // what it says, its layout aside
    std::size_t begin;  // its bytes in the part
    std::size_t end;
};

// A part's entries, and what is around them.
struct Entries {
    std::vector<Entry> list;
    std::map<std::string, std::size_t> byKey;
    std::string frame;          // every other token but blank text, for comparing
    std::size_t rootEnd = 0;    // where the root's end tag begins
};

std::string keyOf(EntryKeys keys, const std::string& name, const std::vector<XmlAttribute>& attributes,
                  const std::string& value) {
    const auto attribute = [&](const char* local) -> const std::string* {
        for (const XmlAttribute& a : attributes)
            if (a.ns.empty() && a.name == local) return &a.value;
        return nullptr;
    };
    if (keys == EntryKeys::ContentTypes) {
        if (name == "Default")
            if (const std::string* ext = attribute("Extension")) return "the Default for \"" + asciiLower(*ext) + "\"";
        if (name == "Override")
            if (const std::string* part = attribute("PartName"))
                return "the Override for \"" + equivalenceKey(*part) + "\"";
    } else if (keys == EntryKeys::Relationships) {
        if (name == "Relationship")
            if (const std::string* id = attribute("Id")) return "the relationship \"" + *id + "\"";
    } else {
        return "the property \"" + name + "\"";
    }
    // Another element is its own key: the same one on both sides is one.
    return "the element <" + name + "> " + value;
}

// Throws XmlError when data is not well-formed; std::runtime_error when
// its entries cannot be told apart.
Entries readEntries(EntryKeys keys, const std::string& data) {
    Entries out;
    if (data.empty()) return out;  // no base: nothing was there
    if (tooManyTokens(data)) throw std::runtime_error(kTooLarge);
    // The root's children as the tokens give them, then as the parser reads
    // them: the two agree on their order.
    const std::vector<MarkupToken> tokens = markupTokens(data);
    std::vector<std::pair<std::size_t, std::size_t>> ranges;  // token indices, last included
    int depth = 0;
    bool rootEnded = false;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const Kind kind = tokens[i].kind;
        const bool inEntry = depth >= 2 || (depth == 1 && (kind == Kind::Start || kind == Kind::Empty));
        if (depth == 1 && (kind == Kind::Start || kind == Kind::Empty)) ranges.push_back({i, i});
        if (kind == Kind::Start) ++depth;
        if (kind == Kind::End) --depth;
        if (inEntry) {
            ranges.back().second = i;
        } else if (kind == Kind::End && depth == 0 && !rootEnded) {
            out.rootEnd = tokens[i].begin;
            rootEnded = true;
            out.frame += tokenText(data, tokens[i]) + '\0';
        } else if (!(kind == Kind::Text && isBlank(data, tokens[i]))) {
            out.frame += tokenText(data, tokens[i]) + '\0';
        }
    }

    XmlReader reader(data);
    std::size_t next = 0;
    depth = 0;
    while (reader.next()) {
        if (reader.node() == XmlReader::Node::End) {
            --depth;
            continue;
        }
        if (reader.node() != XmlReader::Node::Start) continue;
        if (depth++ != 1) continue;
        if (next >= ranges.size()) throw std::runtime_error("its elements could not be told apart");
        const auto range = ranges[next++];
        std::vector<XmlAttribute> attributes = reader.attributes();
        std::sort(attributes.begin(), attributes.end(), [](const XmlAttribute& x, const XmlAttribute& y) {
            return x.ns != y.ns ? x.ns < y.ns : x.name < y.name;
        });
        std::string value = reader.ns() + '\0' + reader.name();
        for (const XmlAttribute& a : attributes) value += '\0' + a.ns + '\0' + a.name + '\0' + a.value;
        // What an entry holds inside counts as written.
        for (std::size_t t = range.first + 1; t < range.second; ++t) value += '\0' + tokenText(data, tokens[t]);
        Entry e{keyOf(keys, reader.name(), reader.attributes(), value), value, tokens[range.first].begin,
                tokens[range.second].end};
        if (!out.byKey.emplace(e.key, out.list.size()).second)
            throw std::runtime_error("it gives " + e.key + " twice");
        out.list.push_back(std::move(e));
    }
    if (next != ranges.size() || !rootEnded) throw std::runtime_error("its elements could not be told apart");
    return out;
}

// The character data inside an entry, as written.
std::string textOf(const std::string& data, const Entry& entry) {
    std::string out;
    for (const MarkupToken& t : markupTokens(data.substr(entry.begin, entry.end - entry.begin)))
        if (t.kind == Kind::Text) out += data.substr(entry.begin + t.begin, t.end - t.begin);
    return out;
}

// The result for each key: the value and the side whose bytes say it.
struct Pick {
    const std::string* value;
    int side;  // 0 ours, 1 theirs
};

}  // namespace

XmlMerge mergeEntries(EntryKeys keys, const std::string& base, const std::string& ours, const std::string& theirs) {
    XmlMerge result;
    const char* const names[3] = {"the base", "ours", "theirs"};
    const std::string* datas[3] = {&base, &ours, &theirs};
    Entries e[3];
    for (int i = 0; i < 3; ++i) {
        try {
            if (i > 0 && datas[i]->empty()) throw XmlError("it is empty");
            e[i] = readEntries(keys, *datas[i]);
        } catch (const std::exception& x) {
            result.why = std::string(names[i]) + " cannot be merged by its entries: " + x.what();
            return result;
        }
    }
    const Entries& b = e[0];

    // One side's frame is kept; the other's may not differ from the base.
    int skeleton = 0;
    if (e[1].frame != e[2].frame) {
        if (e[2].frame == b.frame)
            skeleton = 0;
        else if (e[1].frame == b.frame)
            skeleton = 1;
        else {
            result.why = "both sides changed it outside its entries";
            return result;
        }
    }

    const auto lookup = [](const Entries& in, const std::string& key) -> const std::string* {
        const auto it = in.byKey.find(key);
        return it == in.byKey.end() ? nullptr : &in.list[it->second].value;
    };
    // Properties both sides changed by saving: which side saved later (-1: neither).
    int later = -1;
    const auto entryOf = [&](int side, const std::string& key) -> const Entry* {
        const auto it = e[1 + side].byKey.find(key);
        return it == e[1 + side].byKey.end() ? nullptr : &e[1 + side].list[it->second];
    };
    const auto textAt = [&](int side, const std::string& key) {
        const Entry* entry = entryOf(side, key);
        return entry ? textOf(*datas[1 + side], *entry) : std::string();
    };
    if (keys == EntryKeys::Properties) {
        const std::string o = textAt(0, "the property \"modified\""), t = textAt(1, "the property \"modified\"");
        // W3CDTF dates of one form compare as text.
        if (!o.empty() && !t.empty() && o.size() == t.size() && o != t) later = o > t ? 0 : 1;
    }
    const auto resolved = [&](const std::string& key) -> int {
        if (keys != EntryKeys::Properties || !entryOf(0, key) || !entryOf(1, key)) return -1;
        if (key == "the property \"modified\"" || key == "the property \"lastModifiedBy\"") return later;
        if (key == "the property \"revision\"") {
            const std::string o = textAt(0, key), t = textAt(1, key);
            const bool numbers = !o.empty() && !t.empty() && o.size() < 10 && t.size() < 10 &&
                                 o.find_first_not_of("0123456789") == std::string::npos &&
                                 t.find_first_not_of("0123456789") == std::string::npos;
            if (numbers) return std::stoul(o) >= std::stoul(t) ? 0 : 1;
        }
        return -1;
    };
    std::map<std::string, Pick> picks;
    std::vector<std::string> clashes;
    std::set<std::string> keysSeen;
    for (const Entries* in : {&e[1], &e[2], &e[0]})
        for (const Entry& entry : in->list) {
            if (!keysSeen.insert(entry.key).second) continue;
            const std::string* was = lookup(b, entry.key);
            const std::string* o = lookup(e[1], entry.key);
            const std::string* t = lookup(e[2], entry.key);
            Take take = threeWay(was, o, t);
            if (take == Take::Clash) {
                const int side = resolved(entry.key);
                if (side < 0) clashes.push_back(entry.key);
                take = side == 1 ? Take::Theirs : Take::Ours;
            }
            if (take == Take::Theirs) {
                if (t) picks[entry.key] = {t, 1};
            } else if (o) {
                picks[entry.key] = {o, 0};
            }
        }

    const Entries& kept = e[1 + skeleton];
    const std::string& keptData = *datas[1 + skeleton];
    std::string& out = result.bytes;
    std::size_t at = 0;
    const auto bytesOf = [&](const Pick& pick, const std::string& key) {
        const Entry& entry = e[1 + pick.side].list[e[1 + pick.side].byKey.at(key)];
        return datas[1 + pick.side]->substr(entry.begin, entry.end - entry.begin);
    };
    for (const Entry& entry : kept.list) {
        const std::string gap = keptData.substr(at, entry.begin - at);
        at = entry.end;
        const auto pick = picks.find(entry.key);
        // A removed entry takes the blank before it along.
        if (pick == picks.end()) {
            if (gap.find_first_not_of(" \t\r\n") != std::string::npos) out += gap;
            continue;
        }
        out += gap + bytesOf(pick->second, entry.key);
    }
    out += keptData.substr(at, kept.rootEnd - at);
    const Entries& other = e[2 - skeleton];
    for (const Entry& entry : other.list)
        if (!kept.byKey.count(entry.key) && picks.count(entry.key)) out += bytesOf(picks.at(entry.key), entry.key);
    out += keptData.substr(kept.rootEnd);

    // What was written must read back as the entries chosen.
    std::string failed;
    try {
        const Entries merged = readEntries(keys, out);
        bool agrees = merged.frame == kept.frame && merged.list.size() == picks.size();
        for (const Entry& entry : merged.list) {
            const auto pick = picks.find(entry.key);
            agrees = agrees && pick != picks.end() && *pick->second.value == entry.value;
        }
        if (!agrees) failed = "the merged entries do not read back as chosen";
    } catch (const std::exception& x) {
        failed = std::string("the merged entries do not read back: ") + x.what();
    }
    if (!failed.empty()) {
        result.bytes.clear();
        result.why = failed;
        return result;
    }
    if (!clashes.empty()) {
        result.why = "both sides changed " + clashes.front() + " differently";
        if (clashes.size() > 1) result.why += " (and " + std::to_string(clashes.size() - 1) + " more entries)";
        return result;
    }
    result.merged = true;
    return result;
}

}  // namespace opcdir

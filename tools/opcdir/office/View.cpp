/*
 * Renders an Office file as plain lines that a sink receives in sections. viewDocument finds the
 * main part through the package's relationships, picks a reader by the root element, and announces
 * the kind before the first section. Parts are streamed through Package::parse, and the callbacks
 * that collect text keep a stack of open element names, so that position decides what a node
 * means. Word and slide text goes through Flow, which folds nested paragraphs and tables into
 * lines; workbook cells go straight to the sink. Numbering is read before any Word text, because
 * list labels open the paragraphs' lines.
 */
#include "office/View.h"

#include "cli/Errors.h"
#include "office/Relationships.h"
#include "office/Workbook.h"
#include "package/NameRules.h"
#include "package/Source.h"
#include "platform/Signals.h"
#include "xml/Xml.h"
#include "xml/XmlReader.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace opcdir {

namespace {

// The vocabularies read here, each under its transitional and its strict URI.
enum class Ns { None, Other, Word, Drawing, Sheet, Slide, Rel, Compat, Vml, PackageRels };

// Folding both URIs of a vocabulary into one value lets the readers test a name once for strict
// and transitional files. No namespace and an unlisted one stay apart: unprefixed attributes such
// as a cell's r are asked for with Ns::None.
Ns nsOf(const std::string& uri) {
    static const std::map<std::string, Ns> known = {
        {"http://schemas.openxmlformats.org/wordprocessingml/2006/main", Ns::Word},
        {"http://purl.oclc.org/ooxml/wordprocessingml/main", Ns::Word},
        {"http://schemas.openxmlformats.org/drawingml/2006/main", Ns::Drawing},
        {"http://purl.oclc.org/ooxml/drawingml/main", Ns::Drawing},
        {"http://schemas.openxmlformats.org/spreadsheetml/2006/main", Ns::Sheet},
        {"http://purl.oclc.org/ooxml/spreadsheetml/main", Ns::Sheet},
        {"http://schemas.openxmlformats.org/presentationml/2006/main", Ns::Slide},
        {"http://purl.oclc.org/ooxml/presentationml/main", Ns::Slide},
        {"http://schemas.openxmlformats.org/officeDocument/2006/relationships", Ns::Rel},
        {"http://purl.oclc.org/ooxml/officeDocument/relationships", Ns::Rel},
        {"http://schemas.openxmlformats.org/markup-compatibility/2006", Ns::Compat},
        {"urn:schemas-microsoft-com:vml", Ns::Vml},
        {"http://schemas.openxmlformats.org/package/2006/relationships", Ns::PackageRels},
    };
    if (uri.empty()) return Ns::None;
    const auto found = known.find(uri);
    return found == known.end() ? Ns::Other : found->second;
}

bool is(const XmlReader& r, Ns ns, const char* name) {
    return r.name() == name && nsOf(r.ns()) == ns;
}

std::string attribute(const XmlReader& r, Ns ns, const char* name) {
    for (const XmlAttribute& a : r.attributes())
        if (a.name == name && nsOf(a.ns) == ns) return a.value;
    return std::string();
}

// A relationship, its internal target the stored name of the part it names
// when there is one.
struct Link : Relationship {
    // Stays false for an external link, so a test of found alone also rules out external targets.
    bool found = false;  // an internal target that is a part
};

// The package and the parts of it the view reads.
class Package {
public:
    explicit Package(PartSource& source) : m_source(source) {
        // emplace keeps the first of two names with the same key, in the order the source lists
        // them.
        for (const std::string& name : m_source.names()) m_byKey.emplace(equivalenceKey(name), name);
    }

    const std::string& path() const { return m_source.path(); }

    // The part's bytes. Throws Failure when it cannot be read.
    std::string read(const std::string& name) {
        throwIfInterrupted();
        return m_source.read(name);
    }

    // The relationships of the part source ("" for the package itself), in
    // the order written; none when it has no relationship part.
    std::vector<Link> relationships(const std::string& source) {
        std::vector<Link> out;
        const std::string stored = find(relationshipPartOf(source));
        if (stored.empty()) return out;
        const std::string data = read(stored);
        std::vector<Relationship> listed;
        try {
            listed = readRelationships(source, data);
        } catch (const XmlError& e) {
            throw Failure(path(), partLabel(stored), std::string("not well-formed XML: ") + e.what());
        }
        for (Relationship& rel : listed) {
            Link link;
            // Moves the base part whole; found is set below, and the target is swapped for the
            // stored name, whose spelling may differ from the one the relationship gives. A target
            // without a part goes back to what was written, for use in labels.
            static_cast<Relationship&>(link) = std::move(rel);
            if (!link.external) {
                const std::string name = link.target.empty() ? std::string() : find(link.target);
                link.found = !name.empty();
                link.target = link.found ? name : link.written;
            }
            out.push_back(std::move(link));
        }
        return out;
    }

    // Streams data, the bytes of the part name, through visit node by node.
    // A fault in the XML becomes a Failure naming the part.
    void parse(const std::string& name, const std::string& data, const std::function<void(XmlReader&)>& visit) {
        try {
            XmlReader reader(data);
            while (reader.next()) visit(reader);
        } catch (const XmlError& e) {
            throw Failure(path(), partLabel(name), std::string("not well-formed XML: ") + e.what());
        }
    }

private:
    // The stored name of the part OPC takes name for, or "" when none.
    std::string find(const std::string& name) const {
        const auto found = m_byKey.find(equivalenceKey(name));
        return found == m_byKey.end() ? std::string() : found->second;
    }

    // Held by reference: the source must outlive the Package.
    PartSource& m_source;
    std::map<std::string, std::string> m_byKey;  // equivalenceKey -> stored name
};


// Lines made of paragraphs, tables, rows and cells as nested as the XML
// nests them: an outer paragraph or a cell takes in what it holds (a text
// box, a table in a cell) on its one line, separated by spaces.
class Flow {
public:
    // keepEmpty: whether a paragraph without text is an empty line.
    Flow(ViewSink& sink, bool keepEmpty) : m_sink(sink), m_keepEmpty(keepEmpty) {}

    // Frames must be begun and ended in step with the elements, since end() takes whatever is on
    // top and does not check its kind.
    void begin(char kind) { m_frames.push_back({kind, std::string(), {}}); }

    // Ends the innermost frame, begun with the same kind.
    void end() {
        if (m_frames.empty()) return;
        Frame frame = std::move(m_frames.back());
        m_frames.pop_back();
        // Cells are joined by tabs: "a", "" and "b" give a, two tabs and b, so columns keep their
        // place. A row without text is a line too, because deliver is told to pass it on.
        if (frame.kind == kRow) {
            std::string row;
            for (std::size_t i = 0; i < frame.cells.size(); ++i) row += (i ? "\t" : "") + frame.cells[i];
            deliver(row, true);
        } else if (frame.kind == kCell && !m_frames.empty() && m_frames.back().kind == kRow) {
            // Held back until the row ends, as only then can the whole line be put together.
            m_frames.back().cells.push_back(std::move(frame.text));
        } else if (frame.kind != kTable) {
            deliver(frame.text, frame.kind == kCell);
        }
    }

    // Text of the innermost paragraph or cell; none outside of them.
    void text(const std::string& text) {
        // Searched outwards because the top frame may be a table or row, which holds no text
        // itself.
        for (auto frame = m_frames.rbegin(); frame != m_frames.rend(); ++frame) {
            if (frame->kind == kParagraph || frame->kind == kCell) {
                frame->text += text;
                return;
            }
        }
    }

    static const char kParagraph = 'p';
    static const char kTable = 't';
    static const char kRow = 'r';
    static const char kCell = 'c';

private:
    struct Frame {
        char kind;
        std::string text;
        std::vector<std::string> cells;
    };

    // Hands a finished line to the nearest enclosing paragraph or cell, or to the sink when there
    // is none. Two paragraphs "A" and "B" in a cell become "A B"; an empty one between them adds
    // no second space.
    void deliver(std::string text, bool always) {
        for (auto frame = m_frames.rbegin(); frame != m_frames.rend(); ++frame) {
            if (frame->kind != kParagraph && frame->kind != kCell) continue;
            // On the line of what holds it, tabs and breaks would split it.
            std::replace(text.begin(), text.end(), '\t', ' ');
            std::replace(text.begin(), text.end(), '\n', ' ');
            if (!frame->text.empty() && !text.empty()) frame->text += ' ';
            frame->text += text;
            return;
        }
        // Nothing encloses the text, so its tabs and breaks are kept; an empty paragraph passes
        // only with keepEmpty, a row or lone cell in any case.
        if (always || m_keepEmpty || !text.empty()) m_sink.line(text);
    }

    ViewSink& m_sink;
    bool m_keepEmpty;
    std::vector<Frame> m_frames;
};

// Skips the subtrees of mc:Fallback, which repeat what mc:Choice holds in an
// older form.
class FallbackSkipper {
public:
    // Whether the node belongs to a skipped subtree.
    bool skip(const XmlReader& r) {
        // Counts Starts and Ends inside the skipped element, whose own Start set the depth to 1;
        // its End brings the count to 0 and is reported as skipped too. Callers must therefore not
        // have pushed the element on their own stacks.
        if (m_depth > 0) {
            if (r.node() == XmlReader::Node::Start) ++m_depth;
            if (r.node() == XmlReader::Node::End) --m_depth;
            return true;
        }
        if (r.node() == XmlReader::Node::Start && is(r, Ns::Compat, "Fallback")) {
            m_depth = 1;
            return true;
        }
        return false;
    }

    // Skips the rest of the element just started.
    void skipElement() { m_depth = 1; }

private:
    int m_depth = 0;
};

// An external picture is shown by its target as written, without a note that it is missing; an id
// no relationship has is quoted, so that the text still tells something stood there.
std::string pictureLabel(const std::vector<Link>& rels, const std::string& id) {
    for (const Link& rel : rels) {
        if (rel.id != id) continue;
        if (rel.external || rel.found) return "[picture: " + rel.target + "]";
        return "[picture: " + rel.target + ", not in the package]";
    }
    return "[picture: no relationship \"" + id + "\"]";
}

// What the lists of a word-processing document look like: each list's
// levels, and the list and level each paragraph style puts its paragraphs
// in. A paragraph's list is part of what a reader sees (its number or
// bullet), not the ids that name it.
class Numbering {
public:
    // Lists and styles that cannot be read leave the paragraphs in them
    // marked "undefined": the text is still there to be read.
    Numbering(Package& package, const std::vector<Link>& rels) {
        for (const Link& rel : rels) {
            if (rel.external || !rel.found) continue;
            try {
                if (rel.kind == "numbering") readLists(package, rel.target);
                if (rel.kind == "styles") readStyles(package, rel.target);
            } catch (const Failure&) {
                // What was read before the fault goes as well, so that no half-read part is used.
                if (rel.kind == "numbering") m_levels.clear();
                if (rel.kind == "styles") m_styles.clear();
            }
        }
    }

    // "[list: decimal "%1.", level 1] " for a paragraph of that style and
    // direct numbering (either may be empty); "" for one in no list.
    std::string label(const std::string& style, std::string list, std::string level) const {
        // List and level are looked up separately, each from the nearest style that gives it: a
        // style without numbering based on one with list 3 yields list 3, and level "0" if no
        // style names a level. The bound on depth, the number of styles, ends the walk when styles
        // are based on each other in a circle.
        std::string at = style;
        // A style's own list where the paragraph gives none, along what it is based on.
        for (std::size_t depth = 0; depth < m_styles.size() && !at.empty() && (list.empty() || level.empty()); ++depth) {
            const auto found = m_styles.find(at);
            if (found == m_styles.end()) break;
            if (list.empty()) list = found->second.list;
            if (level.empty()) level = found->second.level;
            at = found->second.basedOn;
        }
        // List "0" is how a paragraph takes itself out of its style's list; being non-empty, it
        // kept the loop above from looking any further for one.
        if (list.empty() || list == "0") return std::string();
        if (level.empty()) level = "0";
        const auto levels = m_levels.find(list);
        const std::string* seen = nullptr;
        if (levels != m_levels.end()) {
            const auto found = levels->second.find(level);
            if (found != levels->second.end()) seen = &found->second;
        }
        // Levels are counted from 0 in the file and from 1 in the label.
        const unsigned long number = std::strtoul(level.c_str(), nullptr, 10) + 1;
        return "[list: " + (seen ? *seen : std::string("undefined")) + ", level " + std::to_string(number) + "] ";
    }

private:
    struct Style {
        std::string list, level, basedOn;
    };

    // Format "decimal", text "%1." and start "5" give decimal "%1." from 5; a start of 1 and a
    // missing one are both left out, so the two read the same.
    static std::string shown(const std::string& format, const std::string& text, const std::string& start) {
        return format + " \"" + text + "\"" + (start.empty() || start == "1" ? "" : " from " + start);
    }

    // Reads definitions (abstractNum) and the lists that use them (num) in one pass, then joins
    // them after it, so neither has to come first in the part. In the callback, abstract is
    // non-empty inside a definition, list inside a list, and inOverride is true inside a level
    // override; together they tell where an lvl belongs.
    void readLists(Package& package, const std::string& name) {
        struct Level {
            std::string format, text, start;
        };
        std::map<std::string, std::map<std::string, Level>> abstracts;  // abstractNumId -> ilvl -> level
        struct List {
            std::string abstract;
            std::map<std::string, Level> overrides;  // a level given anew, or its start
        };
        std::map<std::string, List> lists;
        std::string abstract, list, level;
        bool inOverride = false;
        // Points at an entry of a std::map, which stays where it is when others are added, so it
        // holds until the lvl ends.
        Level* current = nullptr;
        package.parse(name, package.read(name), [&](XmlReader& r) {
            if (nsOf(r.ns()) != Ns::Word) return;
            const std::string& tag = r.name();
            if (r.node() == XmlReader::Node::End) {
                if (tag == "abstractNum") abstract.clear();
                if (tag == "num") list.clear();
                if (tag == "lvlOverride") inOverride = false;
                if (tag == "lvl") current = nullptr;
                return;
            }
            if (r.node() != XmlReader::Node::Start) return;
            const std::string value = attribute(r, Ns::Word, "val");
            if (tag == "abstractNum") {
                abstract = attribute(r, Ns::Word, "abstractNumId");
            } else if (tag == "num") {
                list = attribute(r, Ns::Word, "numId");
                lists[list];
            } else if (tag == "abstractNumId" && !list.empty()) {
                lists[list].abstract = value;
            } else if (tag == "lvlOverride" && !list.empty()) {
                inOverride = true;
                level = attribute(r, Ns::Word, "ilvl");
            } else if (tag == "startOverride" && inOverride) {
                lists[list].overrides[level].start = value;
            } else if (tag == "lvl") {
                const std::string ilvl = attribute(r, Ns::Word, "ilvl");
                current = inOverride ? &lists[list].overrides[level] : !abstract.empty() ? &abstracts[abstract][ilvl] : nullptr;
            } else if (current && tag == "numFmt") {
                current->format = value;
            } else if (current && tag == "lvlText") {
                current->text = value;
            } else if (current && tag == "start" && current->start.empty()) {
                // A startOverride read earlier for the same level is kept; one read later replaces
                // the start, so the override wins in either order.
                current->start = value;
            }
        });
        for (const auto& entry : lists) {
            std::map<std::string, Level> levels;
            const auto found = abstracts.find(entry.second.abstract);
            if (found != abstracts.end()) levels = found->second;
            for (const auto& given : entry.second.overrides) {
                // Only what the override gives replaces the definition: with decimal "%1." from 1
                // and a startOverride of 5, the level becomes decimal "%1." from 5. A level the
                // definition lacks is added.
                Level& at = levels[given.first];
                if (!given.second.format.empty()) at.format = given.second.format;
                if (!given.second.text.empty()) at.text = given.second.text;
                if (!given.second.start.empty()) at.start = given.second.start;
            }
            for (const auto& at : levels) m_levels[entry.first][at.first] = shown(at.second.format, at.second.text, at.second.start);
        }
    }

    // Notes each paragraph style's own list, level and parent; the chain of parents is followed
    // later in label(), so a style may come before the one it is based on.
    void readStyles(Package& package, const std::string& name) {
        std::vector<std::string> open;
        Style* current = nullptr;
        package.parse(name, package.read(name), [&](XmlReader& r) {
            if (nsOf(r.ns()) != Ns::Word) return;
            if (r.node() == XmlReader::Node::End) {
                if (!open.empty()) open.pop_back();
                if (r.name() == "style") current = nullptr;
                return;
            }
            if (r.node() != XmlReader::Node::Start) return;
            const std::string& tag = r.name();
            const std::string parent = open.empty() ? std::string() : open.back();
            // Pushed before the tests, so the last entry is the tag itself and parent the one
            // before it.
            open.push_back(tag);
            if (tag == "style" && attribute(r, Ns::Word, "type") == "paragraph") {
                current = &m_styles[attribute(r, Ns::Word, "styleId")];
            } else if (current && tag == "basedOn" && parent == "style") {
                current->basedOn = attribute(r, Ns::Word, "val");
            } else if (current && parent == "numPr" && open.size() >= 4 && open[open.size() - 3] == "pPr" &&
                       open[open.size() - 4] == "style") {
                // Reached only under style/pPr/numPr. The numPr of a tracked change lies in
                // pPrChange/pPr and is passed over, as it holds the former numbering.
                if (tag == "numId") current->list = attribute(r, Ns::Word, "val");
                if (tag == "ilvl") current->level = attribute(r, Ns::Word, "val");
            }
        });
    }

    std::map<std::string, std::map<std::string, std::string>> m_levels;  // numId -> ilvl -> as shown
    std::map<std::string, Style> m_styles;                                // by styleId
};

// The lines of a word-processing part, data: the body, a header or footer,
// the footnotes, endnotes or comments.
void wordText(Package& package, const std::string& name, const std::string& data, ViewSink& sink,
              const Numbering& numbering) {
    // Each part has its own relationships, so a picture id in a header is looked up in the
    // header's, not in the document's.
    const std::vector<Link> rels = package.relationships(name);
    Flow flow(sink, true);
    FallbackSkipper fallback;
    std::vector<std::string> open;  // local names of the Word elements open
    std::string style, list, level;  // of the paragraph whose properties are open
    package.parse(name, data, [&](XmlReader& r) {
        if (fallback.skip(r)) return;
        const bool word = nsOf(r.ns()) == Ns::Word;
        if (r.node() == XmlReader::Node::Text) {
            // Text counts only directly in a t: deleted text (delText) and field codes (instrText)
            // sit in other elements and are passed over.
            if (!open.empty() && open.back() == "t") flow.text(r.text());
            return;
        }
        if (r.node() == XmlReader::Node::End) {
            if (!word) return;
            if (!open.empty()) open.pop_back();
            if (r.name() == "p" || r.name() == "tbl" || r.name() == "tr" || r.name() == "tc") flow.end();
            // A paragraph's properties come before its text: its list first on its line.
            if (r.name() == "pPr" && !open.empty() && open.back() == "p") {
                flow.text(numbering.label(style, list, level));
                // Cleared so the next paragraph does not inherit them. One set is enough although
                // paragraphs nest, because pPr closes before the runs that can hold a text box.
                style.clear(), list.clear(), level.clear();
            }
            return;
        }
        if (is(r, Ns::Drawing, "blip")) {
            const std::string id = attribute(r, Ns::Rel, "embed");
            // embed names a picture stored in the package, link one outside it; embed is taken
            // when both are there.
            flow.text(pictureLabel(rels, id.empty() ? attribute(r, Ns::Rel, "link") : id));
            return;
        }
        if (is(r, Ns::Vml, "imagedata")) {
            flow.text(pictureLabel(rels, attribute(r, Ns::Rel, "id")));
            return;
        }
        if (!word) return;
        const std::string& tag = r.name();
        // A tab outside a run is a tab stop in the paragraph's properties, not a character.
        const bool inRun = !open.empty() && open.back() == "r";
        if (tag == "footnote" || tag == "endnote") {
            const std::string type = attribute(r, Ns::Word, "type");
            // The rules and notices Word draws between text and notes.
            if (!type.empty() && type != "normal") {
                // The skipper takes in the element's End too, hence the return before the tag is
                // pushed on open.
                fallback.skipElement();
                return;
            }
            sink.line("[" + tag + " " + attribute(r, Ns::Word, "id") + "]");
        } else if (tag == "comment") {
            const std::string author = attribute(r, Ns::Word, "author");
            sink.line("[comment " + attribute(r, Ns::Word, "id") + (author.empty() ? "" : " by " + author) + "]");
        } else if (tag == "p") {
            flow.begin(Flow::kParagraph);
        } else if (tag == "tbl") {
            flow.begin(Flow::kTable);
        } else if (tag == "tr") {
            flow.begin(Flow::kRow);
        } else if (tag == "tc") {
            flow.begin(Flow::kCell);
        } else if (inRun && tag == "tab") {
            flow.text("\t");
        } else if (inRun && (tag == "br" || tag == "cr")) {
            flow.text("\n");
        } else if (inRun && tag == "noBreakHyphen") {
            flow.text("-");
        } else if (tag == "footnoteReference" || tag == "endnoteReference" || tag == "commentReference") {
            // Cuts off the 9 letters of Reference, so footnoteReference with id 2 gives [footnote
            // 2], the same mark that heads the note itself.
            flow.text("[" + tag.substr(0, tag.size() - 9) + " " + attribute(r, Ns::Word, "id") + "]");
        } else if (tag == "pStyle" && open.size() >= 2 && open.back() == "pPr" && open[open.size() - 2] == "p") {
            style = attribute(r, Ns::Word, "val");
        } else if ((tag == "numId" || tag == "ilvl") && open.size() >= 3 && open.back() == "numPr" &&
                   open[open.size() - 2] == "pPr" && open[open.size() - 3] == "p") {
            (tag == "numId" ? list : level) = attribute(r, Ns::Word, "val");
        }
        // Pushed last, so that in the tests above the back of open is the parent of this element.
        open.push_back(tag);
    });
}

void documentText(Package& package, const std::string& main, std::string data, ViewSink& sink) {
    const std::vector<Link> rels = package.relationships(main);
    // Shared by the body and all the other parts, since lists and styles are found through the
    // main part's relationships.
    const Numbering numbering(package, rels);
    sink.section("body", "", "");
    wordText(package, main, data, sink, numbering);
    // Frees the body's bytes before the other parts are read.
    data = std::string();
    for (const char* kind : {"header", "footer", "footnotes", "endnotes", "comments"}) {
        std::vector<std::string> parts;
        for (const Link& rel : rels)
            if (rel.kind == kind && !rel.external && rel.found) parts.push_back(rel.target);
        // By name: the order of relationships changes when a document is saved again.
        std::sort(parts.begin(), parts.end());
        // Needs the sort above to bring equal names together; a header that several relationships
        // name is shown once.
        parts.erase(std::unique(parts.begin(), parts.end()), parts.end());
        for (const std::string& part : parts) {
            sink.section(kind, part, std::string("[") + kind + ": " + part + "]");
            wordText(package, part, package.read(part), sink, numbering);
        }
    }
}

// The text of each string item of a shared-strings part, in order; the
// phonetic guides (rPh) are no part of it.
std::vector<std::string> sharedStrings(Package& package, const std::string& name) {
    std::vector<std::string> out;
    const std::string data = package.read(name);
    std::vector<std::string> open;
    package.parse(name, data, [&](XmlReader& r) {
        if (r.node() == XmlReader::Node::Start && nsOf(r.ns()) == Ns::Sheet) {
            // Added for each si even when it holds no text, because cells refer to strings by
            // position; runs of rich text are joined onto it.
            if (r.name() == "si") out.emplace_back();
            open.push_back(r.name());
        } else if (r.node() == XmlReader::Node::End && nsOf(r.ns()) == Ns::Sheet) {
            if (!open.empty()) open.pop_back();
        } else if (r.node() == XmlReader::Node::Text && !out.empty() && !open.empty() && open.back() == "t" &&
                   std::find(open.begin(), open.end(), "rPh") == open.end()) {
            out.back() += r.text();
        }
    });
    return out;
}

// Breaks in a cell as "\n", so that every cell is one line.
std::string oneLine(const std::string& text) {
    // A carriage return is dropped, so a CR LF pair comes out as one backslash and n, not as two
    // marks.
    std::string out;
    for (const char c : text) {
        if (c == '\n')
            out += "\\n";
        else if (c != '\r')
            out += c;
    }
    return out;
}

// Writes a line per cell that has a value or formula, in the order written. The pieces of a cell
// are collected between its Start and End, and the line is made at the End, when type, value and
// formula are all known.
void sheetText(Package& package, const std::string& name, const std::vector<std::string>& strings, ViewSink& sink) {
    const std::string data = package.read(name);
    unsigned long row = 0;
    unsigned long column = 0;
    struct Cell {
        std::string ref, type, value, formula, inline_;
    } cell;
    std::vector<std::string> open;
    package.parse(name, data, [&](XmlReader& r) {
        const bool sheet = nsOf(r.ns()) == Ns::Sheet;
        if (r.node() == XmlReader::Node::Text) {
            if (open.empty()) return;
            if (open.back() == "v") cell.value += r.text();
            else if (open.back() == "f") cell.formula += r.text();
            else if (open.back() == "t" && std::find(open.begin(), open.end(), "is") != open.end() &&
                     std::find(open.begin(), open.end(), "rPh") == open.end())
                cell.inline_ += r.text();
            return;
        }
        if (!sheet) return;
        if (r.node() == XmlReader::Node::Start) {
            open.push_back(r.name());
            if (r.name() == "row") {
                const std::string number = attribute(r, Ns::None, "r");
                // A row without a number follows the one before it. An explicit number sets the
                // count anew, so rows 1, 5 and one without a number are 1, 5 and 6.
                row = number.empty() ? row + 1 : std::strtoul(number.c_str(), nullptr, 10);
                column = 0;
            } else if (r.name() == "c") {
                cell = Cell();
                cell.ref = attribute(r, Ns::None, "r");
                // The same for cells, counted within the row: after B3, one without a reference is
                // in column 3 and becomes C3.
                column = cell.ref.empty() ? column + 1 : columnOf(cell.ref);
                if (cell.ref.empty()) cell.ref = columnName(column) + std::to_string(row);
                cell.type = attribute(r, Ns::None, "t");
            }
            return;
        }
        if (!open.empty()) open.pop_back();
        if (r.name() != "c") return;
        std::string value = cell.value;
        if (cell.type == "s") {
            char* end = nullptr;
            const unsigned long index = std::strtoul(cell.value.c_str(), &end, 10);
            // The whole value must be a number below the count of strings; with 3 strings, "2" is
            // the last and "3" gives [no shared string 3].
            value = !cell.value.empty() && *end == '\0' && index < strings.size()
                        ? strings[index]
                        : "[no shared string " + cell.value + "]";
        } else if (cell.type == "inlineStr") {
            value = cell.inline_;
        } else if (cell.type == "b") {
            value = cell.value == "1" ? "TRUE" : cell.value == "0" ? "FALSE" : cell.value;
        }
        // The stored result comes first: 5 with A1+A2 gives 5 (formula =A1+A2). A cell with
        // neither gives no line, even if it has a format.
        if (!cell.formula.empty()) value += (value.empty() ? "(formula =" : " (formula =") + cell.formula + ")";
        if (!value.empty()) sink.line(cell.ref + ": " + oneLine(value));
    });
}

void workbookText(Package& package, const std::string& main, const std::string& data, ViewSink& sink) {
    const std::vector<Link> rels = package.relationships(main);
    std::vector<std::string> strings;
    for (const Link& rel : rels)
        if (rel.kind == "sharedStrings" && rel.found) strings = sharedStrings(package, rel.target);
    // Collected first, in the workbook's order, which is the order of the sheets' sections; the
    // relationship id leads from each to its part.
    std::vector<std::pair<std::string, std::string>> sheets;  // name, relationship id
    package.parse(main, data, [&](XmlReader& r) {
        if (r.node() == XmlReader::Node::Start && is(r, Ns::Sheet, "sheet"))
            sheets.emplace_back(attribute(r, Ns::None, "name"), attribute(r, Ns::Rel, "id"));
    });
    for (const auto& sheet : sheets) {
        const auto rel = std::find_if(rels.begin(), rels.end(), [&](const Link& x) { return x.id == sheet.second; });
        if (rel == rels.end() || !rel->found) {
            // The sheet still gets its section, so that its name is not lost.
            sink.section("sheet", sheet.first, "[sheet: " + sheet.first + ", whose part is not in the package]");
            continue;
        }
        sink.section("sheet", sheet.first, "[sheet: " + sheet.first + "]");
        sheetText(package, rel->target, strings, sink);
    }
}

// The paragraphs of a slide's shapes and tables, in the order written; of a
// notes slide (notes) only those of its notes placeholder, not the slide
// number or date an editor may write beside them.
void slideText(Package& package, const std::string& name, ViewSink& sink, bool notes = false) {
    const std::vector<Link> rels = package.relationships(name);
    const std::string data = package.read(name);
    // Unlike in a Word part, a paragraph without text gives no line.
    Flow flow(sink, false);
    FallbackSkipper fallback;
    std::vector<std::string> open;  // local names of the DrawingML elements open
    // An entry starts as false and turns true at a ph of type body, which stands in the shape
    // ahead of its text.
    std::vector<bool> shapes;       // for each shape open, whether it holds the notes
    package.parse(name, data, [&](XmlReader& r) {
        if (fallback.skip(r)) return;
        const bool drawing = nsOf(r.ns()) == Ns::Drawing;
        if (notes && nsOf(r.ns()) == Ns::Slide) {
            if (r.node() == XmlReader::Node::Start && r.name() == "sp") shapes.push_back(false);
            if (r.node() == XmlReader::Node::End && r.name() == "sp" && !shapes.empty()) shapes.pop_back();
            if (r.node() == XmlReader::Node::Start && r.name() == "ph" && !shapes.empty())
                shapes.back() = attribute(r, Ns::None, "type") == "body";
        }
        // For notes, text outside the placeholder is dropped while frames are still begun and
        // ended, which keeps Flow balanced; the empty paragraphs that result give no line.
        const bool shown = !notes || (!shapes.empty() && shapes.back());
        if (r.node() == XmlReader::Node::Text) {
            if (shown && !open.empty() && open.back() == "t") flow.text(r.text());
            return;
        }
        if (!drawing) return;
        if (r.node() == XmlReader::Node::End) {
            if (!open.empty()) open.pop_back();
            if (r.name() == "p" || r.name() == "tbl" || r.name() == "tr" || r.name() == "tc") flow.end();
            return;
        }
        const std::string& tag = r.name();
        if (tag == "p") flow.begin(Flow::kParagraph);
        else if (tag == "tbl") flow.begin(Flow::kTable);
        else if (tag == "tr") flow.begin(Flow::kRow);
        else if (tag == "tc") flow.begin(Flow::kCell);
        else if (tag == "br") flow.text("\n");
        else if (tag == "blip" && shown) {
            const std::string id = attribute(r, Ns::Rel, "embed");
            // A slide's picture can stand outside any paragraph, where Flow would drop the text; a
            // frame of its own gives it a line.
            flow.begin(Flow::kParagraph);
            flow.text(pictureLabel(rels, id.empty() ? attribute(r, Ns::Rel, "link") : id));
            flow.end();
        }
        open.push_back(tag);
    });
}

void presentationText(Package& package, const std::string& main, const std::string& data, ViewSink& sink) {
    const std::vector<Link> rels = package.relationships(main);
    std::vector<std::string> ids;
    package.parse(main, data, [&](XmlReader& r) {
        if (r.node() == XmlReader::Node::Start && is(r, Ns::Slide, "sldId")) ids.push_back(attribute(r, Ns::Rel, "id"));
    });
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const auto rel = std::find_if(rels.begin(), rels.end(), [&](const Link& x) { return x.id == ids[i]; });
        const bool found = rel != rels.end() && rel->found;
        // The place in the presentation's list, not the id or the part's name. A slide without a
        // part keeps its number, so those after it are not shifted.
        const std::string number = std::to_string(i + 1);
        sink.section("slide", number, "[slide " + number + (found ? "]" : ", whose part is not in the package]"));
        if (!found) continue;
        slideText(package, rel->target, sink);
        for (const Link& note : package.relationships(rel->target))
            if (note.kind == "notesSlide" && !note.external && note.found) {
                sink.section("notes", number, "[notes of slide " + number + "]");
                // Notes that cannot be read leave the slides to be read.
                try {
                    slideText(package, note.target, sink, true);
                } catch (const Failure& e) {
                    // The section is already open and may hold lines read before the fault; this
                    // one ends it.
                    sink.line(std::string("[notes that cannot be read: ") + e.what() + "]");
                }
                break;
            }
    }
}

}  // namespace

NotADocument viewDocument(PartSource& source, ViewSink& sink) {
    Package package(source);
    const std::string& path = source.path();
    std::string main;
    for (const Link& rel : package.relationships(""))
        if (rel.kind == "officeDocument" && rel.found) {
            main = rel.target;
            break;
        }
    if (main.empty()) return {"", "/_rels/.rels names no main document part (no officeDocument relationship to a part)"};

    // Which of the three it is, by its root element.
    std::string data = package.read(main);
    Ns ns = Ns::None;
    std::string root;
    try {
        XmlReader reader(data);
        // Stops at the first element, so a fault further in comes up only when the reader for that
        // kind parses the part.
        while (root.empty() && reader.next())
            if (reader.node() == XmlReader::Node::Start) {
                ns = nsOf(reader.ns());
                root = reader.name();
            }
    } catch (const XmlError& e) {
        throw Failure(path, partLabel(main), std::string("not well-formed XML: ") + e.what());
    }
    if (ns == Ns::Word && root == "document") {
        sink.kind(DocumentKind::Document);
        // Moved in, so that documentText can release the bytes once the body is read.
        documentText(package, main, std::move(data), sink);
    } else if (ns == Ns::Sheet && root == "workbook") {
        sink.kind(DocumentKind::Workbook);
        workbookText(package, main, data, sink);
    } else if (ns == Ns::Slide && root == "presentation") {
        sink.kind(DocumentKind::Presentation);
        presentationText(package, main, data, sink);
    } else {
        return {main, "is no word-processing document, workbook or presentation (its root is <" + root + ">)"};
    }
    return {};
}

}  // namespace opcdir

// opcdir check, and the same rules behind pack's warnings.
#include "commands/Check.h"

#include "cli/Errors.h"
#include "cli/Report.h"
#include "commands/Commands.h"
#include "package/ContentTypes.h"
#include "package/NameRules.h"
#include "package/PartNames.h"
#include "package/Targets.h"
#include "xml/Xml.h"
#include "xml/XmlReader.h"
#include "zip/Archive.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <set>

namespace opcdir {

namespace {

// Compared exactly, for the root element and for each child of a relationships part; an element in
// another namespace is not read as a relationship.
const char* const kRelationshipsNamespace = "http://schemas.openxmlformats.org/package/2006/relationships";

// Applies the rules to one source and gathers the problems in m_problems. The steps of run feed
// each other: sortNames fills m_parts, m_pieces and m_byKey, checkContentTypes sets m_types,
// checkRelationships fills m_relationships and m_externalIds, and the deep checks look things up
// in all of these. A Finder is for one run, since the tables are not cleared and the result is
// moved out.
class Finder {
public:
    Finder(PartSource& source, const CheckScope& scope) : m_source(source), m_scope(scope) {}

    std::vector<Problem> run() {
        sortNames();
        checkEquivalentNames();
        checkPieces();
        checkContentTypes();
        for (const std::string& name : m_parts)
            if (isRelationshipsName(name)) checkRelationships(name);
        // The order inside matters too: checkXmlParts records the malformed parts in m_malformed,
        // and checkDocument relies on that, through readXml, to leave them alone.
        if (m_scope.deep) {
            checkXmlParts();
            checkTargetTypes();
            checkDocument();
        }
        // Groups the lines by part. The sort is stable, so the problems of one part stay in the
        // order the checks found them.
        std::stable_sort(m_problems.begin(), m_problems.end(),
                         [](const Problem& a, const Problem& b) { return a.part < b.part; });
        return std::move(m_problems);
    }

private:
    struct Relationship {
        std::string id;
        std::string type;
        // Not the text of the Target attribute but the stored name of the part it leads to, as
        // checkTarget returns it; empty when it leads to none.
        std::string target;
    };

    void add(const std::string& part, const std::string& message) { m_problems.push_back({part, message}); }

    // False for a part of which a stored piece is known to be unreadable.
    bool readable(const std::string& name) const {
        for (const std::string& stored : m_source.pieces(name))
            if (m_scope.unreadable.count(stored)) return false;
        return true;
    }

    // Stray files apart; the rest are the parts the other rules look at, an
    // incomplete run of pieces counting as the one part it should make.
    void sortNames() {
        // Maps each stray folder to the reason and the number of files in it, so that a folder of
        // many stray files gives one problem line and not one per file.
        std::map<std::string, std::pair<const char*, std::size_t>> strayFolders;
        for (const std::string& name : m_source.names()) {
            std::string folder;
            if (const char* why = whyStray(name, folder)) {
                if (folder.empty())
                    add(name, std::string("stray file: ") + why + ", not part of the document");
                else
                    strayFolders.emplace(folder, std::make_pair(why, 0)).first->second.second += 1;
                continue;
            }
            PieceName piece;
            // Misnamed pieces land here as well, with valid unset; checkPieces reports them, and
            // they still make their part known to the other rules.
            if (parsePieceName(name, piece)) {
                m_pieces[piece.part].push_back({name, piece});
                continue;
            }
            m_parts.insert(name);
        }
        for (const auto& folder : strayFolders) {
            const std::size_t files = folder.second.second;
            add(folder.first, std::string("stray folder: ") + folder.second.first + " (" + std::to_string(files) +
                                  (files == 1 ? " file" : " files") + "), not part of the document");
        }
        // Only now do the runs of pieces join the whole parts, under the name of the part and not
        // of the stored pieces, so a relationship to a part stored in pieces finds it.
        for (const auto& run : m_pieces) m_parts.insert(run.first);
        // Where two names have the same key the first in the order of m_parts is kept, which is
        // also the one checkEquivalentNames calls the original.
        for (const std::string& name : m_parts) m_byKey.emplace(equivalenceKey(name), name);
    }

    // Groups the names by equivalenceKey; a group with two or more different names is a conflict.
    // Each name after the first gets a line that points back to the first, so three equivalent
    // names give two lines.
    void checkEquivalentNames() {
        std::map<std::string, std::vector<std::string>> byKey;
        for (const std::string& name : m_parts) byKey[equivalenceKey(name)].push_back(name);
        for (const std::string& name : m_source.names())
            if (m_pieces.count(name)) byKey[equivalenceKey(name)].push_back(name);
        for (const auto& group : byKey) {
            std::vector<std::string> names = group.second;
            std::sort(names.begin(), names.end());
            // A name can be pushed twice, when it is stored both whole and in pieces. Without this
            // step it would be reported as equivalent to itself.
            names.erase(std::unique(names.begin(), names.end()), names.end());
            if (names.size() < 2) continue;
            bool escapes = false;
            // When lower case alone turns every name of the group into the key, letter case
            // explains the clash. If one name still differs from the key, percent escapes played a
            // part and the message says so.
            for (const std::string& name : names) escapes |= asciiLower(name) != group.first;
            for (std::size_t i = 1; i < names.size(); ++i)
                add(names[i], "names the same part as " + names[0] +
                                  (escapes ? " (OPC decodes percent escapes and ignores ASCII letter case in part names)"
                                           : " (OPC ignores ASCII letter case in part names)"));
        }
    }

    // Checks each run of pieces for misnamed, repeated, surplus and absent pieces. All of it works
    // on the names alone and reads no data, and the problems are filed under the part the run
    // should make, not under the stored piece.
    void checkPieces() {
        for (const auto& run : m_pieces) {
            const std::string& part = run.first;
            std::map<unsigned long long, std::vector<std::string>> numbers;
            std::vector<std::string> lasts;
            for (const auto& stored : run.second) {
                const PieceName& piece = stored.second;
                // A misnamed piece is left out of numbers and lasts, so it cannot fill a gap: the
                // piece it was perhaps meant to be is reported as lacking besides.
                if (!piece.valid) {
                    add(part, "interleaved piece " + stored.first +
                                  " is misnamed: pieces are named [k].piece and [k].last.piece, k in decimal "
                                  "without leading zeros");
                    continue;
                }
                // Keyed by value, and shared by plain and last pieces: [1].piece and
                // [1].last.piece both count under 1 and are reported as given 2 times.
                numbers[std::stoull(piece.number)].push_back(stored.first);
                if (piece.last) lasts.push_back(stored.first);
            }
            if (m_source.has(part)) add(part, "is stored both whole and as interleaved pieces");
            for (const auto& number : numbers)
                if (number.second.size() > 1)
                    add(part, "interleaved piece [" + std::to_string(number.first) + "] is given " +
                                  std::to_string(number.second.size()) + " times");
            if (lasts.empty()) add(part, "interleaved part has no last piece ([k].last.piece)");
            if (lasts.size() > 1) add(part, "interleaved part has " + std::to_string(lasts.size()) + " last pieces");
            // With only misnamed pieces there is no highest number, and rbegin below must not be
            // read on an empty map.
            if (numbers.empty()) continue;
            // The end of the run is the highest number present unless exactly one last piece
            // states it. With 0, 1 and 3 and no last piece, the search for gaps goes up to 3 and
            // finds 2.
            unsigned long long last = numbers.rbegin()->first;
            if (lasts.size() == 1) {
                PieceName piece;
                parsePieceName(lasts.front(), piece);
                last = std::stoull(piece.number);
                // Pieces 0, 2 (the last) and 4 give a line for 4 here, and the search for gaps
                // below stops at 2, so it reports 1 and not 3.
                if (numbers.rbegin()->first > last)
                    add(part, "interleaved piece [" + std::to_string(numbers.rbegin()->first) +
                                  "] comes after the last piece [" + std::to_string(last) + "]");
            }
            std::vector<unsigned long long> missing;
            // Stops at six missing numbers, one more than is listed, which is how the list knows
            // to end in dots. A lone [900].last.piece ends the loop after k = 5: [0] to [4] are
            // listed and then the dots.
            for (unsigned long long k = 0; k <= last && missing.size() <= 5; ++k)
                if (!numbers.count(k)) missing.push_back(k);
            // The count is bounded: a huge number in a name must not make a huge loop.
            if (missing.empty()) continue;
            std::string list;
            for (std::size_t i = 0; i < missing.size() && i < 5; ++i)
                list += (i ? ", [" : "[") + std::to_string(missing[i]) + "]";
            if (missing.size() > 5) list += ", ...";
            add(part, "interleaved part lacks piece" + std::string(missing.size() > 1 ? "s " : " ") + list);
        }
    }

    // Sets m_types for the later checks. It stays null when the content types are missing,
    // unreadable or not well-formed; checkXmlParts then passes an empty type to isXmlPart and
    // checkTargetTypes does nothing.
    void checkContentTypes() {
        if (!m_source.has(kContentTypesName)) {
            add(kContentTypesName, "missing: every package needs its content types");
            return;
        }
        // No problem is added here: an entry in the unreadable set has been reported by whoever
        // filled that set.
        if (!readable(kContentTypesName)) return;
        try {
            // The parse happens before reset takes the pointer, so a throw leaves m_types null and
            // not half built.
            m_types.reset(new ContentTypes(m_source.read(kContentTypesName)));
        } catch (const XmlError& e) {
            add(kContentTypesName, std::string("not well-formed XML: ") + e.what());
            return;
        }
        for (const std::string& problem : m_types->problems()) add(kContentTypesName, problem);
        for (const std::string& name : m_parts) {
            // The content types part describes the others and needs no type of its own.
            if (name == kContentTypesName || !m_types->typeOf(name).empty()) continue;
            const std::string extension = partExtension(name);
            add(name, "no content type covers it: " +
                          (extension.empty() ? std::string("it has no extension")
                                             : "no Default for the extension \"" + extension + "\"") +
                          " and no Override");
        }
    }

    // Tells whether the name has the form FOLDER/_rels/NAME.rels, in any ASCII letter case. NAME
    // may be empty, as in "/_rels/.rels", which holds the relationships of the package. The
    // lengths are tested before each compare so that the positions do not wrap below zero.
    static bool isRelationshipsName(const std::string& name) {
        const std::string lower = asciiLower(name);
        const std::size_t slash = lower.rfind('/');
        return slash != std::string::npos && slash >= 6 && lower.compare(slash - 6, 6, "/_rels") == 0 &&
               lower.size() - slash > 5 && lower.compare(lower.size() - 5, 5, ".rels") == 0;
    }

    // Needs a name that isRelationshipsName accepts, as the offsets below count on the "_rels"
    // folder and the ".rels" ending. It reports what is wrong in the part and records its usable
    // relationships for the deep checks.
    void checkRelationships(const std::string& name) {
        const std::size_t slash = name.rfind('/');
        // "/word/_rels/document.xml.rels" has its last slash at 11, so the folder is the first 6
        // characters, "/word/". Relative targets are resolved against this folder, not against the
        // _rels folder.
        const std::string folder = name.substr(0, slash - 5);  // ends in "/"
        // Drops the five characters of ".rels": in the example above 12 characters follow the
        // slash, giving "/word/document.xml". For "/_rels/.rels" none are left, so the result
        // equals the folder and stands for the package itself.
        const std::string sourcePart = folder + name.substr(slash + 1, name.size() - slash - 6);
        const bool ofPackage = sourcePart == folder;
        // The check goes on after this problem, so the targets in the relationships of an absent
        // part are still looked at.
        if (!ofPackage && !m_byKey.count(equivalenceKey(sourcePart)))
            add(name, "relationships of " + sourcePart + ", which is not a part");

        if (!readable(name)) return;
        XmlOutline doc;
        try {
            doc = outlineXml(m_source.read(name));
        } catch (const XmlError& e) {
            add(name, std::string("not well-formed XML: ") + e.what());
            return;
        }
        const XmlElement& root = doc.root;
        if (root.name != "Relationships" || root.ns != kRelationshipsNamespace) {
            add(name, std::string("the root element is not Relationships in the namespace ") + kRelationshipsNamespace);
            return;
        }
        std::map<std::string, long> ids;
        for (const XmlElement& rel : doc.children) {
            const std::string where = "line " + std::to_string(rel.line) + ": ";
            if (rel.name != "Relationship" || rel.ns != kRelationshipsNamespace) {
                add(name, where + "unknown element <" + (rel.prefix.empty() ? "" : rel.prefix + ":") + rel.name + ">");
                continue;
            }
            const std::string* id = rel.attribute("Id");
            const std::string* type = rel.attribute("Type");
            const std::string* target = rel.attribute("Target");
            const std::string* mode = rel.attribute("TargetMode");
            if (!id || !type || !target) {
                // Names only the first attribute that is lacking, in the order Id, Type, Target.
                add(name, where + "Relationship without " + (!id ? "Id" : !type ? "Type" : "Target"));
                continue;
            }
            const std::string label = where + "relationship \"" + *id + "\"";
            // emplace keeps the line of the first use, so a third use also points back to the
            // first. A repeated Id is reported but its target is still checked and recorded;
            // relationship then returns the first of them.
            const auto seen = ids.emplace(*id, rel.line);
            if (!seen.second)
                add(name, label + ": the Id is used again (first on line " + std::to_string(seen.first->second) + ")");
            if (mode && *mode != "Internal" && *mode != "External") {
                add(name, label + ": TargetMode is \"" + *mode + "\", neither Internal nor External");
                continue;
            }
            if (mode && *mode == "External") {
                // External targets are not looked up, as they lead to no part. The Id is kept all
                // the same, so that an r:id that uses it is not reported as no relationship.
                m_externalIds.insert((ofPackage ? std::string() : sourcePart) + "\n" + *id);
                continue;
            }
            // Recorded even when the target leads nowhere: the Id exists, and the missing part is
            // reported here and not a second time by those who use the Id.
            const std::string part = checkTarget(name, label, folder, *target);
            m_relationships[ofPackage ? std::string() : sourcePart].push_back({*id, *type, part});
        }
    }

    void checkXmlParts() {
        // The content types and the relationships parts are passed over because the earlier checks
        // parsed them and reported their faults.
        for (const std::string& name : m_parts) {
            // An incomplete run of pieces is no part to read.
            if (name == kContentTypesName || isRelationshipsName(name) || !m_source.has(name) || !readable(name))
                continue;
            // The type may be empty, for want of a covering content type or of m_types itself;
            // isXmlPart then has only the name to go by.
            if (!isXmlPart(name, m_types ? m_types->typeOf(name) : std::string())) continue;
            std::string data;
            try {
                data = m_source.read(name);
            } catch (const Failure& f) {
                // An entry unpack refuses by its name is not read before.
                if (!m_source.isArchive()) throw;
                add(name, f.what());
                continue;
            }
            const std::string fault = firstXmlFault(data);
            if (fault.empty()) continue;
            add(name, "not well-formed XML: " + fault);
            // Remembered so that readXml refuses the part: counts from a part that breaks off
            // early would make good indexes look out of range.
            m_malformed.insert(name);
        }
    }

    // A part that is read to check what points into it: its bytes, or none
    // when it is unreadable or not well-formed (reported already).
    bool readXml(const std::string& name, std::string& data) {
        if (name.empty() || !m_source.has(name) || !readable(name) || m_malformed.count(name)) return false;
        try {
            data = m_source.read(name);
        } catch (const Failure&) {
            if (!m_source.isArchive()) throw;
            return false;  // reported by checkXmlParts
        }
        return true;
    }

    // Streams the XML in data through visit, up to a fault: that of a part
    // known to be XML is reported already, and another is not worth two
    // reports.
    static void eachNode(const std::string& data, const std::function<void(const XmlReader&)>& visit) {
        // visit has already seen the nodes before a fault, and what it gathered from them is kept.
        // A caller cannot tell a walk that was cut short from a complete one.
        try {
            XmlReader reader(data);
            while (reader.next()) visit(reader);
        } catch (const XmlError&) {
        }
    }

    // A reader finds these parts by their content type as well as by the
    // relationship that reaches them: under another type (the generic
    // application/xml of a lost Override, say) the part is as good as missing.
    void checkTargetTypes() {
        if (!m_types) return;
        for (const auto& source : m_relationships) {
            for (const Relationship& rel : source.second) {
                if (rel.target.empty()) continue;
                // A null result means the kind is unknown here or has no fixed type, so there is
                // nothing to compare.
                const std::vector<std::string>* wanted = typesFor(rel.type);
                if (!wanted) continue;
                const std::string type = m_types->typeOf(rel.target);
                if (type.empty()) continue;  // no content type covers it: said already
                const std::string lower = asciiLower(type);
                // Content types are compared without regard to ASCII letter case.
                if (std::any_of(wanted->begin(), wanted->end(), [&](const std::string& w) { return asciiLower(w) == lower; }))
                    continue;
                const std::string from = source.first.empty() ? std::string("the package") : source.first;
                // The problem is filed under the target, since its content type is what disagrees.
                // Only the first of the accepted types is quoted.
                add(rel.target, "reached as the " + kindOf(rel.type) + " part of " + from + " (relationship \"" +
                                    rel.id + "\") but its content type is " + type + ", not " + wanted->front() +
                                    ": readers that look for it by its type do not find it");
            }
        }
    }

    // The content types a part reached by a relationship of that type may
    // have, or null where any will do.
    static const std::vector<std::string>* typesFor(const std::string& type) {
        static const std::string office = "application/vnd.openxmlformats-officedocument.";
        static const std::string sml = office + "spreadsheetml.", wml = office + "wordprocessingml.",
                                 pml = office + "presentationml.";
        // The key is the last step of the relationship type. The first type of a list is the one
        // quoted in the message, so the order within a list shows in the output. The map is built
        // once and kept, which lets callers hold pointers into it.
        static const std::map<std::string, std::vector<std::string>> known = {
            {"worksheet", {sml + "worksheet+xml", "application/vnd.ms-excel.worksheet"}},
            {"sharedStrings", {sml + "sharedStrings+xml", "application/vnd.ms-excel.sharedStrings"}},
            {"styles", {sml + "styles+xml", wml + "styles+xml", "application/vnd.ms-excel.styles"}},
            {"theme", {office + "theme+xml"}},
            {"slide", {pml + "slide+xml"}},
            {"slideLayout", {pml + "slideLayout+xml"}},
            {"slideMaster", {pml + "slideMaster+xml"}},
            {"notesSlide", {pml + "notesSlide+xml"}},
            {"notesMaster", {pml + "notesMaster+xml"}},
            {"header", {wml + "header+xml"}},
            {"footer", {wml + "footer+xml"}},
            {"footnotes", {wml + "footnotes+xml"}},
            {"endnotes", {wml + "endnotes+xml"}},
            {"numbering", {wml + "numbering+xml"}},
            {"fontTable", {wml + "fontTable+xml"}},
            {"core-properties", {"application/vnd.openxmlformats-package.core-properties+xml"}},
            {"extended-properties", {office + "extended-properties+xml"}},
        };
        static const char* const namespaces[] = {
            "http://schemas.openxmlformats.org/officeDocument/2006/relationships/",
            "http://purl.oclc.org/ooxml/officeDocument/relationships/",
            "http://schemas.openxmlformats.org/package/2006/relationships/metadata/",
        };
        // Each prefix ends in a slash, so what follows it is the bare kind. The same kinds are
        // looked up under all the prefixes, and a type that matches a prefix but has an unknown
        // kind gives null.
        for (const char* ns : namespaces) {
            const std::size_t n = std::strlen(ns);
            if (type.compare(0, n, ns) != 0) continue;
            const auto found = known.find(type.substr(n));
            return found == known.end() ? nullptr : &found->second;
        }
        return nullptr;
    }

    // ".../relationships/worksheet" gives "worksheet". Without a slash rfind returns npos, which
    // wraps to 0 when 1 is added, so the whole string is returned. The namespace is dropped, so
    // both forms of a relationship type give the same kind.
    static std::string kindOf(const std::string& type) {
        return type.substr(type.rfind('/') + 1);
    }

    // The internal relationship of source with that Id, or null.
    const Relationship* relationship(const std::string& source, const std::string& id) const {
        const auto rels = m_relationships.find(source);
        if (rels == m_relationships.end()) return nullptr;
        for (const Relationship& rel : rels->second)
            if (rel.id == id) return &rel;
        return nullptr;
    }

    // Whether source has a relationship of that Id, internal or not.
    bool hasRelationship(const std::string& source, const std::string& id) const {
        return relationship(source, id) || m_externalIds.count(source + "\n" + id);
    }

    // The first internal relationship of source of that kind that leads to a part.
    const Relationship* firstOfKind(const std::string& source, const char* kind) const {
        const auto rels = m_relationships.find(source);
        if (rels == m_relationships.end()) return nullptr;
        for (const Relationship& rel : rels->second)
            if (!rel.target.empty() && kindOf(rel.type) == kind) return &rel;
        return nullptr;
    }

    // The main part, found through the package's relationships, and what it
    // holds that points elsewhere by index or id.
    void checkDocument() {
        const Relationship* main = firstOfKind("", "officeDocument");
        std::string data;
        if (!main || !readXml(main->target, data)) return;
        std::string ns, root;
        eachNode(data, [&](const XmlReader& r) {
            // Only the first start tag is the root; once root has a name the later elements are
            // ignored.
            if (root.empty() && r.node() == XmlReader::Node::Start) {
                ns = r.ns();
                root = r.name();
            }
        });
        if (root == "workbook" && isNs(ns, kSheetNs)) checkWorkbook(main->target, data);
        if (root == "presentation" && isNs(ns, kSlideNs)) checkPresentation(main->target, data);
    }

    static constexpr const char* kSheetNs[] = {"http://schemas.openxmlformats.org/spreadsheetml/2006/main",
                                               "http://purl.oclc.org/ooxml/spreadsheetml/main"};
    static constexpr const char* kSlideNs[] = {"http://schemas.openxmlformats.org/presentationml/2006/main",
                                               "http://purl.oclc.org/ooxml/presentationml/main"};
    static constexpr const char* kRelNs[] = {"http://schemas.openxmlformats.org/officeDocument/2006/relationships",
                                             "http://purl.oclc.org/ooxml/officeDocument/relationships"};

    // Each pair holds the two namespaces in use for the same vocabulary, and either is accepted
    // wherever an element or attribute is looked up.
    static bool isNs(const std::string& uri, const char* const (&either)[2]) {
        return uri == either[0] || uri == either[1];
    }

    // Looks only at attributes without a namespace, so an r:id is not taken for a plain id. A
    // missing attribute and an empty one both give an empty string.
    static std::string attribute(const XmlReader& r, const char* name) {
        for (const XmlAttribute& a : r.attributes())
            if (a.ns.empty() && a.name == name) return a.value;
        return std::string();
    }

    // Goes by the namespace and not the prefix, as a file may bind any prefix to it.
    static std::string relAttribute(const XmlReader& r) {
        for (const XmlAttribute& a : r.attributes())
            if (isNs(a.ns, kRelNs) && a.name == "id") return a.value;
        return std::string();
    }

    // A table that cells point into by index: how many entries it holds,
    // which part holds them, and whether that count is known.
    struct Table {
        bool known = false;
        std::size_t count = 0;
        std::string part;  // "" when the workbook has none
    };

    // The entries of a table part: the children named item of the element
    // named holder at depth (1: the root itself).
    Table countEntries(const std::string& part, std::size_t depth, const char* holder, const char* item) {
        Table table;
        table.part = part;
        std::string data;
        if (!readXml(part, data)) return table;
        std::vector<std::string> open;
        eachNode(data, [&](const XmlReader& r) {
            if (r.node() == XmlReader::Node::Start) {
                if (open.size() == depth && open.back() == holder && r.name() == item && isNs(r.ns(), kSheetNs))
                    ++table.count;
                // Elements of other namespaces are pushed too, as an empty name that matches no
                // holder. If they were left out, their end tags would pop the wrong element and
                // the depth would be off.
                open.push_back(isNs(r.ns(), kSheetNs) ? r.name() : std::string());
            } else if (r.node() == XmlReader::Node::End && !open.empty()) {
                open.pop_back();
            }
        });
        // Reached only when the part could be read. Before that the table is returned as unknown,
        // and the checks that use it keep quiet rather than call every index wrong.
        table.known = true;
        return table;
    }

    // Checks the sheet list first and then each worksheet against the shared strings and cell
    // formats, which are counted once for the whole workbook.
    void checkWorkbook(const std::string& main, const std::string& data) {
        struct Sheet {
            std::string name, id, rel;
        };
        std::vector<Sheet> sheets;
        eachNode(data, [&](const XmlReader& r) {
            if (r.node() == XmlReader::Node::Start && r.name() == "sheet" && isNs(r.ns(), kSheetNs))
                sheets.push_back({attribute(r, "name"), attribute(r, "sheetId"), relAttribute(r)});
        });
        // The pointers lead into sheets, which is complete by now; adding to it after this point
        // could move its elements and leave them dangling.
        std::map<std::string, const Sheet*> byId, byName;
        for (const Sheet& sheet : sheets) {
            const std::string label = "sheet \"" + sheet.name + "\"";
            const auto id = byId.emplace(sheet.id, &sheet);
            if (!id.second)
                add(main, label + " has the sheetId " + sheet.id + " of sheet \"" + id.first->second->name + "\"");
            // Names are compared in lower case, so "Data" and "DATA" clash, while the message
            // shows both as they are written.
            const auto name = byName.emplace(asciiLower(sheet.name), &sheet);
            if (!name.second)
                add(main, label + " has the name of sheet \"" + name.first->second->name +
                              "\" (sheet names ignore letter case)");
            if (!hasRelationship(main, sheet.rel))
                add(main, label + ": its r:id \"" + sheet.rel + "\" is no relationship of " + main);
        }

        Table strings, styles;
        // Without the part: no string to point at, and the one default format.
        strings.known = styles.known = true;
        styles.count = 1;
        // Replaces the whole default table. If the part exists but cannot be read, known becomes
        // false and the indexes into it are not judged.
        if (const Relationship* rel = firstOfKind(main, "sharedStrings")) strings = countEntries(rel->target, 1, "sst", "si");
        if (const Relationship* rel = firstOfKind(main, "styles")) styles = countEntries(rel->target, 2, "cellXfs", "xf");
        for (const Sheet& sheet : sheets) {
            const Relationship* rel = relationship(main, sheet.rel);
            // Sheets reached by another kind of relationship are left out, as their content is not
            // rows and cells that checkSheet could read.
            if (rel && !rel->target.empty() && kindOf(rel->type) == "worksheet")
                checkSheet(rel->target, sheet.name, strings, styles);
        }
    }

    // Cells that point past a table, as one problem line for the sheet part.
    struct OutOfRange {
        std::size_t cells = 0;
        std::string examples;

        // Counts each bad cell but keeps the text of only the first five, so a sheet with a great
        // many of them still gives one short line. With seven, shown gives five examples and " and
        // 2 more".
        void note(const std::string& ref, const std::string& index) {
            if (++cells <= kExamples) examples += (cells > 1 ? ", " : "") + ref + " (" + index + ")";
        }
        std::string shown() const {
            return cells > kExamples ? examples + " and " + std::to_string(cells - kExamples) + " more" : examples;
        }
        static constexpr std::size_t kExamples = 5;
    };

    // Valid indexes run from 0 to count - 1: with 5 entries "4" passes and "5" does not. Empty
    // text, signs, spaces and other characters count as out of range.
    static bool inRange(const std::string& index, const Table& table) {
        // At most nine digits reach stoul, and 999999999 fits even an unsigned long of 32 bits, so
        // the conversion cannot overflow and throw.
        if (index.empty() || index.size() > 9 ||
            !std::all_of(index.begin(), index.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return false;
        return std::stoul(index) < table.count;
    }

    // Words the reason for the message: a table without a part name comes from the defaults in
    // checkWorkbook, when no relationship led to such a part.
    static std::string holds(const Table& table, const char* what, const char* partKind) {
        if (table.part.empty()) return std::string("the workbook has no ") + partKind + " part";
        return table.part + " holds " + std::to_string(table.count) + " " + what;
    }

    // Walks the sheet once and keeps only the state of the current row and cell. Styles are judged
    // at the start tag, which carries the index, but shared strings at the end tag of the cell,
    // when the text of v is complete. The findings are gathered into at most two problem lines.
    void checkSheet(const std::string& part, const std::string& sheet, const Table& strings, const Table& styles) {
        std::string data;
        if (!readXml(part, data)) return;
        OutOfRange badStrings, badStyles;
        unsigned long row = 0;
        std::string ref, type, value;
        bool inValue = false;
        bool hasValue = false;
        eachNode(data, [&](const XmlReader& r) {
            const bool sheetNs = isNs(r.ns(), kSheetNs);
            if (r.node() == XmlReader::Node::Text) {
                // Appended and not assigned, since the text of one element can come in several
                // nodes, as around a comment.
                if (inValue) value += r.text();
                return;
            }
            if (!sheetNs) return;
            if (r.node() == XmlReader::Node::End) {
                if (r.name() == "v") inValue = false;
                // A cell without a value holds nothing to look up.
                if (r.name() == "c" && type == "s" && hasValue && strings.known && !inRange(value, strings))
                    badStrings.note(ref, value);
                return;
            }
            if (r.name() == "row") {
                const std::string number = attribute(r, "r");
                // A row without a number follows the one before it: after r="3" it is row 4. The
                // number serves only to name places in the messages.
                row = number.empty() ? row + 1 : std::strtoul(number.c_str(), nullptr, 10);
                const std::string style = attribute(r, "s");
                const std::string custom = attribute(r, "customFormat");
                // The style of a row counts only when customFormat is set, so an index without
                // that flag is passed over.
                if (!style.empty() && (custom == "1" || custom == "true") && styles.known && !inRange(style, styles))
                    badStyles.note("row " + std::to_string(row), style);
            } else if (r.name() == "c") {
                // Sets up the state for the new cell. Without clearing value and hasValue, a cell
                // without v would be judged by the text of the cell before it.
                ref = attribute(r, "r");
                if (ref.empty()) ref = "a cell of row " + std::to_string(row);
                type = attribute(r, "t");
                value.clear();
                hasValue = false;
                const std::string style = attribute(r, "s");
                if (!style.empty() && styles.known && !inRange(style, styles)) badStyles.note(ref, style);
            } else if (r.name() == "v") {
                // hasValue keeps a missing v apart from an empty one. An empty v in a
                // shared-string cell is reported, because no text is no valid index.
                inValue = hasValue = true;
            }
        });
        const std::string of = "sheet \"" + sheet + "\": ";
        if (badStrings.cells)
            add(part, of + cellsText(badStrings) + " past the shared strings (" +
                          holds(strings, "shared strings", "shared-strings") + "): " + badStrings.shown());
        if (badStyles.cells)
            add(part, of + cellsText(badStyles) + " past the cell formats (" + holds(styles, "cell formats", "styles") +
                          "): " + badStyles.shown());
    }

    static std::string cellsText(const OutOfRange& bad) {
        return std::to_string(bad.cells) + (bad.cells == 1 ? " cell points" : " cells point");
    }

    // Slides are numbered from 1 in the order of their sldId elements, and the messages use that
    // number. The maps keep the first slide with each id and each r:id, so a later repeat points
    // back to it.
    void checkPresentation(const std::string& main, const std::string& data) {
        std::map<std::string, std::size_t> byId, byRel;
        std::size_t number = 0;
        eachNode(data, [&](const XmlReader& r) {
            if (r.node() != XmlReader::Node::Start || r.name() != "sldId" || !isNs(r.ns(), kSlideNs)) return;
            const std::string label = "slide " + std::to_string(++number);
            const std::string id = attribute(r, "id");
            const std::string rel = relAttribute(r);
            const auto seenId = byId.emplace(id, number);
            if (!seenId.second)
                add(main, label + " has the sldId " + id + " of slide " + std::to_string(seenId.first->second));
            const auto seenRel = byRel.emplace(rel, number);
            if (!seenRel.second)
                add(main, label + " is slide " + std::to_string(seenRel.first->second) + " again (r:id \"" + rel + "\")");
            // Asks only whether the Id exists, be it internal or external; whether its target is a
            // part was settled in checkRelationships.
            if (!hasRelationship(main, rel))
                add(main, label + ": its r:id \"" + rel + "\" is no relationship of " + main);
        });
    }

    // The stored name of the part OPC takes name for, or "".
    std::string find(const std::string& name) const {
        const auto found = m_byKey.find(equivalenceKey(name));
        return found == m_byKey.end() ? std::string() : found->second;
    }

    // base: the folder of the source part, ending in "/". Returns the part
    // the target leads to, or "" when it is none.
    std::string checkTarget(const std::string& name, const std::string& label, const std::string& base,
                            const std::string& target) {
        const ResolvedTarget resolved = resolveTarget(base, target);
        switch (resolved.kind) {
        case ResolvedTarget::Kind::SourceItself:
            // A target that stays within its own source part is no fault, but it gives no other
            // part to record, so it returns empty without a problem line.
            return std::string();
        case ResolvedTarget::Kind::AbsoluteUri:
            add(name, label + ": the target \"" + target + "\" is an absolute URI but TargetMode is not External");
            return std::string();
        case ResolvedTarget::Kind::OutOfPackage:
            add(name, label + ": the target \"" + target + "\" leads out of the package");
            return std::string();
        case ResolvedTarget::Kind::Part:
            break;
        }
        std::string found = find(resolved.name);
        if (found.empty()) add(name, label + ": the target " + resolved.name + " is not a part");
        return found;
    }

    // Both are references: the source and the scope must outlive the Finder.
    PartSource& m_source;
    const CheckScope& m_scope;
    std::unique_ptr<ContentTypes> m_types;
    // Holds no stray files and no single pieces. Being a set, it also fixes the order in which the
    // parts are checked.
    std::set<std::string> m_parts;
    std::map<std::string, std::string> m_byKey;  // equivalenceKey -> the part's name
    // The internal relationships of each source part ("" for the package),
    // as written, with the part each leads to ("" for none).
    std::map<std::string, std::vector<Relationship>> m_relationships;
    // Kept apart from m_relationships so that the searches for a part to follow do not meet
    // external targets.
    std::set<std::string> m_externalIds;
    std::set<std::string> m_malformed;  // XML parts found not well-formed  // "SOURCE\nID" of each external relationship
    // From the name of the part to its pieces, each with its stored name and what parsePieceName
    // made of it.
    std::map<std::string, std::vector<std::pair<std::string, PieceName>>> m_pieces;
    std::vector<Problem> m_problems;
};

}  // namespace

std::vector<Problem> findProblems(PartSource& source) {
    // The temporary scope lives until the call has returned, which is long enough for the Finder
    // inside to refer to it.
    return findProblems(source, CheckScope());
}

std::vector<Problem> findProblems(PartSource& source, const CheckScope& scope) {
    return Finder(source, scope).run();
}

namespace {

// Looks for a step that is exactly "..", with either slash as the separator. "a/../b" and "..\\x"
// climb, while "a..b" does not. The loop runs one past the last character so that the final step
// is compared too.
bool climbsOut(const std::string& entry) {
    std::size_t start = 0;
    for (std::size_t end = 0; end <= entry.size(); ++end) {
        if (end < entry.size() && entry[end] != '/' && entry[end] != '\\') continue;
        if (entry.compare(start, end - start, "..") == 0) return true;
        start = end + 1;
    }
    return false;
}

}  // namespace

// Finds what shows only in the archive itself: entries refused by name and entries that fail when
// expanded. The names of those that cannot be read are added to unreadable, which Finder then
// consults so as not to read them again.
std::vector<Problem> findArchiveProblems(const ZipArchive& zip, std::set<std::string>& unreadable) {
    const EntryCatalogue entries = catalogueEntries(zip);
    std::vector<Problem> problems;
    for (const EntryCatalogue::Refusal& refusal : entries.refusals)
        problems.push_back({entryLabel(refusal.entry), "unpack refuses it: " + refusal.reason +
                                                           (climbsOut(refusal.entry)
                                                                ? " (the name climbs out of the package)"
                                                                : "")});
    // Read in full, as unpack reads them: a CRC or a size that does not match
    // shows only so.
    std::uint64_t at = 0;
    // A refusal for the archive as a whole makes every item unreadable, so the loop below expands
    // nothing at all.
    const bool expands = !zip.totalExpansionRefusal(at).empty();
    for (const EntryCatalogue::Item& item : entries.items) {
        // Already a problem line above, and not to be expanded.
        if (expands || !zip.expansionRefusal(item.index).empty()) {
            // The slash turns the entry name into the form the stored names have in Finder;
            // without it the lookup in readable would not match.
            unreadable.insert("/" + item.rel);
            continue;
        }
        try {
            // The bytes are thrown away as they come. The call is made for the failure it throws
            // when an entry does not expand as its record says.
            zip.stream(item.index, printable(item.rel), [](const char*, std::size_t) {});
        } catch (const Failure& f) {
            problems.push_back({f.part(), f.what()});
            unreadable.insert("/" + item.rel);
        }
    }
    return problems;
}

// The part name and the message can both hold text from the package, so printable is applied to
// the joined line.
std::string problemLine(const Problem& problem) {
    return printable(problem.part + ": " + problem.message);
}

// Uses the default scope and does not call findArchiveProblems, so the entries are not expanded in
// full for these warnings. The return value is the number of warnings given.
std::size_t warnAboutProblems(const std::string& command, const std::string& path, const Options& options) {
    const std::unique_ptr<PartSource> source = openSource(path, options);
    const std::vector<Problem> problems = findProblems(*source);
    for (const Problem& problem : problems) report(Diagnostic::Warning, command, path, problem.part, problem.message);
    return problems.size();
}

// Returns 0 when nothing was found and 1 when there are problems, which go to standard output as
// the result of the command. Failures that keep the check from being made are thrown instead.
int runCheck(const std::vector<std::string>& args, const Options& options) {
    std::vector<Problem> problems;
    std::unique_ptr<PartSource> source;
    try {
        source = openSource(args.at(0), options);
    } catch (const NotAPackageFolder& e) {
        // As an archive without the entry is reported: a problem of the package.
        problems.push_back({kContentTypesName, std::string("missing: ") + e.what()});
    }
    if (source) {
        CheckScope scope;
        scope.deep = options.deep;
        // Must come before findProblems, as it fills scope.unreadable. Its problems also come
        // first in the output, ahead of those sorted by part.
        if (const ZipArchive* zip = source->archive()) problems = findArchiveProblems(*zip, scope.unreadable);
        for (Problem& problem : findProblems(*source, scope)) problems.push_back(std::move(problem));
    }
    std::string out;
    for (const Problem& problem : problems) out += problemLine(problem) + "\n";
    // With no problems fwrite is skipped but the flush is still made. A full disk or a closed pipe
    // may show only at the flush, since the output is buffered until then, so both results are
    // tested.
    if ((!out.empty() && std::fwrite(out.data(), 1, out.size(), stdout) != out.size()) || std::fflush(stdout) != 0) {
        // A reader that closed the pipe early is told apart from a real write error by its own
        // exception type. errno has to be looked at before another call can change it.
        if (errno == EPIPE) throw OutputClosed();
        throw Failure("standard output", "", std::string("could not write: ") + std::strerror(errno));
    }
    return problems.empty() ? 0 : 1;
}

}  // namespace opcdir

// opcdir check, and the same rules behind pack's warnings.
#include "commands/Check.h"

#include "cli/Errors.h"
#include "cli/Report.h"
#include "commands/Commands.h"
#include "package/ContentTypes.h"
#include "package/NameRules.h"
#include "package/PartNames.h"
#include "xml/Xml.h"
#include "xml/XmlReader.h"
#include "zip/Archive.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cctype>
#include <cstdio>
#include <map>
#include <memory>
#include <set>

namespace opcdir {

namespace {

const char* const kRelationshipsNamespace = "http://schemas.openxmlformats.org/package/2006/relationships";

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
        if (m_scope.deep) checkXmlParts();
        std::stable_sort(m_problems.begin(), m_problems.end(),
                         [](const Problem& a, const Problem& b) { return a.part < b.part; });
        return std::move(m_problems);
    }

private:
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
        for (const auto& run : m_pieces) m_parts.insert(run.first);
        for (const std::string& name : m_parts) m_keys.insert(equivalenceKey(name));
    }

    void checkEquivalentNames() {
        std::map<std::string, std::vector<std::string>> byKey;
        for (const std::string& name : m_parts) byKey[equivalenceKey(name)].push_back(name);
        for (const std::string& name : m_source.names())
            if (m_pieces.count(name)) byKey[equivalenceKey(name)].push_back(name);
        for (const auto& group : byKey) {
            std::vector<std::string> names = group.second;
            std::sort(names.begin(), names.end());
            names.erase(std::unique(names.begin(), names.end()), names.end());
            if (names.size() < 2) continue;
            bool escapes = false;
            for (const std::string& name : names) escapes |= asciiLower(name) != group.first;
            for (std::size_t i = 1; i < names.size(); ++i)
                add(names[i], "names the same part as " + names[0] +
                                  (escapes ? " (OPC decodes percent escapes and ignores ASCII letter case in part names)"
                                           : " (OPC ignores ASCII letter case in part names)"));
        }
    }

    void checkPieces() {
        for (const auto& run : m_pieces) {
            const std::string& part = run.first;
            std::map<unsigned long long, std::vector<std::string>> numbers;
            std::vector<std::string> lasts;
            for (const auto& stored : run.second) {
                const PieceName& piece = stored.second;
                if (!piece.valid) {
                    add(part, "interleaved piece " + stored.first +
                                  " is misnamed: pieces are named [k].piece and [k].last.piece, k in decimal "
                                  "without leading zeros");
                    continue;
                }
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
            if (numbers.empty()) continue;
            unsigned long long last = numbers.rbegin()->first;
            if (lasts.size() == 1) {
                PieceName piece;
                parsePieceName(lasts.front(), piece);
                last = std::stoull(piece.number);
                if (numbers.rbegin()->first > last)
                    add(part, "interleaved piece [" + std::to_string(numbers.rbegin()->first) +
                                  "] comes after the last piece [" + std::to_string(last) + "]");
            }
            std::vector<unsigned long long> missing;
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

    void checkContentTypes() {
        if (!m_source.has(kContentTypesName)) {
            add(kContentTypesName, "missing: every package needs its content types");
            return;
        }
        if (!readable(kContentTypesName)) return;
        try {
            m_types.reset(new ContentTypes(m_source.read(kContentTypesName)));
        } catch (const XmlError& e) {
            add(kContentTypesName, std::string("not well-formed XML: ") + e.what());
            return;
        }
        for (const std::string& problem : m_types->problems()) add(kContentTypesName, problem);
        for (const std::string& name : m_parts) {
            if (name == kContentTypesName || !m_types->typeOf(name).empty()) continue;
            const std::string extension = partExtension(name);
            add(name, "no content type covers it: " +
                          (extension.empty() ? std::string("it has no extension")
                                             : "no Default for the extension \"" + extension + "\"") +
                          " and no Override");
        }
    }

    static bool isRelationshipsName(const std::string& name) {
        const std::string lower = asciiLower(name);
        const std::size_t slash = lower.rfind('/');
        return slash != std::string::npos && slash >= 6 && lower.compare(slash - 6, 6, "/_rels") == 0 &&
               lower.size() - slash > 5 && lower.compare(lower.size() - 5, 5, ".rels") == 0;
    }

    void checkRelationships(const std::string& name) {
        const std::size_t slash = name.rfind('/');
        const std::string folder = name.substr(0, slash - 5);  // ends in "/"
        const std::string sourcePart = folder + name.substr(slash + 1, name.size() - slash - 6);
        const bool ofPackage = sourcePart == folder;
        if (!ofPackage && !m_keys.count(equivalenceKey(sourcePart)))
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
                add(name, where + "Relationship without " + (!id ? "Id" : !type ? "Type" : "Target"));
                continue;
            }
            const std::string label = where + "relationship \"" + *id + "\"";
            const auto seen = ids.emplace(*id, rel.line);
            if (!seen.second)
                add(name, label + ": the Id is used again (first on line " + std::to_string(seen.first->second) + ")");
            if (mode && *mode != "Internal" && *mode != "External") {
                add(name, label + ": TargetMode is \"" + *mode + "\", neither Internal nor External");
                continue;
            }
            if (mode && *mode == "External") continue;
            checkTarget(name, label, folder, *target);
        }
    }

    void checkXmlParts() {
        for (const std::string& name : m_parts) {
            // An incomplete run of pieces is no part to read.
            if (name == kContentTypesName || isRelationshipsName(name) || !m_source.has(name) || !readable(name))
                continue;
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
            if (!fault.empty()) add(name, "not well-formed XML: " + fault);
        }
    }

    // base: the folder of the source part, ending in "/".
    void checkTarget(const std::string& name, const std::string& label, const std::string& base,
                     const std::string& target) {
        std::string path = target.substr(0, target.find('#'));
        if (path.empty()) return;  // the source part itself
        std::size_t schemeEnd = 0;
        while (schemeEnd < path.size() && (std::isalnum(static_cast<unsigned char>(path[schemeEnd])) ||
                                           path[schemeEnd] == '+' || path[schemeEnd] == '-' || path[schemeEnd] == '.'))
            ++schemeEnd;
        if (schemeEnd > 0 && schemeEnd < path.size() && path[schemeEnd] == ':' &&
            std::isalpha(static_cast<unsigned char>(path[0]))) {
            add(name, label + ": the target \"" + target + "\" is an absolute URI but TargetMode is not External");
            return;
        }
        if (path.front() != '/') path = base + path;
        std::vector<std::string> segments;
        std::size_t start = 1;
        while (start <= path.size()) {
            const std::size_t end = std::min(path.find('/', start), path.size());
            const std::string segment = path.substr(start, end - start);
            if (segment == "..") {
                if (segments.empty()) {
                    add(name, label + ": the target \"" + target + "\" leads out of the package");
                    return;
                }
                segments.pop_back();
            } else if (segment != "." && !(segment.empty() && end < path.size())) {
                segments.push_back(segment);
            }
            start = end + 1;
        }
        std::string resolved;
        for (const std::string& segment : segments) resolved += "/" + segment;
        if (resolved.empty()) resolved = "/";
        if (!m_keys.count(equivalenceKey(resolved)))
            add(name, label + ": the target " + resolved + " is not a part");
    }

    PartSource& m_source;
    const CheckScope& m_scope;
    std::unique_ptr<ContentTypes> m_types;
    std::set<std::string> m_parts;
    std::set<std::string> m_keys;
    std::map<std::string, std::vector<std::pair<std::string, PieceName>>> m_pieces;
    std::vector<Problem> m_problems;
};

}  // namespace

std::vector<Problem> findProblems(PartSource& source) {
    return findProblems(source, CheckScope());
}

std::vector<Problem> findProblems(PartSource& source, const CheckScope& scope) {
    return Finder(source, scope).run();
}

namespace {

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
    const bool expands = !zip.totalExpansionRefusal(at).empty();
    for (const EntryCatalogue::Item& item : entries.items) {
        // Already a problem line above, and not to be expanded.
        if (expands || !zip.expansionRefusal(item.index).empty()) {
            unreadable.insert("/" + item.rel);
            continue;
        }
        try {
            zip.stream(item.index, printable(item.rel), [](const char*, std::size_t) {});
        } catch (const Failure& f) {
            problems.push_back({f.part(), f.what()});
            unreadable.insert("/" + item.rel);
        }
    }
    return problems;
}

std::string problemLine(const Problem& problem) {
    return printable(problem.part + ": " + problem.message);
}

std::size_t warnAboutProblems(const std::string& command, const std::string& path, const Options& options) {
    const std::unique_ptr<PartSource> source = openSource(path, options);
    const std::vector<Problem> problems = findProblems(*source);
    for (const Problem& problem : problems) report(Diagnostic::Warning, command, path, problem.part, problem.message);
    return problems.size();
}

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
        if (const ZipArchive* zip = source->archive()) problems = findArchiveProblems(*zip, scope.unreadable);
        for (Problem& problem : findProblems(*source, scope)) problems.push_back(std::move(problem));
    }
    std::string out;
    for (const Problem& problem : problems) out += problemLine(problem) + "\n";
    if ((!out.empty() && std::fwrite(out.data(), 1, out.size(), stdout) != out.size()) || std::fflush(stdout) != 0) {
        if (errno == EPIPE) throw OutputClosed();
        throw Failure("standard output", "", std::string("could not write: ") + std::strerror(errno));
    }
    return problems.empty() ? 0 : 1;
}

}  // namespace opcdir

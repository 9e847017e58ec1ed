/*
 * Reads the content-types XML into a list of entries, finds the entry that covers a part, and
 * works out the edit that makes a part covered. The constructor fills the entries and problems
 * once; the lookups then scan them, comparing names by the key functions of NameRules. coverPart
 * goes from text to text: it parses, decides whether an entry is needed, splices or rewrites, and
 * parses its own result before returning it. coverInPackage sets that between reading the
 * package's stream and writing it back, so bytes are written only after they passed that check.
 */
#include "package/ContentTypes.h"

#include "cli/Errors.h"
#include "package/NameRules.h"
#include "package/Streams.h"
#include "xml/Xml.h"
#include "xml/XmlReader.h"

#include <cstring>
#include <map>

namespace opcdir {

// A const at namespace scope is local to its source file by default; the extern declaration in the
// header included above is what lets other files link to it.
const char* const kContentTypesNamespace = "http://schemas.openxmlformats.org/package/2006/content-types";

namespace {

const char* const kContentTypesPart = "/[Content_Types].xml";

// The media types Office and other OPC producers give these extensions.
// "bin" is left out on purpose: OLE objects, printer settings and VBA
// projects all use it, each with another type.
const std::map<std::string, const char*>& knownTypes() {
    // Keys must be lower case: knownContentType lowers the extension before it looks here, so a
    // key such as "PNG" would not be found. Built on the first call and kept until the program
    // ends.
    static const std::map<std::string, const char*> table = {
        {"bmp", "image/bmp"},
        {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {"emf", "image/x-emf"},
        {"gif", "image/gif"},
        {"jpeg", "image/jpeg"},
        {"jpg", "image/jpeg"},
        {"mp3", "audio/mpeg"},
        {"mp4", "video/mp4"},
        {"odttf", "application/vnd.openxmlformats-officedocument.obfuscatedFont"},
        {"pdf", "application/pdf"},
        {"png", "image/png"},
        {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
        {"rels", "application/vnd.openxmlformats-package.relationships+xml"},
        {"svg", "image/svg+xml"},
        {"tif", "image/tiff"},
        {"tiff", "image/tiff"},
        {"txt", "text/plain"},
        {"vml", "application/vnd.openxmlformats-officedocument.vmlDrawing"},
        {"wav", "audio/wav"},
        {"wdp", "image/vnd.ms-photo"},
        {"webp", "image/webp"},
        {"wmf", "image/x-wmf"},
        {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
        {"xml", "application/xml"},
    };
    return table;
}

bool isTokenChar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    // strchr also finds the terminating NUL of its string, so without the first test a NUL byte
    // would count as a token character.
    return c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// Moves at past a token; false when there is none.
bool skipToken(const std::string& s, std::size_t& at) {
    const std::size_t start = at;
    while (at < s.size() && isTokenChar(s[at])) ++at;
    return at > start;
}

// Moving past nothing is fine here, unlike in skipToken: spaces are optional wherever this is
// called.
void skipSpace(const std::string& s, std::size_t& at) {
    while (at < s.size() && (s[at] == ' ' || s[at] == '\t')) ++at;
}

std::string lineLabel(long line) {
    return "line " + std::to_string(line) + ": ";
}

// The key and the type are escaped for an attribute; name and keyAttribute go in as they are and
// must be valid XML names already.
std::string element(const char* name, const std::string& keyAttribute, const std::string& key, const std::string& type) {
    return std::string("<") + name + " " + keyAttribute + "=\"" + xmlAttributeEscape(key) + "\" ContentType=\"" +
           xmlAttributeEscape(type) + "\"/>";
}

// current with text put just before the root's end tag, in the layout of the
// entries before it, or empty when the end tag cannot be found.
std::string insertBeforeEnd(const std::string& current, const std::string& rootName, const std::string& text) {
    const std::string endTag = "</" + rootName;
    std::size_t end = current.rfind(endTag);
    // A root written as "<Types/>" has no end tag and ends here. The empty result makes coverPart
    // turn to the XML library.
    if (end == std::string::npos) return std::string();
    std::size_t after = end + endTag.size();
    while (after < current.size() && std::strchr(" \t\r\n", current[after]) && current[after] != '\0') ++after;
    // Spaces may stand before the ">", but a longer name that only begins with the root's, such as
    // "</TypesX>", is refused.
    if (after >= current.size() || current[after] != '>') return std::string();

    // From spaceStart to end lies the white space between the last entry and the end tag. Whether
    // it holds a newline tells if the entries are laid out one a line.
    std::size_t spaceStart = end;
    while (spaceStart > 0 && std::strchr(" \t\r\n", current[spaceStart - 1]) && current[spaceStart - 1] != '\0')
        --spaceStart;
    const std::string space = current.substr(spaceStart, end - spaceStart);
    if (space.find('\n') == std::string::npos) return current.substr(0, end) + text + current.substr(end);
    // One entry a line: indent as the line of the last entry is.
    const std::string newline = space.find("\r\n") != std::string::npos ? "\r\n" : "\n";
    // The search starts at the last byte before that white space, so it finds the newline that
    // begins the line the last entry ends on. With no newline before it, the indent is measured
    // from the start of the text.
    const std::size_t lineStart = current.rfind('\n', spaceStart == 0 ? 0 : spaceStart - 1);
    std::size_t indentEnd = lineStart == std::string::npos ? 0 : lineStart + 1;
    const std::size_t indentStart = indentEnd;
    while (indentEnd < spaceStart && (current[indentEnd] == ' ' || current[indentEnd] == '\t')) ++indentEnd;
    const std::string indent = current.substr(indentStart, indentEnd - indentStart);
    // The old white space stays behind the new text, so the end tag keeps its own indent: "
    // <Default/>\n</Types>" becomes "  <Default/>\n  NEW\n</Types>".
    return current.substr(0, spaceStart) + newline + indent + text + current.substr(spaceStart);
}

// Lines are left out, since an insertion can move them and the entry coverPart expects has no real
// one. Order counts and keys compare as written, so "/A.xml" and "/a.xml" differ here though the
// lookups take them as one.
bool sameEntries(const std::vector<ContentTypes::Entry>& a, const std::vector<ContentTypes::Entry>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].isDefault != b[i].isDefault || a[i].key != b[i].key || a[i].type != b[i].type) return false;
    return true;
}

}  // namespace

const char* knownContentType(const std::string& extension) {
    const auto found = knownTypes().find(asciiLower(extension));
    return found == knownTypes().end() ? nullptr : found->second;
}

const char* whyNotMediaType(const std::string& text) {
    std::size_t at = 0;
    if (!skipToken(text, at) || at >= text.size() || text[at] != '/') return "it is not of the form type/subtype";
    ++at;
    if (!skipToken(text, at)) return "it is not of the form type/subtype";
    for (;;) {
        skipSpace(text, at);
        // The only way to succeed: the text ends after the subtype or after a whole parameter.
        // "text/plain;" does not stop here with null, because the ";" demands a parameter name
        // after it.
        if (at == text.size()) return nullptr;
        if (text[at] != ';') return "it has characters a media type cannot hold";
        ++at;
        skipSpace(text, at);
        if (!skipToken(text, at) || at >= text.size() || text[at] != '=') return "a parameter is not of the form name=value";
        ++at;
        if (at < text.size() && text[at] == '"') {
            for (++at; at < text.size() && text[at] != '"'; ++at)
                if (text[at] == '\\') ++at;
            // A backslash skips the byte after it, so an escaped quote does not close the value.
            // One that ends the text takes at to size + 1, hence >= and not ==.
            if (at >= text.size()) return "a quoted parameter value is not closed";
            ++at;
        } else if (!skipToken(text, at)) {
            return "a parameter is not of the form name=value";
        }
    }
}

ContentTypes::ContentTypes(const std::string& bytes) {
    // Streamed: a hostile part of a gigabyte of entries holds no tree.
    const XmlOutline doc = outlineXml(bytes);
    const XmlElement& root = doc.root;
    m_prefix = root.prefix;
    if (root.name != "Types" || root.ns != kContentTypesNamespace) {
        m_problems.push_back("the root element is not Types in the namespace " + std::string(kContentTypesNamespace));
        // No entries are read from a foreign root, so typeOf then gives an empty type for every
        // part.
        return;
    }
    // The line each key was first given on. Defaults and Overrides have a map each, because an
    // extension and a part name are different kinds of key.
    std::map<std::string, long> defaults;
    std::map<std::string, long> overrides;
    for (const XmlElement& child : doc.children) {
        const std::string where = lineLabel(child.line);
        const bool isDefault = child.name == "Default";
        if (child.ns != kContentTypesNamespace || (!isDefault && child.name != "Override")) {
            m_problems.push_back(where + "unknown element <" + (child.prefix.empty() ? "" : child.prefix + ":") +
                                 child.name + ">");
            continue;
        }
        const char* keyName = isDefault ? "Extension" : "PartName";
        const std::string* key = child.attribute(keyName);
        const std::string* type = child.attribute("ContentType");
        if (!key || !type) {
            m_problems.push_back(where + child.name + " without " + (key ? "ContentType" : keyName));
            continue;
        }
        if (const char* why = whyNotMediaType(*type)) {
            m_problems.push_back(where + "the ContentType \"" + *type + "\" is no media type: " + why);
            continue;
        }
        // A Default for "tar.gz" could never match, as partExtension returns only what follows the
        // last dot.
        if (isDefault && (key->empty() || key->find('.') != std::string::npos || key->find('/') != std::string::npos)) {
            m_problems.push_back(where + "the Extension \"" + *key + "\" is no extension");
            continue;
        }
        if (!isDefault && (key->empty() || key->front() != '/')) {
            m_problems.push_back(where + "the PartName \"" + *key + "\" does not begin with \"/\"");
            continue;
        }
        auto& seen = isDefault ? defaults : overrides;
        // Only entries that passed the checks above are recorded, so a bad entry does not turn a
        // later good one for the same key into a duplicate. Among good ones the first wins.
        const auto inserted = seen.emplace(isDefault ? asciiLower(*key) : equivalenceKey(*key), child.line);
        if (!inserted.second) {
            m_problems.push_back(where + child.name + " for " + (isDefault ? "the extension \"" : "the part \"") + *key +
                                 "\" given again (first on line " + std::to_string(inserted.first->second) + ")");
            continue;
        }
        // The key is kept as written, for reports and for comparing before and after an edit; the
        // lookups normalise it each time.
        m_entries.push_back({isDefault, *key, *type, child.line});
    }
}

// The pointer is into m_entries and lasts no longer than this object. At most one entry can match,
// since the constructor skips repeats under the same key.
const ContentTypes::Entry* ContentTypes::overrideFor(const std::string& partName) const {
    const std::string key = equivalenceKey(partName);
    for (const Entry& e : m_entries)
        if (!e.isDefault && equivalenceKey(e.key) == key) return &e;
    return nullptr;
}

const ContentTypes::Entry* ContentTypes::defaultFor(const std::string& extension) const {
    // A name without a dot, or with its last dot at the end, has an empty extension and can be
    // covered by an Override only.
    if (extension.empty()) return nullptr;
    const std::string key = asciiLower(extension);
    for (const Entry& e : m_entries)
        if (e.isDefault && asciiLower(e.key) == key) return &e;
    return nullptr;
}

std::string ContentTypes::typeOf(const std::string& partName) const {
    if (const Entry* e = overrideFor(partName)) return e->type;
    if (const Entry* e = defaultFor(partExtension(partName))) return e->type;
    return std::string();
}

ContentTypesEdit coverPart(const std::string& current, const std::string& partName, const std::string& requestedType) {
    const ContentTypes types(current);
    const XmlElement root = XmlDocument(current).root();
    // The constructor merely notes a wrong root as a problem. An edit must stop there, since an
    // entry added under another root would cover nothing.
    if (root.name != "Types" || root.ns != kContentTypesNamespace)
        throw XmlError("its root element is not Types in the content-types namespace");
    const std::string extension = partExtension(partName);
    const ContentTypes::Entry* override = types.overrideFor(partName);
    const ContentTypes::Entry* byDefault = types.defaultFor(extension);

    ContentTypesEdit edit;
    bool isDefault = false;
    std::string type = requestedType;
    if (requestedType.empty()) {
        // With no type asked for, whatever type covers the part already will do.
        if (override || byDefault) return edit;
        const char* known = knownContentType(extension);
        if (!known) {
            edit.uncovered = true;
            edit.report = "no content type covers " + partName + ": " +
                          (extension.empty() ? std::string("it has no extension")
                                             : "the extension \"" + extension + "\" is not one put knows") +
                          "; give one with --content-type TYPE";
            return edit;
        }
        isDefault = true;
        type = known;
    } else if (override ? override->type == requestedType : byDefault && byDefault->type == requestedType) {
        // Where there is an Override its type alone decides, since it hides the Default. If "png"
        // defaults to image/png but the part's Override says image/gif, a request for image/png
        // still needs an edit.
        return edit;
    }

    // The new entry takes the root's prefix, so it lands in its namespace.
    const std::string prefix = root.prefix.empty() ? "" : root.prefix + ":";
    const std::string rootName = prefix + root.name;
    // The text to insert carries the root's prefix; the text shown in the report below leaves it
    // out.
    const std::string added = isDefault ? element((prefix + "Default").c_str(), "Extension", asciiLower(extension), type)
                                        : element((prefix + "Override").c_str(), "PartName", partName, type);
    const std::string shown = isDefault ? element("Default", "Extension", asciiLower(extension), type)
                                        : element("Override", "PartName", partName, type);
    // What the edited part must parse to: the old entries in their order, less the replaced
    // Override, with the new entry last. sameEntries compares by position, so an entry written
    // anywhere else fails the check.
    std::vector<ContentTypes::Entry> expected = types.entries();
    if (override) {
        const std::string old = element("Override", "PartName", override->key, override->type);
        const std::string key = equivalenceKey(partName);
        for (auto it = expected.begin(); it != expected.end(); ++it)
            if (!it->isDefault && equivalenceKey(it->key) == key) {
                expected.erase(it);
                break;
            }
        // Matches by equivalenceKey as overrideFor does, so an Override whose name differs only in
        // letter case or percent-encoding is replaced, not left beside the new one.
        edit.bytes = rewriteRootChildren(
            current,
            [&](const XmlElement& e) {
                const std::string* name = e.attribute("PartName");
                return e.name == "Override" && e.ns == kContentTypesNamespace && name && equivalenceKey(*name) == key;
            },
            "Override", {{"PartName", partName}, {"ContentType", type}});
        edit.report = "replaced " + old + " with " + shown + " in " + kContentTypesPart;
    } else {
        edit.bytes = insertBeforeEnd(current, rootName, added);
        edit.report = "added " + shown + " to " + kContentTypesPart;
    }
    // The 0 stands for no line; sameEntries does not look at it.
    expected.push_back({isDefault, isDefault ? asciiLower(extension) : partName, type, 0});

    // Byte surgery is checked, not trusted: the result must hold exactly the
    // old entries and the new one, or the XML library writes it instead.
    bool good = false;
    // The splice can go wrong in text that is still well-formed: if a comment after the root holds
    // "</Types>", the last match is inside it and the entry lands in the comment. Parsing again
    // shows the entry missing.
    if (!edit.bytes.empty()) {
        try {
            const ContentTypes after(edit.bytes);
            // Skipped elements are not among the entries, so the number of problems is compared
            // too, to notice one that was lost or newly made.
            good = sameEntries(after.entries(), expected) && after.problems().size() == types.problems().size();
        } catch (const XmlError&) {
        }
    }
    // Only an insertion gets this second attempt; a replacement has been through the XML library
    // already.
    if (!good && !override) {
        edit.bytes = rewriteRootChildren(
            current, [](const XmlElement&) { return false; }, isDefault ? "Default" : "Override",
            {{isDefault ? "Extension" : "PartName", isDefault ? asciiLower(extension) : partName}, {"ContentType", type}});
        const ContentTypes after(edit.bytes);
        good = sameEntries(after.entries(), expected);
    }
    // A requestedType that is no media type ends here as well, as the parser skips the new entry
    // and it is missing from the result.
    if (!good) throw XmlError("could not add the entry without losing another");
    return edit;
}

ContentTypesEdit coverInPackage(opc::interfaces::IPhysicalPackage& package, const std::string& pkgPath,
                           const std::string& partName, const std::string& requestedType) {
    std::string current;
    guarded(pkgPath, kContentTypesPart, [&] {
        opc::interfaces::IPhysicalInputStream* in = package.getContentTypeInputStream();
        in->close();
        in->open();
        readAll(*in, [&current](const char* data, std::size_t size) { current.append(data, size); },
                [&] { return package.getContentTypeInputStream(); });
    });
    ContentTypesEdit edit;
    try {
        // coverPart works on the copy in memory, so when it throws the package's part has not been
        // touched.
        edit = coverPart(current, partName, requestedType);
    } catch (const XmlError& e) {
        const std::string why = std::string(kContentTypesPart) + " is not usable (" + e.what() + ")";
        if (!requestedType.empty())
            throw Failure(pkgPath, partLabel(kContentTypesPart),
                          std::string("cannot add the content type: ") + e.what() + "; nothing was changed");
        // The throw came before the assignment, so edit.bytes is still empty and the caller gets a
        // report with no change to the part.
        edit.uncovered = true;
        edit.report = "no content type covers " + partName + ": " + why;
        return edit;
    }
    // Empty bytes mean that the part is covered already or that no type is known for it; the
    // output stream is then not even asked for.
    if (!edit.bytes.empty())
        guarded(pkgPath, kContentTypesPart, [&] {
            writeAll(*package.getContentTypeOutputStream(), edit.bytes.data(), edit.bytes.size(), pkgPath,
                     kContentTypesPart);
        });
    return edit;
}

}  // namespace opcdir

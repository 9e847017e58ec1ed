// The content-types part /[Content_Types].xml: which content type covers a
// part, and the edits put makes to it.
#pragma once

#include <string>
#include <vector>

namespace opc {
namespace interfaces {
class IPhysicalPackage;
}
}  // namespace opc

namespace opcdir {

extern const char* const kContentTypesNamespace;

// The content type put gives a part by its extension (ASCII letter case
// ignored), or null for an extension it does not know.
const char* knownContentType(const std::string& extension);

// Why text is no media type ("type/subtype", optional "; name=value"
// parameters), or null when it is one.
const char* whyNotMediaType(const std::string& text);

// The parsed content-types part.
class ContentTypes {
public:
    struct Entry {
        bool isDefault;    // Default (key: extension) or Override (key: part name)
        std::string key;
        std::string type;
        long line;
    };

    // Throws XmlError when bytes are not well-formed. Everything else that is
    // wrong (another root, unknown elements, missing attributes, an entry
    // given twice) is kept in problems() and the entry skipped.
    explicit ContentTypes(const std::string& bytes);

    // The content type of the part: its Override, else the Default for its
    // extension; empty when neither covers it. Names compare as OPC says,
    // extensions ignoring ASCII letter case.
    std::string typeOf(const std::string& partName) const;
    // The Override for the part, or null.
    const Entry* overrideFor(const std::string& partName) const;
    // The Default for the extension, or null.
    const Entry* defaultFor(const std::string& extension) const;

    const std::vector<Entry>& entries() const { return m_entries; }
    // One line each, naming the entry by its line.
    const std::vector<std::string>& problems() const { return m_problems; }
    // The root's namespace prefix as written, "" for a default namespace.
    const std::string& prefix() const { return m_prefix; }

private:
    std::vector<Entry> m_entries;
    std::vector<std::string> m_problems;
    std::string m_prefix;
};

// What put does to the content-types part for the part it writes.
struct ContentTypesEdit {
    std::string bytes;   // the new content-types part; empty: leave it as it is
    std::string report;  // one line for the user; empty: nothing to say
    bool uncovered = false;  // report says that no content type covers the part
};

// The edit that covers partName: nothing when it is covered already (by the
// requested type, when one is given); with a requested type, an Override
// (replacing the part's Override if it names another type), unless the
// Default for its extension gives that type; without one, a Default for a
// known extension. An unknown extension gets no entry and a report saying
// so. A new entry is written before the root's end tag and every other byte
// kept; replacing an Override rewrites the part through the XML library,
// keeping every other entry. Throws XmlError when current is not
// well-formed.
ContentTypesEdit coverPart(const std::string& current, const std::string& partName,
                           const std::string& requestedType);

// coverPart applied to the content-types part of package, which is open
// for writing, so that the edit is committed with the part. Returns the
// edit, its bytes written already. A content-types part that is not
// well-formed is left alone and reported as leaving the part uncovered,
// unless requestedType is given: then it is a Failure naming pkgPath.
ContentTypesEdit coverInPackage(opc::interfaces::IPhysicalPackage& package, const std::string& pkgPath,
                           const std::string& partName, const std::string& requestedType);

}  // namespace opcdir

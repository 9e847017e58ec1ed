// The XML adapter: everything opcdir does with XML goes through here (or,
// streamed, through XmlReader.h), and here only through libxml2. Parsing is
// for reading and display: no part's stored bytes are ever rewritten from a
// parse tree, except where a header says so.
#pragma once

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace opcdir {

// Bytes that are not well-formed XML. what() is "line N: message", the
// parser's first complaint.
class XmlError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An element as the checks see it: its names and its attributes, in the
// order written.
struct XmlElement {
    std::string ns;      // namespace URI, empty when none
    std::string name;    // local name
    std::string prefix;  // as written, empty when none
    long line = 0;
    // Unqualified attributes by local name; attributes in a namespace by
    // "prefix:name". Values with references resolved.
    std::vector<std::pair<std::string, std::string>> attributes;

    // The value of the attribute of that name, or null.
    const std::string* attribute(const std::string& key) const;
};

// A parsed XML document. Nothing is fetched from the network and no external
// entity is loaded or expanded.
class XmlDocument {
public:
    // Throws XmlError when data is not well-formed (an empty input included).
    explicit XmlDocument(const std::string& data);
    ~XmlDocument();
    XmlDocument(const XmlDocument&) = delete;
    XmlDocument& operator=(const XmlDocument&) = delete;

    XmlElement root() const;
    // The element children of the root, in document order.
    std::vector<XmlElement> children() const;

    // The document for reading, in UTF-8: indented two spaces a level, one
    // element a line except inside elements that hold text, whitespace-only
    // text between elements dropped unless xml:space="preserve" asks to keep
    // it. The same input always gives the same text.
    std::string pretty() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// What takes bytes in order, and what hands all of a part's bytes, in order,
// to a sink each time it is called.
using ByteSink = std::function<void(const char*, std::size_t)>;
using ByteSource = std::function<void(const ByteSink&)>;

// The XML source hands, pretty-printed byte for byte as by
// XmlDocument::pretty, handed to out in pieces. Calls source twice and holds
// neither its bytes nor its tree: memory is a constant, a bit an element and
// the largest piece. Throws XmlError before out gets a byte when the XML is
// not well-formed.
void prettyXml(const ByteSource& source, const ByteSink& out);

// data pretty-printed as by XmlDocument::pretty. Throws XmlError.
std::string prettyXml(const std::string& data);

// Whether a media type names XML: "application/xml", "text/xml" or any
// "+xml" type, parameters and letter case ignored.
bool isXmlContentType(const std::string& type);

// Whether a part is shown as XML: its name ends in ".xml" or ".rels" (any
// letter case), or its content type is XML.
bool isXmlPart(const std::string& name, const std::string& contentType);

// text with &, <, > and " escaped, for an attribute value in double quotes.
std::string xmlAttributeEscape(const std::string& text);

}  // namespace opcdir

namespace opcdir {

// data parsed and written out again by the XML library, with every element
// child of the root for which drop is true taken out and a new element
// appended as the root's last child, in the root's namespace. The other
// nodes are kept; the layout of the declaration, quoting and references may
// change. Throws XmlError.
std::string rewriteRootChildren(const std::string& data, const std::function<bool(const XmlElement&)>& drop,
                                const std::string& name,
                                const std::vector<std::pair<std::string, std::string>>& attributes);

}  // namespace opcdir

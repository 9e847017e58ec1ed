// The streaming half of the XML adapter: a part read node by node through
// libxml2's text reader, so that memory stays bounded by the part's bytes
// whatever its depth or number of elements.
#pragma once

#include "xml/Xml.h"

#include <memory>
#include <string>
#include <vector>

namespace opcdir {

struct XmlAttribute {
    std::string ns;    // namespace URI, empty when none
    std::string name;  // local name
    std::string value;  // references resolved
};

// Reads the XML in data, which must outlive the reader. As for XmlDocument,
// nothing is fetched from the network and no external entity is expanded.
class XmlReader {
public:
    enum class Node { Start, End, Text };

    explicit XmlReader(const std::string& data);
    ~XmlReader();
    XmlReader(const XmlReader&) = delete;
    XmlReader& operator=(const XmlReader&) = delete;

    // Moves to the next start tag, end tag or run of character data (CDATA
    // and whitespace included); an empty element <a/> is a Start then an
    // End. False after the end of the document. Throws XmlError ("line N:
    // message") at the first fault, so a caller sees what came before it.
    bool next();

    Node node() const { return m_node; }
    // Of the element for Start and End.
    const std::string& ns() const { return m_ns; }
    const std::string& name() const { return m_name; }
    // Of the element for Start.
    const std::vector<XmlAttribute>& attributes() const { return m_attributes; }
    // The characters for Text.
    const std::string& text() const { return m_text; }

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
    Node m_node = Node::End;
    std::string m_ns;
    std::string m_name;
    std::vector<XmlAttribute> m_attributes;
    std::string m_text;
    bool m_closePending = false;  // the last Start was an empty element
};

// The root element of an XML document and its element children, in
// document order, with their attributes and lines as XmlDocument gives them.
struct XmlOutline {
    XmlElement root;
    std::vector<XmlElement> children;
};

// The outline of the XML in data, read as a stream: memory is that of the
// outline, whatever the depth below. Throws XmlError when data is not
// well-formed, as XmlReader does.
XmlOutline outlineXml(const std::string& data);

// The first fault of data as XML, namespaces included ("line N: message"),
// or "" when it has none.
std::string firstXmlFault(const std::string& data);

}  // namespace opcdir

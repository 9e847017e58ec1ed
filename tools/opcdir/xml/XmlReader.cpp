/*
 * Reads XML held in memory through libxml2's pull reader. XmlReader turns the reader's events into
 * Start, End and Text nodes, outlineXml runs a loop of its own that keeps only the root and its
 * direct children, and firstXmlFault drives an XmlReader to the end just for its error. Faults
 * arrive through a handler that writes into a string kept beside the reader, and both loops look
 * at that string after each read, before they use the node.
 */
#include "xml/XmlReader.h"

#include "xml/LibXml.h"
#include "xml/Xml.h"

#include <libxml/xmlreader.h>

#include <climits>

namespace opcdir {

// The error handler holds the address of error, so this object stays in one place on the heap, and
// the destructor body frees the reader before error is destroyed.
struct XmlReader::Impl {
    xmlTextReaderPtr reader = nullptr;
    std::string error;
    ~Impl() {
        if (reader) xmlFreeTextReader(reader);
    }
};

XmlReader::XmlReader(const std::string& data) : m_impl(new Impl) {
    if (data.size() > static_cast<std::size_t>(INT_MAX)) throw XmlError("too large for the XML parser");
    // NONET and no NOENT: a part cannot make opcdir read another file or the
    // network.
    m_impl->reader = xmlReaderForMemory(data.data(), static_cast<int>(data.size()), "part", nullptr, XML_PARSE_NONET);
    if (!m_impl->reader) throw XmlError("out of memory");
    xmlTextReaderSetStructuredErrorHandler(m_impl->reader, libxml::keepFirstError, &m_impl->error);
}

XmlReader::~XmlReader() = default;

bool XmlReader::next() {
    // libxml2 reports an empty element as a single node, so its End is made up here; m_ns and
    // m_name are still those of the Start.
    if (m_closePending) {
        m_closePending = false;
        m_node = Node::End;
        m_attributes.clear();
        return true;
    }
    xmlTextReaderPtr r = m_impl->reader;
    for (;;) {
        const int status = xmlTextReaderRead(r);
        // A namespace fault lets the reader go on; every OPC reader stops.
        if (status < 0 || !m_impl->error.empty())
            throw XmlError(m_impl->error.empty() ? "not well-formed XML" : m_impl->error);
        if (status == 0) return false;
        switch (xmlTextReaderNodeType(r)) {
        case XML_READER_TYPE_ELEMENT:
            m_node = Node::Start;
            m_ns = libxml::text(xmlTextReaderConstNamespaceUri(r));
            m_name = libxml::text(xmlTextReaderConstLocalName(r));
            // Asked while the reader stands on the element: once it has moved to an attribute,
            // libxml2 answers that the element is not empty, and the End would be lost.
            m_closePending = xmlTextReaderIsEmptyElement(r) == 1;
            m_attributes.clear();
            while (xmlTextReaderMoveToNextAttribute(r) == 1) {
                if (xmlTextReaderIsNamespaceDecl(r) == 1) continue;
                m_attributes.push_back({libxml::text(xmlTextReaderConstNamespaceUri(r)), libxml::text(xmlTextReaderConstLocalName(r)),
                                        libxml::text(xmlTextReaderConstValue(r))});
            }
            xmlTextReaderMoveToElement(r);
            return true;
        case XML_READER_TYPE_END_ELEMENT:
            m_node = Node::End;
            m_ns = libxml::text(xmlTextReaderConstNamespaceUri(r));
            m_name = libxml::text(xmlTextReaderConstLocalName(r));
            m_attributes.clear();
            return true;
        case XML_READER_TYPE_TEXT:
        case XML_READER_TYPE_CDATA:
        case XML_READER_TYPE_WHITESPACE:
        case XML_READER_TYPE_SIGNIFICANT_WHITESPACE:
            m_node = Node::Text;
            m_text = libxml::text(xmlTextReaderConstValue(r));
            return true;
        // The break leaves the switch, not the loop, so the next node is read.
        default:
            break;  // comments, processing instructions, the doctype
        }
    }
}

XmlOutline outlineXml(const std::string& data) {
    if (data.size() > static_cast<std::size_t>(INT_MAX)) throw XmlError("too large for the XML parser");
    struct Reader {
        xmlTextReaderPtr reader = nullptr;
        std::string error;
        Reader() = default;
        Reader(const Reader&) = delete;
        Reader& operator=(const Reader&) = delete;
        ~Reader() {
            if (reader) xmlFreeTextReader(reader);
        }
    } impl;
    impl.reader = xmlReaderForMemory(data.data(), static_cast<int>(data.size()), "part", nullptr, XML_PARSE_NONET);
    if (!impl.reader) throw XmlError("out of memory");
    xmlTextReaderSetStructuredErrorHandler(impl.reader, libxml::keepFirstError, &impl.error);
    XmlOutline out;
    bool rooted = false;
    for (;;) {
        const int status = xmlTextReaderRead(impl.reader);
        if (status < 0 || !impl.error.empty())
            throw XmlError(impl.error.empty() ? "not well-formed XML" : impl.error);
        if (status == 0) break;
        if (xmlTextReaderNodeType(impl.reader) != XML_READER_TYPE_ELEMENT) continue;
        const int depth = xmlTextReaderDepth(impl.reader);
        // Deeper elements are left out of the outline but still read, so a fault below them throws
        // too.
        if (depth > 1) continue;
        // The node belongs to the reader, which may free it on the next read, so it is described
        // at once.
        xmlNodePtr node = xmlTextReaderCurrentNode(impl.reader);
        if (!node) throw XmlError("out of memory");
        if (depth == 0) {
            out.root = libxml::describeElement(node);
            rooted = true;
        } else {
            out.children.push_back(libxml::describeElement(node));
        }
    }
    if (!rooted) throw XmlError("line 1: Document is empty");
    return out;
}

std::string firstXmlFault(const std::string& data) {
    // The reader's own complaint about no input ("Extra content") misleads.
    if (data.empty()) return "line 1: Document is empty";
    try {
        // Inside the try, so that an XmlError from the constructor is returned as text too. For
        // the four bytes of one empty element named a, the loop allows 11 calls of next() and
        // needs three: Start, End and false.
        XmlReader reader(data);
        // Every node takes at least one byte, so the bound is never reached.
        for (std::size_t nodes = 0; nodes <= 2 * data.size() + 2; ++nodes)
            if (!reader.next()) break;
    } catch (const XmlError& e) {
        return e.what();
    }
    return "";
}

}  // namespace opcdir

/*
 * Puts libxml2 behind plain strings and XmlElement values. Both XmlDocument and
 * rewriteRootChildren get their tree from parse, which either hands over a tree that the caller
 * must free or throws XmlError with the first complaint. Elements are copied out of the tree, so
 * they stay valid after the document is gone. The remaining functions work on text alone: they
 * tell XML parts by name or content type and escape attribute values.
 */
#include "xml/Xml.h"

#include "xml/LibXml.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <climits>

namespace opcdir {

namespace {

// Changes only A to Z, whatever the locale; the bytes of UTF-8 sequences pass through untouched.
std::string asciiLower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

bool endsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The document in data; throws XmlError when it is not well-formed.
xmlDoc* parse(const std::string& data, int options) {
    // The parser takes the size as an int, so a larger one would not survive the cast below.
    if (data.size() > static_cast<std::size_t>(INT_MAX)) throw XmlError("too large for the XML parser");
    std::unique_ptr<xmlParserCtxt, void (*)(xmlParserCtxtPtr)> context(xmlNewParserCtxt(), xmlFreeParserCtxt);
    if (!context) throw XmlError("out of memory");
    std::string first;
    // The handler is global in libxml2; opcdir parses on one thread only.
    xmlSetStructuredErrorFunc(&first, libxml::keepFirstError);
    // NONET and no NOENT: no entity is fetched or expanded, so a part cannot
    // make opcdir read another file or the network.
    xmlDoc* doc = xmlCtxtReadMemory(context.get(), data.data(), static_cast<int>(data.size()), "part", nullptr,
                                    XML_PARSE_NONET | options);
    // The handler holds a pointer to first, a local, so it has to be removed before this function
    // returns or throws.
    xmlSetStructuredErrorFunc(nullptr, nullptr);
    // An undeclared prefix is no error to XML 1.0 but is to every OPC reader.
    if (doc && context->wellFormed && context->nsWellFormed && xmlDocGetRootElement(doc)) return doc;
    // libxml2 can return a tree although the check above refused it, as with an undeclared prefix.
    if (doc) xmlFreeDoc(doc);
    throw XmlError(first.empty() ? "not well-formed XML" : first);
}

}  // namespace

const std::string* XmlElement::attribute(const std::string& key) const {
    // The pointer returned leads into this element's own list and lasts only as long as that list
    // is unchanged.
    for (const auto& attr : attributes)
        if (attr.first == key) return &attr.second;
    return nullptr;
}

// doc stays null when parse throws in the constructor, and the destructor still runs then.
struct XmlDocument::Impl {
    xmlDoc* doc = nullptr;
    ~Impl() {
        if (doc) xmlFreeDoc(doc);
    }
};

XmlDocument::XmlDocument(const std::string& data) : m_impl(new Impl) {
    // Without NOBLANKS the whitespace between elements would stay as text nodes, and pretty could
    // not indent around them.
    m_impl->doc = parse(data, XML_PARSE_NOBLANKS);
}

// Defined here because unique_ptr can delete an Impl only where the type is complete.
XmlDocument::~XmlDocument() = default;

XmlElement XmlDocument::root() const {
    return libxml::describeElement(xmlDocGetRootElement(m_impl->doc));
}

std::vector<XmlElement> XmlDocument::children() const {
    std::vector<XmlElement> out;
    // The root is never null: parse refuses a document without one.
    for (xmlNode* node = xmlDocGetRootElement(m_impl->doc)->children; node; node = node->next)
        if (node->type == XML_ELEMENT_NODE) out.push_back(libxml::describeElement(node));
    return out;
}

std::string XmlDocument::pretty() const {
    xmlChar* memory = nullptr;
    int size = 0;
    xmlDocDumpFormatMemoryEnc(m_impl->doc, &memory, &size, "UTF-8", 1);
    if (!memory) throw XmlError("could not format the document");
    std::string out(reinterpret_cast<const char*>(memory), static_cast<std::size_t>(size));
    xmlFree(memory);
    return out;
}

bool isXmlContentType(const std::string& type) {
    // Without a ";" find gives npos and substr takes the whole type. "Text/XML ; charset=utf-8" is
    // cut to "Text/XML ", lowered, and loses its trailing blank to become "text/xml".
    std::string base = asciiLower(type.substr(0, type.find(';')));
    while (!base.empty() && (base.back() == ' ' || base.back() == '\t')) base.pop_back();
    // The slash is required so that a bare "+xml" does not pass for a media type.
    return base == "application/xml" || base == "text/xml" || (endsWith(base, "+xml") && base.find('/') != std::string::npos);
}

bool isXmlPart(const std::string& name, const std::string& contentType) {
    const std::string lower = asciiLower(name);
    return endsWith(lower, ".xml") || endsWith(lower, ".rels") || isXmlContentType(contentType);
}

std::string xmlAttributeEscape(const std::string& value) {
    std::string out;
    // Text that is escaped already gets its ampersands escaped again, so raw values belong here.
    for (const char c : value) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string rewriteRootChildren(const std::string& data, const std::function<bool(const XmlElement&)>& drop,
                                const std::string& name,
                                const std::vector<std::pair<std::string, std::string>>& attributes) {
    // Parsed without NOBLANKS, unlike XmlDocument, so that the whitespace between the nodes kept
    // survives.
    const std::unique_ptr<xmlDoc, void (*)(xmlDocPtr)> doc(parse(data, 0), xmlFreeDoc);
    xmlNode* root = xmlDocGetRootElement(doc.get());
    for (xmlNode* node = root->children; node;) {
        // Taken first, since node may be freed below.
        xmlNode* next = node->next;
        if (node->type == XML_ELEMENT_NODE && drop(libxml::describeElement(node))) {
            // The whitespace that led up to it goes with it.
            if (node->prev && xmlIsBlankNode(node->prev)) {
                xmlNode* blank = node->prev;
                xmlUnlinkNode(blank);
                xmlFreeNode(blank);
            }
            // xmlFreeNode does not detach a node from its siblings, so it has to be unlinked
            // before.
            xmlUnlinkNode(node);
            xmlFreeNode(node);
        }
        node = next;
    }
    // The null content makes an empty element; the namespace, prefix included, comes from the
    // root.
    xmlNode* added = xmlNewChild(root, root->ns, reinterpret_cast<const xmlChar*>(name.c_str()), nullptr);
    if (!added) throw XmlError("out of memory");
    // xmlNewProp takes raw values and the writer escapes them, so they must not go through
    // xmlAttributeEscape first.
    for (const auto& attr : attributes)
        xmlNewProp(added, reinterpret_cast<const xmlChar*>(attr.first.c_str()),
                   reinterpret_cast<const xmlChar*>(attr.second.c_str()));
    xmlChar* memory = nullptr;
    int size = 0;
    // In the document's own encoding, UTF-8 when it names none.
    xmlDocDumpMemoryEnc(doc.get(), &memory, &size, doc->encoding ? reinterpret_cast<const char*>(doc->encoding) : "UTF-8");
    if (!memory) throw XmlError("could not write the document");
    std::string out(reinterpret_cast<const char*>(memory), static_cast<std::size_t>(size));
    // The buffer belongs to libxml2's allocator, hence xmlFree once it is copied.
    xmlFree(memory);
    return out;
}

}  // namespace opcdir

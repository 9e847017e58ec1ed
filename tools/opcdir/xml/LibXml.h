// What the two users of libxml2 (the tree of XmlDocument, the stream of
// XmlReader) share: how its complaints and strings become ours.
#pragma once

#include "xml/Xml.h"

#include <libxml/tree.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlstring.h>

#include <string>

namespace opcdir {
namespace libxml {

// An error handler that keeps the first complaint in state (a std::string):
// later ones are often only its consequences ("premature end of data").
inline void keepFirstError(void* state, xmlErrorPtr error) {
    auto* first = static_cast<std::string*>(state);
    if (!first->empty() || !error || error->level < XML_ERR_ERROR) return;
    std::string message = error->message ? error->message : "not well-formed";
    while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
    *first = "line " + std::to_string(error->line) + ": " + message;
}

// libxml2's text as a string; null is empty.
inline std::string text(const xmlChar* value) {
    return value ? reinterpret_cast<const char*>(value) : "";
}

// An element of libxml2's, complete with its attributes, as the checks see it.
inline XmlElement describeElement(xmlNode* node) {
    XmlElement element;
    element.name = text(node->name);
    if (node->ns) {
        element.ns = text(node->ns->href);
        element.prefix = text(node->ns->prefix);
    }
    element.line = static_cast<long>(xmlGetLineNo(node));
    for (xmlAttr* attr = node->properties; attr; attr = attr->next) {
        std::string key = text(attr->name);
        if (attr->ns && attr->ns->prefix) key.insert(0, text(attr->ns->prefix) + ":");
        xmlChar* value = xmlNodeListGetString(node->doc, attr->children, 1);
        element.attributes.emplace_back(std::move(key), text(value));
        xmlFree(value);
    }
    return element;
}

}  // namespace libxml
}  // namespace opcdir

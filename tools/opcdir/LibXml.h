// What the two users of libxml2 (the tree of XmlDocument, the stream of
// XmlReader) share: how its complaints and strings become ours.
#pragma once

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

}  // namespace libxml
}  // namespace opcdir

// The streamed pretty-printer. libxml2's own parser builds its tree as usual,
// so that what it keeps and drops as blank is what XmlDocument keeps and
// drops; but each element's children are freed as soon as it ends and each
// open element keeps only its first and last child, which is all the parser
// looks at. A first pass learns which elements hold text (those are written
// on one line); the second writes.
#include "xml/LibXml.h"
#include "xml/Xml.h"

#include <libxml/SAX2.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/tree.h>

#include <climits>
#include <vector>

namespace opcdir {

namespace {

// As libxml2 indents: two spaces a level, at most 30 levels.
const int kMaxIndentLevels = 30;

struct Open {
    bool pending = true;       // its start tag still lacks ">" or "/>"
    bool unformatted = false;  // formatting was turned off at it
};

struct State {
    xmlParserCtxtPtr ctxt = nullptr;
    bool writing = false;           // the second pass
    std::vector<bool> holdsText;    // by element, in document order
    std::size_t elements = 0;       // elements started so far
    std::vector<std::size_t> path;  // first pass: the open elements' numbers
    std::vector<Open> open;         // second pass
    bool format = true;
    int level = 0;
    std::string out;    // what the second pass wrote since the last hand-over
    std::string cdata;  // adjacent CDATA sections, which the tree joins
};

State* stateOf(void* user) {
    auto* ctxt = static_cast<xmlParserCtxtPtr>(user);
    auto* state = static_cast<State*>(ctxt->_private);
    // An entity's content parsed on its own context builds no output.
    return state && state->ctxt == ctxt ? state : nullptr;
}

void write(State& s, const xmlChar* text) {
    if (text) s.out += reinterpret_cast<const char*>(text);
}

void indent(State& s) {
    const int levels = s.level > kMaxIndentLevels ? kMaxIndentLevels : s.level;
    s.out.append(2 * static_cast<std::size_t>(levels), ' ');
}

void qualifiedName(State& s, xmlNsPtr ns, const xmlChar* name) {
    if (ns && ns->prefix) {
        write(s, ns->prefix);
        s.out += ':';
    }
    write(s, name);
}

void textEscaped(State& s, const xmlChar* text, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
        const char c = static_cast<char>(text[i]);
        switch (c) {
        case '<': s.out += "&lt;"; break;
        case '>': s.out += "&gt;"; break;
        case '&': s.out += "&amp;"; break;
        case '\r': s.out += "&#13;"; break;
        default: s.out += c;
        }
    }
}

void attributeEscaped(State& s, const xmlChar* text) {
    for (; text && *text; ++text) {
        const char c = static_cast<char>(*text);
        switch (c) {
        case '<': s.out += "&lt;"; break;
        case '>': s.out += "&gt;"; break;
        case '&': s.out += "&amp;"; break;
        case '"': s.out += "&quot;"; break;
        case '\n': s.out += "&#10;"; break;
        case '\r': s.out += "&#13;"; break;
        case '\t': s.out += "&#9;"; break;
        default: s.out += c;
        }
    }
}

void quoted(State& s, const xmlChar* text) {
    const std::string value = libxml::text(text);
    if (value.find('"') == std::string::npos) {
        s.out += '"' + value + '"';
    } else if (value.find('\'') == std::string::npos) {
        s.out += '\'' + value + '\'';
    } else {
        s.out += '"';
        for (const char c : value) s.out += c == '"' ? std::string("&quot;") : std::string(1, c);
        s.out += '"';
    }
}

void flushCdata(State& s) {
    if (s.cdata.empty()) return;
    // "]]>" cannot stand inside one section: it is split after "]]".
    std::size_t start = 0;
    for (std::size_t at = s.cdata.find("]]>"); at != std::string::npos; at = s.cdata.find("]]>", at + 2)) {
        s.out += "<![CDATA[" + s.cdata.substr(start, at + 2 - start) + "]]>";
        start = at + 2;
    }
    s.out += "<![CDATA[" + s.cdata.substr(start) + "]]>";
    s.cdata.clear();
}

// Before a child of the innermost open element, or a node of the document.
void beforeChild(State& s) {
    flushCdata(s);
    if (s.open.empty() || !s.open.back().pending) return;
    s.open.back().pending = false;
    s.out += '>';
    if (s.format) s.out += '\n';
    ++s.level;
}

// After a node: the line ends where formatting is on; a node of the
// document always ends its line.
void afterNode(State& s) {
    if (s.open.empty() || s.format) s.out += '\n';
}

// Frees the child before node->last unless it is the first: the parser
// looks only at the first and the last child of the element it fills.
void dropMiddle(xmlNodePtr node) {
    if (!node || node->type != XML_ELEMENT_NODE || !node->last) return;
    xmlNodePtr before = node->last->prev;
    if (!before || before == node->children) return;
    xmlUnlinkNode(before);
    xmlFreeNode(before);
}

// The first pass notes an element that holds text, CDATA or a reference.
void noteChild(State& s) {
    if (s.writing || s.path.empty()) return;
    xmlNodePtr last = s.ctxt->node ? s.ctxt->node->last : nullptr;
    if (last && (last->type == XML_TEXT_NODE || last->type == XML_CDATA_SECTION_NODE || last->type == XML_ENTITY_REF_NODE))
        s.holdsText[s.path.back()] = true;
}

void onStartDocument(void* user) {
    xmlSAX2StartDocument(user);
    State* s = stateOf(user);
    if (!s || !s->writing || !s->ctxt->myDoc) return;
    const xmlDocPtr doc = s->ctxt->myDoc;
    s->out += "<?xml version=";
    if (doc->version) quoted(*s, doc->version);
    else s->out += "\"1.0\"";
    s->out += " encoding=\"UTF-8\"";
    if (doc->standalone == 0) s->out += " standalone=\"no\"";
    if (doc->standalone == 1) s->out += " standalone=\"yes\"";
    s->out += "?>\n";
}

void onExternalSubset(void* user, const xmlChar* name, const xmlChar* externalId, const xmlChar* systemId) {
    xmlSAX2ExternalSubset(user, name, externalId, systemId);
    State* s = stateOf(user);
    if (!s || !s->writing || !s->ctxt->myDoc || !s->ctxt->myDoc->intSubset) return;
    // Declarations are rare and small: libxml2 writes them.
    std::unique_ptr<xmlBuffer, void (*)(xmlBufferPtr)> buffer(xmlBufferCreate(), xmlBufferFree);
    if (!buffer) return;
    xmlNodeDump(buffer.get(), s->ctxt->myDoc, reinterpret_cast<xmlNodePtr>(s->ctxt->myDoc->intSubset), 0, 1);
    s->out.append(reinterpret_cast<const char*>(xmlBufferContent(buffer.get())),
                  static_cast<std::size_t>(xmlBufferLength(buffer.get())));
    s->out += '\n';
}

void onStartElement(void* user, const xmlChar* localname, const xmlChar* prefix, const xmlChar* uri, int nbNamespaces,
                    const xmlChar** namespaces, int nbAttributes, int nbDefaulted, const xmlChar** attributes) {
    State* s = stateOf(user);
    xmlNodePtr parent = s ? s->ctxt->node : nullptr;
    xmlSAX2StartElementNs(user, localname, prefix, uri, nbNamespaces, namespaces, nbAttributes, nbDefaulted, attributes);
    if (!s) return;
    dropMiddle(parent);
    const std::size_t number = s->elements++;
    xmlNodePtr node = s->ctxt->node;
    if (!s->writing) {
        s->holdsText.push_back(false);
        s->path.push_back(number);
        return;
    }
    if (!node || node == parent) return;
    beforeChild(*s);
    if (!s->open.empty() && s->format) indent(*s);
    s->out += '<';
    qualifiedName(*s, node->ns, node->name);
    for (xmlNsPtr ns = node->nsDef; ns; ns = ns->next) {
        if (!ns->href || (ns->prefix && xmlStrEqual(ns->prefix, reinterpret_cast<const xmlChar*>("xml")))) continue;
        s->out += " xmlns";
        if (ns->prefix) {
            s->out += ':';
            write(*s, ns->prefix);
        }
        s->out += '=';
        quoted(*s, ns->href);
    }
    for (xmlAttrPtr attr = node->properties; attr; attr = attr->next) {
        s->out += ' ';
        qualifiedName(*s, attr->ns, attr->name);
        s->out += "=\"";
        for (xmlNodePtr child = attr->children; child; child = child->next) {
            if (child->type == XML_TEXT_NODE) {
                attributeEscaped(*s, child->content);
            } else if (child->type == XML_ENTITY_REF_NODE) {
                s->out += '&';
                write(*s, child->name);
                s->out += ';';
            }
        }
        s->out += '"';
    }
    Open opened;
    if (s->format && number < s->holdsText.size() && s->holdsText[number]) {
        s->format = false;
        opened.unformatted = true;
    }
    s->open.push_back(opened);
}

void onEndElement(void* user, const xmlChar* localname, const xmlChar* prefix, const xmlChar* uri) {
    State* s = stateOf(user);
    xmlNodePtr node = s ? s->ctxt->node : nullptr;
    xmlSAX2EndElementNs(user, localname, prefix, uri);
    if (!s) return;
    if (node) {
        // Nothing reads an ended element's children again.
        xmlFreeNodeList(node->children);
        node->children = node->last = nullptr;
    }
    if (!s->writing) {
        if (!s->path.empty()) s->path.pop_back();
        return;
    }
    if (s->open.empty()) return;
    flushCdata(*s);
    const Open closed = s->open.back();
    if (closed.pending) {
        s->out += "/>";
    } else {
        if (s->level > 0) --s->level;
        if (s->format) indent(*s);
        s->out += "</";
        qualifiedName(*s, node ? node->ns : nullptr, node ? node->name : localname);
        s->out += '>';
        if (closed.unformatted) s->format = true;
    }
    s->open.pop_back();
    afterNode(*s);
}

void onCharacters(void* user, const xmlChar* text, int length) {
    State* s = stateOf(user);
    xmlSAX2Characters(user, text, length);
    if (!s) return;
    dropMiddle(s->ctxt->node);
    noteChild(*s);
    if (!s->writing || s->open.empty()) return;
    beforeChild(*s);
    textEscaped(*s, text, static_cast<std::size_t>(length));
}

void onCdata(void* user, const xmlChar* text, int length) {
    State* s = stateOf(user);
    xmlSAX2CDataBlock(user, text, length);
    if (!s) return;
    dropMiddle(s->ctxt->node);
    noteChild(*s);
    if (!s->writing || s->open.empty()) return;
    if (s->cdata.empty()) beforeChild(*s);
    if (length == 0) {
        s->out += "<![CDATA[]]>";
        return;
    }
    s->cdata.append(reinterpret_cast<const char*>(text), static_cast<std::size_t>(length));
}

void onReference(void* user, const xmlChar* name) {
    State* s = stateOf(user);
    xmlSAX2Reference(user, name);
    if (!s) return;
    dropMiddle(s->ctxt->node);
    noteChild(*s);
    if (!s->writing || s->open.empty()) return;
    beforeChild(*s);
    s->out += '&';
    write(*s, name);
    s->out += ';';
}

// Comments and processing instructions: indented like elements.
void markup(State& s, const std::string& text) {
    if (s.ctxt->inSubset != 0) return;  // part of the declarations
    beforeChild(s);
    if (!s.open.empty() && s.format) indent(s);
    s.out += text;
    afterNode(s);
}

void onComment(void* user, const xmlChar* text) {
    State* s = stateOf(user);
    xmlNodePtr parent = s ? s->ctxt->node : nullptr;
    xmlSAX2Comment(user, text);
    if (!s) return;
    dropMiddle(parent);
    if (s->writing) markup(*s, "<!--" + libxml::text(text) + "-->");
}

void onInstruction(void* user, const xmlChar* target, const xmlChar* data) {
    State* s = stateOf(user);
    xmlNodePtr parent = s ? s->ctxt->node : nullptr;
    xmlSAX2ProcessingInstruction(user, target, data);
    if (!s) return;
    dropMiddle(parent);
    if (s->writing) markup(*s, "<?" + libxml::text(target) + (data ? " " + libxml::text(data) : "") + "?>");
}

// One pass over the bytes source gives; out gets what it writes.
void pass(State& state, const ByteSource& source, const ByteSink& out) {
    xmlSAXHandler sax;
    xmlSAXVersion(&sax, 2);
    sax.startDocument = onStartDocument;
    sax.externalSubset = onExternalSubset;
    sax.startElementNs = onStartElement;
    sax.endElementNs = onEndElement;
    sax.characters = onCharacters;
    sax.cdataBlock = onCdata;
    sax.reference = onReference;
    sax.comment = onComment;
    sax.processingInstruction = onInstruction;

    std::string first;
    auto freeContext = [](xmlParserCtxtPtr c) {
        if (c->myDoc) xmlFreeDoc(c->myDoc);
        c->myDoc = nullptr;
        xmlFreeParserCtxt(c);
    };
    std::unique_ptr<xmlParserCtxt, decltype(freeContext)> context(nullptr, freeContext);
    state.elements = 0;
    state.path.clear();
    state.open.clear();
    state.format = true;
    state.level = 0;
    state.out.clear();
    state.cdata.clear();

    // The handler is global in libxml2; opcdir parses on one thread only.
    struct ErrorsKept {
        explicit ErrorsKept(std::string* kept) { xmlSetStructuredErrorFunc(kept, libxml::keepFirstError); }
        ~ErrorsKept() { xmlSetStructuredErrorFunc(nullptr, nullptr); }
        ErrorsKept(const ErrorsKept&) = delete;
        ErrorsKept& operator=(const ErrorsKept&) = delete;
    };
    auto fail = [&]() { throw XmlError(first.empty() ? "not well-formed XML" : first); };
    auto failed = [&]() { return !context->wellFormed || !context->nsWellFormed; };
    auto handOver = [&]() {
        if (state.out.empty()) return;
        std::string piece;
        piece.swap(state.out);
        out(piece.data(), piece.size());
    };
    // A piece never ends just after "<": whether blanks before it are kept
    // depends on the byte after it, which the parser reads as the end of the
    // data when it is not there yet.
    std::string carried;
    auto feed = [&](const char* data, std::size_t size) {
        while (size > 0) {
            std::string piece;
            piece.swap(carried);
            const std::size_t n = size < (1u << 20) ? size : (1u << 20);
            piece.append(data, n);
            data += n;
            size -= n;
            if (piece.back() == '<') {
                carried = "<";
                piece.pop_back();
            }
            xmlParseChunk(context.get(), piece.data(), static_cast<int>(piece.size()), 0);
            if (failed()) fail();
            handOver();
        }
    };
    {
        const ErrorsKept kept(&first);
        source([&](const char* data, std::size_t size) {
            if (!context && size > 0) {
                // The first bytes tell the parser the encoding.
                const std::size_t head = size < 4 ? size : 4;
                context.reset(xmlCreatePushParserCtxt(&sax, nullptr, data, static_cast<int>(head), "part"));
                if (!context) throw XmlError("out of memory");
                // As XmlDocument parses: no entity fetched or expanded, blanks dropped.
                xmlCtxtUseOptions(context.get(), XML_PARSE_NONET | XML_PARSE_NOBLANKS);
                state.ctxt = context.get();
                context->_private = &state;
                data += head;
                size -= head;
            }
            feed(data, size);
        });
        if (!context) throw XmlError("line 1: Document is empty");
        xmlParseChunk(context.get(), carried.data(), static_cast<int>(carried.size()), 1);
        if (failed()) fail();
    }
    if (!context->myDoc || !xmlDocGetRootElement(context->myDoc)) fail();
    handOver();
}

}  // namespace

void prettyXml(const ByteSource& source, const ByteSink& out) {
    State state;
    pass(state, source, [](const char*, std::size_t) {});
    state.writing = true;
    pass(state, source, out);
}

std::string prettyXml(const std::string& data) {
    std::string out;
    prettyXml([&data](const ByteSink& sink) { sink(data.data(), data.size()); },
              [&out](const char* piece, std::size_t size) { out.append(piece, size); });
    return out;
}

}  // namespace opcdir

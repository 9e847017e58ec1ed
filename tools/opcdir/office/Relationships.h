// A part's relationships, as the parts of an Office document point at each
// other: read from its relationship part, internal targets resolved to part
// names.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace opcdir {

struct Relationship {
    std::string id;
    std::string kind;    // the last segment of its type: "header", "image", ...
    std::string target;   // a part name for an internal one, else as written
    std::string written;  // the target as written
    bool external = false;
};

// "/word/_rels/document.xml.rels" for "/word/document.xml", "/_rels/.rels"
// for "" (the package).
std::string relationshipPartOf(const std::string& source);

// Whether name (with or without its "/") is a relationship part:
// "_rels/NAME.rels" in some folder.
bool isRelationshipPart(const std::string& name);

// The part a relationship part belongs to, "/word/document.xml" for
// "/word/_rels/document.xml.rels" (names with or without the "/", kept as
// given); "" or "/" for the package's own.
std::string sourceOfRelationships(const std::string& rels);

// The part name an internal target of source names ("/word/media/a.png"),
// or "" when it names none or leads out of the package. Not checked to be
// there.
std::string targetPartOf(const std::string& source, const std::string& target);

// The relationships in data, the bytes of source's relationship part, in
// the order written. Throws XmlError when data is not well-formed.
std::vector<Relationship> readRelationships(const std::string& source, const std::string& data);

// The main document part the package's own relationships name
// ("/xl/workbook.xml") among parts (by name less the "/"); "" where they
// name none or cannot be read.
std::string mainPartOf(const std::map<std::string, std::string>& parts);

}  // namespace opcdir

/*
 * Turns relationship parts into lists of links whose internal targets are part names, and converts
 * between a part's name and the name of its relationship part. Reading runs from the XML through
 * the resolver in package/Targets.h, with the source part's folder as the base for relative
 * targets. Finding the main part reuses that reading on the package's own relationships. No state
 * is kept between calls.
 */
#include "office/Relationships.h"

#include "package/Targets.h"
#include "xml/XmlReader.h"

#include <algorithm>

namespace opcdir {

namespace {

const char kPackageRels[] = "http://schemas.openxmlformats.org/package/2006/relationships";

// Keeps the trailing slash. A name with no slash, such as the package's "", counts as lying in the
// root folder "/".
std::string folderOf(const std::string& source) {
    const std::size_t slash = source.rfind('/');
    return slash == std::string::npos ? "/" : source.substr(0, slash + 1);
}

}  // namespace

std::string relationshipPartOf(const std::string& source) {
    const std::size_t slash = source.rfind('/');
    return folderOf(source) + "_rels/" + (slash == std::string::npos ? "" : source.substr(slash + 1)) + ".rels";
}

bool isRelationshipPart(const std::string& name) {
    const std::size_t slash = name.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : name.substr(0, slash + 1);
    return name.size() > 5 && name.compare(name.size() - 5, 5, ".rels") == 0 &&
           (folder == "_rels/" || folder == "/_rels/" ||
            (folder.size() > 6 && folder.compare(folder.size() - 7, 7, "/_rels/") == 0));
}

std::string sourceOfRelationships(const std::string& rels) {
    const std::size_t slash = rels.rfind('/');
    // Needs a name that isRelationshipPart accepts, since "_rels/" and ".rels" are cut off by
    // their lengths, 6 and 5: "_rels/.rels" gives "".
    const std::string folder = rels.substr(0, slash + 1 - 6);  // less "_rels/"
    return folder + rels.substr(slash + 1, rels.size() - slash - 1 - 5);
}

std::string targetPartOf(const std::string& source, const std::string& target) {
    const ResolvedTarget resolved = resolveTarget(folderOf(source), target);
    return resolved.kind == ResolvedTarget::Kind::Part ? resolved.name : std::string();
}

std::vector<Relationship> readRelationships(const std::string& source, const std::string& data) {
    std::vector<Relationship> out;
    XmlReader r(data);
    while (r.next()) {
        if (r.node() != XmlReader::Node::Start || r.name() != "Relationship" || r.ns() != kPackageRels) continue;
        Relationship rel;
        std::string type;
        for (const XmlAttribute& a : r.attributes()) {
            if (!a.ns.empty()) continue;
            if (a.name == "Id") rel.id = a.value;
            if (a.name == "Type") type = a.value;
            if (a.name == "Target") rel.target = a.value;
            if (a.name == "TargetMode") rel.external = a.value == "External";
        }
        // Works for transitional and strict type URIs alike, as both end in the same segment; a
        // type without a slash is kept whole, since npos + 1 is 0.
        rel.kind = type.substr(type.rfind('/') + 1);
        rel.written = rel.target;
        if (!rel.external) rel.target = targetPartOf(source, rel.target);
        out.push_back(std::move(rel));
    }
    return out;
}

std::string mainPartOf(const std::map<std::string, std::string>& parts) {
    const auto rels = parts.find("_rels/.rels");
    if (rels == parts.end()) return std::string();
    try {
        for (const Relationship& rel : readRelationships("", rels->second))
            if (rel.kind == "officeDocument" && !rel.external && rel.target.size() > 1) return rel.target;
    } catch (const XmlError&) {
    }
    return std::string();
}

}  // namespace opcdir

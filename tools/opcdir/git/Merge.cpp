// The merge driver. Each part is merged on its own: taken from the side that
// changed it, merged by entries or markup where both did, and otherwise a
// conflict that keeps ours. Nothing one side changed is left out unsaid.
#include "git/Merge.h"

#include "cli/Errors.h"
#include "cli/Report.h"
#include "git/Filter.h"
#include "office/Links.h"
#include "office/Lists.h"
#include "office/Meaning.h"
#include "office/Relationships.h"
#include "office/Workbook.h"
#include "package/ContentTypes.h"
#include "package/NameRules.h"
#include "package/Package.h"
#include "package/PartNames.h"
#include "platform/Signals.h"
#include "platform/System.h"
#include "xml/Tags.h"
#include "xml/Xml.h"
#include "xml/XmlMerge.h"
#include "xml/XmlReader.h"
#include "zip/Archive.h"
#include "zip/Deflate.h"
#include "zip/ZipSource.h"
#include "zip/ZipWriter.h"

#include <opc/core/LocalFileSystemOps.h>

#include <zip.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>

namespace opcdir {

namespace {

const std::string kContentTypesRel = kContentTypesName + 1;

// One version of the package: its parts by name less the "/".
struct Version {
    std::map<std::string, std::string> parts;
    bool stored = true;  // every entry stored, as clean keeps them
};

// Whether the file at path, which must be a file, holds nothing.
bool isEmptyFile(const std::string& path) {
    const PathKind kind = pathKind(path);
    if (kind == PathKind::Folder)
        throw Failure(path, "", "is a folder; merge works on ZIP-based package files, as git hands them over");
    const int fd = kind == PathKind::Other ? openForReading(path) : -1;
    if (fd < 0) throw Failure(path, "", std::string("cannot open: ") + std::strerror(kind == PathKind::Missing ? ENOENT : errno));
    char byte;
    const std::ptrdiff_t n = readDescriptor(fd, &byte, 1);
    const int error = errno;
    closeDescriptor(fd);
    if (n < 0) throw Failure(path, "", std::string("cannot read: ") + std::strerror(error));
    return n == 0;
}

// An empty base stands for no common version: both sides added the file.
Version readVersion(const std::string& path, bool mayBeEmpty) {
    Version v;
    if (isEmptyFile(path)) {
        if (mayBeEmpty) return v;
        throw Failure(path, "", "is empty; not an OPC package");
    }
    const ZipArchive zip(path);
    const EntryCatalogue entries = catalogueEntries(zip);
    if (!entries.refusals.empty()) {
        const EntryCatalogue::Refusal& first = entries.refusals.front();
        throw Failure(path, entryLabel(first.entry), "refused: " + first.reason);
    }
    for (const EntryCatalogue::Item& item : entries.items) {
        std::string& bytes = v.parts[item.rel];
        zip.stream(item.index, printable(item.rel), [&](const char* data, std::size_t size) { bytes.append(data, size); });
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(zip.get(), item.index, 0, &st) != 0 || !(st.valid & ZIP_STAT_COMP_METHOD) ||
            st.comp_method != ZIP_CM_STORE)
            v.stored = false;
    }
    if (!v.parts.count(kContentTypesRel))
        throw Failure(path, "", "not an OPC package: it has no entry \"" + kContentTypesRel + "\"");
    return v;
}

// A version of a part, null where it has none; never copied.
using Bytes = const std::string*;

Bytes partOf(const std::map<std::string, std::string>& parts, const std::string& rel) {
    const auto it = parts.find(rel);
    return it == parts.end() ? nullptr : &it->second;
}

Bytes partOf(const Version& v, const std::string& rel) {
    return partOf(v.parts, rel);
}

bool same(Bytes a, Bytes b) {
    return a == b || (a && b && *a == *b);
}

struct Conflict {
    std::string rel;
    std::string why;
    std::string kept = "ours kept";
};

struct Outcome {
    std::map<std::string, std::string> parts;
    std::vector<Conflict> conflicts;
};

const char kCorePropertiesType[] = "application/vnd.openxmlformats-package.core-properties+xml";
const char kWorksheetType[] = "application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml";
const char kExtendedPropertiesType[] = "application/vnd.openxmlformats-officedocument.extended-properties+xml";
const char kNotesSlideType[] = "application/vnd.openxmlformats-officedocument.presentationml.notesSlide+xml";
const char kNotesMasterType[] = "application/vnd.openxmlformats-officedocument.presentationml.notesMaster+xml";

// The text of a drawing's paragraphs as written, one line each.
std::string drawingText(const std::string& data) {
    std::string out;
    bool inText = false;
    forEachMarkupToken(data, [&](const MarkupToken& t) {
        if (t.kind == MarkupToken::Kind::Text) {
            if (inText) out.append(data, t.begin, t.end - t.begin);
        } else if (t.kind == MarkupToken::Kind::Start || t.kind == MarkupToken::Kind::End) {
            const std::string name = localName(data, t);
            if (name == "t") inText = t.kind == MarkupToken::Kind::Start;
            if (name == "p" && t.kind == MarkupToken::Kind::End) out += '\n';
        }
        return true;
    });
    return out;
}

// data with every braced GUID ("{AA5A12C8-C8E7-4D89-9028-17410C0BB963}")
// the same: an editor draws new ones for fields and shapes on every save.
std::string withoutGuids(const std::string& data) {
    static const char kShape[] = "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}";
    constexpr std::size_t kLength = sizeof kShape - 1;
    std::string out;
    out.reserve(data.size());
    for (std::size_t i = 0; i < data.size();) {
        bool guid = data[i] == '{' && i + kLength <= data.size();
        for (std::size_t k = 1; guid && k < kLength; ++k) {
            const char c = data[i + k];
            guid = kShape[k] == 'x' ? std::isxdigit(static_cast<unsigned char>(c)) != 0 : c == kShape[k];
        }
        if (guid) {
            out += "{guid}";
            i += kLength;
        } else {
            out += data[i++];
        }
    }
    return out;
}

// The part changed on both sides: merged, or a conflict and ours.
XmlMerge mergeBoth(const std::string& rel, Bytes base, const std::string& ours, const std::string& theirs,
                   const std::string& contentType) {
    if (rel == kContentTypesRel) return mergeEntries(EntryKeys::ContentTypes, (base ? *base : std::string()), ours, theirs);
    if (isRelationshipPart(rel)) return mergeEntries(EntryKeys::Relationships, (base ? *base : std::string()), ours, theirs);
    if (contentType == kCorePropertiesType) return mergeEntries(EntryKeys::Properties, (base ? *base : std::string()), ours, theirs);
    XmlMerge m;
    // A part an editor wrote again on a side with nothing changed but the
    // identifiers it draws anew (LibreOffice's slide layouts and masters)
    // is no change there.
    if (isXmlPart("/" + rel, contentType)) {
        const std::string o = withoutGuids(ours), t = withoutGuids(theirs);
        const std::string b = base ? withoutGuids(*base) : std::string();
        if (o == t || (base && (t == b || o == b))) {
            m.merged = true;
            m.bytes = base && o == b && t != b ? theirs : ours;
            return m;
        }
    }
    // Statistics an editor counts again on every save: ours, as they are derived.
    if (contentType == kExtendedPropertiesType) {
        m.merged = true;
        m.bytes = ours;
        return m;
    }
    // Numbering definitions by definition: one both sides changed is a
    // clash however its markup would merge, as the lists that use it change.
    if (base && isXmlPart("/" + rel, contentType) && listRuleFor(ours) == &kNumberingList) {
        m.merged = mergeListPart(kNumberingList, *base, ours, theirs, m.bytes);
        if (!m.merged) m.why = "both sides changed one numbering definition, or what is around them";
        return m;
    }
    if (!isXmlPart("/" + rel, contentType))
        m.why = base ? "both sides changed it, and it is not XML" : "both sides added it, differently, and it is not XML";
    else if (!base)
        m.why = "both sides added it, differently";
    else
        m = mergeMarkup(*base, ours, theirs);
    // Notes an editor wrote again without a change of their text (LibreOffice
    // numbers the shapes of the whole presentation anew on every save) are
    // no change on that side.
    if (!m.merged && base && (contentType == kNotesSlideType || contentType == kNotesMasterType)) {
        const std::string b = drawingText(*base), o = drawingText(ours), t = drawingText(theirs);
        if (o == b || t == b || o == t) {
            m.merged = true;
            m.bytes = o == b && t != b ? theirs : ours;
            m.why.clear();
            return m;
        }
    }
    // Sheets or slides both sides added meet in the one list that names them.
    const ListRule* list = !m.merged && base && isXmlPart("/" + rel, contentType) ? listRuleFor(ours) : nullptr;
    if (list && mergeListPart(*list, *base, ours, theirs, m.bytes)) {
        m.merged = true;
        m.why.clear();
    }
    // Cells added or changed side by side touch in the markup, not in the sheet.
    if (!m.merged && base && contentType == kWorksheetType && mergeSheetCells(*base, ours, theirs, m.bytes)) {
        m.merged = true;
        m.why.clear();
    }
    return m;
}

// The relationship part of a part ("word/_rels/document.xml.rels").
std::string relationshipsOf(const std::string& rel) {
    return relationshipPartOf("/" + rel).substr(1);
}

// The parts the internal targets of a relationship part name, as names less
// the "/"; nothing for one that is not well-formed.
std::vector<std::string> targetsOf(const std::string& rels, const std::string& data) {
    std::vector<std::string> out;
    try {
        for (const Relationship& rel : readRelationships(sourceOfRelationships("/" + rels), data))
            if (!rel.external && rel.target.size() > 1) out.push_back(percentDecode(rel.target.substr(1)));
    } catch (const XmlError&) {
    }
    return out;
}

// A merge of parts each merged on its own can still break the links between
// them; these rules keep the result a document that opens, each step a
// conflict line:
//   - a conflicting part keeps ours of its relationship part, and a
//     conflicting relationship part ours of the part it belongs to, so that
//     a part names only relationships that are there;
//   - a part that the relationships of the result name, removed on one side,
//     is kept from the side that has it.
void keepConsistent(const Version& ours, const Version& theirs, Outcome& out) {
    std::set<std::string> settled;
    std::vector<std::pair<std::string, const Version*>> pending;  // and the side it was kept from
    for (const Conflict& c : out.conflicts) {
        settled.insert(c.rel);
        pending.push_back({c.rel, &ours});
    }
    // Each part is settled at most once, so this ends.
    const auto keep = [&](const std::string& rel, const Version& side, const std::string& why) {
        if (!settled.insert(rel).second) return;
        const Bytes kept = partOf(side, rel);
        if (same(partOf(out.parts, rel), kept)) return;
        if (kept)
            out.parts[rel] = *kept;
        else
            out.parts.erase(rel);
        out.conflicts.push_back({rel, why, &side == &ours ? "ours kept" : "theirs kept"});
        pending.push_back({rel, &side});
    };
    const std::size_t rounds = out.parts.size() + ours.parts.size() + theirs.parts.size() + 1;
    for (std::size_t round = 0; round < rounds; ++round) {
        while (!pending.empty()) {
            const std::string rel = pending.back().first;
            const Version& side = *pending.back().second;
            pending.pop_back();
            if (isRelationshipPart(rel)) {
                const std::string source = sourceOfRelationships(rel);
                if (!source.empty()) keep(source, side, "its relationships were kept from one side, so it is too");
            } else {
                keep(relationshipsOf(rel), side, "the part it belongs to was kept from one side, so it is too");
            }
        }
        std::map<std::string, std::string> byKey;
        for (const auto& part : out.parts) byKey[equivalenceKey("/" + part.first)] = part.first;
        std::vector<std::string> missing;
        for (const auto& part : out.parts)
            if (isRelationshipPart(part.first))
                for (const std::string& target : targetsOf(part.first, part.second))
                    if (!byKey.count(equivalenceKey("/" + target))) missing.push_back(target);
        for (const std::string& target : missing) {
            const char* why = "removed on one side, but the merged relationships still name it";
            if (ours.parts.count(target))
                keep(target, ours, why);
            else if (theirs.parts.count(target))
                keep(target, theirs, why);
        }
        if (pending.empty()) break;
    }
}

Outcome mergeVersions(const Version& base, const Version& ours, const Version& theirs) {
    Outcome out;
    // Which parts are XML goes by ours' content types, or by names alone
    // where they cannot be read.
    std::unique_ptr<ContentTypes> types;
    try {
        types.reset(new ContentTypes(ours.parts.at(kContentTypesRel)));
    } catch (const XmlError&) {
    }
    std::map<std::string, bool> names;
    for (const Version* v : {&base, &ours, &theirs})
        for (const auto& part : v->parts) names[part.first] = true;
    for (const auto& name : names) {
        const std::string& rel = name.first;
        const Bytes b = partOf(base, rel), o = partOf(ours, rel), t = partOf(theirs, rel);
        Bytes result = nullptr;
        std::string merged;
        const Take take = threeWay(b, o, t);
        if (take == Take::Ours) {
            result = o;
        } else if (take == Take::Theirs) {
            result = t;
        } else if (!o || !t) {
            result = o;
            out.conflicts.push_back(
                {rel, o ? "changed on our side, removed on theirs" : "removed on our side, changed on theirs"});
        } else {
            XmlMerge m = mergeBoth(rel, b, *o, *t, types ? types->typeOf("/" + rel) : std::string());
            merged = std::move(m.bytes);
            // Content types kept whole from ours would leave the parts theirs
            // added without a type: only the clashing entries are ours.
            const bool entriesKept = !m.merged && rel == kContentTypesRel && !merged.empty();
            result = m.merged || entriesKept ? &merged : o;
            if (entriesKept)
                out.conflicts.push_back({rel, m.why, "ours kept for what clashed, the other entries merged"});
            else if (!m.merged)
                out.conflicts.push_back({rel, m.why});
        }
        if (result) out.parts[rel] = *result;
    }

    keepConsistent(ours, theirs, out);
    return out;
}

// What a version means, or why it cannot be read (in why, left as it is
// when it can).
Meaning readMeaning(const std::map<std::string, std::string>& parts, const char* label, std::string& why) {
    try {
        return meaningOf(parts, label);
    } catch (const Failure& f) {
        why = std::string(label) + (f.part().empty() ? "" : " " + f.part()) + ": " + f.what();
    }
    return Meaning();
}

// What the three versions mean, read as they came, before anything is made
// to agree between them.
struct Sides {
    Meaning base, ours, theirs;
    std::string why;  // what could not be read; empty when all could
};

Sides readSides(const Version& base, const Version& ours, const Version& theirs) {
    Sides sides;
    sides.ours = readMeaning(ours.parts, "ours", sides.why);
    sides.theirs = readMeaning(theirs.parts, "theirs", sides.why);
    sides.base = readMeaning(base.parts, "base", sides.why);
    return sides;
}

// The merge read back as a reader would see it, independently of how it was
// merged: a clean merge that is not base with both sides' changes is a
// conflict, and a conflict whose leftover means neither ours nor ours with
// the edits of theirs that merge leaves ours whole (its parts as they came,
// given). Either way ours is what a user who adds the file commits, never a
// mix of tables and references. Returns what clashed or is wrong, as a
// reader would name it; sets keptWhole where ours replaced the merge.
std::vector<MeaningConflict> checkMeaning(const Sides& sides, const std::map<std::string, std::string>& ours,
                                          Outcome& out, bool& keptWhole) {
    keptWhole = false;
    const Meaning &o = sides.ours, &t = sides.theirs, &b = sides.base;
    std::string why = sides.why;
    // A package that is none of the three has no meaning to prove.
    if (!o.known && !t.known && !b.known && why.empty()) return {};
    const Meaning m = why.empty() ? readMeaning(out.parts, "the merge", why) : Meaning();
    std::vector<MeaningConflict> found;
    if (!why.empty()) {
        found.push_back({"the document", "cannot be read back to check the merge (" + why + ")"});
    } else if (o.kind != t.kind || (b.known && b.kind != o.kind) || !o.known || !t.known || !m.known) {
        found.push_back({"the document", "the versions are not all documents of one kind"});
    } else if (out.conflicts.empty()) {
        found = unprovenMerge(b, o, t, m);
    } else {
        // Listed by meaning: what clashed, not only how the parts fell apart.
        if (notOursNorMerged(b, o, t, m).empty()) return clashesOf(b, o, t);
        found = unprovenMerge(b, o, t, m);
        if (found.empty()) found.push_back({"the document", "the parts merged apart do not read as one document"});
    }
    if (found.empty()) return found;
    keptWhole = true;
    out.parts = ours;
    for (Conflict& c : out.conflicts) c.kept = "ours kept whole";
    return found;
}

// Writes parts over path through a temporary file beside it, in the
// canonical order and times clean and smudge give: stored when ours came
// stored (the repository's form under the filter), else deflated.
void writeVersion(const std::string& path, const std::map<std::string, std::string>& parts, bool stored,
                  const Options& options) {
    const unsigned mode = permissionsForNewFile(path);
    std::vector<const std::pair<const std::string, std::string>*> order;
    order.reserve(parts.size());
    for (const auto& part : parts) order.push_back(&part);
    std::sort(order.begin(), order.end(), [](const auto* a, const auto* b) { return canonicalBefore(a->first, b->first); });

    // Header times in UTC are the same fields in every time zone.
    useUtcAsLocalTime();
    const int level = stored ? 0 : options.level;
    std::vector<std::size_t> offsets(order.size(), 0);
    std::vector<ParallelDeflate::Input> inputs;
    inputs.reserve(order.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        const std::string* data = &order[i]->second;
        std::size_t* at = &offsets[i];
        inputs.push_back({"/" + order[i]->first, data->size(), [data, at](char* buffer, std::size_t size) -> std::size_t {
                              if (!buffer) return 0;
                              const std::size_t n = std::min(size, data->size() - *at);
                              std::copy_n(data->data() + *at, n, buffer);
                              *at += n;
                              return n;
                          }});
    }
    ParallelDeflate deflate(std::move(inputs), level, level == 0 ? 1 : ParallelDeflate::defaultJobs());
    opc::LocalFileSystemOps fs(durability(options), locking(options));
    StagedFile staged(fs, path);
    ZipWriter zip(staged.path(), path);
    std::vector<std::unique_ptr<EntrySource>> sources;
    for (std::size_t i = 0; i < order.size(); ++i) {
        const std::string name = "/" + order[i]->first;
        sources.emplace_back(new EntrySource(deflate, i, name, level, kCanonicalEntryTime));
        zip.add(order[i]->first, *sources.back(), partLabel(printable(name)));
    }
    std::string error;
    if (!zip.close(error)) {
        for (const auto& source : sources) {
            if (source->interrupted()) throw Interrupted();
            if (!source->failure().empty()) throw Failure(path, source->failedPart(), source->failure());
        }
        throw Failure(path, "", "could not write the merged archive: " + error);
    }
    throwIfInterrupted();
    const SignalsHeld held;
    staged.publish(mode);
}

}  // namespace

int runMerge(const std::vector<std::string>& args, const Options& options) {
    const std::string& oursPath = args.at(1);
    Version base = readVersion(args.at(0), true);
    const Version ours = readVersion(oursPath, false);
    Version theirs = readVersion(args.at(2), false);
    const Sides sides = readSides(base, ours, theirs);
    // Tables the parts point into by index, made one by value first, so that
    // the parts merge as what they hold; ours stays as it came for a conflict.
    Version agreed = ours;
    // What both sides added under one name is kept twice, theirs renamed.
    if (!base.parts.empty()) {
        alignRenamedParts(base.parts, agreed.parts, theirs.parts);
        keepBothAdditions(base.parts, agreed.parts, theirs.parts);
        alignNumbering(base.parts, agreed.parts, theirs.parts);
        renumberNotes(base.parts, agreed.parts, theirs.parts);
    }
    const bool shared = shareStrings(base.parts, agreed.parts, theirs.parts);
    shareStyles(base.parts, agreed.parts, theirs.parts);
    const bool aligned = alignDimensions(base.parts, agreed.parts, theirs.parts);
    Outcome outcome = mergeVersions(base, agreed, theirs);
    if (shared) recountStrings(outcome.parts);
    if (aligned) fitDimensions(outcome.parts, agreed.parts);
    // Both sides' cells together: the order they were computed in is neither's.
    if (outcome.parts != agreed.parts && outcome.parts != theirs.parts) dropCalcChain(outcome.parts);
    bool keptWhole = false;
    const std::vector<MeaningConflict> meaning = checkMeaning(sides, ours.parts, outcome, keptWhole);
    writeVersion(oursPath, outcome.parts, ours.stored, options);

    const std::string subject = args.size() > 3 ? args[3] : oursPath;
    for (const MeaningConflict& c : meaning) report(Diagnostic::Error, "merge", subject, c.where, c.what);
    if (keptWhole)
        report(Diagnostic::Error, "merge", subject, "",
               "ours kept whole: the merge would not mean base with the changes of both sides");
    for (const Conflict& c : outcome.conflicts)
        report(Diagnostic::Error, "merge", subject, partLabel("/" + c.rel), c.why + "; " + c.kept);
    return outcome.conflicts.empty() && meaning.empty() ? 0 : 1;
}

}  // namespace opcdir

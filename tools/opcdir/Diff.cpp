// opcdir diff and opcdir textconv: packages as text a person can compare.
#include "ContentTypes.h"
#include "DiffStat.h"
#include "Digest.h"
#include "LineDiff.h"
#include "PartNames.h"
#include "Source.h"
#include "Commands.h"
#include "Errors.h"
#include "Options.h"
#include "Output.h"
#include "Signals.h"
#include "TextView.h"
#include "Xml.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

namespace opcdir {

namespace {

const std::size_t kContext = 3;

// One side of the comparison: a package and the content types it declares.
class Side {
public:
    Side(const std::string& path, const Options& options) : m_source(openSource(path, options)) {
        if (!m_source->has(kContentTypesName)) return;
        try {
            m_types.reset(new ContentTypes(m_source->read(kContentTypesName)));
        } catch (const XmlError&) {
            // Then only names say which parts are XML.
        }
    }

    PartSource& source() { return *m_source; }

    bool isXml(const std::string& name) const {
        return isXmlPart(name, m_types ? m_types->typeOf(name) : std::string());
    }

    struct Summary {
        std::uint64_t size = 0;
        std::string sha256;
    };

    Summary summary(const std::string& name) {
        Sha256 digest;
        Summary s;
        m_source->stream(name, [&](const char* data, std::size_t size) {
            digest.update(data, size);
            s.size += size;
        });
        s.sha256 = digest.hex();
        return s;
    }

private:
    std::unique_ptr<PartSource> m_source;
    std::unique_ptr<ContentTypes> m_types;
};

std::string describe(const Side::Summary& s) {
    return std::to_string(s.size) + (s.size == 1 ? " byte" : " bytes") + ", sha256 " + s.sha256;
}

// The names of both sides, the content-types part first, then in byte order.
std::vector<std::string> orderedNames(const std::vector<std::string>& names) {
    std::vector<std::string> out;
    if (std::find(names.begin(), names.end(), kContentTypesName) != names.end()) out.push_back(kContentTypesName);
    for (const std::string& name : names)
        if (name != kContentTypesName) out.push_back(name);
    return out;
}

bool holdsNul(const std::string& data) {
    return data.find('\0') != std::string::npos;
}

// label: where the path of a side ends, for the --- and +++ lines.
std::string sideLabel(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// The texts diff compares for an XML part both sides hold: each pretty-printed,
// or, for a side that is not well-formed, as stored, which note then says
// (the other side stays pretty-printed, one line a tag as a reader wants it,
// not the one long line it may be stored as); binary (compared by size and
// hash) when such a side holds a NUL.
struct Compared {
    bool binary = false;
    std::string textA, textB, note;
};

Compared comparedTexts(const std::string& bytesA, const std::string& bytesB, const std::string& labelA,
                       const std::string& labelB) {
    Compared c;
    bool brokenA = false, brokenB = false;
    try {
        c.textA = prettyXml(bytesA);
    } catch (const XmlError& e) {
        brokenA = true;
        c.note = "not well-formed XML in " + labelA + " (" + e.what() + ")";
    }
    try {
        c.textB = prettyXml(bytesB);
    } catch (const XmlError& e) {
        brokenB = true;
        c.note += (c.note.empty() ? "not well-formed XML in " : "; in ") + labelB + " (" + e.what() + ")";
    }
    if (!c.note.empty()) {
        c.binary = (brokenA && holdsNul(bytesA)) || (brokenB && holdsNul(bytesB));
        if (c.binary) return c;
        if (brokenA) c.textA = bytesA;
        if (brokenB) c.textB = bytesB;
        c.note += brokenA && brokenB ? "; compared as stored" : "; that side as stored, the other pretty-printed";
    }
    return c;
}

// Compares one part both sides hold. Appends what differs to out; false
// when the bytes are equal.
bool compareXml(Side& a, Side& b, const std::string& name, const std::string& labelA, const std::string& labelB,
                std::string& out) {
    const std::string bytesA = a.source().read(name);
    const std::string bytesB = b.source().read(name);
    if (bytesA == bytesB) return false;
    const Compared c = comparedTexts(bytesA, bytesB, labelA, labelB);
    if (c.binary) {
        out += "changed " + name + " (" + c.note + ")\n";
        out += "- " + std::to_string(bytesA.size()) + " bytes, sha256 " + sha256Hex(bytesA) + "\n";
        out += "+ " + std::to_string(bytesB.size()) + " bytes, sha256 " + sha256Hex(bytesB) + "\n";
        return true;
    }
    const std::string hunks = unifiedHunks(splitLines(c.textA), splitLines(c.textB), kContext);
    if (hunks.empty()) {
        out += "changed " + name + " (layout only: the same XML when pretty-printed; " + std::to_string(bytesA.size()) +
               " -> " + std::to_string(bytesB.size()) + " bytes)\n";
        return true;
    }
    out += "changed " + name + (c.note.empty() ? "" : " (" + c.note + ")") + "\n";
    out += "--- " + labelA + name + "\n";
    out += "+++ " + labelB + name + "\n";
    out += hunks;
    return true;
}

// The lines of the text diff would compare for a part only one side holds;
// false when it is compared as binary.
bool linesOf(Side& side, const std::string& name, std::size_t& lines) {
    if (!side.isXml(name)) return false;
    const std::string bytes = side.source().read(name);
    try {
        lines = splitLines(prettyXml(bytes)).size();
    } catch (const XmlError&) {
        if (holdsNul(bytes)) return false;
        lines = splitLines(bytes).size();
    }
    return true;
}

// Fills change for the part name when it differs between a and b; counts
// its lines only when counted is set. False when it is the same.
bool changeOf(Side& a, Side& b, const std::string& name, const std::string& labelA, const std::string& labelB,
              bool counted, PartChange& change) {
    change.name = name;
    const bool inA = a.source().has(name);
    const bool inB = b.source().has(name);
    if (!inA || !inB) {
        change.kind = inA ? PartChange::Kind::Removed : PartChange::Kind::Added;
        if (counted) change.binary = !linesOf(inA ? a : b, name, inA ? change.removed : change.added);
        return true;
    }
    change.kind = PartChange::Kind::Changed;
    if (!a.isXml(name) && !b.isXml(name)) {
        const Side::Summary sa = a.summary(name);
        const Side::Summary sb = b.summary(name);
        change.binary = true;
        return sa.size != sb.size || sa.sha256 != sb.sha256;
    }
    const std::string bytesA = a.source().read(name);
    const std::string bytesB = b.source().read(name);
    if (bytesA == bytesB) return false;
    if (!counted) return true;
    const Compared c = comparedTexts(bytesA, bytesB, labelA, labelB);
    change.binary = c.binary;
    if (c.binary) return true;
    for (const EditOp op : diffLines(splitLines(c.textA), splitLines(c.textB))) {
        if (op == EditOp::Add) ++change.added;
        if (op == EditOp::Remove) ++change.removed;
    }
    return true;
}

}  // namespace

int runDiff(const std::vector<std::string>& args, const Options& options) {
    Side a(args.at(0), options);
    Side b(args.at(1), options);
    const std::string labelA = sideLabel(args[0]);
    const std::string labelB = sideLabel(args[1]);
    std::vector<std::string> all = a.source().names();
    all.insert(all.end(), b.source().names().begin(), b.source().names().end());
    std::sort(all.begin(), all.end());
    all.erase(std::unique(all.begin(), all.end()), all.end());

    const Options& chosen = options;
    if (chosen.stat && chosen.nameOnly) throw UsageError("--stat and --name-only cannot be given together");
    bool differ = false;
    std::vector<PartChange> changes;
    for (const std::string& name : orderedNames(all)) {
        throwIfInterrupted();
        if (isIgnored(name, chosen.ignore)) continue;
        if (chosen.stat || chosen.nameOnly) {
            PartChange change;
            if (!changeOf(a, b, name, labelA, labelB, chosen.stat, change)) continue;
            differ = true;
            if (chosen.nameOnly) writeOut(printableLines(name + "\n"));
            changes.push_back(std::move(change));
            continue;
        }
        const bool inA = a.source().has(name);
        const bool inB = b.source().has(name);
        std::string out;
        if (!inB) {
            out = "removed " + name + " (" + describe(a.summary(name)) + ")\n";
        } else if (!inA) {
            out = "added " + name + " (" + describe(b.summary(name)) + ")\n";
        } else if (a.isXml(name) || b.isXml(name)) {
            compareXml(a, b, name, labelA, labelB, out);
        } else {
            const Side::Summary sa = a.summary(name);
            const Side::Summary sb = b.summary(name);
            if (sa.size != sb.size || sa.sha256 != sb.sha256)
                out = "changed " + name + " (binary)\n- " + describe(sa) + "\n+ " + describe(sb) + "\n";
        }
        if (out.empty()) continue;
        differ = true;
        writeOut(printableLines(out));
    }
    if (chosen.stat) writeOut(printableLines(statLines(changes)));
    flushOut();
    return differ ? 1 : 0;
}

int runTextconv(const std::vector<std::string>& args, const Options& options) {
    if (options.text) return runTextView(args.at(0), options);
    Side side(args.at(0), options);
    PartSource& source = side.source();
    for (const std::string& name : orderedNames(source.names())) {
        throwIfInterrupted();
        std::string out;
        // Out of memory, the message names the part that took it.
        guarded(args.at(0), name, [&] {
            if (side.isXml(name)) {
                const std::string bytes = source.read(name);
                try {
                    out = "== " + name + "\n" + prettyXml(bytes);
                } catch (const XmlError& e) {
                    if (holdsNul(bytes)) {
                        out = "== " + name + ": not well-formed XML (" + e.what() + "), " + std::to_string(bytes.size()) +
                              " bytes, sha256 " + sha256Hex(bytes) + "\n";
                    } else {
                        out = "== " + name + ": not well-formed XML (" + e.what() + "), as stored\n";
                        out += bytes;
                        if (!bytes.empty() && bytes.back() != '\n') out += "\n";
                    }
                }
            } else {
                out = "== " + name + ": binary, " + describe(side.summary(name)) + "\n";
            }
        });
        writeOut(printableLines(out));
    }
    flushOut();
    return 0;
}

}  // namespace opcdir

// opcdir diff and opcdir textconv: packages as text a person can compare.
#include "ContentTypes.h"
#include "Digest.h"
#include "LineDiff.h"
#include "PartNames.h"
#include "Source.h"
#include "Commands.h"
#include "Errors.h"
#include "Output.h"
#include "Signals.h"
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
    explicit Side(const std::string& path) : m_source(openSource(path)) {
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

// Compares one part both sides hold. Appends what differs to out; false
// when the bytes are equal.
bool compareXml(Side& a, Side& b, const std::string& name, const std::string& labelA, const std::string& labelB,
                std::string& out) {
    const std::string bytesA = a.source().read(name);
    const std::string bytesB = b.source().read(name);
    if (bytesA == bytesB) return false;
    std::string textA, textB, note;
    try {
        textA = prettyXml(bytesA);
    } catch (const XmlError& e) {
        note = "not well-formed XML in " + labelA + " (" + e.what() + ")";
    }
    try {
        textB = prettyXml(bytesB);
    } catch (const XmlError& e) {
        note += (note.empty() ? "not well-formed XML in " : "; in ") + labelB + " (" + e.what() + ")";
    }
    if (!note.empty()) {
        if (holdsNul(bytesA) || holdsNul(bytesB)) {
            out += "changed " + name + " (" + note + ")\n";
            out += "- " + std::to_string(bytesA.size()) + " bytes, sha256 " + sha256Hex(bytesA) + "\n";
            out += "+ " + std::to_string(bytesB.size()) + " bytes, sha256 " + sha256Hex(bytesB) + "\n";
            return true;
        }
        textA = bytesA;
        textB = bytesB;
        note += "; compared as stored";
    }
    const std::string hunks = unifiedHunks(splitLines(textA), splitLines(textB), kContext);
    if (hunks.empty()) {
        out += "changed " + name + " (layout only: the same XML when pretty-printed; " + std::to_string(bytesA.size()) +
               " -> " + std::to_string(bytesB.size()) + " bytes)\n";
        return true;
    }
    out += "changed " + name + (note.empty() ? "" : " (" + note + ")") + "\n";
    out += "--- " + labelA + name + "\n";
    out += "+++ " + labelB + name + "\n";
    out += hunks;
    return true;
}

}  // namespace

int runDiff(const std::vector<std::string>& args) {
    Side a(args.at(0));
    Side b(args.at(1));
    const std::string labelA = sideLabel(args[0]);
    const std::string labelB = sideLabel(args[1]);
    std::vector<std::string> all = a.source().names();
    all.insert(all.end(), b.source().names().begin(), b.source().names().end());
    std::sort(all.begin(), all.end());
    all.erase(std::unique(all.begin(), all.end()), all.end());

    bool differ = false;
    for (const std::string& name : orderedNames(all)) {
        throwIfInterrupted();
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
    flushOut();
    return differ ? 1 : 0;
}

int runTextconv(const std::vector<std::string>& args) {
    Side side(args.at(0));
    PartSource& source = side.source();
    for (const std::string& name : orderedNames(source.names())) {
        throwIfInterrupted();
        std::string out;
        if (side.isXml(name)) {
            const std::string bytes = source.read(name);
            try {
                out = "== " + name + "\n" + prettyXml(bytes);
            } catch (const XmlError& e) {
                if (holdsNul(bytes)) {
                    out = "== " + name + ": not well-formed XML (" + e.what() + "), " + std::to_string(bytes.size()) +
                          " bytes, sha256 " + sha256Hex(bytes) + "\n";
                } else {
                    out = "== " + name + ": not well-formed XML (" + e.what() + "), as stored\n" + bytes;
                    if (!bytes.empty() && bytes.back() != '\n') out += "\n";
                }
            }
        } else {
            out = "== " + name + ": binary, " + describe(side.summary(name)) + "\n";
        }
        writeOut(printableLines(out));
    }
    flushOut();
    return 0;
}

}  // namespace opcdir

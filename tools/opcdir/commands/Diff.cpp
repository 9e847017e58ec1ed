// opcdir diff and opcdir textconv: packages as text a person can compare.
#include "cli/Errors.h"
#include "cli/Options.h"
#include "cli/Output.h"
#include "cli/Progress.h"
#include "cli/Report.h"
#include "commands/Commands.h"
#include "diff/DiffStat.h"
#include "diff/LineDiff.h"
#include "diff/TextView.h"
#include "package/ContentTypes.h"
#include "package/PartNames.h"
#include "package/Source.h"
#include "platform/Digest.h"
#include "platform/Signals.h"
#include "platform/System.h"
#include "xml/Xml.h"
#include "zip/StdStreams.h"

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

// label: where the path of a side ends, for the --- and +++ lines.
std::string sideLabel(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// Whether the part holds a NUL byte, read through without holding it.
bool holdsNul(Side& side, const std::string& name) {
    bool found = false;
    side.source().stream(name, [&found](const char* data, std::size_t size) {
        found = found || std::memchr(data, 0, size) != nullptr;
    });
    return found;
}

// A part's bytes, given to the pretty-printer as often as it reads them,
// with a progress line for a large part on a terminal.
class PartBytes {
public:
    PartBytes(Side& side, const std::string& name, Progress* progress, double from, double span)
        : m_side(side), m_name(name), m_progress(progress), m_from(from), m_span(span) {}

    void operator()(const ByteSink& sink) {
        ++m_passes;
        std::uint64_t done = 0;
        const std::uint64_t total = m_progress ? m_side.source().size(m_name) : 0;
        m_side.source().stream(m_name, [&](const char* data, std::size_t size) {
            sink(data, size);
            done += size;
            if (m_progress && total)
                m_progress->update(m_from + m_span * (static_cast<double>(m_passes - 1) +
                                                      static_cast<double>(done) / static_cast<double>(total)) / 2);
        });
    }

private:
    Side& m_side;
    const std::string& m_name;
    Progress* m_progress;
    double m_from, m_span;
    int m_passes = 0;
};

// The text diff compares for one side of an XML part, packed: pretty-printed,
// or, where it is not well-formed, as stored, with why saying so; false
// where such a side holds a NUL (then compared by size and hash).
bool comparedText(Side& side, const std::string& name, Progress* progress, double from, std::string& text,
                  std::string& why) {
    text.clear();
    // Packed, a part's pretty-print is seldom much larger than its bytes.
    const std::uint64_t bytes = side.source().size(name);
    const auto room = static_cast<std::size_t>(bytes + bytes / 4 + 4096);
    try {
        PackedText packed;
        packed.reserve(room);
        prettyXml(PartBytes(side, name, progress, from, 0.5),
                  [&packed](const char* data, std::size_t size) { packed.append(data, size); });
        text = packed.take();
        return true;
    } catch (const XmlError& e) {
        why = e.what();
    }
    if (holdsNul(side, name)) return false;
    PackedText packed;
    packed.reserve(room);
    side.source().stream(name, [&packed](const char* data, std::size_t size) { packed.append(data, size); });
    text = packed.take();
    return true;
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

Compared comparedTexts(Side& a, Side& b, const std::string& name, const std::string& labelA,
                       const std::string& labelB) {
    Compared c;
    // Large parts of both sides show one line that goes from 0 to 100%.
    const std::uint64_t size = std::max(a.source().size(name), b.source().size(name));
    Progress progress("diff " + printable(name), size);
    std::string whyA, whyB;
    const bool textA = comparedText(a, name, &progress, 0.0, c.textA, whyA);
    const bool textB = comparedText(b, name, &progress, 0.5, c.textB, whyB);
    progress.finish();
    if (!whyA.empty()) c.note = "not well-formed XML in " + labelA + " (" + whyA + ")";
    if (!whyB.empty()) c.note += (c.note.empty() ? "not well-formed XML in " : "; in ") + labelB + " (" + whyB + ")";
    if (!c.note.empty()) {
        c.binary = !textA || !textB;
        if (c.binary) {
            c.textA.clear();
            c.textB.clear();
            return c;
        }
        c.note += !whyA.empty() && !whyB.empty() ? "; compared as stored" : "; that side as stored, the other pretty-printed";
    }
    return c;
}

// Compares one part both sides hold and writes what differs, hunk by hunk;
// false when the bytes are equal.
bool compareXml(Side& a, Side& b, const std::string& name, const std::string& labelA, const std::string& labelB) {
    const Side::Summary sa = a.summary(name);
    const Side::Summary sb = b.summary(name);
    if (sa.size == sb.size && sa.sha256 == sb.sha256) return false;
    const Compared c = comparedTexts(a, b, name, labelA, labelB);
    if (c.binary) {
        writeOut(printableLines("changed " + name + " (" + c.note + ")\n- " + describe(sa) + "\n+ " + describe(sb) +
                                "\n"));
        return true;
    }
    bool any = false;
    unifiedHunks(c.textA, c.textB, kContext, true, [&](const std::string& hunk) {
        if (!any)
            writeOut(printableLines("changed " + name + (c.note.empty() ? "" : " (" + c.note + ")") + "\n--- " +
                                    labelA + name + "\n+++ " + labelB + name + "\n"));
        any = true;
        writeOut(printableLines(hunk));
    });
    if (!any)
        writeOut(printableLines("changed " + name + " (layout only: the same XML when pretty-printed; " +
                                std::to_string(sa.size) + " -> " + std::to_string(sb.size) + " bytes)\n"));
    return true;
}

// The lines of the text diff would compare for a part only one side holds;
// false when it is compared as binary.
bool linesOf(Side& side, const std::string& name, std::size_t& lines) {
    if (!side.isXml(name)) return false;
    std::size_t newlines = 0;
    char last = '\n';
    auto count = [&](const char* data, std::size_t size) {
        newlines += static_cast<std::size_t>(std::count(data, data + size, '\n'));
        if (size) last = data[size - 1];
    };
    try {
        prettyXml(PartBytes(side, name, nullptr, 0, 0), count);
    } catch (const XmlError&) {
        if (holdsNul(side, name)) return false;
        newlines = 0;
        last = '\n';
        side.source().stream(name, count);
    }
    lines = newlines + (last != '\n');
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
    const Side::Summary sa = a.summary(name);
    const Side::Summary sb = b.summary(name);
    if (!a.isXml(name) && !b.isXml(name)) {
        change.binary = true;
        return sa.size != sb.size || sa.sha256 != sb.sha256;
    }
    if (sa.size == sb.size && sa.sha256 == sb.sha256) return false;
    if (!counted) return true;
    const Compared c = comparedTexts(a, b, name, labelA, labelB);
    change.binary = c.binary;
    if (c.binary) return true;
    const LineCounts lines = changedLines(c.textA, c.textB);
    change.added += lines.added;
    change.removed += lines.removed;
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
            // Out of memory, the message names the part that took it.
            if (!guarded(args[0], name, [&] { return changeOf(a, b, name, labelA, labelB, chosen.stat, change); }))
                continue;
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
            differ |= guarded(args[0], name, [&] { return compareXml(a, b, name, labelA, labelB); });
            continue;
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

namespace {

int textconv(const std::vector<std::string>& args, const Options& options) {
    if (options.text) return runTextView(args.at(0), options);
    Side side(args.at(0), options);
    PartSource& source = side.source();
    for (const std::string& name : orderedNames(source.names())) {
        throwIfInterrupted();
        // Out of memory, the message names the part that took it.
        guarded(args.at(0), name, [&] {
            if (!side.isXml(name)) {
                writeOut(printableLines("== " + name + ": binary, " + describe(side.summary(name)) + "\n"));
                return;
            }
            // Written as it is printed: the header before the first piece,
            // which comes only once the part is known to be well-formed.
            bool started = false;
            try {
                prettyXml(PartBytes(side, name, nullptr, 0, 0), [&](const char* data, std::size_t size) {
                    if (!started) writeOut(printableLines("== " + name + "\n"));
                    started = true;
                    writeOut(printableLines(std::string(data, size)));
                });
            } catch (const XmlError& e) {
                if (holdsNul(side, name)) {
                    writeOut(printableLines("== " + name + ": not well-formed XML (" + e.what() + "), " +
                                            describe(side.summary(name)) + "\n"));
                    return;
                }
                writeOut(printableLines("== " + name + ": not well-formed XML (" + e.what() + "), as stored\n"));
                char last = '\n';
                source.stream(name, [&](const char* data, std::size_t size) {
                    writeOut(printableLines(std::string(data, size)));
                    if (size) last = data[size - 1];
                });
                if (last != '\n') writeOut("\n");
            }
        });
    }
    flushOut();
    return 0;
}

// git stops every diff, log -p and show at the first converter that fails,
// so a file that cannot be shown is one line saying what it is instead.
void cannotShow(const std::string& path, std::int64_t size, const std::string& part, const std::string& why) {
    report(Diagnostic::Warning, "textconv", path, part, why);
    writeOut(printableLines("== " + std::to_string(size) + (size == 1 ? " byte" : " bytes") +
                            ", cannot be shown as text: " + (part.empty() ? "" : part + ": ") + why + "\n"));
    flushOut();
}

}  // namespace

int runTextconv(const std::vector<std::string>& args, const Options& options) {
    const std::string& path = args.at(0);
    // A file, as git hands over; a folder, standard input or a missing path
    // is a mistake of the caller's, which fails as in any other command.
    const std::int64_t size = isStdStream(path) || pathKind(path) != PathKind::Other ? -1 : fileSize(path);
    if (size < 0) return textconv(args, options);
    try {
        return textconv(args, options);
    } catch (const Failure& f) {
        cannotShow(path, size, f.part(), f.what());
    } catch (const opc::Exception& e) {
        cannotShow(path, size, "", describe(e));
    } catch (const std::bad_alloc&) {
        cannotShow(path, size, "", kNotEnoughMemory);
    }
    return 0;
}

}  // namespace opcdir

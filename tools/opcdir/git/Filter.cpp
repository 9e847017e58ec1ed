// clean, smudge and filter-process. Every way out of a rewrite that could
// lose a byte gives the input back instead: a filter that fails makes git
// fail or, worse, store something other than what the user saved.
#include "git/Filter.h"

#include "cli/Errors.h"
#include "cli/Options.h"
#include "cli/Report.h"
#include "git/PktLine.h"
#include "package/PartNames.h"
#include "platform/Signals.h"
#include "platform/System.h"
#include "zip/Archive.h"
#include "zip/Deflate.h"
#include "zip/StdStreams.h"
#include "zip/ZipSource.h"
#include "zip/ZipWriter.h"

#include <zip.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <set>
#include <vector>

namespace opcdir {

namespace {

const std::string kContentTypesRel = kContentTypesName + 1;

// Not SOURCE_DATE_EPOCH: the stored form must not depend on the
// environment of whoever commits.
constexpr std::time_t kEntryTime = kCanonicalEntryTime;

struct Entry {
    zip_uint64_t index;
    std::string rel;
    std::uint64_t size;
};

// Reads one entry as ParallelDeflate pulls it; libzip checks the CRC once
// the end is read.
class EntryReader {
public:
    EntryReader(const ZipArchive& zip, const Entry& entry) : m_zip(zip), m_entry(entry) {}
    ~EntryReader() { release(); }
    EntryReader(const EntryReader&) = delete;
    EntryReader& operator=(const EntryReader&) = delete;

    std::size_t read(char* buffer, std::size_t size) {
        if (!buffer) {
            release();
            return 0;
        }
        if (!m_file) {
            m_file = zip_fopen_index(m_zip.get(), m_entry.index, 0);
            if (!m_file) fail(zip_strerror(m_zip.get()));
        }
        const zip_int64_t n = zip_fread(m_file, buffer, size);
        if (n < 0) fail(zip_file_strerror(m_file));
        m_done += static_cast<std::uint64_t>(n);
        if (n == 0 && m_done < m_entry.size) fail(sizeMismatch("fewer"));
        // More than the directory says: damaged data usually, which the CRC
        // at the end of the entry tells, else a wrong size in the directory.
        // Either way the entry is not to be rewritten, and not packing's
        // "the part grew" either.
        if (m_done > m_entry.size) {
            std::vector<char> rest(1 << 16);
            for (std::uint64_t more = 0; more < kLookPast;) {
                const zip_int64_t k = zip_fread(m_file, rest.data(), rest.size());
                if (k < 0) fail(zip_file_strerror(m_file));
                if (k == 0) break;
                more += static_cast<std::uint64_t>(k);
            }
            fail(sizeMismatch("more"));
        }
        return static_cast<std::size_t>(n);
    }

private:
    // How far past its size an entry is read for its CRC: an entry may
    // expand far more than it should, and the answer is a warning anyway.
    static constexpr std::uint64_t kLookPast = 16u << 20;

    std::string sizeMismatch(const char* moreOrFewer) const {
        return std::string("it holds ") + moreOrFewer + " bytes than the archive's directory says (" +
               std::to_string(m_entry.size) + ")";
    }

    [[noreturn]] void fail(const std::string& why) {
        throw Failure(m_zip.path(), entryLabel(printable(m_entry.rel)), std::string("could not read the entry: ") + why);
    }
    void release() {
        if (m_file) zip_fclose(m_file);
        m_file = nullptr;
    }

    const ZipArchive& m_zip;
    const Entry& m_entry;
    zip_file_t* m_file = nullptr;
    std::uint64_t m_done = 0;
};

// The entries that are parts, in the canonical order; false with why set
// (or empty: no package) when the archive is not one to rewrite.
bool listEntries(const ZipArchive& zip, std::vector<Entry>& entries, std::string& why) {
    const std::uint64_t count = zip.count();
    std::set<std::string> seen;
    for (std::uint64_t i = 0; i < count; ++i) {
        std::string rel = zip.name(i);
        try {
            opc::fromUtf8(rel);
        } catch (const opc::Exception&) {
            why = entryLabel(printable(rel)) + ": the name is not valid UTF-8";
            return false;
        }
        if ((!rel.empty() && rel.back() == '/') || isTrashName(rel)) continue;
        if (!seen.insert(rel).second) {
            why = entryLabel(printable(rel)) + ": the archive holds two entries of one name";
            return false;
        }
        entries.push_back({i, std::move(rel), zip.size(i)});
    }
    if (!seen.count(kContentTypesRel)) return false;
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return canonicalBefore(a.rel, b.rel); });
    return true;
}

}  // namespace

bool canonicalBefore(const std::string& a, const std::string& b) {
    if ((a == kContentTypesRel) != (b == kContentTypesRel)) return a == kContentTypesRel;
    return a < b;
}

bool rewritePackage(const std::shared_ptr<const std::string>& input, const std::string& label, int level,
                    std::string& out, std::string& why) {
    why.clear();
    std::unique_ptr<ZipArchive> zip;
    std::vector<Entry> entries;
    try {
        zip.reset(new ZipArchive(ArchiveBytes{label, input}));
        if (!listEntries(*zip, entries, why)) return false;
    } catch (const Failure& f) {
        // Something that merely looks like no ZIP archive passes silently.
        if (isZipStart(*input)) why = f.what();
        return false;
    }

    // libzip turns times into header fields in local time; in UTC they are
    // the same in every time zone.
    useUtcAsLocalTime();

    try {
        std::vector<std::unique_ptr<EntryReader>> readers;
        std::vector<ParallelDeflate::Input> inputs;
        for (const Entry& e : entries) {
            readers.emplace_back(new EntryReader(*zip, e));
            EntryReader* reader = readers.back().get();
            inputs.push_back({"/" + e.rel, e.size,
                              [reader](char* buffer, std::size_t size) { return reader->read(buffer, size); }});
        }
        ParallelDeflate deflate(std::move(inputs), level, level == 0 ? 1 : ParallelDeflate::defaultJobs());
        ZipWriter writer(ZipWriter::InMemory{}, label);
        std::vector<std::unique_ptr<EntrySource>> sources;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const std::string name = "/" + entries[i].rel;
            sources.emplace_back(new EntrySource(deflate, i, name, level, kEntryTime));
            writer.add(entries[i].rel, *sources.back(), partLabel(printable(name)));
        }
        std::string error;
        if (!writer.close(error)) {
            for (const auto& source : sources) {
                if (source->interrupted()) throw Interrupted();
                if (!source->failure().empty()) {
                    why = source->failedPart().empty() ? source->failure()
                                                       : source->failedPart() + ": " + source->failure();
                    return false;
                }
            }
            why = "could not write the archive: " + error;
            return false;
        }
        out = writer.bytes();
        return true;
    } catch (const Failure& f) {
        why = f.part().empty() ? f.what() : f.part() + ": " + f.what();
        return false;
    }
}

namespace {

void warn(const std::string& command, const std::string& subject, const std::string& message) {
    report(Diagnostic::Warning, command, subject, "", message);
}

int oneShot(const std::string& command, const std::string& label, int level) {
    const std::uint64_t limit = stdinLimit();
    auto input = std::make_shared<std::string>();
    if (!readStdinUpTo(*input, limit)) {
        // Too large to hold: what was read and the rest go through as they are.
        warn(command, label, "larger than " + sizeText(limit) + " (OPCDIR_STDIN_LIMIT); passed through unchanged");
        writeToStdout(input->data(), input->size());
        copyStdinToStdout();
        return 0;
    }
    std::string out, why;
    if (rewritePackage(input, label, level, out, why)) {
        writeToStdout(out.data(), out.size());
        return 0;
    }
    if (!why.empty()) warn(command, label, "passed through unchanged: " + why);
    writeToStdout(input->data(), input->size());
    return 0;
}

int runOneShot(const std::string& command, const std::vector<std::string>& args, int level) {
    if (args.size() > 1) throw UsageError("too many arguments");
    const std::string label = args.empty() ? std::string(kStdinLabel) : args[0];
    return oneShot(command, label, level);
}

}  // namespace

int runClean(const std::vector<std::string>& args, const Options&) {
    return runOneShot("clean", args, 0);
}

int runSmudge(const std::vector<std::string>& args, const Options& options) {
    return runOneShot("smudge", args, options.level);
}

namespace {

std::string valueOf(const std::vector<std::string>& lines, const std::string& key) {
    for (const std::string& line : lines)
        if (line.compare(0, key.size() + 1, key + "=") == 0) return line.substr(key.size() + 1);
    return std::string();
}

bool holds(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

int filterProcess(int smudgeLevel) {
    const std::string command = "filter-process";
    const std::uint64_t limit = stdinLimit();
    PktReader in;
    PktWriter out;
    std::vector<std::string> lines;

    if (!in.lines(lines) || lines.empty() || lines[0] != "git-filter-client")
        throw Failure(kStdinLabel, "", "not git's filter protocol: it does not begin with \"git-filter-client\"");
    if (!holds(lines, "version=2"))
        throw Failure(kStdinLabel, "", "git offers no version of the filter protocol opcdir speaks (2)");
    out.text("git-filter-server");
    out.text("version=2");
    out.flush();
    out.send();
    if (!in.lines(lines)) throw Failure(kStdinLabel, "", "not git's filter protocol: no capabilities follow");
    for (const char* capability : {"capability=clean", "capability=smudge"})
        if (holds(lines, capability)) out.text(capability);
    out.flush();
    out.send();

    // git cleans a file again for status, add and stash within one command:
    // what was said of it is said once.
    std::set<std::pair<std::string, std::string>> said;
    const auto warnOnce = [&](const std::string& subject, const std::string& message) {
        if (said.emplace(subject, message).second) warn(command, subject, message);
    };
    std::string payload;
    for (;;) {
        if (!in.lines(lines)) return 0;  // git is done
        const std::string verb = valueOf(lines, "command");
        const std::string pathname = valueOf(lines, "pathname");
        const std::string subject = pathname.empty() ? std::string(kStdinLabel) : pathname;
        auto content = std::make_shared<std::string>();
        bool tooLarge = false;
        for (;;) {
            const PktReader::Kind kind = in.next(payload);
            if (kind == PktReader::Kind::Flush) break;
            if (kind == PktReader::Kind::End)
                throw Failure(kStdinLabel, "", "not git's filter protocol: the input ends inside the content of " +
                                                   printable(subject));
            // Past the limit the rest is read and dropped; git is told.
            if (!tooLarge && content->size() + payload.size() > limit) {
                tooLarge = true;
                content->clear();
                content->shrink_to_fit();
            }
            if (!tooLarge) content->append(payload);
        }
        const bool known = verb == "clean" || verb == "smudge";
        if (tooLarge || !known) {
            warnOnce(subject,
                     tooLarge ? "larger than " + sizeText(limit) + " (OPCDIR_STDIN_LIMIT); left to git unfiltered"
                              : "git asks for \"" + verb + "\", which opcdir does not do");
            out.text("status=error");
            out.flush();
            out.send();
            continue;
        }
        std::string rewritten, why;
        const bool done = rewritePackage(content, subject, verb == "clean" ? 0 : smudgeLevel, rewritten, why);
        if (!done && !why.empty()) warnOnce(subject, "passed through unchanged: " + why);
        out.text("status=success");
        out.flush();
        out.data(done ? rewritten : *content);
        out.flush();
        out.flush();  // the status stays "success"
        out.send();
    }
}

}  // namespace

int runFilterProcess(const std::vector<std::string>& args, const Options& options) {
    if (!args.empty()) throw UsageError("too many arguments");
    return filterProcess(options.level);
}

}  // namespace opcdir

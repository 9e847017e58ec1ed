// clean, smudge and filter-process. Every way out of a rewrite that could
// lose a byte gives the input back instead: a filter that fails makes git
// fail or, worse, store something other than what the user saved.
#include "git/Filter.h"

#include "cli/Errors.h"
#include "cli/Options.h"
#include "cli/Report.h"
#include "git/PktLine.h"
#include "package/PartNames.h"
#include "platform/Digest.h"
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
    // What unpack refuses would be written out whole: a few kilobytes that
    // fill the disk.
    for (const Entry& e : entries) {
        const std::string refused = zip.expansionRefusal(e.index);
        if (!refused.empty()) {
            why = entryLabel(printable(e.rel)) + ": refused: " + refused;
            return false;
        }
    }
    std::uint64_t at = 0;
    const std::string total = zip.totalExpansionRefusal(at);
    if (!total.empty()) {
        why = entryLabel(printable(zip.name(at))) + ": refused: " + total;
        return false;
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return canonicalBefore(a.rel, b.rel); });
    return true;
}

bool startsAsZip(const Spool& input) {
    if (input.descriptor() < 0) return isZipStart(*input.memory());
    char head[4] = {};
    return readScratchAt(input.descriptor(), 0, head, sizeof head, "") == sizeof head &&
           isZipStart(std::string(head, sizeof head));
}

// Writes the entries of zip into writer at level; true once it is closed,
// else out says why not.
bool writeEntries(const ZipArchive& zip, const std::vector<Entry>& entries, int level, ZipWriter& writer,
                  Rewrite& out) {
    try {
        std::vector<std::unique_ptr<EntryReader>> readers;
        std::vector<ParallelDeflate::Input> inputs;
        for (const Entry& e : entries) {
            readers.emplace_back(new EntryReader(zip, e));
            EntryReader* reader = readers.back().get();
            inputs.push_back({"/" + e.rel, e.size,
                              [reader](char* buffer, std::size_t size) { return reader->read(buffer, size); }});
        }
        ParallelDeflate deflate(std::move(inputs), level, level == 0 ? 1 : ParallelDeflate::defaultJobs());
        std::vector<std::unique_ptr<EntrySource>> sources;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const std::string name = "/" + entries[i].rel;
            sources.emplace_back(new EntrySource(deflate, i, name, level, kEntryTime));
            writer.add(entries[i].rel, *sources.back(), partLabel(printable(name)));
        }
        std::string error;
        if (writer.close(error)) return true;
        for (const auto& source : sources) {
            if (source->interrupted()) throw Interrupted();
            if (!source->failure().empty()) {
                out.why = source->failedPart().empty() ? source->failure()
                                                       : source->failedPart() + ": " + source->failure();
                out.damaged = true;
                return false;
            }
        }
        out.why = "could not write the archive: " + error;
        return false;
    } catch (const Failure& f) {
        out.why = f.part().empty() ? f.what() : f.part() + ": " + f.what();
        out.damaged = true;
        return false;
    }
}

}  // namespace

bool canonicalBefore(const std::string& a, const std::string& b) {
    if ((a == kContentTypesRel) != (b == kContentTypesRel)) return a == kContentTypesRel;
    return a < b;
}

Rewrite rewritePackage(const Spool& input, const std::string& label, int level) {
    Rewrite out;
    std::unique_ptr<ZipArchive> zip;
    std::vector<Entry> entries;
    try {
        if (input.descriptor() >= 0)
            zip.reset(new ZipArchive(ArchiveFile{label, input.descriptor(), input.size()}));
        else
            zip.reset(new ZipArchive(ArchiveBytes{label, input.memory()}));
        if (!listEntries(*zip, entries, out.why)) {
            out.damaged = !out.why.empty();
            return out;
        }
    } catch (const Failure& f) {
        // Something that merely looks like no ZIP archive passes silently.
        if (startsAsZip(input)) {
            out.why = f.what();
            out.damaged = true;
        }
        return out;
    }

    // libzip turns times into header fields in local time; in UTC they are
    // the same in every time zone.
    useUtcAsLocalTime();

    // A small archive is written in memory; the stored form of the parts
    // tells how large it may get.
    std::uint64_t estimate = 0;
    for (const Entry& e : entries) estimate += e.size + 2 * e.rel.size() + 128;
    std::unique_ptr<ZipWriter> writer;
    if (input.descriptor() >= 0 || estimate > Spool::kInMemory) {
        try {
            writer.reset(new ZipWriter(ZipWriter::InScratchFile{}, label));
        } catch (const Failure&) {
            // No scratch file here (TMPDIR unwritable): in memory, below.
        }
    }
    if (writer) {
        if (writeEntries(*zip, entries, level, *writer, out)) {
            out.archive = std::move(writer);
            return out;
        }
        if (out.damaged) return out;
        // The scratch file's disk is full: in memory, as the input then is
        // too, rather than keep the document out of its canonical form.
        out.why.clear();
    }
    try {
        writer.reset(new ZipWriter(ZipWriter::InMemory{}, label));
    } catch (const Failure& f) {
        out.why = f.what();
        return out;
    }
    if (writeEntries(*zip, entries, level, *writer, out)) out.archive = std::move(writer);
    return out;
}

namespace {

// Where git keeps the repository whose filter this is: $GIT_DIR, else .git
// in the current folder, where git runs its filters (a folder, or a file
// naming one, as in a linked work tree or a submodule). Empty when none.
std::string gitFolder() {
    const char* given = std::getenv("GIT_DIR");
    if (given && *given) return given;
    const PathKind kind = pathKind(".git");
    if (kind == PathKind::Folder) return ".git";
    if (kind != PathKind::Other) return "";
    const int fd = openForReading(".git");
    if (fd < 0) return "";
    char text[4096];
    const std::ptrdiff_t n = readDescriptor(fd, text, sizeof text);
    closeDescriptor(fd);
    std::string line(text, n > 0 ? static_cast<std::size_t>(n) : 0);
    const std::string prefix = "gitdir: ";
    if (line.compare(0, prefix.size(), prefix) != 0) return "";
    line = line.substr(prefix.size(), line.find_first_of("\r\n") - prefix.size());
    return !line.empty() && pathKind(line) == PathKind::Folder ? line : "";
}

// What the filter says of the files it cannot rewrite. Of a file's own
// bytes it warns once: not again in this process, nor in a later one for the
// same bytes under the same name, which git cleans again on every add,
// status or stash that finds the file's time changed, and smudges on every
// checkout. Those said are kept as digests of name and bytes in a file of
// git's folder; where there is none, or it cannot be written, once a process.
class Warnings {
public:
    explicit Warnings(std::string command) : m_command(std::move(command)) {}

    // Of this system or its settings (a limit, a full disk): once a process.
    void once(const std::string& subject, const std::string& message) {
        if (m_said.insert(subject + '\n' + message).second) warn(subject, message);
    }

    void ofFile(const std::string& subject, const std::string& message, const Spool& content) {
        Sha256 digest;
        digest.update(subject.data(), subject.size());
        digest.update("", 1);
        content.replay(subject, [&digest](const char* data, std::size_t size) { digest.update(data, size); });
        const std::string key = digest.hex();
        if (!m_said.insert(key).second) return;
        loadRecord();
        if (m_recorded.count(key)) return;
        warn(subject, message);
        record(key);
    }

private:
    // A record past this is started afresh: a warning may then come again.
    static constexpr std::int64_t kRecordLimit = 1 << 20;

    void warn(const std::string& subject, const std::string& message) {
        report(Diagnostic::Warning, m_command, subject, "", message);
    }

    void loadRecord() {
        if (m_loaded) return;
        m_loaded = true;
        const std::string folder = gitFolder();
        if (folder.empty()) return;
        m_recordPath = folder + "/opcdir-warned";
        const std::int64_t size = fileSize(m_recordPath);
        if (size < 0) return;
        if (size > kRecordLimit) {
            const int fd = openExistingForWriting(m_recordPath);
            if (fd >= 0) {
                resizeDescriptor(fd, 0);  // at worst the record stays large and is read as it is
                closeDescriptor(fd);
            }
        }
        const int fd = openForReading(m_recordPath);
        if (fd < 0) return;
        std::string text;
        char buffer[1 << 16];
        for (std::int64_t bound = 0; bound <= kRecordLimit; bound += static_cast<std::int64_t>(sizeof buffer)) {
            const std::ptrdiff_t n = readDescriptor(fd, buffer, sizeof buffer);
            if (n <= 0) break;
            text.append(buffer, static_cast<std::size_t>(n));
        }
        closeDescriptor(fd);
        for (std::size_t at = 0; at < text.size();) {
            const std::size_t end = std::min(text.find('\n', at), text.size());
            m_recorded.insert(text.substr(at, end - at));
            at = end + 1;
        }
    }

    void record(const std::string& key) {
        if (m_recordPath.empty()) return;
        const int fd = openForAppending(m_recordPath);
        if (fd < 0) return;  // said each time instead, which loses nothing
        const std::string line = key + "\n";
        writeDescriptor(fd, line.data(), line.size());
        closeDescriptor(fd);
        m_recorded.insert(key);
    }

    std::string m_command;
    std::set<std::string> m_said;
    bool m_loaded = false;
    std::string m_recordPath;
    std::set<std::string> m_recorded;
};

void warnOfRefusal(Warnings& warnings, const std::string& subject, const Rewrite& r, const Spool& input) {
    if (r.why.empty()) return;
    const std::string message = "passed through unchanged: " + r.why;
    if (r.damaged)
        warnings.ofFile(subject, message, input);
    else
        warnings.once(subject, message);
}

void toStdout(const char* data, std::size_t size) {
    writeToStdout(data, size);
}

int oneShot(const std::string& command, const std::string& label, int level) {
    const std::uint64_t limit = stdinLimit();
    Spool input;
    std::vector<char> buffer(1 << 16);
    for (;;) {
        throwIfInterrupted();
        const std::size_t n = readSomeStdin(buffer.data(), buffer.size());
        if (n == 0) break;
        input.append(buffer.data(), n);
        if (input.size() > limit) {
            // Too large to take: what was read and the rest go through as they are.
            report(Diagnostic::Warning, command, label, "",
                   "larger than " + sizeText(limit) + " (OPCDIR_STDIN_LIMIT); passed through unchanged");
            input.replay(label, toStdout);
            copyStdinToStdout();
            return 0;
        }
    }
    const Rewrite r = rewritePackage(input, label, level);
    if (r.archive) {
        r.archive->contents(toStdout);
        return 0;
    }
    Warnings warnings(command);
    warnOfRefusal(warnings, label, r, input);
    input.replay(label, toStdout);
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

    Warnings warnings(command);
    std::string payload;
    for (;;) {
        if (!in.lines(lines)) return 0;  // git is done
        const std::string verb = valueOf(lines, "command");
        const std::string pathname = valueOf(lines, "pathname");
        const std::string subject = pathname.empty() ? std::string(kStdinLabel) : pathname;
        Spool content;
        bool tooLarge = false;
        for (;;) {
            const PktReader::Kind kind = in.next(payload);
            if (kind == PktReader::Kind::Flush) break;
            if (kind == PktReader::Kind::End)
                throw Failure(kStdinLabel, "", "not git's filter protocol: the input ends inside the content of " +
                                                   printable(subject));
            // Past the limit the rest is read and dropped; git is told.
            if (!tooLarge && content.size() + payload.size() > limit) {
                tooLarge = true;
                content.clear();
            }
            if (!tooLarge) content.append(payload.data(), payload.size());
        }
        const bool known = verb == "clean" || verb == "smudge";
        if (tooLarge || !known) {
            warnings.once(subject,
                          tooLarge ? "larger than " + sizeText(limit) + " (OPCDIR_STDIN_LIMIT); left to git unfiltered"
                                   : "git asks for \"" + verb + "\", which opcdir does not do");
            out.text("status=error");
            out.flush();
            out.send();
            continue;
        }
        const Rewrite r = rewritePackage(content, subject, verb == "clean" ? 0 : smudgeLevel);
        if (!r.archive) warnOfRefusal(warnings, subject, r, content);
        out.text("status=success");
        out.flush();
        const auto sink = [&out](const char* data, std::size_t size) { out.content(data, size); };
        try {
            if (r.archive)
                r.archive->contents(sink);
            else
                content.replay(subject, sink);
            out.endContent();
            out.flush();
            out.flush();  // the status stays "success"
        } catch (const Failure& f) {
            // Part of the content is out: git is told to drop it.
            out.endContent();
            out.flush();
            out.text("status=error");
            out.flush();
            warnings.once(subject, f.what());
        }
        out.send();
    }
}

}  // namespace

int runFilterProcess(const std::vector<std::string>& args, const Options& options) {
    if (!args.empty()) throw UsageError("too many arguments");
    return filterProcess(options.level);
}

}  // namespace opcdir

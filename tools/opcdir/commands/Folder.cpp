// The commands that work on one folder package: ls, cat, put, rm, new.
#include "cli/Arguments.h"
#include "cli/Errors.h"
#include "cli/Options.h"
#include "cli/Output.h"
#include "cli/Report.h"
#include "package/ContentTypes.h"
#include "package/Package.h"
#include "package/PartNames.h"
#include "package/Source.h"
#include "package/Streams.h"
#include "platform/Signals.h"
#include "platform/System.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

namespace opcdir {

namespace ifc = opc::interfaces;

namespace {

const char kMinimalContentTypes[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
    "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
    "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
    "</Types>\n";

std::string jsonString(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            char escaped[7];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

[[noreturn]] void failedOutput(int error) {
    if (error == EPIPE) throw OutputClosed();
    throwIfInterrupted();
    throw Failure("standard output", "", std::string("could not write: ") + std::strerror(error));
}

void writeStdout(const char* data, std::size_t size) {
    // A console is written as text; pipes and files get the bytes.
    if (!size) return;
    noteOutput(size);
    const int shown = writeToConsole(1, data, size);
    if (shown < 0) failedOutput(errno);
    if (shown == 0 && std::fwrite(data, 1, size, stdout) != size) failedOutput(errno);
}

void flushStdout() {
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) failedOutput(errno);
}

// A failure to read the new content, named by the caller with its package.
class InputError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A descriptor of the tool's own, closed quietly: nothing was written
// through it that a failed close could lose.
class Fd {
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    ~Fd() {
        if (m_fd >= 0) closeDescriptor(m_fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }
    void reset(int fd) {
        if (m_fd >= 0) closeDescriptor(m_fd);
        m_fd = fd;
    }

private:
    int m_fd;
};

// A part's new content, read from a file or standard input, that can be
// read again from its start for another attempt at the commit: a regular
// file is read again, anything else (a pipe, a terminal) is kept as it is
// read, in memory while it is small, then in a temporary file.
class Input {
public:
    explicit Input(const std::string& path) : m_name(path.empty() || path == "-" ? "standard input" : path) {
        if (!(path.empty() || path == "-")) {
            m_file.reset(openForReading(path));
            if (m_file.get() < 0) throw InputError("could not open " + m_name + ": " + std::strerror(errno));
            m_fd = m_file.get();
        } else if (standardInputWasClosed()) {
            throw InputError("standard input is closed");
        }
        m_start = regularFileOffset(m_fd);
    }
    Input(const Input&) = delete;
    Input& operator=(const Input&) = delete;

    // Bytes read, 0 at the end; a read error is an InputError, a signal
    // Interrupted, even while the read waits for a pipe or terminal.
    std::size_t read(char* buffer, std::size_t size) {
        if (m_replaying) return replay(buffer, size);
        const std::size_t n = readSource(buffer, size);
        if (m_start < 0) keep(buffer, n);
        return n;
    }

    // From the start again, as it was read the first time.
    void rewind() {
        m_replaying = m_start < 0;
        m_replayed = 0;
        if (!m_replaying && !seekDescriptor(m_fd, m_start))
            throw InputError("could not read " + m_name + " again: " + std::strerror(errno));
        if (m_replaying && m_spill.get() >= 0 && !seekDescriptor(m_spill.get(), 0))
            throw InputError("could not read " + m_name + " again: " + std::strerror(errno));
        if (m_replaying && m_keepError)
            throw InputError("could not keep " + m_name + " for another attempt: " + std::strerror(m_keepError));
    }

private:
    static constexpr std::size_t kInMemory = 8u << 20;

    std::size_t readSource(char* buffer, std::size_t size) {
        for (;;) {
            throwIfInterrupted();
            const std::ptrdiff_t n = readInterruptibly(m_fd, buffer, size);
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno != EINTR && errno != EAGAIN) throw InputError("could not read " + m_name + ": " + std::strerror(errno));
        }
    }

    // A failure to keep is reported only if another attempt needs the data.
    void keep(const char* data, std::size_t size) {
        if (m_keepError || size == 0) return;
        if (m_spill.get() < 0 && m_memory.size() + size <= kInMemory) {
            m_memory.append(data, size);
            return;
        }
        if (m_spill.get() < 0 && !startSpill()) return;
        if (!writeSpill(m_memory.data(), m_memory.size()) || !writeSpill(data, size)) return;
        m_memory.clear();
        m_memory.shrink_to_fit();
    }

    bool startSpill() {
        m_spill.reset(openScratchFile());
        if (m_spill.get() < 0) {
            m_keepError = errno;
            return false;
        }
        return true;
    }

    bool writeSpill(const char* data, std::size_t size) {
        while (size > 0) {
            const std::ptrdiff_t n = writeDescriptor(m_spill.get(), data, size);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                m_keepError = n < 0 ? errno : EIO;
                return false;
            }
            data += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }

    std::size_t replay(char* buffer, std::size_t size) {
        throwIfInterrupted();
        if (m_spill.get() < 0) {
            const std::size_t n = std::min(size, m_memory.size() - m_replayed);
            std::memcpy(buffer, m_memory.data() + m_replayed, n);
            m_replayed += n;
            return n;
        }
        for (;;) {
            const std::ptrdiff_t n = readDescriptor(m_spill.get(), buffer, size);
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno != EINTR) throw InputError("could not read " + m_name + " again: " + std::strerror(errno));
            throwIfInterrupted();
        }
    }

    std::string m_name;
    Fd m_file;  // the file named, if any
    int m_fd = 0;  // standard input
    std::int64_t m_start = -1;  // where a regular file was read from; -1: not one
    bool m_replaying = false;
    std::string m_memory;
    std::size_t m_replayed = 0;
    Fd m_spill;  // unlinked at once: its space goes when it is closed
    int m_keepError = 0;
};

}  // namespace

int runLs(const std::vector<std::string>& args, const Options& options) {
    std::unique_ptr<PartSource> source = openSource(args.at(0), options);

    struct Entry {
        std::string name;
        std::uint64_t size;
        bool contentTypes;
    };
    std::vector<Entry> entries;
    // The content-types part first, then the others in name order.
    if (source->has(kContentTypesName)) entries.push_back({kContentTypesName, source->size(kContentTypesName), true});
    for (const std::string& name : source->names())
        if (name != kContentTypesName) entries.push_back({name, source->size(name), false});
    source.reset();

    std::string out;
    if (options.json) {
        out += "[";
        for (std::size_t i = 0; i < entries.size(); ++i) {
            out += i ? ",\n " : "\n ";
            out += "{\"name\": " + jsonString(entries[i].name) + ", \"size\": " + std::to_string(entries[i].size) +
                   ", \"contentTypes\": " + (entries[i].contentTypes ? "true" : "false") + "}";
        }
        out += "\n]\n";
    } else {
        std::size_t width = 1;
        for (const Entry& e : entries) width = std::max(width, std::to_string(e.size).size());
        for (const Entry& e : entries) {
            const std::string size = std::to_string(e.size);
            out += std::string(width - size.size(), ' ') + size + "  " + printable(e.name);
            out += e.contentTypes ? "  (content types)\n" : "\n";
        }
    }
    writeStdout(out.data(), out.size());
    flushStdout();
    return 0;
}

int runCat(const std::vector<std::string>& args, const Options& options) {
    partArgument(args.at(1));
    const std::unique_ptr<PartSource> source = openSource(args.at(0), options);
    source->stream(args[1], writeStdout);
    flushStdout();
    return 0;
}

int runPut(const std::vector<std::string>& args, const Options& options) {
    const std::u16string name = partArgument(args.at(1));
    const std::string& partName = args[1];
    if (const char* why = whyNotStorable(std::string_view(partName).substr(1), kToolRules))
        throw UsageError("the part name \"" + printable(partName) + "\" cannot be used: " + why);
    if (isTrashName(std::string_view(partName).substr(1)))
        throw UsageError("the part name \"" + printable(partName) + "\" cannot be used: names beginning with /[trash] are not parts");
    if (partName == kContentTypesName && !options.contentType.empty())
        throw UsageError("--content-type does not apply to the content-types part itself");
    const std::string& pkgPath = args[0];
    std::unique_ptr<Input> input;
    try {
        input.reset(new Input(args.size() > 2 ? args[2] : std::string()));
    } catch (const InputError& e) {
        throw Failure(pkgPath, partLabel(partName), e.what());
    }

    ContentTypesEdit types;
    bool inputRead = false;
    // Opened before the input is read, so a pipe's writer finds the
    // package's version fixed; another writer's commit meanwhile only makes
    // put write the same content into the newer version.
    commitOnLatest(pkgPath, [&] {
        Package pkg(pkgPath, options);
        pkg.open(ifc::ReadWrite);
        ifc::IPhysicalPackage& p = pkg.get();

        ifc::IPhysicalOutputStream* out = guarded(pkg.path(), partName, [&]() -> ifc::IPhysicalOutputStream* {
            if (partName == kContentTypesName) return p.getContentTypeOutputStream();
            if (ifc::IPhysicalPart* part = pkg.findPart(name)) return part->getOutputStream();
            std::set<std::string> rels{partName.substr(1), std::string(kContentTypesName + 1)};
            for (ifc::IPhysicalPart* part : p.getParts()) rels.insert(opc::toUtf8(part->getName()).substr(1));
            const auto clash = findFileFolderClash(rels);
            if (!clash.first.empty())
                throw Failure(pkg.path(), partLabel(partName),
                              "the part \"/" + clash.first + "\" would have to be a folder for \"/" + clash.second + "\"");
            const opc::fspackage::FileSystemPartInfo hints;
            return p.createPart(name, u"", hints)->getOutputStream();
        });
        std::vector<char> buffer(1 << 16);
        try {
            if (inputRead) input->rewind();
            for (std::size_t n; (n = input->read(buffer.data(), buffer.size())) != 0;)
                writeAll(*out, buffer.data(), n, pkg.path(), partName, [&] { pkg.commit(); });
            inputRead = true;
        } catch (const InputError& e) {
            throw Failure(pkgPath, partLabel(partName), e.what());
        }
        // The part's content type goes into the same commit as the part.
        types = partName == kContentTypesName ? ContentTypesEdit()
                                              : coverInPackage(p, pkgPath, partName, options.contentType);
        if (types.uncovered && options.strict)
            throw Failure(pkgPath, "", types.report + " (--strict); nothing was changed");
        // A failed commit names the part it failed on, which need not be this one.
        pkg.commit();
    });
    if (types.uncovered) {
        // Not what put did but what it could not do: beside the output, not in it.
        report(Diagnostic::Warning, "put", pkgPath, "", types.report);
    } else if (!types.report.empty()) {
        const std::string line = printable(types.report) + "\n";
        writeStdout(line.data(), line.size());
        flushStdout();
    }
    return 0;
}

int runRm(const std::vector<std::string>& args, const Options& options) {
    std::vector<std::string> names;
    std::set<std::string> seen;
    for (std::size_t i = 1; i < args.size(); ++i) {
        partArgument(args[i]);
        if (seen.insert(args[i]).second) names.push_back(args[i]);
    }
    const std::string& path = args.at(0);
    for (const std::string& name : names)
        if (name == kContentTypesName)
            throw Failure(path, partLabel(name), "the content-types part cannot be removed: the package needs it");
    bool found = false;  // every part, in a version that another writer replaced since
    commitOnLatest(path, [&] {
        Package pkg(path, options);
        pkg.open(ifc::ReadWrite);
        for (const std::string& name : names) {
            // One the other writer removed since is as rm would leave it.
            if (found && !pkg.findPart(opc::fromUtf8(name))) continue;
            guarded(pkg.path(), name, [&] { pkg.get().deletePart(opc::fromUtf8(name)); });
        }
        found = true;
        pkg.commit();
    });
    return 0;
}

int runNew(const std::vector<std::string>& args, const Options& options) {
    const std::string& path = args.at(0);
    requireParentFolder(path);
    Package pkg(path, options);
    pkg.openWhereNothingIs("already exists; opcdir new makes a package only where nothing is");
    guarded(path, kContentTypesName, [&] {
        writeAll(*pkg.get().getContentTypeOutputStream(), kMinimalContentTypes, sizeof kMinimalContentTypes - 1,
                 path, kContentTypesName, [&] { pkg.commit(); });
    });
    pkg.commit();
    return 0;
}

}  // namespace opcdir

// The commands that work on one folder package: ls, cat, put, rm, new.
#include "ContentTypes.h"
#include "PartNames.h"
#include "Source.h"
#include "Tool.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

namespace opcdir {

namespace ifc = opc::interfaces;

namespace {

// Carries out ls, cat, put, rm and new, each taking its arguments with the package path first and
// returning 0 on success. ls and cat read through a PartSource; put, rm and new open a Package,
// make their changes and finish with a commit, so an exception on the way skips the commit.
// Argument checks come before the package is opened wherever they need nothing from it. Output
// passes through writeStdout and must end with flushStdout, which turns a failed write into an
// exception.
const char kMinimalContentTypes[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
    "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
    "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
    "</Types>\n";

std::string jsonString(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        // Plain char may be signed; without the cast a UTF-8 byte such as 0xC3 would be negative
        // and be taken for a control character.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            // Room for the backslash, the "u", four digits and the terminating zero.
            char escaped[7];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// The order decides what the caller sees: a reader that closed the pipe becomes OutputClosed, a
// pending interrupt comes next, and only then is it a Failure. The error number arrives as an
// argument, so later calls cannot overwrite it.
[[noreturn]] void failedOutput(int error) {
    if (error == EPIPE) throw OutputClosed();
    throwIfInterrupted();
    throw Failure("standard output", "", std::string("could not write: ") + std::strerror(error));
}

// Success may only mean that stdio has buffered the bytes. An error can still surface at the
// flush, so every command that prints calls flushStdout before returning.
void writeStdout(const char* data, std::size_t size) {
    if (size && std::fwrite(data, 1, size, stdout) != size) failedOutput(errno);
}

void flushStdout() {
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) failedOutput(errno);
}

// A failure to read the new content, named by the caller with its package.
class InputError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A file descriptor to read a part's new content from; closed quietly.
class InputFile {
public:
    // An empty path or "-" selects standard input by leaving m_fd at its initial value. If open
    // fails the constructor throws, so no InputFile exists and its destructor does not run.
    explicit InputFile(const std::string& path) : m_name(path.empty() || path == "-" ? "standard input" : path) {
        if (path.empty() || path == "-") return;
        m_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (m_fd < 0) throw InputError("could not open " + m_name + ": " + std::strerror(errno));
    }
    // Standard input is not this object's to close, so only descriptors above it are.
    ~InputFile() {
        if (m_fd > STDIN_FILENO) ::close(m_fd);  // nothing was written through it
    }
    // A copy would close the same descriptor a second time.
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    // Bytes read, 0 at the end; a read error is an InputError, a signal
    // Interrupted, even while the read waits for a pipe or terminal.
    std::size_t read(char* buffer, std::size_t size) {
        for (;;) {
            throwIfInterrupted();
            // Waits on the input and on the interrupt descriptor together, so a signal ends the
            // wait even if no input ever comes. When interruptFd() is negative only the first
            // entry is polled.
            pollfd fds[2] = {{m_fd, POLLIN, 0}, {interruptFd(), POLLIN, 0}};
            if (::poll(fds, fds[1].fd >= 0 ? 2 : 1, -1) < 0) {
                // Back to the top of the loop, where throwIfInterrupted decides whether the signal
                // ends the command or the wait resumes.
                if (errno == EINTR) continue;
                throw InputError("could not wait for " + m_name + ": " + std::strerror(errno));
            }
            // The poll may have returned because of the interrupt descriptor alone; going straight
            // to the read could then block on an input with nothing to give.
            throwIfInterrupted();
            const ssize_t n = ::read(m_fd, buffer, size);
            if (n >= 0) return static_cast<std::size_t>(n);
            // EINTR and EAGAIN are no failures: the loop polls again, so a non-blocking descriptor
            // waits for data instead of ending the input early.
            if (errno != EINTR && errno != EAGAIN) throw InputError("could not read " + m_name + ": " + std::strerror(errno));
        }
    }

private:
    std::string m_name;
    int m_fd = STDIN_FILENO;
};

}  // namespace

int runLs(const std::vector<std::string>& args, bool json) {
    std::unique_ptr<PartSource> source = openSource(args.at(0));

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
    // The entries own copies of the names and sizes, so the source can be released before anything
    // is printed.
    source.reset();

    std::string out;
    if (json) {
        // Separators go before each entry, so there is no trailing comma; an empty package prints
        // "[", a line end and "]".
        out += "[";
        for (std::size_t i = 0; i < entries.size(); ++i) {
            out += i ? ",\n " : "\n ";
            out += "{\"name\": " + jsonString(entries[i].name) + ", \"size\": " + std::to_string(entries[i].size) +
                   ", \"contentTypes\": " + (entries[i].contentTypes ? "true" : "false") + "}";
        }
        out += "\n]\n";
    } else {
        // A first pass finds the widest size so that the column lines up on the right: with sizes
        // 5 and 1234 the width is 4 and the 5 gets three spaces before it.
        std::size_t width = 1;
        for (const Entry& e : entries) width = std::max(width, std::to_string(e.size).size());
        for (const Entry& e : entries) {
            const std::string size = std::to_string(e.size);
            out += std::string(width - size.size(), ' ') + size + "  " + printable(e.name);
            out += e.contentTypes ? "  (content types)\n" : "\n";
        }
    }
    // The listing is complete before the first byte goes out, so a failure while collecting names
    // or sizes prints no partial list.
    writeStdout(out.data(), out.size());
    flushStdout();
    return 0;
}

int runCat(const std::vector<std::string>& args) {
    // Called for its check alone, before the package is opened; the converted name is not needed
    // here.
    partArgument(args.at(1));
    const std::unique_ptr<PartSource> source = openSource(args.at(0));
    // Pieces go to standard output as they are read, so a part that fails midway may already have
    // been printed in part.
    source->stream(args[1], writeStdout);
    flushStdout();
    return 0;
}

int runPut(const std::vector<std::string>& args) {
    const std::u16string name = partArgument(args.at(1));
    const std::string& partName = args[1];
    // substr(1) drops the leading "/", so the rule is applied to the name as a path inside the
    // package.
    if (const char* why = whyNotStorable(std::string_view(partName).substr(1), kToolRules))
        throw UsageError("the part name \"" + printable(partName) + "\" cannot be used: " + why);
    if (isTrashName(std::string_view(partName).substr(1)))
        throw UsageError("the part name \"" + printable(partName) + "\" cannot be used: names beginning with /[trash] are not parts");
    if (partName == kContentTypesName && !options().contentType.empty())
        throw UsageError("--content-type does not apply to the content-types part itself");
    const std::string& pkgPath = args[0];
    std::unique_ptr<InputFile> input;
    try {
        // Opened before the package, so a wrong input path fails without the package being
        // touched. With no third argument the empty string selects standard input.
        input.reset(new InputFile(args.size() > 2 ? args[2] : std::string()));
    } catch (const InputError& e) {
        throw Failure(pkgPath, partLabel(partName), e.what());
    }

    Package pkg(pkgPath);
    pkg.open(ifc::ReadWrite);
    ifc::IPhysicalPackage& p = pkg.get();

    // Picks the stream to write to: the content-types stream, that of a part already there, or
    // that of a new part. Only a new part needs the clash check, since it alone adds a name to the
    // folder.
    ifc::IPhysicalOutputStream* out = guarded(pkg.path(), partName, [&]() -> ifc::IPhysicalOutputStream* {
        if (partName == kContentTypesName) return p.getContentTypeOutputStream();
        if (ifc::IPhysicalPart* part = pkg.findPart(name)) return part->getOutputStream();
        // Gathers the new name, the content-types name and every existing part without their
        // leading "/". With a part "/a" present, adding "/a/b" would need "a" to be both a file
        // and a folder, and the check refuses it before the part is created.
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
        // Copies up to 64 KiB at a time until read returns 0. Only InputError is caught here, to
        // add the package and part; other exceptions pass through unchanged.
        for (std::size_t n; (n = input->read(buffer.data(), buffer.size())) != 0;)
            writeAll(*out, buffer.data(), n, pkg.path(), partName);
    } catch (const InputError& e) {
        throw Failure(pkgPath, partLabel(partName), e.what());
    }
    // The part's content type goes into the same commit as the part.
    const std::string report =
        partName == kContentTypesName ? std::string() : coverInPackage(p, pkgPath, partName, options().contentType);
    // A failed commit names the part it failed on, which need not be this one.
    pkg.commit();
    // Printed only after the commit, so a change that was not committed is never reported as made.
    if (!report.empty()) {
        writeStdout(printable(report).data(), printable(report).size());
        writeStdout("\n", 1);
        flushStdout();
    }
    return 0;
}

int runRm(const std::vector<std::string>& args) {
    std::vector<std::string> names;
    std::set<std::string> seen;
    for (std::size_t i = 1; i < args.size(); ++i) {
        partArgument(args[i]);
        // insert tells whether the name is new, so a part given twice is deleted once, and the
        // names keep their order on the command line.
        if (seen.insert(args[i]).second) names.push_back(args[i]);
    }
    Package pkg(args.at(0));
    // All names are checked before the package is opened, so a request that includes the
    // content-types part removes nothing.
    for (const std::string& name : names)
        if (name == kContentTypesName)
            throw Failure(pkg.path(), partLabel(name), "the content-types part cannot be removed: the package needs it");
    pkg.open(ifc::ReadWrite);
    // The deletions share one commit. If any of them throws, the commit is not reached.
    for (const std::string& name : names)
        guarded(pkg.path(), name, [&] { pkg.get().deletePart(opc::fromUtf8(name)); });
    pkg.commit();
    return 0;
}

int runNew(const std::vector<std::string>& args) {
    const std::string& path = args.at(0);
    // Write mode would replace whatever is there, a folder of other files included.
    if (pathExists(path)) throw Failure(path, "", "already exists; opcdir new makes a package only where nothing is");
    requireParentFolder(path);
    Package pkg(path);
    pkg.open(ifc::Write);
    guarded(path, kContentTypesName, [&] {
        // The size leaves out the terminating zero of the array, which would otherwise end up as a
        // stray byte after the XML.
        writeAll(*pkg.get().getContentTypeOutputStream(), kMinimalContentTypes, sizeof kMinimalContentTypes - 1,
                 path, kContentTypesName);
    });
    pkg.commit();
    return 0;
}

}  // namespace opcdir

// The commands that work on one folder package: ls, cat, put, rm, new.
#include "PartNames.h"
#include "Tool.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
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

void writeStdout(const char* data, std::size_t size) {
    if (size && std::fwrite(data, 1, size, stdout) != size)
        throw Failure("standard output", "", std::string("could not write: ") + std::strerror(errno));
}

void flushStdout() {
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        throw Failure("standard output", "", std::string("could not write: ") + std::strerror(errno));
}

// A failure to read the new content, named by the caller with its package.
class InputError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A file descriptor to read a part's new content from; closed quietly.
class InputFile {
public:
    explicit InputFile(const std::string& path) : m_name(path.empty() || path == "-" ? "standard input" : path) {
        if (path.empty() || path == "-") return;
        m_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (m_fd < 0) throw InputError("could not open " + m_name + ": " + std::strerror(errno));
    }
    ~InputFile() {
        if (m_fd > STDIN_FILENO) ::close(m_fd);  // nothing was written through it
    }
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    // Bytes read, 0 at the end; a read error is a Failure.
    std::size_t read(char* buffer, std::size_t size) {
        for (;;) {
            const ssize_t n = ::read(m_fd, buffer, size);
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno != EINTR) throw InputError("could not read " + m_name + ": " + std::strerror(errno));
        }
    }

private:
    std::string m_name;
    int m_fd = STDIN_FILENO;
};

}  // namespace

int runLs(const std::vector<std::string>& args, bool json) {
    Package pkg(args.at(0));
    pkg.open(ifc::Read);
    ifc::IPhysicalPackage& p = pkg.get();

    struct Entry {
        std::string name;
        std::uint64_t size;
        bool contentTypes;
    };
    std::vector<Entry> entries;
    entries.push_back({kContentTypesName,
                       guarded(pkg.path(), kContentTypesName, [&] { return countBytes(*p.getContentTypeInputStream()); }),
                       true});
    for (ifc::IPhysicalPart* part : guarded(pkg.path(), "", [&] { return p.getParts(); })) {
        const std::string name = guarded(pkg.path(), "", [&] { return opc::toUtf8(part->getName()); });
        entries.push_back({name, guarded(pkg.path(), name, [&] { return countBytes(*part->getInputStream()); }), false});
    }
    p.close(true);

    std::string out;
    if (json) {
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

int runCat(const std::vector<std::string>& args) {
    const std::u16string name = partArgument(args.at(1));
    const std::string& partName = args[1];
    Package pkg(args[0]);
    pkg.open(ifc::Read);
    ifc::IPhysicalPackage& p = pkg.get();

    ifc::IPhysicalInputStream* in = guarded(pkg.path(), partName, [&]() -> ifc::IPhysicalInputStream* {
        if (partName == kContentTypesName) return p.getContentTypeInputStream();
        ifc::IPhysicalPart* part = pkg.findPart(name);
        if (!part) throw Failure(pkg.path(), partLabel(partName), "no such part");
        return part->getInputStream();
    });
    std::vector<char> buffer(1 << 16);
    while (!in->eof()) {
        const std::streamsize n = in->read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        writeStdout(buffer.data(), static_cast<std::size_t>(n));
    }
    flushStdout();
    p.close(true);
    return 0;
}

int runPut(const std::vector<std::string>& args) {
    const std::u16string name = partArgument(args.at(1));
    const std::string& partName = args[1];
    if (const char* why = whyNotStorable(std::string_view(partName).substr(1)))
        throw UsageError("the part name \"" + printable(partName) + "\" cannot be used: " + why);
    if (isTrashName(std::string_view(partName).substr(1)))
        throw UsageError("the part name \"" + partName + "\" cannot be used: names beginning with /[trash] are not parts");
    const std::string& pkgPath = args[0];
    std::unique_ptr<InputFile> input;
    try {
        input.reset(new InputFile(args.size() > 2 ? args[2] : std::string()));
    } catch (const InputError& e) {
        throw Failure(pkgPath, partLabel(partName), e.what());
    }

    Package pkg(pkgPath);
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
        for (std::size_t n; (n = input->read(buffer.data(), buffer.size())) != 0;)
            writeAll(*out, buffer.data(), n, pkg.path(), partName);
    } catch (const InputError& e) {
        throw Failure(pkgPath, partLabel(partName), e.what());
    }
    try {
        pkg.commit();
    } catch (const Failure& f) {
        throw Failure(f.subject(), partLabel(partName), f.what());
    }
    return 0;
}

int runRm(const std::vector<std::string>& args) {
    std::vector<std::string> names;
    std::set<std::string> seen;
    for (std::size_t i = 1; i < args.size(); ++i) {
        partArgument(args[i]);
        if (seen.insert(args[i]).second) names.push_back(args[i]);
    }
    Package pkg(args.at(0));
    for (const std::string& name : names)
        if (name == kContentTypesName)
            throw Failure(pkg.path(), partLabel(name), "the content-types part cannot be removed: the package needs it");
    pkg.open(ifc::ReadWrite);
    for (const std::string& name : names)
        guarded(pkg.path(), name, [&] { pkg.get().deletePart(opc::fromUtf8(name)); });
    pkg.commit();
    return 0;
}

int runNew(const std::vector<std::string>& args) {
    const std::string& path = args.at(0);
    // Write mode would replace whatever is there, a folder of other files included.
    if (pathExists(path)) throw Failure(path, "", "already exists; opcdir new makes a package only where nothing is");
    Package pkg(path);
    pkg.open(ifc::Write);
    guarded(path, kContentTypesName, [&] {
        writeAll(*pkg.get().getContentTypeOutputStream(), kMinimalContentTypes, sizeof kMinimalContentTypes - 1,
                 path, kContentTypesName);
    });
    pkg.commit();
    return 0;
}

}  // namespace opcdir

#include "Tool.h"

#include <opc/core/LocalFileSystemOps.h>

#include <unistd.h>

#include <cstdio>

namespace opcdir {

const char* const kContentTypesName = "/[Content_Types].xml";

std::string partLabel(const std::string& name) {
    return "part \"" + name + "\"";
}

std::string entryLabel(const std::string& name) {
    return "entry \"" + name + "\"";
}

std::string describe(const opc::Exception& e) {
    std::string message = e.what();
    if (e.code()) {
        const std::string text = e.code().message();
        if (message.find(text) == std::string::npos) message += ": " + text;
    }
    return message;
}

namespace {

std::u16string packagePath(const std::string& path) {
    try {
        return opc::fromUtf8(path);
    } catch (const opc::Exception&) {
        throw Failure(path, "", "the path is not valid UTF-8");
    }
}

}  // namespace

Package::Package(const std::string& path) : m_path(path) {
    try {
        m_package.reset(new opc::fspackage::FileSystemPhysicalPackage(packagePath(path)));
    } catch (const opc::Exception& e) {
        throw Failure(path, "", describe(e));
    }
    m_interface = m_package.get();
}

void Package::open(opc::interfaces::OpenMode mode) {
    try {
        m_interface->open(mode);
    } catch (const opc::Exception& e) {
        throw Failure(m_path, "", describe(e));
    }
}

void Package::commit() {
    try {
        m_interface->close(false);
    } catch (const opc::Exception& e) {
        throw Failure(m_path, "", describe(e));
    }
}

opc::interfaces::IPhysicalPart* Package::findPart(const std::u16string& name) {
    for (opc::interfaces::IPhysicalPart* part : m_interface->getParts())
        if (part->getName() == name) return part;
    return nullptr;
}

std::u16string partArgument(const std::string& arg) {
    if (arg.empty() || arg.front() != '/')
        throw UsageError("part names begin with \"/\", as in \"/" + arg + "\"; got \"" + arg + "\"");
    try {
        return opc::fromUtf8(arg);
    } catch (const opc::Exception&) {
        throw UsageError("the part name \"" + arg + "\" is not valid UTF-8");
    }
}

bool pathExists(const std::string& path) {
    opc::LocalFileSystemOps fs;
    return fs.exists(packagePath(path));
}

std::uint64_t countBytes(opc::interfaces::IPhysicalInputStream& in) {
    std::vector<char> buffer(1 << 16);
    std::uint64_t total = 0;
    while (!in.eof()) total += static_cast<std::uint64_t>(in.read(buffer.data(), buffer.size()));
    in.close();
    return total;
}

void writeAll(opc::interfaces::IPhysicalOutputStream& out, const char* data, std::size_t size,
              const std::string& subject, const std::string& part) {
    if (size == 0) return;
    out.write(data, static_cast<std::streamsize>(size));
    if (out.fail()) throw Failure(subject, partLabel(part), "could not write the part's data");
}

Progress::Progress(std::string label, std::uint64_t totalBytes)
    : m_label(std::move(label)), m_shown(totalBytes >= kLargeBytes && isatty(STDERR_FILENO)) {}

Progress::~Progress() {
    // A line left open by a failure is ended so that the message starts afresh.
    if (m_shown && m_lastPercent >= 0 && !m_finished) std::fputc('\n', stderr);
}

void Progress::update(double fraction) {
    if (!m_shown) return;
    const int percent = fraction <= 0 ? 0 : fraction >= 1 ? 100 : static_cast<int>(fraction * 100);
    if (percent == m_lastPercent) return;
    m_lastPercent = percent;
    std::fprintf(stderr, "\r%s: %3d%%", m_label.c_str(), percent);
    std::fflush(stderr);
}

void Progress::finish() {
    if (!m_shown) return;
    update(1.0);
    std::fputc('\n', stderr);
    m_finished = true;
}

}  // namespace opcdir

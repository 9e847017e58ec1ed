/*
 * Turns the package library's exceptions into this tool's own failures and gathers the checks and
 * stream helpers around reading and writing a package. A Package takes its lock wait and
 * durability from the shared options when it is constructed, so those must be set before. Its open
 * records the mode, which commit uses to explain a failed close. The remaining functions check
 * paths before work starts, move bytes with checks for signals or errors, and draw a progress line
 * on the terminal.
 */
#include "Tool.h"

#include "PartNames.h"

#include <opc/core/LocalFileSystemOps.h>

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace opcdir {

const char* const kContentTypesName = "/[Content_Types].xml";

std::string partLabel(const std::string& name) {
    return "part \"" + name + "\"";
}

std::string entryLabel(const std::string& name) {
    return "entry \"" + name + "\"";
}

namespace {

// text without a ": "-separated piece that repeats the one before it, as in
// "Permission denied: Permission denied".
std::string withoutRepeats(const std::string& text) {
    // "a: b: b: c" splits into a, b, b, c; the second b equals the last piece kept and is dropped,
    // giving "a: b: c". Only neighbours are compared, so a piece that returns later stays.
    std::vector<std::string> pieces;
    for (std::size_t start = 0;;) {
        const std::size_t at = text.find(": ", start);
        const std::string piece = text.substr(start, at == std::string::npos ? std::string::npos : at - start);
        if (pieces.empty() || piece != pieces.back()) pieces.push_back(piece);
        if (at == std::string::npos) break;
        start = at + 2;
    }
    std::string out;
    for (const std::string& piece : pieces) out += (out.empty() ? "" : ": ") + piece;
    return out;
}

}  // namespace

// Adds the text of the error code only when the message does not hold it yet, then removes repeats
// that the message itself may contain.
std::string describe(const opc::Exception& e) {
    std::string message = e.what();
    if (e.code()) {
        const std::string text = e.code().message();
        // "does not exist" says what ENOENT would say again.
        const bool said = message.find(text) != std::string::npos ||
                          (e.code() == boost::system::errc::no_such_file_or_directory &&
                           message.find("does not exist") != std::string::npos);
        if (!said) message += ": " + text;
    }
    return withoutRepeats(message);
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

// One object for the whole process, handed out by reference, so a change made through it is seen
// by every later call of durability and lockWait. A Package already constructed keeps the values
// it was given.
Options& options() {
    static Options shared;
    return shared;
}

opc::LocalFileSystemOps::Durability durability() {
    return options().noSync ? opc::LocalFileSystemOps::Durability::None : opc::LocalFileSystemOps::Durability::Flush;
}

std::chrono::milliseconds lockWait() {
    return std::chrono::seconds(options().waitSeconds);
}

bool isStale(const opc::Exception& e) {
    // ESTALE has no name among the portable errc conditions, so the category and the raw number
    // are compared.
    return e.code().category() == boost::system::system_category() && e.code().value() == ESTALE;
}

Package::Package(const std::string& path) : m_path(path), m_fs(lockWait(), durability()) {
    try {
        m_package.reset(new opc::fspackage::FileSystemPhysicalPackage(packagePath(path), m_fs));
    } catch (const opc::Exception& e) {
        throw Failure(path, "", describe(e));
    }
    // m_interface only points at the object m_package owns and is valid just as long as that is.
    m_interface = m_package.get();
}

void Package::open(opc::interfaces::OpenMode mode) {
    m_mode = mode;
    try {
        m_interface->open(mode);
    } catch (const opc::Exception& e) {
        // The cases get types of their own so that callers can tell a package that changed or is
        // missing from other failures.
        if (isStale(e)) throw ChangedMeanwhile(m_path, "", describe(e));
        if (e.code() == boost::system::errc::no_such_file_or_directory) throw PackageMissing(m_path, "", describe(e));
        throw Failure(m_path, "", describe(e));
    }
}

void Package::commit() {
    // A signal before the commit discards the change; one during it waits for it.
    throwIfInterrupted();
    // Held until the function returns or throws, so the translation of a failed close is covered
    // as well.
    const SignalsHeld held;
    try {
        m_interface->close(false);
    } catch (const opc::Exception& e) {
        if (isStale(e)) throw ChangedMeanwhile(m_path, "", describe(e));
        // Write publishes only where nothing was when it opened.
        if (m_mode == opc::interfaces::Write && e.code() == boost::system::errc::file_exists)
            throw Failure(m_path, "", "appeared while opcdir was writing it; nothing was changed");
        throw Failure(m_path, "", describe(e));
    }
}

void Package::requireNothingThere(const std::string& refusal) {
    // This is only an early check. Something that appears at the path afterwards is caught by
    // commit, when the package was opened for writing.
    if (guarded(m_path, "", [&] { return m_fs.exists(packagePath(m_path)); })) throw Failure(m_path, "", refusal);
}

opc::interfaces::IPhysicalPart* Package::findPart(const std::u16string& name) {
    // The comparison is exact, with no folding of case or other equivalence; nullptr means there
    // is no such part.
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

namespace {

// "a/b/" gives "a", "x" gives ".", and both "/x" and "/" give "/". Trailing slashes go first, or
// "a/b/" would count as its own parent.
std::string parentOf(const std::string& path) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    const std::size_t slash = trimmed.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : trimmed.substr(0, slash);
}

// path with every link resolved, or empty when it cannot be.
std::string resolved(const std::string& path) {
    // Given a null buffer, realpath allocates the result, which must be freed here. It fails when
    // any piece of the path does not exist.
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real) return std::string();
    std::string out = real;
    std::free(real);
    return out;
}

}  // namespace

void requireParentFolder(const std::string& path) {
    const std::string parent = parentOf(path);
    struct stat st;
    if (::stat(parent.c_str(), &st) != 0) {
        // Saved at once, because building the message may change errno.
        const int error = errno;
        if (error == ENOENT) throw Failure(path, "", "cannot be made: its folder \"" + printable(parent) + "\" does not exist");
        throw Failure(path, "", "cannot be made: its folder \"" + printable(parent) + "\" cannot be examined: " + std::strerror(error));
    }
    if (!S_ISDIR(st.st_mode)) throw Failure(path, "", "cannot be made: \"" + printable(parent) + "\" is not a folder");
}

bool isInside(const std::string& path, const std::string& folder) {
    const std::string root = resolved(folder);
    if (root.empty()) return false;
    std::string target = resolved(path);
    // The path may not exist yet. Then its parent is resolved and the last name added: with the
    // folder at "/w/out", the new path "out/new" becomes "/w/out/new" and counts as inside.
    if (target.empty()) {
        std::string trimmed = path;
        while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
        const std::string parent = resolved(parentOf(trimmed));
        if (parent.empty()) return false;
        const std::size_t slash = trimmed.rfind('/');
        target = parent + "/" + (slash == std::string::npos ? trimmed : trimmed.substr(slash + 1));
    }
    // The slash after root keeps "/a/bc" from passing as inside "/a/b". The folder itself counts
    // as inside. For the root folder the prefix would be "//", which matches no resolved path,
    // hence the separate test.
    return target == root || target.compare(0, root.size() + 1, root + "/") == 0 || root == "/";
}

// Reads the stream to its end in pieces of 64 KiB and closes it, so the caller cannot read from it
// afterwards. Signals are checked before each piece.
std::uint64_t countBytes(opc::interfaces::IPhysicalInputStream& in) {
    std::vector<char> buffer(1 << 16);
    std::uint64_t total = 0;
    while (!in.eof()) {
        throwIfInterrupted();
        total += static_cast<std::uint64_t>(in.read(buffer.data(), buffer.size()));
    }
    in.close();
    return total;
}

namespace {

// Why a write below the folder of path failed, as far as the file system
// tells: the output stream keeps no error of its own. Empty when it does not.
std::string whyWriteFailed(const std::string& path) {
    struct statvfs st;
    if (::statvfs(parentOf(path).c_str(), &st) != 0) return std::string();
    // Full, or as good as full: less than two of the chunks written at a time.
    if (static_cast<unsigned long long>(st.f_bavail) * st.f_frsize < (128u << 10)) return std::strerror(ENOSPC);
    return std::string();
}

}  // namespace

void writeAll(opc::interfaces::IPhysicalOutputStream& out, const char* data, std::size_t size,
              const std::string& subject, const std::string& part) {
    if (size == 0) return;
    out.write(data, static_cast<std::streamsize>(size));
    // write reports nothing itself, so the state of the stream is tested after each call.
    if (out.fail()) {
        const std::string why = whyWriteFailed(subject);
        throw Failure(subject, partLabel(part), "could not write the part's data" + (why.empty() ? "" : ": " + why));
    }
}

Progress::Progress(std::string label, std::uint64_t totalBytes)
    : m_label(std::move(label)), m_shown(totalBytes >= kLargeBytes && isatty(STDERR_FILENO)) {}

Progress::~Progress() {
    // A line left open by a failure is ended so that the message starts afresh.
    if (m_shown && m_lastPercent >= 0 && !m_finished) std::fputc('\n', stderr);
}

void Progress::update(double fraction) {
    if (!m_shown) return;
    // Fractions are cut, not rounded: 0.999 shows 99, and 100 appears only at 1 or above. Values
    // outside 0 to 1 are clamped.
    const int percent = fraction <= 0 ? 0 : fraction >= 1 ? 100 : static_cast<int>(fraction * 100);
    if (percent == m_lastPercent) return;
    m_lastPercent = percent;
    // The carriage return goes back to the start of the line, and the fixed width of the number
    // makes each text cover the last one in full.
    std::fprintf(stderr, "\r%s: %3d%%", m_label.c_str(), percent);
    std::fflush(stderr);
}

void Progress::finish() {
    if (!m_shown) return;
    update(1.0);
    std::fputc('\n', stderr);
    // Tells the destructor that the line has been ended, so it does not add a second line break.
    m_finished = true;
}

}  // namespace opcdir

#include "package/Package.h"

#include "cli/Arguments.h"
#include "package/PartNames.h"
#include "platform/Signals.h"
#include "zip/Archive.h"

#include <cstring>

namespace opcdir {

namespace {

std::u16string packagePath(const std::string& path) {
    return widePath(path);
}

// The library's words for a package folder without its content types.
bool lacksContentTypes(const opc::Exception& e) {
    return !e.code() && std::strcmp(e.what(), "Content types stream does not exist") == 0;
}

// A change is staged in a folder made beside the package: where that cannot
// be made, the folder to fix is the parent, not the package.
bool stagingRefused(const opc::Exception& e) {
    namespace errc = boost::system::errc;
    static const char kStaging[] = "Could not create temporary directory structure for output";
    return std::strncmp(e.what(), kStaging, sizeof kStaging - 1) == 0 &&
           std::strstr(e.what(), "removed as it was made") == nullptr &&
           (e.code() == errc::permission_denied || e.code() == errc::operation_not_permitted ||
            e.code() == errc::read_only_file_system || e.code() == errc::no_such_file_or_directory);
}

std::string stagingMessage(const std::string& path, const opc::Exception& e) {
    const std::string parent = printable(parentOf(path));
    if (e.code() == boost::system::errc::no_such_file_or_directory)
        return "cannot be written: its folder \"" + parent + "\" does not exist";
    return "cannot be written: its folder \"" + parent + "\" must be writable, for a change is staged there (" +
           e.code().message() + ")";
}

}  // namespace

opc::LocalFileSystemOps::Durability durability(const Options& options) {
    return options.noSync ? opc::LocalFileSystemOps::Durability::None : opc::LocalFileSystemOps::Durability::Flush;
}

std::chrono::milliseconds lockWait(const Options& options) {
    return std::chrono::seconds(options.waitSeconds);
}

opc::LocalFileSystemOps::Locking locking(const Options& options) {
    return options.withoutLocks ? opc::LocalFileSystemOps::Locking::Optional : opc::LocalFileSystemOps::Locking::Required;
}

Package::Package(const std::string& path, const Options& options)
    : m_path(path), m_fs(lockWait(options), durability(options), locking(options)) {
    try {
        m_package.reset(new opc::fspackage::FileSystemPhysicalPackage(packagePath(path), m_fs));
    } catch (const opc::Exception& e) {
        throw Failure(path, "", describe(e));
    }
    m_interface = m_package.get();
}

std::string Package::whatIsThereInstead() {
    // The first bytes say what a file given for a package folder is.
    boost::system::error_code ec;
    boost::shared_ptr<std::istream> in;
    try {
        in = m_fs.createInputStream(packagePath(m_path), std::ios_base::in | std::ios_base::binary, ec);
    } catch (const opc::Exception&) {
        return "";
    }
    if (ec || !in) return "";
    char head[4] = {};
    in->read(head, sizeof head);
    const std::string magic(head, static_cast<std::size_t>(in->gcount()));
    if (isZipStart(magic))
        return "is a ZIP-based package, not a package folder; unpack it first, or use cat, ls, diff, check or "
               "textconv on it directly";
    if (magic == std::string("\xD0\xCF\x11\xE0", 4))
        return "is an encrypted document (or an old binary Office file), not a package; save it unencrypted "
               "as .docx, .xlsx or .pptx first";
    return "is a file, not a package folder";
}

void Package::open(opc::interfaces::OpenMode mode) {
    m_mode = mode;
    try {
        m_interface->open(mode);
    } catch (const opc::Exception& e) {
        if (isStale(e)) throw ChangedMeanwhile(m_path, "", describe(e));
        if (e.code() == boost::system::errc::no_such_file_or_directory && !stagingRefused(e)) {
            const std::string instead = whatIsThereInstead();
            throw PackageMissing(m_path, "", instead.empty() ? describe(e) : instead);
        }
        if (lacksContentTypes(e)) throw NotAPackageFolder(m_path, "", kNotAPackageFolder);
        if (stagingRefused(e)) throw Failure(m_path, "", stagingMessage(m_path, e));
        throw Failure(m_path, "", describe(e));
    }
}

void Package::commit() {
    // A signal before the commit discards the change; one during it waits for it.
    throwIfInterrupted();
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

void Package::openWhereNothingIs(const std::string& refusal) {
    m_mode = opc::interfaces::Write;
    try {
        m_interface->open(opc::interfaces::Write);
    } catch (const opc::Exception& e) {
        // The library refuses a folder that is no package, or anything else.
        // Nothing there, yet refused: a commit of it was interrupted, which the library says.
        if (e.code() == boost::system::errc::file_exists && !m_fs.exists(widePath(m_path)))
            throw Failure(m_path, "", describe(e));
        if (e.code() == boost::system::errc::file_exists) throw Failure(m_path, "", refusal);
        if (stagingRefused(e)) throw Failure(m_path, "", stagingMessage(m_path, e));
        throw Failure(m_path, "", describe(e));
    }
    // A package there Write would replace.
    if (guarded(m_path, "", [&] { return m_fs.exists(packagePath(m_path)); })) throw Failure(m_path, "", refusal);
}

opc::interfaces::IPhysicalPart* Package::findPart(const std::u16string& name) {
    for (opc::interfaces::IPhysicalPart* part : m_interface->getParts())
        if (part->getName() == name) return part;
    return nullptr;
}

}  // namespace opcdir

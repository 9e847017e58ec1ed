/*
 * Builds a ZIP archive through libzip and puts a finished archive file in its target's place in
 * one step. StagedFile makes an empty hidden file beside the target; publish flushes it, sets its
 * mode and swaps it in, and the destructor removes what is left under the staged name. ZipWriter
 * opens an archive on a file or in memory; add only registers entries, and close reads their
 * sources and writes. So the order is add, close, then bytes for an archive in memory or publish
 * for a staged one.
 */
#include "ZipWriter.h"

#include "Archive.h"
#include "PartNames.h"
#include "Errors.h"

#include <opc/core/Exception.h>

#include "System.h"

#include <cerrno>
#include <cstring>
#include <random>

namespace opcdir {

namespace {

std::u16string wide(const std::string& path, const std::string& target) {
    try {
        return opc::fromUtf8(path);
    } catch (const opc::Exception&) {
        throw Failure(target, "", "the path is not valid UTF-8");
    }
}

std::string randomSuffix() {
    // Six characters out of 62 give about 57 billion names; the - 1 below leaves out the literal's
    // closing NUL, which sizeof counts.
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device device;
    std::string out;
    for (int i = 0; i < 6; ++i) out += kLetters[device() % (sizeof kLetters - 1)];
    return out;
}

}  // namespace

StagedFile::StagedFile(opc::FileSystemOps& fs, const std::string& target) : m_fs(fs), m_target(target) {
    // The file goes into the target's own folder so that the later exchange or rename stays within
    // one file system. For "out/report.docx" the name is like "out/.report.docx.opcdir-aB3xY9"; a
    // bare name leaves the folder empty.
    const std::size_t slash = lastPathSeparator(target);
    const std::string folder = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    boost::system::error_code ec;
    // A name taken is tried again, a few times; anything else fails at once.
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string path = folder;
        path += '.';
        path += base;
        path += ".opcdir-";
        path += randomSuffix();
        ec.clear();
        m_fs.createFile(wide(path, target), ec);
        if (!ec) {
            m_path = path;
            return;
        }
        if (ec != boost::system::errc::file_exists) break;
    }
    throw Failure(target, "", "could not create a temporary file beside it: " + ec.message());
}

StagedFile::~StagedFile() {
    if (m_path.empty()) return;
    try {
        boost::system::error_code ignored;  // a leftover would only take space
        m_fs.removeAll(wide(m_path, m_target), ignored);
    } catch (...) {
        // A destructor cannot report; the path was formed once already.
    }
}

void StagedFile::publish(unsigned mode) {
    const std::u16string staged = wide(m_path, m_target);
    const std::u16string target = wide(m_target, m_target);
    try {
        // The bytes are flushed before the name is moved; in the other order a power cut could
        // leave the target's name on an archive with missing data.
        m_fs.syncFile(staged);
    } catch (const opc::Exception& e) {
        throw Failure(m_target, "", "could not flush the new archive: " + e.code().message());
    }
    // No member of the facade sets a file's mode; the file is this tool's own.
    if (!setPermissions(m_path, mode))
        throw Failure(m_target, "", std::string("could not set the archive's permissions: ") + std::strerror(errno));
    bool replaced = false;
    try {
        // An exchange needs both names to exist, so a target not there yet takes a plain rename.
        if (m_fs.exists(target)) {
            m_fs.exchange(staged, target);
            replaced = true;
        } else {
            m_fs.rename(staged, target);
        }
    } catch (const opc::Exception& e) {
        if (e.code() != boost::system::errc::not_supported)
            throw Failure(m_target, "", "could not move the new archive into place: " + e.code().message());
        // No exchange here (FAT, exFAT, NTFS): a rename replaces in one step too.
        if (!replaceFile(m_path, m_target))
            throw Failure(m_target, "", std::string("could not move the new archive into place: ") +
                                           std::strerror(errno));
    }
    // After an exchange the staged name holds the old archive, which the
    // destructor removes; after a rename there is nothing left to remove.
    if (!replaced) m_path.clear();
    try {
        m_fs.syncFolder(m_fs.getParentPath(m_fs.normalizePath(target)));
    } catch (const opc::Exception& e) {
        throw Failure(m_target, "", "the new archive is in place, but its folder could not be flushed: " +
                                        e.code().message());
    }
}

ZipWriter::ZipWriter(const std::string& path, const std::string& target) : m_target(target) {
    int code = 0;
    // Without ZIP_CREATE the file must exist already; ZIP_TRUNCATE makes libzip ignore what it
    // holds.
    m_zip = zip_open(path.c_str(), ZIP_TRUNCATE, &code);
    if (!m_zip) throw Failure(target, "", "could not start the archive: " + zipErrorText(code));
}

ZipWriter::ZipWriter(InMemory, const std::string& target) : m_target(target) {
    zip_error_t error;
    zip_error_init(&error);
    m_memory = zip_source_buffer_create(nullptr, 0, 0, &error);
    if (m_memory) {
        // The archive takes over one reference and drops it on close or discard. The extra one
        // keeps the buffer alive for bytes() after close, and the destructor gives it back.
        zip_source_keep(m_memory);
        m_zip = zip_open_from_source(m_memory, ZIP_TRUNCATE, &error);
    } else {
        m_zip = nullptr;
    }
    // Copied before zip_error_fini, which may free the text.
    const std::string why = zip_error_strerror(&error);
    zip_error_fini(&error);
    if (!m_zip) {
        if (m_memory) zip_source_free(m_memory);
        throw Failure(target, "", "could not start the archive: " + why);
    }
}

ZipWriter::~ZipWriter() {
    if (m_zip) zip_discard(m_zip);
    if (m_memory) zip_source_free(m_memory);
}

std::string ZipWriter::bytes() {
    const auto failed = [this] {
        return Failure(m_target, "", "could not read the archive back: " +
                                         std::string(zip_error_strerror(zip_source_error(m_memory))));
    };
    // Only a successful close puts the archive into the buffer, so this has to come after it.
    if (zip_source_open(m_memory) != 0) throw failed();
    std::string out;
    char buffer[1 << 16];
    for (;;) {
        const zip_int64_t n = zip_source_read(m_memory, buffer, sizeof buffer);
        if (n < 0) {
            zip_source_close(m_memory);
            throw failed();
        }
        if (n == 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    zip_source_close(m_memory);
    return out;
}

void ZipWriter::add(const std::string& name, EntrySource& source, const std::string& label) {
    zip_error_t error;
    zip_error_init(&error);
    // libzip keeps the pointer to source and reads from it during zip_close, so source must
    // outlive the close, or the destructor's discard when no close succeeds.
    zip_source_t* data = zip_source_function_create(&EntrySource::callback, &source, &error);
    const std::string why = data ? std::string() : zip_error_strerror(&error);
    zip_error_fini(&error);
    if (!data) throw Failure(m_target, label, "could not add the part: " + why);
    // UTF-8 names: libzip sets the entry's UTF-8 flag where a name is not ASCII.
    const zip_int64_t index = zip_file_add(m_zip, name.c_str(), data, ZIP_FL_ENC_UTF_8);
    // A failed zip_file_add leaves the source with the caller, hence the free. Once it succeeds
    // the archive owns the source, and the error path below must not free it.
    if (index < 0) {
        zip_source_free(data);
        throw Failure(m_target, label, "could not add the part: " + std::string(zip_strerror(m_zip)));
    }
    const auto at = static_cast<zip_uint64_t>(index);
    const int level = source.level();
    if (zip_set_file_compression(m_zip, at, level == 0 ? ZIP_CM_STORE : ZIP_CM_DEFLATE,
                                 static_cast<zip_uint32_t>(level)) != 0 ||
        zip_file_set_mtime(m_zip, at, source.mtime(), 0) != 0)
        throw Failure(m_target, label, "could not set up the entry: " + std::string(zip_strerror(m_zip)));
}

void ZipWriter::onProgress(std::function<void(double)> report) {
    // libzip keeps the address of m_report, so the function has to live in the member and not in
    // the parameter, which is gone on return.
    m_report = std::move(report);
    zip_register_progress_callback_with_state(
        m_zip, 0.01,
        [](zip_t*, double fraction, void* state) { (*static_cast<std::function<void(double)>*>(state))(fraction); },
        nullptr, &m_report);
}

bool ZipWriter::close(std::string& error) {
    if (zip_close(m_zip) == 0) {
        m_zip = nullptr;
        return true;
    }
    // After a failure the archive is still open: m_zip supplies the text here and is discarded by
    // the destructor.
    error = zip_strerror(m_zip);
    return false;
}

}  // namespace opcdir

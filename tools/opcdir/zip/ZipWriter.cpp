/*
 * Builds a ZIP archive through libzip and puts it in place of an older one in a single step. A
 * StagedFile reserves a hidden name beside the target, and a ZipWriter opened on that path has
 * libzip write through FileSink, which buffers and places the bytes. Entries are queued with add,
 * and their data is pulled from each EntrySource only while close runs; publish belongs after a
 * close that succeeded. The other two kinds of ZipWriter keep the archive in memory or in a
 * scratch file, to be read back with contents or bytes after close.
 */
#include "zip/ZipWriter.h"

#include "cli/Arguments.h"

#include "cli/Errors.h"
#include "package/PartNames.h"
#include "zip/Archive.h"
#include "zip/Spool.h"

#include <opc/core/Exception.h>

#include "platform/System.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <vector>

namespace opcdir {

namespace {

// Converts to the UTF-16 paths that FileSystemOps takes. A bad path is reported against target,
// the name the user knows, even when path is the staged one.
std::u16string wide(const std::string& path, const std::string& target) {
    try {
        return opc::fromUtf8(path);
    } catch (const opc::Exception&) {
        throw Failure(target, "", "the path is not valid UTF-8");
    }
}

// Six letters out of 62 give about 56.8 billion names, so a clash is rare, and the constructor of
// StagedFile tries again after one. The "- 1" leaves out the string's closing NUL, which would
// otherwise end up inside a file name.
std::string randomSuffix() {
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device device;
    std::string out;
    for (int i = 0; i < 6; ++i) out += kLetters[device() % (sizeof kLetters - 1)];
    return out;
}

}  // namespace

// Splits target after its last separator and builds the staged name in the same folder, so that
// the later move stays within one folder. For "out/a.docx" folder is "out/" and base "a.docx",
// which gives "out/.a.docx.opcdir-" and six random characters; without a separator folder is empty
// and the name is relative, as target is. m_path is set only once the file exists.
StagedFile::StagedFile(opc::FileSystemOps& fs, const std::string& target) : m_fs(fs), m_target(target) {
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
    namespace errc = boost::system::errc;
    if (ec == errc::permission_denied || ec == errc::operation_not_permitted || ec == errc::read_only_file_system)
        throw Failure(target, "", "cannot be written: its folder \"" + printable(parentOf(target)) +
                                      "\" must be writable, for the archive is made beside it first (" +
                                      ec.message() + ")");
    // Also reached when all sixteen names were taken: ec then still holds file_exists from the
    // last attempt.
    throw Failure(target, "", "could not create a temporary file beside it: " + ec.message());
}

// An empty m_path means the staged name was moved away. Otherwise it holds either an unpublished
// archive or, after an exchange, the old one, and both are to go.
StagedFile::~StagedFile() {
    if (m_path.empty()) return;
    try {
        boost::system::error_code ignored;  // a leftover would only take space
        m_fs.removeAll(wide(m_path, m_target), ignored);
    } catch (...) {
        // A destructor cannot report; the path was formed once already.
    }
}

// The order matters: contents are flushed and the mode is set while the file still has its staged
// name, so target never shows a half-flushed archive or one with the wrong mode. A failure up to
// the move throws with target untouched, and the destructor then removes the staged file.
void StagedFile::publish(unsigned mode) {
    const std::u16string staged = wide(m_path, m_target);
    const std::u16string target = wide(m_target, m_target);
    try {
        m_fs.syncFile(staged);
    } catch (const opc::Exception& e) {
        throw Failure(m_target, "", "could not flush the new archive: " + e.code().message());
    }
    // No member of the facade sets a file's mode; the file is this tool's own.
    if (!setPermissions(m_path, mode))
        throw Failure(m_target, "", std::string("could not set the archive's permissions: ") + std::strerror(errno));
    // True only after an exchange, the one case where the staged name still exists afterwards.
    // Both rename and replaceFile use that name up, so they leave this false and m_path is cleared
    // below.
    bool replaced = false;
    try {
        // An exchange needs both names to exist, so a target that is not there yet gets a plain
        // rename.
        if (m_fs.exists(target)) {
            m_fs.exchange(staged, target);
            replaced = true;
        } else {
            m_fs.rename(staged, target);
        }
    } catch (const opc::Exception& e) {
        // Only a file system that lacks the operation gets the second try through replaceFile; any
        // other error ends the publishing here.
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
    // The move is a change to the folder, so the folder must be flushed too before the new name is
    // sure to survive a power cut. By now the move has happened, and a Failure from here does not
    // mean that the old archive is back.
    try {
        m_fs.syncFolder(m_fs.getParentPath(m_fs.normalizePath(target)));
    } catch (const opc::Exception& e) {
        throw Failure(m_target, "", "the new archive is in place, but its folder could not be flushed: " +
                                        e.code().message());
    }
}

// The file libzip writes the archive into, as a libzip source: writes are
// gathered in a buffer of kBuffer bytes and written at their offsets; a
// write inside what is buffered (libzip going back to a header) changes the
// buffer. Nothing is read back.
class ZipWriter::FileSink {
public:
    // 1 MiB. It is both the most the buffer holds and the length from which a single write goes
    // straight to the file.
    static constexpr std::size_t kBuffer = 1u << 20;

    // A failed open does not throw: m_fd stays negative, and the ZipWriter constructor checks
    // opened() and builds the Failure from errno.
    explicit FileSink(const std::string& path) {
        zip_error_init(&m_error);
        // The staged file was just made, empty, for this archive alone; it is
        // not truncated, which on ext4 would start write-back at the close.
        m_fd = openExistingForWriting(path);
        if (m_fd >= 0) m_buffer.reserve(kBuffer);
    }
    // A scratch file, kept open after the commit to be read back.
    struct Scratch {};
    explicit FileSink(Scratch) : m_keepOpen(true) {
        zip_error_init(&m_error);
        m_fd = openScratchFile();
        if (m_fd >= 0) m_buffer.reserve(kBuffer);
    }
    ~FileSink() {
        if (m_fd >= 0) closeDescriptor(m_fd);
        zip_error_fini(&m_error);
    }
    FileSink(const FileSink&) = delete;
    FileSink& operator=(const FileSink&) = delete;

    bool opened() const { return m_fd >= 0; }
    int descriptor() const { return m_fd; }
    // The highest offset written so far, not the write position. It stays valid after the commit,
    // and contents relies on it to know how much to read back.
    std::uint64_t size() const { return m_size; }

    // libzip holds the sink as a bare pointer, so the object must keep its address and live until
    // the archive is closed or discarded; hence it sits behind ZipWriter's unique_ptr.
    static zip_int64_t callback(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
        return static_cast<FileSink*>(state)->handle(data, len, cmd);
    }

private:
    // Keeps the libzip code and the errno in m_error, which libzip fetches afterwards with
    // ZIP_SOURCE_ERROR; the -1 only tells it to ask.
    zip_int64_t failed(int code, int system) {
        zip_error_set(&m_error, code, system);
        return -1;
    }

    // Writes what is buffered at its offset; false (errno set) on failure.
    bool flush() {
        // The buffer is cleared only after the whole of it was written. An empty buffer succeeds
        // without touching the file, so the commit can call this unconditionally.
        if (!writeDirect(m_buffer.data(), m_buffer.size(), m_bufferStart)) return false;
        m_buffer.clear();
        return true;
    }

    // Writes length bytes at data to the offset at; false (errno set) on failure.
    bool writeDirect(const char* data, std::size_t length, std::uint64_t at) {
        // One call may write only part of the data, so the loop goes on from done until all of it
        // is out. A write of zero bytes sets no errno, so EIO is put there to keep the promise to
        // the callers, and it also keeps the loop from spinning.
        for (std::size_t done = 0; done < length;) {
            const std::ptrdiff_t n = writeDescriptorAt(m_fd, data + done, length - done, at + done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                if (n == 0) errno = EIO;
                return false;
            }
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    // Takes one of three ways. With 100 bytes buffered from offset 0, a write of 12 at offset 14
    // ends at 26 and is patched in memory; one at 100 is appended; one at any other place, even if
    // it overlaps the buffer in part, first flushes it. The flush must come before the new bytes,
    // or older buffered data would later overwrite them.
    zip_int64_t write(const char* data, std::size_t length) {
        const std::uint64_t at = m_position;
        const std::uint64_t bufferEnd = m_bufferStart + m_buffer.size();
        if (!m_buffer.empty() && at >= m_bufferStart && at + length <= bufferEnd) {
            std::memcpy(m_buffer.data() + (at - m_bufferStart), data, length);
        } else {
            // Appending must not take the buffer past kBuffer: with 1,000,000 bytes held, 100,000
            // more would make 1,100,000, over 1,048,576, so the old bytes go out and a new buffer
            // starts at offset 1,000,000.
            if (!m_buffer.empty() && (at != bufferEnd || m_buffer.size() + length > kBuffer)) {
                if (!flush()) return failed(ZIP_ER_WRITE, errno);
            }
            if (m_buffer.empty()) m_bufferStart = at;
            // The buffer is sure to be empty here, since a length this large fails the test above
            // whenever something is held.
            if (length >= kBuffer) {
                if (!writeDirect(data, length, at)) return failed(ZIP_ER_WRITE, errno);
            } else {
                // The tests above keep the total within kBuffer, which the constructor reserved,
                // and clear() keeps the capacity, so this does not reallocate.
                m_buffer.insert(m_buffer.end(), data, data + length);
            }
        }
        m_position = at + length;
        // Going back to rewrite a header moves m_position down but must not shrink the archive,
        // hence the maximum.
        m_size = std::max(m_size, m_position);
        return static_cast<zip_int64_t>(length);
    }

    // Answers libzip's commands: zero or a count on success, -1 after an error was stored in
    // m_error. The sink shows itself as an empty file that can be written, so the reading commands
    // report no data whatever was written meanwhile.
    zip_int64_t handle(void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
        switch (cmd) {
        case ZIP_SOURCE_STAT: {
            // An empty file: libzip writes a new archive into it.
            zip_stat_t* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &m_error);
            if (!st) return -1;
            zip_stat_init(st);
            st->size = 0;
            st->valid |= ZIP_STAT_SIZE;
            return sizeof(*st);
        }
        case ZIP_SOURCE_BEGIN_WRITE:
            m_buffer.clear();
            m_position = m_size = m_bufferStart = 0;
            return 0;
        case ZIP_SOURCE_WRITE:
            return write(static_cast<const char*>(data), static_cast<std::size_t>(len));
        case ZIP_SOURCE_SEEK_WRITE: {
            // The result lies between 0 and m_size, so a later write cannot leave a gap. The
            // buffer is left alone here; write decides whether the new position falls inside it.
            const zip_int64_t to = zip_source_seek_compute_offset(m_position, m_size, data, len, &m_error);
            if (to < 0) return -1;
            m_position = static_cast<std::uint64_t>(to);
            return 0;
        }
        case ZIP_SOURCE_TELL_WRITE:
            return static_cast<zip_int64_t>(m_position);
        case ZIP_SOURCE_COMMIT_WRITE:
            if (!flush()) return failed(ZIP_ER_WRITE, errno);
            // Sets the file to exactly the length counted, after the flush, so that nothing stays
            // behind the archive's end.
            if (!resizeDescriptor(m_fd, m_size)) return failed(ZIP_ER_WRITE, errno);
            if (m_keepOpen) return 0;
            // Let go at once: Windows refuses to move a file that is open.
            closeDescriptor(m_fd);
            // Marks the descriptor as closed, so that the destructor does not close it a second
            // time.
            m_fd = -1;
            return 0;
        case ZIP_SOURCE_ROLLBACK_WRITE:
            m_buffer.clear();  // the staged file is removed with what it holds
            return 0;
        case ZIP_SOURCE_REMOVE:
            m_buffer.clear();
            m_position = m_size = 0;
            if (!resizeDescriptor(m_fd, 0)) return failed(ZIP_ER_WRITE, errno);
            return 0;
        // Read as what it is, an empty file.
        case ZIP_SOURCE_OPEN:
        case ZIP_SOURCE_READ:
        case ZIP_SOURCE_TELL:
            return 0;
        case ZIP_SOURCE_SEEK:
            return zip_source_seek_compute_offset(0, 0, data, len, &m_error) < 0 ? -1 : 0;
        case ZIP_SOURCE_CLOSE:
        // Nothing is deleted on FREE: the sink belongs to ZipWriter, not to libzip.
        case ZIP_SOURCE_FREE:
            return 0;
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&m_error, data, len);
        case ZIP_SOURCE_SUPPORTS:
            // This set includes the commands for reading and seeking, which is why those are
            // answered above.
            return ZIP_SOURCE_SUPPORTS_WRITABLE;
        default:
            return failed(ZIP_ER_OPNOTSUPP, 0);
        }
    }

    int m_fd = -1;
    bool m_keepOpen = false;
    zip_error_t m_error;
    std::vector<char> m_buffer;
    std::uint64_t m_bufferStart = 0;  // where the buffer's first byte goes
    std::uint64_t m_position = 0;
    std::uint64_t m_size = 0;
};

ZipWriter::ZipWriter(const std::string& path, const std::string& target)
    : m_sink(new FileSink(path)), m_target(target) {
    if (!m_sink->opened())
        throw Failure(target, "", std::string("could not start the archive: ") + std::strerror(errno));
    openOnSink();
}

ZipWriter::ZipWriter(InScratchFile, const std::string& target)
    : m_sink(new FileSink(FileSink::Scratch{})), m_target(target) {
    if (!m_sink->opened())
        throw Failure(target, "", std::string("could not make a scratch file for the archive: ") + std::strerror(errno));
    openOnSink();
}

void ZipWriter::openOnSink() {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_function_create(&FileSink::callback, m_sink.get(), &error);
    m_zip = source ? zip_open_from_source(source, ZIP_TRUNCATE, &error) : nullptr;
    // The text may belong to error, so it is copied before zip_error_fini releases it.
    const std::string why = zip_error_strerror(&error);
    zip_error_fini(&error);
    if (!m_zip) {
        // libzip takes over the source only when the open succeeds; after a failure it is still
        // ours to free.
        if (source) zip_source_free(source);
        throw Failure(m_target, "", "could not start the archive: " + why);
    }
}

ZipWriter::ZipWriter(InMemory, const std::string& target) : m_target(target) {
    zip_error_t error;
    zip_error_init(&error);
    m_memory = zip_source_buffer_create(nullptr, 0, 0, &error);
    if (m_memory) {
        // The archive drops its reference to the source when it closes. This additional one keeps
        // the buffer alive so that contents can read it, until the destructor frees it.
        zip_source_keep(m_memory);
        m_zip = zip_open_from_source(m_memory, ZIP_TRUNCATE, &error);
    } else {
        m_zip = nullptr;
    }
    const std::string why = zip_error_strerror(&error);
    zip_error_fini(&error);
    if (!m_zip) {
        if (m_memory) zip_source_free(m_memory);
        throw Failure(target, "", "could not start the archive: " + why);
    }
}

ZipWriter::~ZipWriter() {
    // Discarding still calls into the sink and the entries' sources, so it comes first; m_sink is
    // destroyed only after this body. After a successful close m_zip is null and there is nothing
    // to discard.
    if (m_zip) zip_discard(m_zip);
    if (m_memory) zip_source_free(m_memory);
}

std::string ZipWriter::bytes() {
    std::string out;
    contents([&out](const char* data, std::size_t size) { out.append(data, size); });
    return out;
}

void ZipWriter::contents(const std::function<void(const char*, std::size_t)>& sink) {
    if (!m_memory) {
        constexpr std::size_t kPiece = 1u << 20;
        // Sized for the smaller of the archive and one piece. An archive of 2.5 MiB reaches sink
        // as pieces of 1, 1 and 0.5 MiB. This way needs the descriptor still open, which the
        // commit grants only to a scratch file.
        std::vector<char> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(m_sink->size(), kPiece)));
        for (std::uint64_t at = 0; at < m_sink->size();) {
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, m_sink->size() - at));
            if (readScratchAt(m_sink->descriptor(), at, buffer.data(), want, m_target) != want)
                throw Failure(m_target, "", "could not read the archive back: the scratch file is shorter than written");
            sink(buffer.data(), want);
            at += want;
        }
        return;
    }
    const auto failed = [this] {
        return Failure(m_target, "", "could not read the archive back: " +
                                         std::string(zip_error_strerror(zip_source_error(m_memory))));
    };
    if (zip_source_open(m_memory) != 0) throw failed();
    std::vector<char> buffer(1 << 16);
    for (;;) {
        const zip_int64_t n = zip_source_read(m_memory, buffer.data(), buffer.size());
        if (n < 0) {
            zip_source_close(m_memory);
            throw failed();
        }
        if (n == 0) break;
        // sink is the caller's code and may throw; the source is closed first, so that it is not
        // left open for the next reading.
        try {
            sink(buffer.data(), static_cast<std::size_t>(n));
        } catch (...) {
            zip_source_close(m_memory);
            throw;
        }
    }
    zip_source_close(m_memory);
}

// Only registers the entry. libzip keeps a pointer to source and reads it during close, so source
// must live until then, and a failure to read its data shows up in close and not here.
void ZipWriter::add(const std::string& name, EntrySource& source, const std::string& label) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* data = zip_source_function_create(&EntrySource::callback, &source, &error);
    const std::string why = data ? std::string() : zip_error_strerror(&error);
    zip_error_fini(&error);
    if (!data) throw Failure(m_target, label, "could not add the part: " + why);
    // UTF-8 names: libzip sets the entry's UTF-8 flag where a name is not ASCII.
    const zip_int64_t index = zip_file_add(m_zip, name.c_str(), data, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
        // The archive owns data only once zip_file_add has succeeded. For that reason the failure
        // further down does not free it.
        zip_source_free(data);
        throw Failure(m_target, label, "could not add the part: " + std::string(zip_strerror(m_zip)));
    }
    const auto at = static_cast<zip_uint64_t>(index);
    const int level = source.level();
    // The method has to match how the source's blocks are packed already: level 0 gives a stored
    // entry, level 6 a deflated one marked with level 6.
    if (zip_set_file_compression(m_zip, at, level == 0 ? ZIP_CM_STORE : ZIP_CM_DEFLATE,
                                 static_cast<zip_uint32_t>(level)) != 0 ||
        zip_file_set_mtime(m_zip, at, source.mtime(), 0) != 0)
        throw Failure(m_target, label, "could not set up the entry: " + std::string(zip_strerror(m_zip)));
}

void ZipWriter::onProgress(std::function<void(double)> report) {
    // libzip is given the address of m_report and not a copy, so the function is kept in the
    // member for as long as the archive exists. The 0.01 asks for a call about every one percent.
    m_report = std::move(report);
    zip_register_progress_callback_with_state(
        m_zip, 0.01,
        [](zip_t*, double fraction, void* state) { (*static_cast<std::function<void(double)>*>(state))(fraction); },
        nullptr, &m_report);
}

bool ZipWriter::close(std::string& error) {
    if (zip_close(m_zip) == 0) {
        // A successful zip_close has freed the archive, so the pointer is cleared to keep the
        // destructor from discarding it again. add and onProgress need the pointer and so belong
        // before this call.
        m_zip = nullptr;
        return true;
    }
    // After a failure libzip leaves the archive open: its message can still be read here, and the
    // destructor discards it later.
    error = zip_strerror(m_zip);
    return false;
}

}  // namespace opcdir

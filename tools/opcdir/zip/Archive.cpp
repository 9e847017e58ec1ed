/*
 * Opens a ZIP archive from a path, an open descriptor or bytes in memory, and reads its entries
 * through libzip. The three constructors look at the first eight bytes, wrap their input in a
 * libzip source and hand it to openFrom, which notes the archive's size and opens it. That size
 * feeds the checks on overlapping data and on total expansion, and the result of the latter is
 * kept for later calls. catalogueEntries gathers refusals as a list, while stream throws at the
 * first one and otherwise passes an entry's bytes on in pieces.
 */
#include "zip/Archive.h"

#include "cli/Errors.h"
#include "package/PartNames.h"
#include "platform/Signals.h"
#include "platform/System.h"
#include "zip/Spool.h"
#include "zip/StdStreams.h"

#include <opc/core/FileSystemOps.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <vector>

namespace opcdir {

std::string zipErrorText(int code) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    // The text belongs to the error object, so it is copied before zip_error_fini.
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return text;
}

namespace {

// Why what begins with head cannot be an archive; empty when it may be one.
std::string whyNoArchive(const std::string& head) {
    // Both lengths are given, so a head of fewer than eight bytes, even an empty one, compares
    // unequal and is let through to libzip.
    if (head.compare(0, 8, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) == 0)
        return "is an encrypted Office document (or an old binary Office file), which opcdir cannot read; save it "
               "unencrypted as .docx, .xlsx or .pptx first";
    return "";
}

}  // namespace

ZipArchive::ZipArchive(const std::string& path) : m_path(path) {
    const PathKind kind = pathKind(path);
    // Said as the system says it, not as the archive library's read error.
    if (kind == PathKind::Missing) throw Failure(path, "", std::string("cannot open: ") + std::strerror(ENOENT));
    if (kind == PathKind::Folder)
        throw Failure(path, "", "is a folder, not an archive; give a ZIP-based file (.docx, .xlsx, .pptx), or use a "
                                "package folder as it is: pack makes an archive of it");
    // A file that cannot be opened here is not reported yet: libzip opens the path again below,
    // and openFrom words the system's reason. A failed read likewise leaves an empty head, which
    // passes.
    const int fd = openForReading(path);
    if (fd >= 0) {
        char head[8] = {};
        const std::ptrdiff_t n = readDescriptor(fd, head, sizeof head);
        closeDescriptor(fd);
        const std::string why = whyNoArchive(std::string(head, n > 0 ? static_cast<std::size_t>(n) : 0));
        if (!why.empty()) throw Failure(path, "", why);
    }
    zip_error_t error;
    zip_error_init(&error);
    // Through a source, whose error keeps the system's reason a file cannot be opened.
    openFrom(zip_source_file_create(path.c_str(), 0, -1, &error), error);
}

// A file read through its descriptor as libzip asks, in reads of at least
// kBuffer bytes: libzip reads a deflated entry a few kilobytes at a time.
class DescriptorSource {
public:
    // The descriptor is borrowed and is not closed here; size bounds every read and seek made
    // through this object.
    DescriptorSource(int fd, std::uint64_t size, std::string label) : m_fd(fd), m_size(size), m_label(std::move(label)) {
        zip_error_init(&m_error);
    }
    ~DescriptorSource() { zip_error_fini(&m_error); }
    DescriptorSource(const DescriptorSource&) = delete;
    DescriptorSource& operator=(const DescriptorSource&) = delete;

    // The function libzip calls for each operation on the source; state is the object given to
    // zip_source_function_create, and cmd decides what data and len mean.
    static zip_int64_t callback(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
        auto* self = static_cast<DescriptorSource*>(state);
        try {
            return self->handle(data, len, cmd);
        } catch (const std::exception&) {
            // No exception may cross libzip: the read fails as a read.
            zip_error_set(&self->m_error, ZIP_ER_READ, errno);
            return -1;
        }
    }

private:
    static constexpr std::size_t kBuffer = 256u << 10;

    // Copies up to len bytes from m_position, out of m_buffer where it covers them. With an empty
    // buffer and a request for 8,192 bytes at 300,000, a full read fetches 262,144 bytes from
    // there, and the next 31 requests of that size in sequence need no further read.
    zip_int64_t read(char* into, std::size_t len) {
        // The inner min keeps the subtraction from wrapping when the position is at or past the
        // end; the length is then 0.
        len = static_cast<std::size_t>(std::min<std::uint64_t>(len, m_size - std::min(m_size, m_position)));
        std::size_t done = 0;
        while (done < len) {
            const std::uint64_t at = m_position + done;
            if (at >= m_bufferStart && at < m_bufferStart + m_buffer.size()) {
                const std::size_t n = std::min(len - done, static_cast<std::size_t>(m_bufferStart + m_buffer.size() - at));
                std::memcpy(into + done, m_buffer.data() + (at - m_bufferStart), n);
                done += n;
            } else if (len - done >= kBuffer) {
                // A request that still lacks kBuffer bytes or more goes straight to its
                // destination, which saves a copy and leaves the buffer as it was.
                const std::size_t n = readScratchAt(m_fd, at, into + done, len - done, m_label);
                done += n;
                // No bytes inside the stated size means the file ended early. Without the break
                // the loop would never finish; libzip gets the shorter count instead.
                if (n == 0) break;
            } else {
                m_buffer.resize(kBuffer);
                m_buffer.resize(readScratchAt(m_fd, at, m_buffer.data(), kBuffer, m_label));
                m_bufferStart = at;
                if (m_buffer.empty()) break;
            }
        }
        m_position += done;
        return static_cast<zip_int64_t>(done);
    }

    zip_int64_t handle(void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
        switch (cmd) {
        case ZIP_SOURCE_OPEN:
            // Only the position is reset. The buffer can stay, because it is matched by absolute
            // offset in the file.
            m_position = 0;
            return 0;
        case ZIP_SOURCE_READ:
            return read(static_cast<char*>(data), static_cast<std::size_t>(len));
        // Nothing to release: the caller owns the descriptor and ZipArchive owns this object.
        case ZIP_SOURCE_CLOSE:
        case ZIP_SOURCE_FREE:
            return 0;
        case ZIP_SOURCE_SEEK: {
            // The offset is worked out from the position and the size; a target outside the data
            // gives a negative result with m_error set.
            const zip_int64_t to = zip_source_seek_compute_offset(m_position, m_size, data, len, &m_error);
            if (to < 0) return -1;
            m_position = static_cast<std::uint64_t>(to);
            return 0;
        }
        case ZIP_SOURCE_TELL:
            return static_cast<zip_int64_t>(m_position);
        // Only the size is marked valid. openFrom reads it from here as the archive's byte size.
        case ZIP_SOURCE_STAT: {
            zip_stat_t* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &m_error);
            if (!st) return -1;
            zip_stat_init(st);
            st->size = m_size;
            st->valid |= ZIP_STAT_SIZE;
            return sizeof(*st);
        }
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&m_error, data, len);
        // libzip asks this first to learn what the source can do. Seek and tell must be listed,
        // since the ZIP directory lies at the end of the file; -1 ends the argument list.
        case ZIP_SOURCE_SUPPORTS:
            return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                                  ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                                                  ZIP_SOURCE_SUPPORTS, -1);
        default:
            zip_error_set(&m_error, ZIP_ER_OPNOTSUPP, 0);
            return -1;
        }
    }

    int m_fd;
    std::uint64_t m_size;
    std::string m_label;
    std::uint64_t m_position = 0;
    std::vector<char> m_buffer;
    // Offset in the file of the first byte of m_buffer.
    std::uint64_t m_bufferStart = 0;
    zip_error_t m_error;
};

// m_path is declared before m_file, so it already holds the label when the source copies it.
ZipArchive::ZipArchive(ArchiveFile file)
    : m_path(std::move(file.label)), m_file(new DescriptorSource(file.fd, file.size, m_path)) {
    char head[8] = {};
    const std::size_t n = readScratchAt(file.fd, 0, head, sizeof head, m_path);
    const std::string why = whyNoArchive(std::string(head, n));
    if (!why.empty()) throw Failure(m_path, "", why);
    zip_error_t error;
    zip_error_init(&error);
    // libzip keeps this raw pointer, so m_file must live until m_zip is discarded.
    openFrom(zip_source_function_create(&DescriptorSource::callback, m_file.get(), &error), error);
}

ZipArchive::ZipArchive(ArchiveBytes bytes) : m_path(std::move(bytes.label)), m_bytes(std::move(bytes.data)) {
    zip_error_t error;
    const std::string why = whyNoArchive(m_bytes->substr(0, 8));
    if (!why.empty()) throw Failure(m_path, "", why);
    zip_error_init(&error);
    // The 0 tells libzip not to free the buffer. It reads the string in place, which m_bytes keeps
    // alive.
    openFrom(zip_source_buffer_create(m_bytes->data(), m_bytes->size(), 0, &error), error);
}

// Takes over both arguments: error is finished on either way out, and source goes to m_zip on
// success or is freed here on failure. A null source means that creating it failed, with the
// reason already in error. The destructor does not run when a constructor throws, so the cleanup
// has to happen here.
void ZipArchive::openFrom(zip_source_t* source, zip_error_t& error) {
    zip_stat_t st;
    zip_stat_init(&st);
    // Where the size cannot be told, m_byteSize stays 0, which turns off the overlap and total
    // expansion checks.
    if (source && zip_source_stat(source, &st) == 0 && (st.valid & ZIP_STAT_SIZE)) m_byteSize = st.size;
    m_zip = source ? zip_open_from_source(source, ZIP_RDONLY, &error) : nullptr;
    if (!m_zip) {
        if (source) zip_source_free(source);
        // Codes and text are taken out before zip_error_fini, which releases the text.
        const int code = zip_error_code_zip(&error);
        const int system = zip_error_system_type(&error) == ZIP_ET_SYS ? zip_error_code_system(&error) : 0;
        const std::string text = zip_error_strerror(&error);
        zip_error_fini(&error);
        if ((code == ZIP_ER_NOENT || code == ZIP_ER_OPEN) && system)
            throw Failure(m_path, "", std::string("cannot open: ") + std::strerror(system));
        if (code == ZIP_ER_NOENT) throw Failure(m_path, "", std::string("cannot open: ") + std::strerror(ENOENT));
        // libzip finds no end of central directory: a download cut short
        // looks just like a file that never was an archive.
        if (code == ZIP_ER_NOZIP) throw Failure(m_path, "", "could not read the archive: truncated, or not a ZIP archive");
        throw Failure(m_path, "", "could not read the archive: " + text);
    }
    zip_error_fini(&error);
}

ZipArchive::~ZipArchive() {
    // Runs before the members are destroyed, so the bytes or the descriptor source that libzip
    // reads from still exist.
    zip_discard(m_zip);
}

std::uint64_t ZipArchive::count() const {
    const zip_int64_t n = zip_get_num_entries(m_zip, 0);
    if (n < 0) throw Failure(m_path, "", "could not read the archive: " + std::string(zip_strerror(m_zip)));
    return static_cast<std::uint64_t>(n);
}

std::string ZipArchive::name(std::uint64_t index) const {
    // Strict: UTF-8 where the entry's flag says so, CP437 otherwise.
    const char* decoded = zip_get_name(m_zip, index, ZIP_FL_ENC_STRICT);
    if (!decoded) throw Failure(m_path, "", "could not read the archive: " + std::string(zip_strerror(m_zip)));
    return decoded;
}

std::uint64_t ZipArchive::size(std::uint64_t index) const {
    zip_stat_t st;
    zip_stat_init(&st);
    // A missing size is a failure here, unlike a missing compressed size, because stream measures
    // the data against it.
    if (zip_stat_index(m_zip, index, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE))
        throw Failure(m_path, "", "could not read the archive: " + std::string(zip_strerror(m_zip)));
    return st.size;
}

namespace {

// Closes the entry on every way out of stream, including an exception from sink or an
// interruption.
class EntryFile {
public:
    EntryFile(zip_t* zip, zip_uint64_t index) : m_file(zip_fopen_index(zip, index, 0)) {}
    ~EntryFile() {
        if (m_file) zip_fclose(m_file);
    }
    EntryFile(const EntryFile&) = delete;
    EntryFile& operator=(const EntryFile&) = delete;
    zip_file_t* get() const { return m_file; }

private:
    zip_file_t* m_file;
};

}  // namespace

void ZipArchive::stream(std::uint64_t index, const std::string& label,
                        const std::function<void(const char*, std::size_t)>& sink) const {
    const std::uint64_t expected = size(index);
    const std::string refused = expansionRefusal(index);
    if (!refused.empty()) throw Failure(m_path, entryLabel(label), "refused: " + refused);
    std::uint64_t at = 0;
    const std::string total = totalExpansionRefusal(at);
    // The entry named is the one where the sum went too far, which need not be the one asked for.
    if (!total.empty()) throw Failure(m_path, entryLabel(printable(name(at))), "refused: " + total);
    EntryFile entry(m_zip, index);
    if (!entry.get())
        throw Failure(m_path, entryLabel(label), "could not read the entry: " + std::string(zip_strerror(m_zip)));
    // Large reads and writes for a large entry; a small one needs no more
    // than its size (and a byte to see that it holds no more).
    constexpr std::uint64_t kLargest = 1u << 20;
    // An entry of 10 bytes gets a buffer of 11, so a surplus byte shows up. An empty entry still
    // gets one byte, which lets the read reach the end of the data.
    std::vector<char> buffer(static_cast<std::size_t>(std::min(expected + 1, kLargest)));
    std::uint64_t done = 0;
    for (;;) {
        throwIfInterrupted();
        // libzip checks the CRC when it reaches the end of the data.
        const zip_int64_t n = zip_fread(entry.get(), buffer.data(), buffer.size());
        if (n < 0)
            throw Failure(m_path, entryLabel(label), "could not read the entry: " + std::string(zip_file_strerror(entry.get())));
        if (n == 0) break;
        done += static_cast<std::uint64_t>(n);
        // Tested before the call to sink, so sink never gets more than expected bytes in all.
        if (done > expected) break;
        sink(buffer.data(), static_cast<std::size_t>(n));
    }
    if (done != expected)
        throw Failure(m_path, entryLabel(label),
                      "could not read the entry: it holds " + std::string(done > expected ? "more" : "fewer") +
                          " bytes than the archive's directory says (" + std::to_string(expected) + ")");
}

// Makes one pass over the names, then checks the entries' data and sizes, then looks for names
// that are both file and folder. A refusal does not end the work, so the caller gets the list
// rather than the first fault.
EntryCatalogue catalogueEntries(const ZipArchive& zip) {
    EntryCatalogue out;
    std::set<std::string> rels;
    const std::uint64_t count = zip.count();
    for (std::uint64_t i = 0; i < count; ++i) {
        std::string rel = zip.name(i);
        try {
            opc::fromUtf8(rel);
        } catch (const opc::Exception&) {
            out.refusals.push_back({printable(rel), "the name is not valid UTF-8"});
            continue;
        }
        // Folders are no parts; their names must still be harmless.
        const bool folder = !rel.empty() && rel.back() == '/';
        // The view points into rel, so it must not be used once rel has been moved into items.
        const std::string_view checked = folder ? std::string_view(rel).substr(0, rel.size() - 1) : rel;
        // For "docs/" the name checked is "docs". A lone "/" would leave nothing to check, so the
        // whole name is checked instead.
        if (const char* why = whyNotStorable(checked.empty() ? rel : checked, kToolRules)) {
            out.refusals.push_back({printable(rel), why});
            continue;
        }
        if (folder || isTrashName(rel)) continue;
        // insert copies the name, which leaves rel free to be moved below. Folders and trash
        // entries never get here, so repeated ones are not refused.
        if (!rels.insert(rel).second) {
            out.refusals.push_back({printable(rel), "the archive holds two entries of one name"});
            continue;
        }
        out.items.push_back({i, std::move(rel)});
    }
    // Entries that share their compressed data hold more of it together than
    // the whole archive: a few kilobytes that would unpack into gigabytes.
    if (const std::uint64_t archive = zip.byteSize()) {
        std::uint64_t compressed = 0;
        // Counts every entry, including folders and those already refused. In an archive of 1,000
        // bytes, three entries of 400 compressed bytes each add up to 400, 800 and 1,200, so the
        // third is named and the loop stops.
        for (std::uint64_t i = 0; i < count; ++i) {
            compressed += zip.compressedSize(i);
            if (compressed <= archive) continue;
            out.refusals.push_back({printable(zip.name(i)),
                                    "its data overlaps that of entries before it (the entries hold more compressed "
                                    "data than the archive's " +
                                        std::to_string(archive) + " bytes)"});
            break;
        }
    }
    bool expands = false;
    for (const EntryCatalogue::Item& item : out.items) {
        std::string why = zip.expansionRefusal(item.index);
        if (why.empty()) continue;
        out.refusals.push_back({printable(item.rel), std::move(why)});
        expands = true;
    }
    std::uint64_t at = 0;
    std::string total = zip.totalExpansionRefusal(at);
    // The total is reported only when no single entry was refused for its own expansion. Only a
    // non-empty total makes at the index of an entry.
    if (!expands && !total.empty()) out.refusals.push_back({printable(zip.name(at)), std::move(total)});
    const auto clash = findFileFolderClash(rels);
    if (!clash.first.empty())
        out.refusals.push_back({printable(clash.second),
                                "\"" + printable(clash.first) + "\" is a file too, so it cannot be a folder"});
    return out;
}

std::uint64_t ZipArchive::compressedSize(std::uint64_t index) const {
    zip_stat_t st;
    zip_stat_init(&st);
    // An unknown size counts as 0: it adds nothing to the overlap sum, and expansion then refuses
    // the entry once it exceeds kSmallExpansion.
    if (zip_stat_index(m_zip, index, 0, &st) != 0 || !(st.valid & ZIP_STAT_COMP_SIZE)) return 0;
    return st.comp_size;
}

namespace {

std::string expansion(std::uint64_t expanded, std::uint64_t compressed, const char* what, const char* whole) {
    // Dividing the expanded size avoids the overflow that multiplying the compressed one could
    // cause. For 20,000,000 bytes expanded the quotient is 78,125, so 100,000 compressed bytes
    // pass and 50,000 are refused.
    if (expanded <= ZipArchive::kSmallExpansion || expanded / ZipArchive::kMaxExpansion < compressed) return "";
    return std::string(what) + " would expand from " + std::to_string(compressed) + " to " + std::to_string(expanded) +
           " bytes" + whole + ", more than " + std::to_string(ZipArchive::kMaxExpansion) +
           " times, far beyond what real documents do";
}

}  // namespace

std::string ZipArchive::expansionRefusal(std::uint64_t index) const {
    return expansion(size(index), compressedSize(index), "it", "");
}

// The sum is worked out once and kept, so streaming many entries does not walk the directory each
// time. With no refusal at is the entry count, or 0 where the archive's size is unknown, so
// callers use it only with a non-empty result.
std::string ZipArchive::totalExpansionRefusal(std::uint64_t& at) const {
    if (m_byteSize && !m_totalChecked) {
        std::uint64_t total = 0;
        const std::uint64_t n = count();
        for (m_totalAt = 0; m_totalAt < n; ++m_totalAt) {
            total += size(m_totalAt);
            // Measured against the whole archive, this catches what entries hide one by one. In an
            // archive of 100,000 bytes, entries of 10,000,000 bytes each are small enough alone,
            // but the third brings the sum to 30,000,000 and is refused.
            m_totalRefusal = expansion(total, m_byteSize, "the archive", " in all its entries");
            if (!m_totalRefusal.empty()) break;
        }
        // Set last, so if count or size throws, the next call starts the sum again.
        m_totalChecked = true;
    }
    at = m_totalAt;
    return m_totalRefusal;
}

std::unique_ptr<ZipArchive> openArchive(const std::string& path) {
    if (!isStdStream(path)) return std::unique_ptr<ZipArchive>(new ZipArchive(path));
    // Standard input is read whole into memory first, since libzip must seek and a pipe cannot.
    return std::unique_ptr<ZipArchive>(
        new ZipArchive(ArchiveBytes{kStdinLabel, std::make_shared<const std::string>(readStdin())}));
}

}  // namespace opcdir

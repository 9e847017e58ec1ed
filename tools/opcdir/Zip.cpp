// The commands between a folder package and a ZIP-based one: unpack, pack.
// All ZIP reading and writing is libzip's; pack deflates the parts itself
// (ParallelDeflate) and has libzip store the compressed data as it is.
#include "Archive.h"
#include "Deflate.h"
#include "Check.h"
#include "PartNames.h"
#include "Tool.h"

#include <zip.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>

namespace opcdir {

namespace ifc = opc::interfaces;

namespace {

// Drops the leading slash of the part name, the form in which ZIP entry names and Item::rel are
// compared here.
const std::string kContentTypesRel = kContentTypesName + 1;

// The archive index is kept beside the name, so that runUnpack can stream an entry without looking
// its name up again.
struct Item {
    zip_uint64_t index;
    std::string rel;
};

// Every entry that becomes a part, all checked before anything is written.
std::vector<Item> catalogue(const ZipArchive& zip, std::uint64_t& totalBytes) {
    // Runs in two passes: the loop judges each name alone and against those before it, then the
    // checks after it look at the complete set. Any refusal throws, so the caller gets either the
    // full list or nothing. Entries come back in archive order.
    const std::string& file = zip.path();
    const std::uint64_t count = zip.count();
    std::vector<Item> items;
    std::set<std::string> rels;
    totalBytes = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        std::string rel = zip.name(i);
        // Messages use this printable form, since the raw name comes from the archive and may hold
        // any bytes.
        const std::string shown = printable(rel);
        try {
            opc::fromUtf8(rel);
        } catch (const opc::Exception&) {
            throw Failure(file, entryLabel(shown), "refused: the name is not valid UTF-8; nothing was written");
        }
        // Folders are no parts; their names must still be harmless.
        const bool folder = !rel.empty() && rel.back() == '/';
        // The trailing slash is cut before the check: "a/b/" is judged as "a/b". The entry "/"
        // would leave nothing, so the next line judges it uncut instead.
        const std::string_view checked = folder ? std::string_view(rel).substr(0, rel.size() - 1) : rel;
        if (const char* why = whyNotStorable(checked.empty() ? rel : checked, kToolRules))
            throw Failure(file, entryLabel(shown), std::string("refused: ") + why + "; nothing was written");
        // Skipped only after the name check, so a bad folder or trash name still refuses the whole
        // archive. Skipped entries count neither as duplicates nor towards totalBytes.
        if (folder || isTrashName(rel)) continue;
        // The set compares names byte for byte, so names that differ only in case pass this test.
        if (!rels.insert(rel).second)
            throw Failure(file, entryLabel(shown), "refused: the archive holds two entries of one name; nothing was written");
        // Must come before the push_back below, which moves rel away. The sum is the denominator
        // of the progress shown by runUnpack.
        totalBytes += zip.size(i);
        items.push_back({i, std::move(rel)});
    }
    // Needs the full set, as the file and the entry below it may come in either order: with "a"
    // and "a/b", "a" would have to be a file and a folder at once.
    const auto clash = findFileFolderClash(rels);
    if (!clash.first.empty())
        throw Failure(file, entryLabel(printable(clash.second)),
                      "refused: \"" + printable(clash.first) + "\" is a file too, so it cannot be a folder; nothing was written");
    if (!rels.count(kContentTypesRel))
        throw Failure(file, "", "not an OPC package: it has no entry \"" + kContentTypesRel + "\"; nothing was written");
    return items;
}

}  // namespace

// Opens the package and makes sure nothing is in its place, then checks the whole archive, then
// copies entry by entry. The commit comes last, so an exception from any earlier step leaves
// without committing.
int runUnpack(const std::vector<std::string>& args) {
    const std::string& file = args.at(0);
    const std::string& pkgPath = args.at(1);
    requireParentFolder(pkgPath);
    Package pkg(pkgPath);
    pkg.open(ifc::Write);
    // Asked after open: what appears later, the commit refuses to replace.
    pkg.requireNothingThere("already exists; unpack makes a new package folder only where nothing is");

    const ZipArchive zip(file);
    std::uint64_t totalBytes = 0;
    const std::vector<Item> items = catalogue(zip, totalBytes);

    ifc::IPhysicalPackage& p = pkg.get();
    Progress progress("opcdir: unpacking " + file, totalBytes);
    std::uint64_t doneBytes = 0;
    for (const Item& item : items) {
        const std::string partName = "/" + item.rel;
        ifc::IPhysicalOutputStream* out = guarded(pkg.path(), partName, [&] {
            // The content-types entry is not a part of the package model, so it has a stream of
            // its own; every other entry goes through createPart.
            if (item.rel == kContentTypesRel) return p.getContentTypeOutputStream();
            const opc::fspackage::FileSystemPartInfo hints;
            return p.createPart(opc::fromUtf8(partName), u"", hints)->getOutputStream();
        });
        // The data arrives in pieces and is written as it comes, so an entry is not gathered in
        // memory here.
        zip.stream(item.index, printable(item.rel), [&](const char* data, std::size_t size) {
            writeAll(*out, data, size, pkg.path(), partName);
            doneBytes += size;
            // An archive whose entries are all empty has a total of 0, which must not become a
            // divisor.
            if (totalBytes) progress.update(static_cast<double>(doneBytes) / static_cast<double>(totalBytes));
        });
        // Frees the descriptor now; a late write failure still fails the commit.
        out->close();
    }
    pkg.commit();
    // Only after the commit, so that a failed commit is not preceded by a finished progress
    // display.
    progress.finish();
    return 0;
}

namespace {

// One entry as a libzip source of data compressed already: libzip stores what
// it reads, and takes the CRC from the last stat. No exception may cross
// libzip; a failure is kept for runPack to report.
class EntrySource {
public:
    EntrySource(ParallelDeflate& deflate, std::size_t index, std::string partName, std::uint64_t size, int level,
                std::time_t mtime)
        : m_deflate(deflate), m_index(index), m_partName(std::move(partName)), m_size(size), m_level(level),
          m_mtime(mtime) {
        zip_error_init(&m_error);
    }
    ~EntrySource() { zip_error_fini(&m_error); }
    EntrySource(const EntrySource&) = delete;
    EntrySource& operator=(const EntrySource&) = delete;

    const std::string& partName() const { return m_partName; }
    const std::string& failure() const { return m_failure; }
    const std::string& failedPart() const { return m_failedPart; }
    bool interrupted() const { return m_interrupted; }

    // Entry point for libzip's C code, which passes back the pointer given to
    // zip_source_function_create. The handlers go from the specific to the general, and each turns
    // its exception into a stored message and -1.
    static zip_int64_t callback(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
        auto* self = static_cast<EntrySource*>(state);
        try {
            return self->handle(data, len, cmd);
        } catch (const Interrupted&) {
            // Kept apart from the message, so that runPack can throw Interrupted again instead of
            // reporting a failure.
            self->m_interrupted = true;
            return self->fail("interrupted", self->m_partName);
        } catch (const Failure& f) {
            // The part named is the one whose reading failed, maybe one read ahead.
            return self->fail(f.what(), f.part());
        } catch (const opc::Exception& e) {
            return self->fail(describe(e), partLabel(self->m_partName));
        } catch (const std::exception& e) {
            return self->fail(e.what(), partLabel(self->m_partName));
        }
    }

private:
    // Records the failure twice: the text for runPack, and a plain read error in m_error, which
    // libzip fetches through ZIP_SOURCE_ERROR. The returned -1 makes zip_close fail.
    zip_int64_t fail(const std::string& message, const std::string& part) {
        m_failure = message;
        m_failedPart = part;
        zip_error_set(&m_error, ZIP_ER_READ, 0);
        return -1;
    }

    zip_int64_t handle(void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
        switch (cmd) {
        case ZIP_SOURCE_OPEN:
            m_chunk.clear();
            m_position = 0;
            m_ended = false;
            return 0;
        case ZIP_SOURCE_READ: {
            // A loop and not a single test, because a block handed over may be empty, and
            // returning 0 for it would tell libzip that the data has ended.
            while (m_position == m_chunk.size()) {
                // m_ended is tested first, so the deflater is not asked again once it has reported
                // the end.
                if (m_ended || !m_deflate.next(m_index, m_chunk)) {
                    m_ended = true;
                    // With the chunk empty and the position 0, a further read enters the loop
                    // again and returns 0 again.
                    m_chunk.clear();
                    m_position = 0;
                    return 0;
                }
                m_position = 0;
            }
            // A block may be larger than libzip's buffer, so it is handed out in slices: with
            // 10000 bytes in the chunk, 8192 already taken and room for 8192, this copies the
            // remaining 1808.
            const std::size_t n = static_cast<std::size_t>(std::min<zip_uint64_t>(len, m_chunk.size() - m_position));
            std::memcpy(data, m_chunk.data() + m_position, n);
            m_position += n;
            return static_cast<zip_int64_t>(n);
        }
        case ZIP_SOURCE_CLOSE:
            return 0;
        case ZIP_SOURCE_STAT: {
            // The macro checks that len has room for the structure and otherwise sets m_error and
            // yields null.
            zip_stat_t* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &m_error);
            if (!st) return -1;
            zip_stat_init(st);
            // The size before compression. Together with comp_method it tells libzip that the data
            // is already in its final form; the compressed size is left unset, as it is not known
            // before the reading.
            st->size = m_size;
            st->mtime = m_mtime;
            st->comp_method = m_level == 0 ? ZIP_CM_STORE : ZIP_CM_DEFLATE;
            st->valid |= ZIP_STAT_SIZE | ZIP_STAT_MTIME | ZIP_STAT_COMP_METHOD;
            // The CRC is offered only once the last block has been read; a stat before that leaves
            // its valid bit off.
            if (m_ended) {
                st->crc = m_deflate.crc(m_index);
                st->valid |= ZIP_STAT_CRC;
            }
            return sizeof(*st);
        }
        case ZIP_SOURCE_GET_FILE_ATTRIBUTES: {
            auto* attributes = ZIP_SOURCE_GET_ARGS(zip_file_attributes_t, data, len, &m_error);
            if (!attributes) return -1;
            // The deflate option bits, as libzip sets them when it compresses.
            if (m_level > 0) {
                // The mask limits the change to bits 1 and 2. Levels 1 and 2 give 0x0004, levels 3
                // to 7 give 0, and 8 and up give 0x0002.
                attributes->general_purpose_bit_mask = 0x0006;
                attributes->general_purpose_bit_flags = m_level < 3 ? 0x0004 : m_level > 7 ? 0x0002 : 0;
                attributes->valid |= ZIP_FILE_ATTRIBUTES_GENERAL_PURPOSE_BIT_FLAGS;
            }
            return sizeof(*attributes);
        }
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&m_error, data, len);
        case ZIP_SOURCE_FREE:
            return 0;  // owned by runPack
        case ZIP_SOURCE_SUPPORTS:
            // The list ends at -1. Seeking is not among the commands, so libzip treats the source
            // as one that can only be read forwards.
            return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                                  ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_GET_FILE_ATTRIBUTES, -1);
        default:
            zip_error_set(&m_error, ZIP_ER_OPNOTSUPP, 0);
            return -1;
        }
    }

    // Shared by the sources of all entries; it must outlive them.
    ParallelDeflate& m_deflate;
    std::size_t m_index;
    std::string m_partName;
    std::uint64_t m_size;
    int m_level;
    std::time_t m_mtime;
    // The block being handed out; bytes before m_position have already gone to libzip.
    std::string m_chunk;
    std::size_t m_position = 0;
    // Set when the deflater has no more blocks; from then on the CRC may be asked for.
    bool m_ended = false;
    zip_error_t m_error;
    std::string m_failure;
    std::string m_failedPart;
    bool m_interrupted = false;
};

// The temporary file beside the archive; removed unless it was renamed.
class TempFile {
public:
    // The file goes into the target's own folder, so that the later rename stays within one file
    // system. For "out/a.zip" the pattern is "out/.a.zip.opcdir-XXXXXX"; for a bare "a.zip" it has
    // no folder prefix, and m_folder is "." for the flush in publish.
    explicit TempFile(const std::string& target) {
        const std::size_t slash = target.rfind('/');
        const std::string folder = slash == std::string::npos ? "." : target.substr(0, slash + 1);
        const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
        std::string pattern = (slash == std::string::npos ? "" : folder) + "." + base + ".opcdir-XXXXXX";
        // mkstemp writes the chosen name over the X's, so it needs a writable buffer that ends in
        // a null byte.
        std::vector<char> path(pattern.begin(), pattern.end());
        path.push_back('\0');
        const int fd = mkstemp(path.data());
        if (fd < 0)
            throw Failure(target, "", std::string("could not create a temporary file beside it: ") + std::strerror(errno));
        ::close(fd);
        // The path is set only when the file exists; from here on the destructor removes it.
        m_path = path.data();
        m_folder = folder;
    }
    ~TempFile() {
        if (!m_path.empty()) ::unlink(m_path.c_str());  // a leftover would only take space
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    const std::string& path() const { return m_path; }

    // Gives the file the permissions it should have, makes it durable unless
    // sync is false, then moves it over target.
    void publish(const std::string& target, mode_t mode, bool sync) {
        // The data is flushed before the rename; in the other order a crash could leave the
        // target's name on an incomplete file.
        if (sync) {
            const int fd = ::open(m_path.c_str(), O_RDONLY | O_CLOEXEC);
            const bool synced = fd >= 0 && ::fsync(fd) == 0;
            // Saved at once, because close may change errno before the message is made.
            const int error = errno;
            if (fd >= 0) ::close(fd);
            if (!synced) throw Failure(target, "", std::string("could not flush the new archive: ") + std::strerror(error));
        }
        // mkstemp creates the file with mode 0600. Changing that before the rename means the
        // target never appears with the wrong permissions.
        if (::chmod(m_path.c_str(), mode) != 0)
            throw Failure(target, "", std::string("could not set the archive's permissions: ") + std::strerror(errno));
        if (::rename(m_path.c_str(), target.c_str()) != 0)
            throw Failure(target, "", std::string("could not move the new archive into place: ") + std::strerror(errno));
        // The name no longer exists, so the destructor must not try to remove it.
        m_path.clear();
        if (!sync) return;
        // A rename is a change to the folder, so the folder needs its own flush to make the new
        // name durable.
        const int dir = ::open(m_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) {
            ::fsync(dir);  // the archive is in place; a lost flush of its name cannot be undone here
            ::close(dir);
        }
    }

private:
    std::string m_path;
    std::string m_folder;
};

// The archive being written; discarded unless closed.
class ZipWriter {
public:
    // The file is written at path; target serves only for error messages, so that users see the
    // name they gave.
    ZipWriter(const std::string& path, const std::string& target) {
        int code = 0;
        m_zip = zip_open(path.c_str(), ZIP_TRUNCATE, &code);
        if (!m_zip) throw Failure(target, "", "could not start the archive: " + zipErrorText(code));
    }
    ~ZipWriter() {
        // Drops the pending entries without writing an archive.
        if (m_zip) zip_discard(m_zip);
    }
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;
    zip_t* get() const { return m_zip; }
    // True on success; the archive is gone either way.
    bool close(std::string& error) {
        // The real work happens here: zip_close reads every source and writes the file. On success
        // it also frees the handle, so the pointer is cleared to keep the destructor from
        // discarding it again.
        if (zip_close(m_zip) == 0) {
            m_zip = nullptr;
            return true;
        }
        // zip_close keeps the handle on failure; m_zip stays set, and the destructor discards it.
        error = zip_strerror(m_zip);
        return false;
    }

private:
    zip_t* m_zip;
};

// An existing archive keeps its permissions when it is replaced. A new one gets what an ordinary
// file creation would give: with a umask of 022, 0666 becomes 0644. The umask can only be read by
// setting it, so it is put back at once.
mode_t modeForNewFile(const std::string& target) {
    struct stat st;
    if (::stat(target.c_str(), &st) == 0) return st.st_mode & 07777;
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

// The time every entry gets: SOURCE_DATE_EPOCH when set, else the earliest a
// ZIP header can hold, 1980-01-01 00:00:00; kept within what it can hold.
std::time_t entryTime() {
    constexpr std::time_t kFirst = 315532800;   // 1980-01-01 00:00:00 UTC
    constexpr std::time_t kLast = 4354819198;   // 2107-12-31 23:59:58 UTC
    const char* epoch = std::getenv("SOURCE_DATE_EPOCH");
    if (!epoch || !*epoch) return kFirst;
    char* end = nullptr;
    // strtoll reports a value out of range only through errno, so an older error must not be left
    // standing.
    errno = 0;
    const long long value = std::strtoll(epoch, &end, 10);
    // *end catches trailing characters, so "12x" is refused and not read as 12.
    if (errno || *end || value < 0)
        throw UsageError("SOURCE_DATE_EPOCH must be a number of seconds since 1970, not \"" + printable(epoch) + "\"");
    // A value out of range is moved to the nearest limit and not refused: 0 becomes 315532800, and
    // 5000000000 becomes 4354819198.
    return static_cast<std::time_t>(std::min<long long>(std::max<long long>(value, kFirst), kLast));
}

}  // namespace

// Checks the target, lists and measures the parts, registers one source per part with libzip, and
// lets the close pull the compressed data through them into a temporary file. The target is
// touched only at the end, by publish.
int runPack(const std::vector<std::string>& args) {
    const std::string& pkgPath = args.at(0);
    const std::string& file = args.at(1);
    const Options& opts = options();
    struct stat st;
    // Refused at the start, since the rename that would fail on a folder comes only after all the
    // work.
    if (::stat(file.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        throw Failure(file, "", "is a folder; pack writes an archive file");
    requireParentFolder(file);
    if (isInside(file, pkgPath))
        throw Failure(file, "", "refused: it is inside the package folder \"" + printable(pkgPath) + "\", which pack reads");
    // Header times come from gmtime in libzip's conversions this way, the same
    // bytes in every time zone.
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
    // Read before the package is opened, so a malformed SOURCE_DATE_EPOCH fails early.
    const std::time_t mtime = entryTime();

    Package pkg(pkgPath);
    pkg.open(ifc::Read);
    ifc::IPhysicalPackage& p = pkg.get();
    // What opcdir check would report: warnings, or with --strict the end.
    if (const std::size_t problems = warnAboutProblems("pack", pkgPath); problems && opts.strict)
        throw Failure(pkgPath, "", std::to_string(problems) + (problems == 1 ? " problem" : " problems") +
                                       " found (--strict); nothing was written");

    // The content-types part first, as consumers of the archives expect; then
    // every part in the byte order of its UTF-8 name.
    struct Entry {
        std::string rel;
        ifc::IPhysicalInputStream* in;
        std::uint64_t size;
    };
    std::vector<Entry> entries;
    ifc::IPhysicalInputStream* contentTypes = guarded(pkgPath, kContentTypesName, [&] { return p.getContentTypeInputStream(); });
    entries.push_back({kContentTypesRel, contentTypes, 0});
    for (ifc::IPhysicalPart* part : guarded(pkgPath, "", [&] { return p.getParts(); })) {
        const std::string name = guarded(pkgPath, "", [&] { return opc::toUtf8(part->getName()); });
        // The same rules as for unpacking, applied to the name without its slash, so that pack
        // writes no entry name that unpack would refuse by them.
        if (const char* why = whyNotStorable(std::string_view(name).substr(1), kToolRules))
            throw Failure(pkgPath, partLabel(printable(name)), std::string("cannot be stored in an archive: ") + why);
        ifc::IPhysicalInputStream* in = guarded(pkgPath, name, [&] { return part->getInputStream(); });
        entries.push_back({name.substr(1), in, 0});
    }
    // The sort starts at the second entry to keep the content types first. std::string compares
    // bytes as unsigned, so "Z" comes before "a" and the order does not depend on the locale.
    std::sort(entries.begin() + 1, entries.end(), [](const Entry& a, const Entry& b) { return a.rel < b.rel; });
    std::uint64_t totalBytes = 0;
    std::vector<ParallelDeflate::Input> inputs;
    for (Entry& e : entries) {
        throwIfInterrupted();
        const std::string name = "/" + e.rel;
        // Each part is read through once just to be counted, because its size is needed before its
        // compression starts.
        e.size = guarded(pkgPath, name, [&] { return countBytes(*e.in); });
        totalBytes += e.size;
        ifc::IPhysicalInputStream* in = e.in;
        // Stream, path and name are captured by value, as the function is called long after this
        // loop's variables are gone.
        inputs.push_back({name, e.size, [in, pkgPath, name](char* buffer, std::size_t size) -> std::size_t {
                              return guarded(pkgPath, name, [&]() -> std::size_t {
                                  // Opened on the first read, released after the last.
                                  if (!buffer) {
                                      in->close();
                                      return 0;
                                  }
                                  in->open();
                                  return static_cast<std::size_t>(in->read(buffer, static_cast<std::streamsize>(size)));
                              });
                          }});
    }

    const int level = opts.level;
    // Inputs are in the order of entries, so index i means the same part in both. A jobs option of
    // 0 selects the default number.
    ParallelDeflate deflate(std::move(inputs), level, opts.jobs ? opts.jobs : ParallelDeflate::defaultJobs());
    const mode_t mode = modeForNewFile(file);
    // Declared before the writer and so destroyed after it: on an exception the archive is
    // discarded first, then its file is removed.
    TempFile temp(file);
    ZipWriter zip(temp.path(), file);
    // libzip holds raw pointers to these objects, so each is allocated on its own and keeps its
    // address when the vector grows.
    std::vector<std::unique_ptr<EntrySource>> sources;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Entry& e = entries[i];
        const std::string label = partLabel(printable("/" + e.rel));
        sources.emplace_back(new EntrySource(deflate, i, "/" + e.rel, e.size, level, mtime));
        zip_error_t error;
        zip_error_init(&error);
        zip_source_t* source = zip_source_function_create(&EntrySource::callback, sources.back().get(), &error);
        // The text is copied here, because zip_error_fini releases the error it belongs to.
        const std::string why = source ? std::string() : zip_error_strerror(&error);
        zip_error_fini(&error);
        if (!source) throw Failure(file, label, "could not add the part: " + why);
        // UTF-8 names: libzip sets the entry's UTF-8 flag where a name is not ASCII.
        const zip_int64_t index = zip_file_add(zip.get(), e.rel.c_str(), source, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            // libzip takes over the source only when zip_file_add succeeds; after a failure it is
            // still ours to free.
            zip_source_free(source);
            throw Failure(file, label, "could not add the part: " + std::string(zip_strerror(zip.get())));
        }
        const auto at = static_cast<zip_uint64_t>(index);
        // The method must match the one the source reports in its stat, or libzip would convert
        // the data instead of copying it.
        if (zip_set_file_compression(zip.get(), at, level == 0 ? ZIP_CM_STORE : ZIP_CM_DEFLATE,
                                     static_cast<zip_uint32_t>(level)) != 0 ||
            zip_file_set_mtime(zip.get(), at, mtime, 0) != 0)
            throw Failure(file, label, "could not set up the entry: " + std::string(zip_strerror(zip.get())));
    }

    Progress progress("opcdir: packing " + file, totalBytes);
    // The step of 0.01 limits the reports to about one for each percent.
    zip_register_progress_callback_with_state(
        zip.get(), 0.01, [](zip_t*, double fraction, void* state) { static_cast<Progress*>(state)->update(fraction); },
        nullptr, &progress);
    std::string error;
    if (!zip.close(error)) {
        // libzip knows only that a read failed, so the cause is looked up in the sources. The
        // interruption is tested first, because an interrupted source has a failure text as well.
        for (const auto& source : sources) {
            if (source->interrupted()) throw Interrupted();
            if (!source->failure().empty()) throw Failure(pkgPath, source->failedPart(), source->failure());
        }
        // No source failed, so the error is libzip's own, such as a failed write.
        throw Failure(file, "", "could not write the archive: " + error);
    }
    // The last point at which an interruption abandons the new archive and leaves the old one as
    // it was.
    throwIfInterrupted();
    {
        // Lives for this block only, so that it covers the flush, the permissions and the rename
        // together.
        const SignalsHeld held;
        temp.publish(file, mode, !opts.noSync);
    }
    p.close(true);
    progress.finish();
    return 0;
}

}  // namespace opcdir

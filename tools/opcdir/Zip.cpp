// The commands between a folder package and a ZIP-based one: unpack, pack.
// All ZIP reading and writing is libzip's.
#include "PartNames.h"
#include "Tool.h"

#include <zip.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <set>

namespace opcdir {

namespace ifc = opc::interfaces;

namespace {

const std::string kContentTypesRel = kContentTypesName + 1;

std::string zipErrorText(int code) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return text;
}

// An archive opened for reading; discarded on every way out.
class ZipReader {
public:
    explicit ZipReader(const std::string& path) {
        int code = 0;
        m_zip = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
        if (m_zip) return;
        if (code == ZIP_ER_EXISTS)
            throw Failure(path, "", "refused: the archive holds two entries of one name; nothing was written");
        throw Failure(path, "", "could not read the archive: " + zipErrorText(code));
    }
    ~ZipReader() { zip_discard(m_zip); }
    ZipReader(const ZipReader&) = delete;
    ZipReader& operator=(const ZipReader&) = delete;
    zip_t* get() const { return m_zip; }

private:
    zip_t* m_zip;
};

class ZipEntryReader {
public:
    ZipEntryReader(zip_t* zip, zip_uint64_t index) : m_file(zip_fopen_index(zip, index, 0)) {}
    ~ZipEntryReader() {
        if (m_file) zip_fclose(m_file);
    }
    ZipEntryReader(const ZipEntryReader&) = delete;
    ZipEntryReader& operator=(const ZipEntryReader&) = delete;
    zip_file_t* get() const { return m_file; }

private:
    zip_file_t* m_file;
};

struct Item {
    zip_uint64_t index;
    std::string rel;
};

// Every entry that becomes a part, all checked before anything is written.
std::vector<Item> catalogue(const std::string& file, zip_t* zip, std::uint64_t& totalBytes) {
    const zip_int64_t count = zip_get_num_entries(zip, 0);
    if (count < 0) throw Failure(file, "", "could not read the archive: " + std::string(zip_strerror(zip)));
    std::vector<Item> items;
    std::set<std::string> rels;
    totalBytes = 0;
    for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
        // Strict: UTF-8 where the entry's flag says so, CP437 otherwise.
        const char* decoded = zip_get_name(zip, i, ZIP_FL_ENC_STRICT);
        if (!decoded) throw Failure(file, "", "could not read the archive: " + std::string(zip_strerror(zip)));
        std::string rel = decoded;
        const std::string shown = printable(rel);
        try {
            opc::fromUtf8(rel);
        } catch (const opc::Exception&) {
            throw Failure(file, entryLabel(shown), "refused: the name is not valid UTF-8; nothing was written");
        }
        // Folders are no parts; their names must still be harmless.
        const bool folder = !rel.empty() && rel.back() == '/';
        const std::string_view checked = folder ? std::string_view(rel).substr(0, rel.size() - 1) : rel;
        if (const char* why = whyNotStorable(checked.empty() ? rel : checked))
            throw Failure(file, entryLabel(shown), std::string("refused: ") + why + "; nothing was written");
        if (folder || isTrashName(rel)) continue;
        if (!rels.insert(rel).second)
            throw Failure(file, entryLabel(shown), "refused: the archive holds this name twice; nothing was written");
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(zip, i, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE)) totalBytes += st.size;
        items.push_back({i, std::move(rel)});
    }
    const auto clash = findFileFolderClash(rels);
    if (!clash.first.empty())
        throw Failure(file, entryLabel(printable(clash.second)),
                      "refused: \"" + printable(clash.first) + "\" is a file too, so it cannot be a folder; nothing was written");
    if (!rels.count(kContentTypesRel))
        throw Failure(file, "", "not an OPC package: it has no entry \"" + kContentTypesRel + "\"; nothing was written");
    return items;
}

}  // namespace

int runUnpack(const std::vector<std::string>& args) {
    const std::string& file = args.at(0);
    const std::string& pkgPath = args.at(1);
    // Write mode would replace whatever is there, a folder of other files included.
    if (pathExists(pkgPath))
        throw Failure(pkgPath, "", "already exists; unpack makes a new package folder only where nothing is");

    ZipReader zip(file);
    std::uint64_t totalBytes = 0;
    const std::vector<Item> items = catalogue(file, zip.get(), totalBytes);

    Package pkg(pkgPath);
    pkg.open(ifc::Write);
    ifc::IPhysicalPackage& p = pkg.get();
    Progress progress("opcdir: unpacking " + file, totalBytes);
    std::uint64_t doneBytes = 0;
    std::vector<char> buffer(1 << 16);
    for (const Item& item : items) {
        const std::string partName = "/" + item.rel;
        ifc::IPhysicalOutputStream* out = guarded(pkg.path(), partName, [&] {
            if (item.rel == kContentTypesRel) return p.getContentTypeOutputStream();
            const opc::fspackage::FileSystemPartInfo hints;
            return p.createPart(opc::fromUtf8(partName), u"", hints)->getOutputStream();
        });
        ZipEntryReader entry(zip.get(), item.index);
        if (!entry.get())
            throw Failure(file, entryLabel(item.rel), "could not read the entry: " + std::string(zip_strerror(zip.get())));
        for (;;) {
            const zip_int64_t n = zip_fread(entry.get(), buffer.data(), buffer.size());
            if (n < 0)
                throw Failure(file, entryLabel(item.rel),
                              "could not read the entry: " + std::string(zip_file_strerror(entry.get())));
            if (n == 0) break;
            writeAll(*out, buffer.data(), static_cast<std::size_t>(n), pkg.path(), partName);
            doneBytes += static_cast<std::uint64_t>(n);
            if (totalBytes) progress.update(static_cast<double>(doneBytes) / static_cast<double>(totalBytes));
        }
        // Frees the descriptor now; a late write failure still fails the commit.
        out->close();
    }
    pkg.commit();
    progress.finish();
    return 0;
}

namespace {

// One part as a libzip source, read from the package's stream only while
// libzip writes the archive; the package stays open until then.
class PartSource {
public:
    PartSource(ifc::IPhysicalInputStream* in, std::string partName, std::uint64_t size, std::time_t mtime)
        : m_in(in), m_partName(std::move(partName)), m_size(size), m_mtime(mtime) {
        zip_error_init(&m_error);
    }
    ~PartSource() { zip_error_fini(&m_error); }
    PartSource(const PartSource&) = delete;
    PartSource& operator=(const PartSource&) = delete;

    const std::string& partName() const { return m_partName; }
    const std::string& failure() const { return m_failure; }

    static zip_int64_t callback(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
        auto* self = static_cast<PartSource*>(state);
        // No exception may cross libzip.
        try {
            return self->handle(data, len, cmd);
        } catch (const opc::Exception& e) {
            return self->fail(describe(e));
        } catch (const std::exception& e) {
            return self->fail(e.what());
        }
    }

private:
    zip_int64_t fail(const std::string& message) {
        m_failure = message;
        zip_error_set(&m_error, ZIP_ER_READ, 0);
        return -1;
    }

    zip_int64_t handle(void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
        switch (cmd) {
        case ZIP_SOURCE_OPEN:
            m_in->close();
            m_in->open();
            m_done = 0;
            return 0;
        case ZIP_SOURCE_READ: {
            if (len == 0) return 0;
            if (m_done == m_size) {
                char extra;
                if (m_in->read(&extra, 1) > 0) return fail("the part grew while it was being packed");
                return 0;
            }
            const auto want = static_cast<std::streamsize>(std::min<zip_uint64_t>(len, m_size - m_done));
            const std::streamsize got = m_in->read(static_cast<char*>(data), want);
            if (got <= 0) return fail("the part shrank or could not be read while it was being packed");
            m_done += static_cast<std::uint64_t>(got);
            return got;
        }
        case ZIP_SOURCE_CLOSE:
            m_in->close();
            return 0;
        case ZIP_SOURCE_STAT: {
            zip_stat_t* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &m_error);
            if (!st) return -1;
            zip_stat_init(st);
            st->size = m_size;
            st->mtime = m_mtime;
            st->valid |= ZIP_STAT_SIZE | ZIP_STAT_MTIME;
            return sizeof(*st);
        }
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&m_error, data, len);
        case ZIP_SOURCE_FREE:
            return 0;  // owned by runPack
        case ZIP_SOURCE_SUPPORTS:
            return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                                  ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
        default:
            zip_error_set(&m_error, ZIP_ER_OPNOTSUPP, 0);
            return -1;
        }
    }

    ifc::IPhysicalInputStream* m_in;
    std::string m_partName;
    std::uint64_t m_size;
    std::time_t m_mtime;
    std::uint64_t m_done = 0;
    zip_error_t m_error;
    std::string m_failure;
};

// The temporary file beside the archive; removed unless it was renamed.
class TempFile {
public:
    explicit TempFile(const std::string& target) {
        const std::size_t slash = target.rfind('/');
        const std::string folder = slash == std::string::npos ? "." : target.substr(0, slash + 1);
        const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
        std::string pattern = (slash == std::string::npos ? "" : folder) + "." + base + ".opcdir-XXXXXX";
        std::vector<char> path(pattern.begin(), pattern.end());
        path.push_back('\0');
        const int fd = mkstemp(path.data());
        if (fd < 0)
            throw Failure(target, "", std::string("could not create a temporary file beside it: ") + std::strerror(errno));
        ::close(fd);
        m_path = path.data();
        m_folder = folder;
    }
    ~TempFile() {
        if (!m_path.empty()) ::unlink(m_path.c_str());  // a leftover would only take space
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    const std::string& path() const { return m_path; }

    // Makes the file durable with the permissions it should have, then moves
    // it over target.
    void publish(const std::string& target, mode_t mode) {
        const int fd = ::open(m_path.c_str(), O_RDONLY | O_CLOEXEC);
        const bool synced = fd >= 0 && ::fsync(fd) == 0;
        if (fd >= 0) ::close(fd);
        if (!synced) throw Failure(target, "", std::string("could not flush the new archive: ") + std::strerror(errno));
        if (::chmod(m_path.c_str(), mode) != 0)
            throw Failure(target, "", std::string("could not set the archive's permissions: ") + std::strerror(errno));
        if (::rename(m_path.c_str(), target.c_str()) != 0)
            throw Failure(target, "", std::string("could not move the new archive into place: ") + std::strerror(errno));
        m_path.clear();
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
    ZipWriter(const std::string& path, const std::string& target) {
        int code = 0;
        m_zip = zip_open(path.c_str(), ZIP_TRUNCATE, &code);
        if (!m_zip) throw Failure(target, "", "could not start the archive: " + zipErrorText(code));
    }
    ~ZipWriter() {
        if (m_zip) zip_discard(m_zip);
    }
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;
    zip_t* get() const { return m_zip; }
    // True on success; the archive is gone either way.
    bool close(std::string& error) {
        if (zip_close(m_zip) == 0) {
            m_zip = nullptr;
            return true;
        }
        error = zip_strerror(m_zip);
        return false;
    }

private:
    zip_t* m_zip;
};

mode_t modeForNewFile(const std::string& target) {
    struct stat st;
    if (::stat(target.c_str(), &st) == 0) return st.st_mode & 07777;
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

}  // namespace

int runPack(const std::vector<std::string>& args) {
    const std::string& pkgPath = args.at(0);
    const std::string& file = args.at(1);
    struct stat st;
    if (::stat(file.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        throw Failure(file, "", "is a folder; pack writes an archive file");

    Package pkg(pkgPath);
    pkg.open(ifc::Read);
    ifc::IPhysicalPackage& p = pkg.get();

    // The content-types part first, as consumers of the archives expect.
    struct Entry {
        std::string rel;
        ifc::IPhysicalInputStream* in;
        std::uint64_t size;
    };
    std::vector<Entry> entries;
    std::uint64_t totalBytes = 0;
    ifc::IPhysicalInputStream* contentTypes = guarded(pkgPath, kContentTypesName, [&] { return p.getContentTypeInputStream(); });
    entries.push_back({kContentTypesRel, contentTypes, guarded(pkgPath, kContentTypesName, [&] { return countBytes(*contentTypes); })});
    for (ifc::IPhysicalPart* part : guarded(pkgPath, "", [&] { return p.getParts(); })) {
        const std::string name = guarded(pkgPath, "", [&] { return opc::toUtf8(part->getName()); });
        if (const char* why = whyNotStorable(std::string_view(name).substr(1)))
            throw Failure(pkgPath, partLabel(printable(name)), std::string("cannot be stored in an archive: ") + why);
        ifc::IPhysicalInputStream* in = guarded(pkgPath, name, [&] { return part->getInputStream(); });
        entries.push_back({name.substr(1), in, guarded(pkgPath, name, [&] { return countBytes(*in); })});
    }
    for (const Entry& e : entries) totalBytes += e.size;

    const mode_t mode = modeForNewFile(file);
    TempFile temp(file);
    ZipWriter zip(temp.path(), file);
    const std::time_t now = std::time(nullptr);
    std::vector<std::unique_ptr<PartSource>> sources;
    for (const Entry& e : entries) {
        sources.emplace_back(new PartSource(e.in, "/" + e.rel, e.size, now));
        zip_error_t error;
        zip_error_init(&error);
        zip_source_t* source = zip_source_function_create(&PartSource::callback, sources.back().get(), &error);
        const std::string why = source ? std::string() : zip_error_strerror(&error);
        zip_error_fini(&error);
        if (!source) throw Failure(file, partLabel("/" + e.rel), "could not add the part: " + why);
        // UTF-8 names: libzip sets the entry's UTF-8 flag where a name is not ASCII.
        const zip_int64_t index = zip_file_add(zip.get(), e.rel.c_str(), source, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            zip_source_free(source);
            throw Failure(file, partLabel("/" + e.rel), "could not add the part: " + std::string(zip_strerror(zip.get())));
        }
        if (zip_set_file_compression(zip.get(), static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0) != 0)
            throw Failure(file, partLabel("/" + e.rel), "could not choose deflate: " + std::string(zip_strerror(zip.get())));
    }

    Progress progress("opcdir: packing " + file, totalBytes);
    zip_register_progress_callback_with_state(
        zip.get(), 0.01, [](zip_t*, double fraction, void* state) { static_cast<Progress*>(state)->update(fraction); },
        nullptr, &progress);
    std::string error;
    if (!zip.close(error)) {
        for (const auto& source : sources)
            if (!source->failure().empty())
                throw Failure(pkgPath, partLabel(source->partName()), source->failure());
        throw Failure(file, "", "could not write the archive: " + error);
    }
    temp.publish(file, mode);
    p.close(true);
    progress.finish();
    return 0;
}

}  // namespace opcdir

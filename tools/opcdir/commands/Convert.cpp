// The commands between a folder package and a ZIP-based one: unpack, pack.
// All ZIP reading and writing is libzip's (Archive.h, ZipWriter.h); pack
// deflates the parts itself (ParallelDeflate) and has libzip store the
// compressed data as it is (ZipSource.h).
#include "cli/Arguments.h"
#include "cli/Errors.h"
#include "cli/Options.h"
#include "cli/Progress.h"
#include "commands/Check.h"
#include "commands/Commands.h"
#include "package/Package.h"
#include "package/PartNames.h"
#include "package/Streams.h"
#include "platform/Signals.h"
#include "zip/Archive.h"
#include "zip/Deflate.h"
#include "zip/StdStreams.h"
#include "zip/ZipSource.h"
#include "zip/ZipWriter.h"

#include <opc/core/LocalFileSystemOps.h>

#include <zip.h>
#if defined(OPCDIR_LIBDEFLATE)
#include <libdeflate.h>
#endif

#include "platform/System.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <new>
#include <optional>

namespace opcdir {

namespace ifc = opc::interfaces;

namespace {

const std::string kContentTypesRel = kContentTypesName + 1;

using Item = EntryCatalogue::Item;

// Every entry that becomes a part, all checked before anything is written.
std::vector<Item> catalogue(const ZipArchive& zip, std::uint64_t& totalBytes) {
    EntryCatalogue entries = catalogueEntries(zip);
    if (!entries.refusals.empty()) {
        const EntryCatalogue::Refusal& first = entries.refusals.front();
        throw Failure(zip.path(), entryLabel(first.entry), "refused: " + first.reason + "; nothing was written");
    }
    totalBytes = 0;
    bool contentTypes = false;
    for (const Item& item : entries.items) {
        totalBytes += zip.size(item.index);
        contentTypes |= item.rel == kContentTypesRel;
    }
    if (!contentTypes)
        throw Failure(zip.path(), "", "not an OPC package: it has no entry \"" + kContentTypesRel + "\"; nothing was written");
    return std::move(entries.items);
}

#if defined(OPCDIR_LIBDEFLATE)
// Deflated entries of these sizes are inflated whole, by libdeflate, which
// inflates a whole buffer faster than zlib inflates a stream; the most is
// what unpack may hold in memory for one entry, the least where the gain is
// worth the memory.
constexpr std::uint64_t kWholeLeast = 1u << 20;
constexpr std::uint64_t kWholeMost = 128u << 20;

struct Decompressor {
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    Decompressor() = default;
    ~Decompressor() {
        if (d) libdeflate_free_decompressor(d);
    }
    Decompressor(const Decompressor&) = delete;
    Decompressor& operator=(const Decompressor&) = delete;
};

// Hands the entry's bytes to sink as ZipArchive::stream does, with its checks
// and its failures (entry refused, not readable, its CRC or its size not the
// directory's), all made before any byte; false, with nothing done, where
// the entry is not deflated or not of a size to inflate whole.
bool inflateWhole(const ZipArchive& zip, std::uint64_t index, const std::string& label,
                  const std::function<void(const char*, std::size_t)>& sink) {
    zip_stat_t st;
    zip_stat_init(&st);
    constexpr zip_uint64_t kNeeded = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_CRC |
                                     ZIP_STAT_ENCRYPTION_METHOD;
    if (zip_stat_index(zip.get(), index, 0, &st) != 0 || (st.valid & kNeeded) != kNeeded ||
        st.comp_method != ZIP_CM_DEFLATE || st.encryption_method != ZIP_EM_NONE || st.size < kWholeLeast ||
        st.size > kWholeMost)
        return false;
    // Deflate adds 5 bytes to each 64 KiB it cannot shrink: many more
    // compressed bytes than that, or more than the archive holds, is a
    // damaged entry, which the streaming reader reports as it always has.
    if (st.comp_size > st.size + st.size / 1024 + 1024 || (zip.byteSize() && st.comp_size > zip.byteSize()))
        return false;
    const std::string& archive = zip.path();
    if (const std::string refused = zip.expansionRefusal(index); !refused.empty())
        throw Failure(archive, entryLabel(label), "refused: " + refused);
    std::uint64_t at = 0;
    if (const std::string total = zip.totalExpansionRefusal(at); !total.empty())
        throw Failure(archive, entryLabel(printable(zip.name(at))), "refused: " + total);
    const auto unreadable = [&](const std::string& why) {
        return Failure(archive, entryLabel(label), "could not read the entry: " + why);
    };
    std::unique_ptr<char[]> in(new char[static_cast<std::size_t>(st.comp_size) + 1]);
    {
        const std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> raw(
            zip_fopen_index(zip.get(), index, ZIP_FL_COMPRESSED), &zip_fclose);
        if (!raw) throw unreadable(zip_strerror(zip.get()));
        std::uint64_t got = 0;
        for (;;) {
            throwIfInterrupted();
            const zip_int64_t n =
                zip_fread(raw.get(), in.get() + got, static_cast<zip_uint64_t>(st.comp_size + 1 - got));
            if (n < 0) throw unreadable(zip_file_strerror(raw.get()));
            if (n == 0) break;
            got += static_cast<std::uint64_t>(n);
            if (got > st.comp_size) break;
        }
        if (got != st.comp_size) throw unreadable(zipErrorText(ZIP_ER_INCONS));
    }
    const Decompressor decompressor;
    if (!decompressor.d) throw std::bad_alloc();
    // Not zeroed: libdeflate writes every byte it reports.
    std::unique_ptr<char[]> out(new char[static_cast<std::size_t>(st.size)]);
    const auto size = static_cast<std::size_t>(st.size);
    const libdeflate_result result = libdeflate_deflate_decompress(decompressor.d, in.get(),
                                                                   static_cast<std::size_t>(st.comp_size), out.get(),
                                                                   size, nullptr);
    in.reset();
    throwIfInterrupted();
    const auto sizeMismatch = [&](const char* which) {
        return unreadable("it holds " + std::string(which) + " bytes than the archive's directory says (" +
                          std::to_string(st.size) + ")");
    };
    if (result == LIBDEFLATE_SHORT_OUTPUT) throw sizeMismatch("fewer");
    if (result == LIBDEFLATE_INSUFFICIENT_SPACE) throw sizeMismatch("more");
    if (result != LIBDEFLATE_SUCCESS) throw unreadable(zipErrorText(ZIP_ER_COMPRESSED_DATA));
    if (crc32Of(0, out.get(), size) != st.crc) throw unreadable(zipErrorText(ZIP_ER_CRC));
    // In pieces, so that progress moves and a signal is heard.
    constexpr std::size_t kPiece = 8u << 20;
    for (std::size_t done = 0; done < size; done += std::min(kPiece, size - done)) {
        throwIfInterrupted();
        sink(out.get() + done, std::min(kPiece, size - done));
    }
    return true;
}
#endif

// The entry's bytes to sink, with ZipArchive::stream's checks.
void streamEntry(const ZipArchive& zip, std::uint64_t index, const std::string& label,
                 const std::function<void(const char*, std::size_t)>& sink) {
#if defined(OPCDIR_LIBDEFLATE)
    if (inflateWhole(zip, index, label, sink)) return;
#endif
    zip.stream(index, label, sink);
}

}  // namespace

int runUnpack(const std::vector<std::string>& args, const Options& options) {
    const std::string& file = args.at(0);
    const std::string& pkgPath = args.at(1);
    requireParentFolder(pkgPath);
    Package pkg(pkgPath, options);
    pkg.openWhereNothingIs("already exists; unpack makes a new package folder only where nothing is");

    const std::unique_ptr<ZipArchive> archive = openArchive(file);
    const ZipArchive& zip = *archive;
    std::uint64_t totalBytes = 0;
    const std::vector<Item> items = catalogue(zip, totalBytes);

    ifc::IPhysicalPackage& p = pkg.get();
    Progress progress("opcdir: unpacking " + file, totalBytes);
    std::uint64_t doneBytes = 0;
    for (const Item& item : items) {
        const std::string partName = "/" + item.rel;
        ifc::IPhysicalOutputStream* out = guarded(pkg.path(), partName, [&] {
            if (item.rel == kContentTypesRel) return p.getContentTypeOutputStream();
            const opc::fspackage::FileSystemPartInfo hints;
            return p.createPart(opc::fromUtf8(partName), u"", hints)->getOutputStream();
        });
        streamEntry(zip, item.index, printable(item.rel), [&](const char* data, std::size_t size) {
            writeAll(*out, data, size, pkg.path(), partName, [&] { pkg.commit(); });
            doneBytes += size;
            if (totalBytes) progress.update(static_cast<double>(doneBytes) / static_cast<double>(totalBytes));
        });
        // Frees the descriptor now; a late write failure still fails the commit.
        out->close();
    }
    pkg.commit();
    progress.finish();
    return 0;
}

namespace {

// The time every entry gets: SOURCE_DATE_EPOCH when set, else the earliest a
// ZIP header can hold, 1980-01-01 00:00:00; kept within what it can hold.
std::time_t entryTime() {
    constexpr std::time_t kFirst = 315532800;   // 1980-01-01 00:00:00 UTC
    constexpr std::time_t kLast = 4354819198;   // 2107-12-31 23:59:58 UTC
    const char* epoch = std::getenv("SOURCE_DATE_EPOCH");
    if (!epoch || !*epoch) return kFirst;
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(epoch, &end, 10);
    if (errno || *end || value < 0)
        throw UsageError("SOURCE_DATE_EPOCH must be a number of seconds since 1970, not \"" + printable(epoch) + "\"");
    return static_cast<std::time_t>(std::min<long long>(std::max<long long>(value, kFirst), kLast));
}

}  // namespace

namespace {

struct PackEntry {
    std::string rel;
    ifc::IPhysicalPart* part;  // null for the content-types part
    ifc::IPhysicalInputStream* in;
};

// What the archive will hold, in its order: the content-types part first, as
// consumers of the archives expect; then every part in the byte order of its
// UTF-8 name. A name no archive can store refuses the whole pack.
std::vector<PackEntry> collectEntries(const std::string& pkgPath, ifc::IPhysicalPackage& p) {
    std::vector<PackEntry> entries;
    entries.push_back({kContentTypesRel, nullptr, nullptr});
    for (ifc::IPhysicalPart* part : guarded(pkgPath, "", [&] { return p.getParts(); })) {
        const std::string name = guarded(pkgPath, "", [&] { return opc::toUtf8(part->getName()); });
        if (const char* why = whyNotStorable(std::string_view(name).substr(1), kToolRules))
            throw Failure(pkgPath, partLabel(printable(name)), std::string("cannot be stored in an archive: ") + why);
        entries.push_back({name.substr(1), part, nullptr});
    }
    std::sort(entries.begin() + 1, entries.end(), [](const PackEntry& a, const PackEntry& b) { return a.rel < b.rel; });
    return entries;
}

// One deflate input per entry. Each part is opened once, when the archive
// reaches it, and its size is told by the descriptor it is then read
// through. entries, pkg and progress outlive the inputs.
std::vector<ParallelDeflate::Input> makeInputs(std::vector<PackEntry>& entries, Package& pkg, Progress& progress,
                                               std::uint64_t& readBytes) {
    const std::string& pkgPath = pkg.path();
    ifc::IPhysicalPackage& p = pkg.get();
    WaitingFileSystemOps& measured = pkg.fileSystem();
    measured.measureInputs(true);
    std::vector<ParallelDeflate::Input> inputs;
    for (PackEntry& e : entries) {
        const std::string name = "/" + e.rel;
        PackEntry* entry = &e;
        const auto read = [entry, pkgPath, name, &p, &readBytes, &progress](char* buffer, std::size_t size) {
            return guarded(pkgPath, name, [&]() -> std::size_t {
                if (!buffer) {
                    entry->in->close();
                    return 0;
                }
                const auto n = static_cast<std::size_t>(entry->in->read(buffer, static_cast<std::streamsize>(size)));
                // The end, or a read that failed: the part throws for the latter.
                if (n == 0 && entry->part) entry->part->getInputStream();
                if (n == 0 && !entry->part) p.getContentTypeInputStream();
                readBytes += n;
                progress.noteBytes(readBytes);
                return n;
            });
        };
        const auto open = [entry, pkgPath, name, &p, &measured]() -> std::uint64_t {
            return guarded(pkgPath, name, [&]() -> std::uint64_t {
                measured.forgetMeasure();
                entry->in = entry->part ? entry->part->getInputStream() : p.getContentTypeInputStream();
                // A stream made earlier is opened again, to be measured.
                if (measured.lastInputSize() < 0) {
                    entry->in->close();
                    entry->in->open();
                }
                const std::int64_t size = measured.lastInputSize();
                if (size < 0) throw Failure(pkgPath, partLabel(printable(name)), "could not tell the part's size");
                return static_cast<std::uint64_t>(size);
            });
        };
        inputs.push_back({name, 0, read, open});
    }
    return inputs;
}

// Writes the archive of entries, deflated by deflate, to file or (toStdout)
// to standard output once it is whole: libzip goes back to fill in headers,
// which a pipe cannot. A file is staged beside its target and replaces it
// whole or not at all.
void writeArchive(const std::vector<PackEntry>& entries, ParallelDeflate& deflate, const std::string& pkgPath,
                  const std::string& file, bool toStdout, std::time_t mtime, const Options& options,
                  Progress& progress) {
    const std::string target = toStdout ? std::string("standard output") : file;
    const unsigned mode = toStdout ? 0 : permissionsForNewFile(file);
    opc::LocalFileSystemOps fs(durability(options), locking(options));
    std::optional<StagedFile> staged;
    std::optional<ZipWriter> writer;
    if (toStdout) {
        writer.emplace(ZipWriter::InMemory{}, target);
    } else {
        staged.emplace(fs, file);
        writer.emplace(staged->path(), file);
    }
    std::vector<std::unique_ptr<EntrySource>> sources;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::string name = "/" + entries[i].rel;
        sources.push_back(std::make_unique<EntrySource>(deflate, i, name, options.level, mtime));
        writer->add(entries[i].rel, *sources.back(), partLabel(printable(name)));
    }

    writer->onProgress([&progress](double fraction) { progress.update(fraction); });
    std::string error;
    if (!writer->close(error)) {
        for (const auto& source : sources) {
            if (source->interrupted()) throw Interrupted();
            if (!source->failure().empty()) throw Failure(pkgPath, source->failedPart(), source->failure());
        }
        throw Failure(target, "", "could not write the archive: " + error);
    }
    throwIfInterrupted();
    if (toStdout) {
        const std::string bytes = writer->bytes();
        writeToStdout(bytes.data(), bytes.size());
    } else {
        const SignalsHeld held;
        staged->publish(mode);
    }
}

}  // namespace

int runPack(const std::vector<std::string>& args, const Options& options) {
    const std::string& pkgPath = args.at(0);
    const std::string& file = args.at(1);
    const bool toStdout = isStdStream(file);
    // As zip refuses: binary on a terminal is no use and may upset it.
    if (toStdout && isTerminal(1))
        throw Failure("standard output", "", "is a terminal, and an archive is binary; redirect it to a file or a pipe");
    if (!toStdout && pathKind(file) == PathKind::Folder)
        throw Failure(file, "", "is a folder; pack writes an archive file");
    if (!toStdout) requireParentFolder(file);
    if (!toStdout && isInside(file, pkgPath))
        throw Failure(file, "", "refused: it is inside the package folder \"" + printable(pkgPath) + "\", which pack reads");
    // Header times come from gmtime in libzip's conversions this way, the same
    // bytes in every time zone.
    useUtcAsLocalTime();
    const std::time_t mtime = entryTime();

    Package pkg(pkgPath, options);
    pkg.open(ifc::Read);
    // What opcdir check would report: warnings, or with --strict the end.
    if (const std::size_t problems = warnAboutProblems("pack", pkgPath, options); problems && options.strict)
        throw Failure(pkgPath, "", std::to_string(problems) + (problems == 1 ? " problem" : " problems") +
                                       " found (--strict); nothing was written");
    std::vector<PackEntry> entries = collectEntries(pkgPath, pkg.get());

    Progress progress("opcdir: packing " + (toStdout ? std::string("standard output") : file), 0);
    std::uint64_t readBytes = 0;
    ParallelDeflate deflate(makeInputs(entries, pkg, progress, readBytes), options.level,
                            options.jobs ? options.jobs : ParallelDeflate::defaultJobs());
    writeArchive(entries, deflate, pkgPath, file, toStdout, mtime, options, progress);
    pkg.get().close(true);
    progress.finish();
    return 0;
}

}  // namespace opcdir

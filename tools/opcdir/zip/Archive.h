// Reading a ZIP-based package with libzip, shared by unpack and the archive
// source of ls and cat.
#pragma once

#include <zip.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace opcdir {

// An archive held in memory; label names it in messages.
struct ArchiveBytes {
    std::string label;
    std::shared_ptr<const std::string> data;
};

// An archive in a file open for reading and seeking, which the caller keeps
// open while the archive lives; label names it in messages.
struct ArchiveFile {
    std::string label;
    int fd;
    std::uint64_t size;
};

class DescriptorSource;

// An archive opened for reading, discarded on every way out. It is opened
// without libzip's whole-archive consistency check, which refuses archives
// that every common reader opens (local headers whose times differ from the
// central directory's); each entry's size and CRC are checked as it is read.
class ZipArchive {
public:
    // Throws Failure naming path when it is not a readable ZIP archive.
    explicit ZipArchive(const std::string& path);
    // The same for the archive bytes hold, which it keeps while it lives.
    explicit ZipArchive(ArchiveBytes bytes);
    // The same for the archive in file.
    explicit ZipArchive(ArchiveFile file);
    ~ZipArchive();
    ZipArchive(const ZipArchive&) = delete;
    ZipArchive& operator=(const ZipArchive&) = delete;

    zip_t* get() const { return m_zip; }
    const std::string& path() const { return m_path; }

    // The number of entries; throws Failure when the directory cannot be read.
    std::uint64_t count() const;
    // The entry's name, UTF-8 where the entry is flagged so, else read as
    // CP437; throws Failure when it cannot be read.
    std::string name(std::uint64_t index) const;
    // The entry's uncompressed size as the central directory gives it.
    std::uint64_t size(std::uint64_t index) const;
    // Its compressed size, 0 where the directory does not say.
    std::uint64_t compressedSize(std::uint64_t index) const;
    // The archive's size in bytes; 0 where it cannot be told.
    std::uint64_t byteSize() const { return m_byteSize; }
    // Why the entry is refused for expanding beyond what real documents do
    // (kMaxExpansion), or empty.
    std::string expansionRefusal(std::uint64_t index) const;
    // The same for the archive's entries together, with at set to the
    // entry where their sum goes beyond it; throws
    // Failure when the directory cannot be read.
    std::string totalExpansionRefusal(std::uint64_t& at) const;

    // Real documents' entries expand at most about 35 times (styles, sheets
    // of one repeated value); deflate can reach about 1000. Entries and
    // archives of at most kSmallExpansion bytes expanded are never refused.
    static constexpr std::uint64_t kMaxExpansion = 256;
    static constexpr std::uint64_t kSmallExpansion = 16u << 20;

    // Hands the entry's bytes to sink in order. Throws Failure naming the
    // entry (entryLabel(label)) when it is refused by expansionRefusal,
    // before any byte, when it cannot be read, when its CRC does not
    // match, or when it holds other than size(index) bytes; sink has then
    // received some bytes, which the caller must discard.
    void stream(std::uint64_t index, const std::string& label,
                const std::function<void(const char*, std::size_t)>& sink) const;

private:
    void openFrom(zip_source_t* source, zip_error_t& error);

    std::string m_path;
    std::shared_ptr<const std::string> m_bytes;
    std::uint64_t m_byteSize = 0;
    mutable bool m_totalChecked = false;
    mutable std::string m_totalRefusal;
    mutable std::uint64_t m_totalAt = 0;
    std::unique_ptr<DescriptorSource> m_file;  // outlives m_zip, which reads through it
    zip_t* m_zip;
};

// Whether bytes begin as a ZIP archive does (a local file header).
inline bool isZipStart(const std::string& bytes) {
    return bytes.compare(0, 4, "PK\x03\x04", 4) == 0;
}

// What unpack makes of an archive's entries before it writes anything.
struct EntryCatalogue {
    struct Item {
        std::uint64_t index;
        std::string rel;  // the entry's name, which is the part name less "/"
    };
    struct Refusal {
        std::string entry;   // printable, for entryLabel
        std::string reason;  // as unpack words it: "it is an absolute path"
    };
    std::vector<Item> items;  // the entries that become parts, in archive order
    // Every reason unpack refuses the archive's names, in archive order, a
    // name that is a file and a folder at once last; empty when it accepts
    // them. A missing [Content_Types].xml is not among them.
    std::vector<Refusal> refusals;
};

// The rules unpack applies to every name (valid UTF-8, harmless as a path,
// given once; folder entries and "[trash]" ones are no parts), shared with
// check so that what check passes unpack accepts. Throws Failure when the
// directory cannot be read.
EntryCatalogue catalogueEntries(const ZipArchive& zip);

// The archive at path, or the one on standard input for "-" (StdStreams.h).
std::unique_ptr<ZipArchive> openArchive(const std::string& path);

// libzip's text for an error code.
std::string zipErrorText(int code);

}  // namespace opcdir

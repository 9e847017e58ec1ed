/*
 * Offers one way to read a package held as a folder, as a ZIP-based file or in memory. Each
 * constructor gathers the stored names and passes them to setStored, which groups them into parts.
 * From then on size, stream and read look a part up and hand its stored names, one after another,
 * to the storedSize or streamStored of the kind at hand. Until setStored has run, no part can be
 * found. openSource tries the folder first and turns to the archive only when no package folder is
 * there.
 */
#include "package/Source.h"

#include "cli/Errors.h"
#include "package/Package.h"
#include "package/PartNames.h"
#include "package/Streams.h"
#include "platform/Signals.h"
#include "platform/System.h"
#include "zip/Archive.h"
#include "zip/StdStreams.h"

#include <map>

namespace opcdir {

namespace ifc = opc::interfaces;

std::string PartSource::read(const std::string& name) {
    std::string out;
    // The sink appends, so the pieces of an interleaved part end up joined in one string.
    stream(name, [&out](const char* data, std::size_t size) { out.append(data, size); });
    return out;
}

namespace {

// What both kinds share: stored names grouped into parts, interleaved
// pieces joined.
class GroupedSource : public PartSource {
public:
    const std::string& path() const override { return m_path; }
    const std::vector<std::string>& names() const override { return m_names; }
    bool has(const std::string& name) const override { return m_parts.count(name) != 0; }

    std::vector<std::string> pieces(const std::string& name) const override { return find(name); }

    std::uint64_t size(const std::string& name) override {
        std::uint64_t total = 0;
        // Two pieces of 10 and 5 bytes make a part of 15; a part that is not interleaved has a
        // single stored name to add.
        for (const std::string& stored : find(name)) total += storedSize(stored);
        return total;
    }

    void stream(const std::string& name, const std::function<void(const char*, std::size_t)>& sink) override {
        for (const std::string& stored : find(name)) streamStored(stored, name, sink);
    }

protected:
    explicit GroupedSource(std::string path) : m_path(std::move(path)) {}

    // stored: every stored name, each once.
    void setStored(const std::vector<std::string>& stored) {
        m_parts = groupPieces(stored);
        m_names.clear();
        // The names are the map's keys, so names() comes out sorted and agrees with has().
        for (const auto& entry : m_parts) m_names.push_back(entry.first);
    }

    virtual std::uint64_t storedSize(const std::string& stored) = 0;
    // part: the part stored belongs to, for messages.
    virtual void streamStored(const std::string& stored, const std::string& part,
                              const std::function<void(const char*, std::size_t)>& sink) = 0;

private:
    const std::vector<std::string>& find(const std::string& name) const {
        const auto found = m_parts.find(name);
        // An unknown name throws here, before the sink has been given anything.
        if (found == m_parts.end()) throw Failure(m_path, partLabel(printable(name)), "no such part");
        return found->second;
    }

    std::string m_path;
    std::map<std::string, std::vector<std::string>> m_parts;
    std::vector<std::string> m_names;
};

// Parts held in memory, by name less the "/", which outlive the source.
class MemorySource final : public GroupedSource {
public:
    MemorySource(std::string label, const std::map<std::string, std::string>& parts)
        : GroupedSource(std::move(label)), m_parts(parts) {
        std::vector<std::string> stored;
        stored.reserve(parts.size());
        for (const auto& part : parts) stored.push_back("/" + part.first);
        setStored(stored);
    }
    bool isArchive() const override { return true; }

private:
    std::uint64_t storedSize(const std::string& stored) override { return bytes(stored).size(); }
    void streamStored(const std::string& stored, const std::string&,
                      const std::function<void(const char*, std::size_t)>& sink) override {
        const std::string& data = bytes(stored);
        sink(data.data(), data.size());
    }
    // Takes off the "/" the constructor put in front, because the map given by the caller has
    // names without it.
    const std::string& bytes(const std::string& stored) const { return m_parts.at(stored.substr(1)); }

    // Refers to the caller's map and copies no bytes. It is separate from the base class's private
    // member of the same name, which maps parts to stored names.
    const std::map<std::string, std::string>& m_parts;
};

// A package folder, open for reading through the library while the source lives.
class FolderSource final : public GroupedSource {
public:
    FolderSource(const std::string& path, const Options& options) : GroupedSource(path), m_package(path, options) {
        m_package.open(ifc::Read);
        ifc::IPhysicalPackage& p = m_package.get();
        std::vector<std::string> stored;
        // The content-types stream is added by hand and has no entry in m_byName; streamOf
        // recognises it by name and asks the package for it.
        stored.push_back(kContentTypesName);
        for (ifc::IPhysicalPart* part : guarded(path, "", [&] { return p.getParts(); })) {
            const std::string name = guarded(path, "", [&] { return opc::toUtf8(part->getName()); });
            // A name listed twice is kept once, since groupPieces would take a repeated piece for
            // a duplicate and leave its run unjoined.
            if (m_byName.emplace(name, part).second) stored.push_back(name);
        }
        setStored(stored);
    }

    bool isArchive() const override { return false; }

private:
    // The part's stream; throws where its last read failed.
    ifc::IPhysicalInputStream* streamOf(const std::string& stored) {
        if (stored == kContentTypesName) return m_package.get().getContentTypeInputStream();
        return m_byName.at(stored)->getInputStream();
    }

    ifc::IPhysicalInputStream& input(const std::string& stored) {
        ifc::IPhysicalInputStream* in = guarded(path(), stored, [&] { return streamOf(stored); });
        // From its first byte, whatever an earlier read left.
        guarded(path(), stored, [&] {
            in->close();
            in->open();
        });
        return *in;
    }

    std::uint64_t storedSize(const std::string& stored) override {
        const auto known = m_sizes.find(stored);
        // Finding a size means reading the stream to its end, so each result is kept and a second
        // request reads nothing. A count that throws leaves no entry.
        if (known != m_sizes.end()) return known->second;
        ifc::IPhysicalInputStream& in = input(stored);
        const std::uint64_t size = guarded(path(), stored, [&] { return countBytes(in, [&] { return streamOf(stored); }); });
        m_sizes[stored] = size;
        return size;
    }

    void streamStored(const std::string& stored, const std::string&,
                      const std::function<void(const char*, std::size_t)>& sink) override {
        ifc::IPhysicalInputStream& in = input(stored);
        // The reopen function goes through streamOf again, so a failed read surfaces as an
        // exception and is not mistaken for the end of the part.
        guarded(path(), stored, [&] { readAll(in, sink, [&] { return streamOf(stored); }); });
    }

    // Stays open as long as the source, because later reads go through the part pointers in
    // m_byName.
    Package m_package;
    std::map<std::string, ifc::IPhysicalPart*> m_byName;
    std::map<std::string, std::uint64_t> m_sizes;
};

// A ZIP-based file, read with libzip.
class ArchiveSource final : public GroupedSource {
public:
    explicit ArchiveSource(std::unique_ptr<ZipArchive> zip)
        : GroupedSource(zip->path()), m_owned(std::move(zip)), m_zip(*m_owned) {
        const std::string& path = this->path();
        std::vector<std::string> stored;
        const std::uint64_t count = m_zip.count();
        for (std::uint64_t i = 0; i < count; ++i) {
            const std::string rel = m_zip.name(i);
            try {
                // Called only for the exception it throws on a bad name; the converted text is
                // dropped. It comes before the filter below, so even a folder entry with such a
                // name makes the archive fail.
                opc::fromUtf8(rel);
            } catch (const opc::Exception&) {
                throw Failure(path, entryLabel(printable(rel)), "the name is not valid UTF-8");
            }
            // The test for empty comes first because back() must not be called on an empty string.
            if ((!rel.empty() && rel.back() == '/') || isTrashName(rel)) continue;
            const std::string name = "/" + rel;
            // The index holds one entry number per name, so a second entry of that name could
            // never be reached.
            if (!m_index.emplace(name, i).second)
                throw Failure(path, entryLabel(printable(rel)), "the archive holds two entries of one name");
            stored.push_back(name);
        }
        setStored(stored);
    }

    bool isArchive() const override { return true; }
    const ZipArchive* archive() const override { return &m_zip; }

private:
    // Takes the size from the archive object, so unlike the folder kind it needs no read of the
    // data and no cache.
    std::uint64_t storedSize(const std::string& stored) override { return m_zip.size(m_index.at(stored)); }

    void streamStored(const std::string& stored, const std::string&,
                      const std::function<void(const char*, std::size_t)>& sink) override {
        m_zip.stream(m_index.at(stored), printable(stored.substr(1)), sink);
    }

    std::unique_ptr<ZipArchive> m_owned;
    ZipArchive& m_zip;
    std::map<std::string, std::uint64_t> m_index;
};

}  // namespace

std::unique_ptr<PartSource> openSource(const std::string& path, const Options& options) {
    // A standard stream has no folder to look for, so it goes straight to the archive.
    if (isStdStream(path)) return std::unique_ptr<PartSource>(new ArchiveSource(openArchive(path)));
    // The library asks first: only it waits out a commit that has the folder
    // away from its path for a moment.
    try {
        // The constructor opens the package, so a missing folder shows up here as PackageMissing.
        // Other exceptions pass to the caller without an archive being tried.
        return std::unique_ptr<PartSource>(new FolderSource(path, options));
    } catch (const PackageMissing& missing) {
        // No folder there: an archive, or nothing; or the package of a commit
        // that was interrupted, which recovery brings back.
        if (pathKind(path) == PathKind::Missing && std::string(missing.what()).find("interrupted") != std::string::npos)
            throw;
    }
    return std::unique_ptr<PartSource>(new ArchiveSource(openArchive(path)));
}

std::unique_ptr<PartSource> partsInMemory(std::string label, const std::map<std::string, std::string>& parts) {
    return std::make_unique<MemorySource>(std::move(label), parts);
}

}  // namespace opcdir

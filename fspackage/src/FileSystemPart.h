#pragma once

#include "FileSystemStream.h"

#include <opc/fspackage/FileSystemPartInfo.h>
#include <opc/interfaces/PhysicalPackage.h>

#include <boost/core/noncopyable.hpp>

#include <cstdint>
#include <memory>
#include <memory_resource>
#include <string>
#include <string_view>

namespace opc {
namespace fspackage {

class FileSystemPhysicalPackage;

// One part of a folder package: one file, read from the package folder and
// written to the staged folder. Owns at most one stream of each kind.
class FileSystemPart final : public interfaces::IPhysicalPart, private boost::noncopyable {
public:
    // Whether the part's file is still to be checked when the part is made.
    enum class FileCheck {
        Check,           // see the constructor
        KnownToPackage,  // the package has just listed the file, or made the staged file empty for this part
    };

    // Read and ReadWrite parts need their file in the package folder ("Cannot
    // read. File does not exist."); Write parts need their staged file absent
    // ("Cannot create. File already exists."); neither is checked again when
    // the package already knows. An empty name throws std::out_of_range
    // before any file-system call.
    FileSystemPart(FileSystemPhysicalPackage* package, const std::u16string& name,
                   const std::u16string& contentType, const interfaces::OpenMode& mode,
                   FileCheck check = FileCheck::Check,
                   std::pmr::memory_resource* nameMemory = std::pmr::get_default_resource());
    ~FileSystemPart() override;

    std::u16string getName() const override;
    std::u16string getContentType() const override;
    // Made on first request; throws "Input stream is in an invalid state" when
    // the stream held has badbit set.
    interfaces::IPhysicalInputStream* getInputStream() override;
    // Made on first request; throws "Output stream is in an invalid state"
    // when the stream held has badbit set. Clears the unchanged flag.
    interfaces::IPhysicalOutputStream* getOutputStream() override;

    // No output stream was ever handed out.
    bool isUnchanged() const { return m_unchanged; }
    // Closes and destroys the input stream, then the output stream; keep:
    // the output stream's file is to be published, and so flushed (see
    // FileSystemOutputStream::close).
    void closeStreams(bool keep = false);
    // How the flush of the staged file through the stream that wrote it
    // went; null when there was none, and the file's data is still to be
    // made durable.
    const StreamFlush* flushedOnClose() const { return m_rare ? m_rare->flushed.get() : nullptr; }
    // Some write to the staged file failed; the part must not be published.
    bool writeFailed() const { return m_writeFailed; }
    // The reason the file system gave for it; clear when it gave none.
    const boost::system::error_code& writeFailure() const;
    // A newer part of the same name took this one's place: its streams are
    // closed, and it makes no new output stream.
    void retire();
    bool isRetired() const { return m_retired; }

    // The name less its first character: where the part's file lies below a root.
    std::u16string relativePath() const { return std::u16string(nameView().substr(1)); }
    // The name, for as long as the part lives: what the package's maps key on.
    std::u16string_view nameView() const { return m_name.view(); }
    std::u16string getPackagePath() const;
    std::u16string getTempPackagePath() const;

private:
    // A name kept in the memory given, and given back there. A package of
    // many parts keeps one copy of each name, in its part memory; the
    // relative path is the name less its "/", made when needed.
    class Name : private boost::noncopyable {
    public:
        Name(const std::u16string& name, std::pmr::memory_resource* memory);
        ~Name();
        std::u16string_view view() const { return std::u16string_view(m_chars, m_size); }

    private:
        std::pmr::memory_resource* m_memory;
        char16_t* m_chars;
        std::uint32_t m_size;
    };

    FileSystemPhysicalPackage* m_package;
    Name m_name;
    interfaces::OpenMode m_mode;
    bool m_unchanged;
    bool m_writeFailed = false;
    bool m_retired = false;
    // What few parts have, kept apart so that the many listed by open stay
    // small: a part read or written has one.
    struct Rare {
        std::u16string contentType;
        boost::system::error_code writeFailure;
        std::shared_ptr<const StreamFlush> flushed;
        std::unique_ptr<FileSystemInputStream> inputStream;
        std::unique_ptr<FileSystemOutputStream> outputStream;
    };
    std::unique_ptr<Rare> m_rare;
    Rare& rare();
};

}  // namespace fspackage
}  // namespace opc
